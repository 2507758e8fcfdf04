// Two-tone intermodulation analyser: finds the two strongest tones of a real
// capture and reports the second- and third-order products and the intercept
// points derived from them, on an averaged spectrum with an automatic Kaiser
// window.
#pragma once

#include "common/qv_common.h"
#include "measure/psd_core.h"

typedef struct IMDMetrics {
    double f1, f2, p1_dbfs, p2_dbfs, imd2_dbc, imd3_dbc, imd2_freq, imd3_lo_freq, imd3_hi_freq;
    double toi_dbfs, soi_dbfs, rbw_hz;
} IMDMetrics;

typedef struct imdmeas {
    psd *spectrum;  // Kaiser window, pad 2, running mean
    float *power;   // nfft bin powers
    double enbw;    // window's equivalent noise bandwidth, bins
    double beta;    // Kaiser beta
    int64_t L;      // main-lobe half-width, bins
    int64_t S;      // least separation of the tones (and from DC), bins
    uint64_t n;     // frame length
    uint64_t nfft;  // transform length
    double fs;      // sample rate, Hz
} imdmeas;

// Creates an analyser; NULL on the refusals of tonemeas_create.
//   n:                frame length in samples, >= 2
//   fs:               sample rate in Hz, > 0
//   full_scale:       amplitude of 0 dBFS when bits = 0
//   bits:             converter depth (> 0: full scale 2^(bits-1), sidelobe target 6.02 bits + 13.76)
//   dynamic_range_db: Kaiser sidelobe target in dB, > 0 to override (else 120)
QV_API imdmeas *imdmeas_create(uint64_t n, double fs, double full_scale, uint64_t bits,
                               double dynamic_range_db) QV_NOEXCEPT;

// Frees the analyser; nothing for NULL.
//   t: analyser or NULL
QV_API void imdmeas_destroy(imdmeas *t) QV_NOEXCEPT;

// Nothing to clear: every call starts from an empty spectrum.
//   t: analyser
QV_API void imdmeas_reset(imdmeas *t) QV_NOEXCEPT;

// Two-tone metrics of a real capture; all zero when it is shorter than n or
// holds no two tones more than S bins apart (and from DC).
//   t:     analyser
//   x:     count float32 samples
//   count: samples in x
QV_API IMDMetrics imdmeas_analyze(imdmeas *t, const float *x, size_t count) QV_NOEXCEPT;

// Two-sided display spectrum in dBFS, DC at index nfft/2: min(cap, nfft) values,
// 0 when the capture is shorter than n.
//   t:     analyser
//   x:     count float32 samples
//   count: samples in x
//   out:   cap float32 values
//   cap:   capacity of out
QV_API size_t imdmeas_spectrum_dbfs(imdmeas *t, const float *x, size_t count, float *out,
                                    size_t cap) QV_NOEXCEPT;

// Capacity imdmeas_spectrum_dbfs needs: nfft.
//   t: analyser
QV_API size_t imdmeas_spectrum_dbfs_max_out(const imdmeas *t) QV_NOEXCEPT;
