// Averaged power spectrum: frames of n real or complex samples are windowed,
// zero-padded to nfft (a power of two), transformed, squared and combined by a
// trace accumulator. Every two-sided read-out is DC-centred: index k holds the
// frequency (k - nfft/2) * fs / nfft.
#pragma once

#include "common/qv_common.h"
#include "measure/acc_trace_core.h"

typedef struct fft fft;

typedef struct psd {
    fft *transform;    // forward transform of length nfft
    acc_trace *trace;  // nfft shifted bin powers
    float *window;     // n coefficients
    qv_cf32 *frame;    // nfft: the windowed, zero-padded frame
    qv_cf32 *spectrum; // nfft: the transform of frame
    float *power;      // nfft: shifted power of the last frame, then the trace for read-outs
    float *level;      // nfft: per-bin dB scratch
    double sum_w;      // sum of the window
    double sum_w2;     // sum of the squared window
    double enbw;       // n * sum_w2 / sum_w^2, in bins
    uint64_t n;        // frame length, >= 2
    uint64_t nfft;     // smallest power of two >= n * max(pad, 1)
    double fs;         // sample rate, Hz
    double ref;        // amplitude of 0 dBFS
    uint64_t bits;     // converter depth given at creation, 0 for none
} psd;

// Creates an empty spectrum; NULL when n < 2, fs is not a positive finite
// number, window > 2, mode > 3, the reference amplitude is not positive and
// finite, a Kaiser beta is not finite, the window does not sum to a positive
// finite value (Hann of 2 points), n * pad exceeds 2^58 (no transform length
// can be had), or memory is exhausted.
//   n:          frame length in samples, >= 2
//   window:     0 Hann, 1 Kaiser, 2 Blackman-Harris
//   pad:        zero-padding factor (0 counts as 1)
//   bits:       converter depth; > 0 makes 2^(bits-1) the full-scale amplitude
//   mode:       trace mode (0 mean, 1 exponential, 2 maximum hold, 3 minimum hold)
//   fs:         sample rate in Hz, > 0
//   beta:       Kaiser beta (window 1 only)
//   full_scale: full-scale amplitude when bits = 0, > 0
//   alpha:      trace weight of mode 1
QV_API psd *psd_create(size_t n, uint32_t window, size_t pad, uint64_t bits, uint32_t mode,
                       double fs, float beta, double full_scale, double alpha) QV_NOEXCEPT;

// Frees the spectrum; nothing for NULL.
//   p: spectrum or NULL
QV_API void psd_destroy(psd *p) QV_NOEXCEPT;

// Empties the trace (frames 0).
//   p: spectrum
QV_API void psd_reset(psd *p) QV_NOEXCEPT;

// Takes floor(count / n) whole frames of complex samples; the remainder is
// ignored. Returns the frames taken.
//   p:     spectrum
//   x:     count complex float samples
//   count: samples in x
QV_API uint64_t psd_accumulate(psd *p, const qv_cf32 *x, size_t count) QV_NOEXCEPT;

// The same for real float32 samples.
//   p:     spectrum
//   x:     count float32 samples
//   count: samples in x
QV_API uint64_t psd_accumulate_real(psd *p, const float *x, size_t count) QV_NOEXCEPT;

// Read-outs: each writes into out and returns the count written, 0 before the
// first frame. Arguments of each:
//   p:      spectrum
//   n_hint: not used (callers pass the output length)
//   out:    cap float32 values
//   cap:    capacity of out; the matching _max_out gives the full length
// Bin powers trace / sum_w^2, DC-centred (a tone of amplitude A reads A^2).
QV_API size_t psd_power_twosided(psd *p, size_t n_hint, float *out, size_t cap) QV_NOEXCEPT;
QV_API size_t psd_power_twosided_max_out(const psd *p) QV_NOEXCEPT;
// Bin powers folded onto 0..fs/2: out[0] DC, out[i] both images, out[nfft/2] -fs/2.
QV_API size_t psd_power_onesided(psd *p, size_t n_hint, float *out, size_t cap) QV_NOEXCEPT;
QV_API size_t psd_power_onesided_max_out(const psd *p) QV_NOEXCEPT;
// Levels in dBFS, 10 log10(max(trace / (sum_w ref)^2, 1e-20)).
QV_API size_t psd_psd_db(psd *p, size_t n_hint, float *out, size_t cap) QV_NOEXCEPT;
QV_API size_t psd_psd_db_max_out(const psd *p) QV_NOEXCEPT;
// Levels in dBFS/Hz: the dBFS levels less the window's noise bandwidth in dB-Hz.
QV_API size_t psd_psd_dbhz(psd *p, size_t n_hint, float *out, size_t cap) QV_NOEXCEPT;
QV_API size_t psd_psd_dbhz_max_out(const psd *p) QV_NOEXCEPT;

// Integrated power of each band in dBFS (-200 for a band off the spectrum).
// Bands are pairs of edges in Hz, in either order; NaN edges give an empty
// band and edges beyond the spectrum are clamped to it.
//   p:       spectrum
//   edges:   n_edges float64 values, two per band
//   n_edges: values in edges
//   out:     cap float32 values, one per band
//   cap:     capacity of out
QV_API size_t psd_band_power(psd *p, const double *edges, size_t n_edges, float *out,
                             size_t cap) QV_NOEXCEPT;
// 0: one output per input value is always enough.
//   p: spectrum
QV_API size_t psd_band_power_max_out(const psd *p) QV_NOEXCEPT;
// Sum of the band powers of all bands in dBFS (overlaps count twice); -200
// for fewer than 2 edges or no frame.
//   p:       spectrum
//   edges:   n_edges float64 values, two per band
//   n_edges: values in edges
QV_API double psd_total_band_power(psd *p, const double *edges, size_t n_edges) QV_NOEXCEPT;

// Bandwidth in Hz holding the given fraction of the total power; 0 before
// the first frame or for an empty spectrum.
//   p:        spectrum
//   fraction: share of the power, in (0, 1]
QV_API double psd_occupied_bw(psd *p, double fraction) QV_NOEXCEPT;
// Median bin level in dBFS; 0 before the first frame.
//   p: spectrum
QV_API double psd_noise_floor(psd *p) QV_NOEXCEPT;
// Highest level within the band less the median level, dB; 0 before the first
// frame or for a band off the spectrum.
//   p:        spectrum
//   f_a, f_b: band edges in Hz, either order
QV_API double psd_snr(psd *p, double f_a, double f_b) QV_NOEXCEPT;
// Strongest less second-strongest spectral peak, dB; 0 with fewer than two.
//   p:         spectrum
//   threshold: a peak's level must exceed it (dBFS)
QV_API double psd_sfdr(psd *p, double threshold) QV_NOEXCEPT;

// State blob length: 16 + the trace's blob (24 + 8 nfft).
//   p: spectrum
QV_API size_t psd_state_bytes(const psd *p) QV_NOEXCEPT;
// Writes the blob (tag "PSD ", version 1): the header, then the trace's "ATRC"
// blob. Configuration (window, fs, reference, mode) is not stored.
//   p:   spectrum
//   out: psd_state_bytes(p) bytes
QV_API void psd_get_state(const psd *p, uint8_t *out) QV_NOEXCEPT;
// Restores the trace; QV_ERR_INVALID (nothing changed) unless both headers
// match this spectrum.
//   p:    spectrum
//   blob: psd_state_bytes(p) bytes
QV_API int psd_set_state(psd *p, const uint8_t *blob) QV_NOEXCEPT;
