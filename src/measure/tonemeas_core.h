// Single-tone analyser: SNR, SINAD, THD, SFDR and ENOB of a converter or
// signal chain from a capture of one sine tone, on an averaged spectrum with
// an automatic Kaiser window; also time-domain statistics and a dBFS display
// spectrum. Each call works on its own capture only.
#pragma once

#include "common/qv_common.h"
#include "measure/psd_core.h"

typedef struct ToneMetrics {
    double snr, sinad, thd, thd_pct, thd_n, sfdr_dbc, sfdr_dbfs, enob, enob_fs;
    double noise_floor_dbfs, fund_freq, fund_dbfs, worst_spur_freq, worst_spur_dbc;
    int32_t worst_spur_is_harm;
    double rbw_hz, enbw_hz, bin_hz;
    uint64_t lobe_bins, n_noise_bins;
    double proc_gain_db, amp_uncert_db, floor_uncert_db;
} ToneMetrics;

typedef struct TimeStats {
    double rms, peak, crest_db, papr_db, dc_offset, fs_util_pct;
} TimeStats;

typedef struct tonemeas {
    psd *spectrum;          // Kaiser window, pad 2, running mean
    float *power;           // nfft bin powers handed to the metrics
    uint8_t *mask;          // nfft: 1 where DC, the fundamental or a harmonic sits
    double enbw;            // window's equivalent noise bandwidth, bins
    double beta;            // Kaiser beta
    int64_t L;              // main-lobe half-width, bins
    int64_t S;              // spur guard, bins
    uint64_t n;             // frame length
    uint64_t nfft;          // transform length
    uint64_t n_harmonics;   // highest harmonic order tracked (at most nfft)
    double fs;              // sample rate, Hz
    int64_t dc_guard;       // extra bins kept clear around DC (at most nfft)
} tonemeas;

// Creates an analyser; NULL when n < 2, fs is not positive and finite, the
// full-scale amplitude is not positive and finite (bits = 0), n is too large
// for a transform length, or memory is exhausted.
//   n:                frame length in samples, >= 2; the transform is the power of two >= 2n
//   fs:               sample rate in Hz, > 0
//   n_harmonics:      highest harmonic order folded into THD; orders above nfft only
//                     alias onto bins already tracked, so larger values count as nfft
//   full_scale:       amplitude of 0 dBFS when bits = 0
//   bits:             converter depth; > 0 sets full scale to 2^(bits-1) and the
//                     dynamic-range target to 6.02 bits + 13.76 dB
//   dynamic_range_db: Kaiser sidelobe target in dB, > 0 to override (else 120)
//   dc_guard:         bins kept clear around DC beyond the main lobe (values above
//                     nfft count as nfft)
QV_API tonemeas *tonemeas_create(uint64_t n, double fs, uint64_t n_harmonics, double full_scale,
                                 uint64_t bits, double dynamic_range_db,
                                 uint64_t dc_guard) QV_NOEXCEPT;

// Frees the analyser; nothing for NULL.
//   t: analyser or NULL
QV_API void tonemeas_destroy(tonemeas *t) QV_NOEXCEPT;

// Nothing to clear: every call starts from an empty spectrum.
//   t: analyser
QV_API void tonemeas_reset(tonemeas *t) QV_NOEXCEPT;

// Metrics of a real capture (whole frames of n averaged, the remainder
// ignored); all zero when it is shorter than n or no tone lies outside DC.
//   t:     analyser
//   x:     count float32 samples
//   count: samples in x
QV_API ToneMetrics tonemeas_analyze(tonemeas *t, const float *x, size_t count) QV_NOEXCEPT;

// The same for a complex baseband capture (tones on either side of DC).
//   t:     analyser
//   x:     count complex float samples
//   count: samples in x
QV_API ToneMetrics tonemeas_analyze_complex(tonemeas *t, const qv_cf32 *x,
                                            size_t count) QV_NOEXCEPT;

// Time-domain statistics of a real capture; all zero for count 0.
//   t:     analyser (for its full scale)
//   x:     count float32 samples
//   count: samples in x
QV_API TimeStats tonemeas_time_stats(const tonemeas *t, const float *x, size_t count) QV_NOEXCEPT;

// Two-sided display spectrum in dBFS, DC at index nfft/2: writes min(cap, nfft)
// values, 0 when the capture is shorter than n.
//   t:     analyser
//   x:     count float32 samples
//   count: samples in x
//   out:   cap float32 values
//   cap:   capacity of out
QV_API size_t tonemeas_spectrum_dbfs(tonemeas *t, const float *x, size_t count, float *out,
                                     size_t cap) QV_NOEXCEPT;

// Capacity tonemeas_spectrum_dbfs needs: nfft.
//   t: analyser
QV_API size_t tonemeas_spectrum_dbfs_max_out(const tonemeas *t) QV_NOEXCEPT;
