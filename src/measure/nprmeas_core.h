// Noise-power-ratio analyser: from a notched-noise loading capture, the mean
// noise power per bin in the active band against the mean power that leaks
// into the notch, on an averaged spectrum with an automatic Kaiser window.
#pragma once

#include "common/qv_common.h"
#include "measure/psd_core.h"

typedef struct NPRMetrics {
    double npr_db, inband_psd_dbfs, notch_psd_dbfs;
    uint64_t n_inband_bins, n_notch_bins;
    double rbw_hz;
} NPRMetrics;

typedef struct nprmeas {
    psd *spectrum;  // Kaiser window, pad 2, running mean
    float *power;   // nfft bin powers
    double enbw;    // window's equivalent noise bandwidth, bins
    double beta;    // Kaiser beta
    int64_t S;      // least guard around the notch edges, bins
    uint64_t n;     // frame length
    uint64_t nfft;  // transform length
    double fs;      // sample rate, Hz
} nprmeas;

// Creates an analyser; NULL on the refusals of tonemeas_create.
//   n:                frame length in samples, >= 2
//   fs:               sample rate in Hz, > 0
//   full_scale:       amplitude of 0 dBFS when bits = 0
//   bits:             converter depth (> 0: full scale 2^(bits-1), sidelobe target 6.02 bits + 13.76)
//   dynamic_range_db: Kaiser sidelobe target in dB, > 0 to override (else 120)
QV_API nprmeas *nprmeas_create(uint64_t n, double fs, double full_scale, uint64_t bits,
                               double dynamic_range_db) QV_NOEXCEPT;

// Frees the analyser; nothing for NULL.
//   t: analyser or NULL
QV_API void nprmeas_destroy(nprmeas *t) QV_NOEXCEPT;

// Nothing to clear: every call starts from an empty spectrum.
//   t: analyser
QV_API void nprmeas_reset(nprmeas *t) QV_NOEXCEPT;

// NPR of a real capture. Bins inside the notch (shrunk by the guard) form the
// notch; bins of the active band outside the notch widened by the guard form
// the in-band region. Each pair of edges may come in either order.
//   t:                    analyser
//   x:                    count float32 samples
//   count:                samples in x
//   active_lo, active_hi: active band edges, Hz
//   notch_lo, notch_hi:   notch edges, Hz
//   guard_hz:             guard around the notch edges, Hz (at least S bins)
QV_API NPRMetrics nprmeas_analyze(nprmeas *t, const float *x, size_t count, double active_lo,
                                  double active_hi, double notch_lo, double notch_hi,
                                  double guard_hz) QV_NOEXCEPT;

// Two-sided display spectrum in dBFS, DC at index nfft/2: min(cap, nfft) values,
// 0 when the capture is shorter than n.
//   t:     analyser
//   x:     count float32 samples
//   count: samples in x
//   out:   cap float32 values
//   cap:   capacity of out
QV_API size_t nprmeas_spectrum_dbfs(nprmeas *t, const float *x, size_t count, float *out,
                                    size_t cap) QV_NOEXCEPT;

// Capacity nprmeas_spectrum_dbfs needs: nfft.
//   t: analyser
QV_API size_t nprmeas_spectrum_dbfs_max_out(const nprmeas *t) QV_NOEXCEPT;
