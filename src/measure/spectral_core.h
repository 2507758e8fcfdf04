// Stateless helpers of the measurement cores: analysis windows, equivalent
// noise bandwidth, Kaiser beta for a sidelobe target, magnitude in dB, peak
// finding, occupied bandwidth, median, and the capture-planning functions.
// Every function is safe to call from any thread. Bad arguments give neutral
// results (0, 0.0, no peaks), never errors.
#pragma once

#include "common/qv_common.h"

// A spectral peak: frequency on a DC-centred axis and the interpolated level.
typedef struct {
    float freq;   // cycles per sample, bin n/2 is DC
    float level;  // units of the input array
} qv_peak;

// Symmetric windows (first and last coefficients equal). n = 1 writes {1.0},
// n = 0 writes nothing.
//   w: n float32 coefficients written
//   n: window length
QV_API void hann_window(float *w, size_t n) QV_NOEXCEPT;
QV_API void blackman_harris_window(float *w, size_t n) QV_NOEXCEPT;
//   beta: Kaiser shape parameter (0 is rectangular)
QV_API void kaiser_window(float *w, size_t n, float beta) QV_NOEXCEPT;

// Equivalent noise bandwidth of any window in bins: n*sum(w^2)/sum(w)^2 (NaN for n = 0).
//   w: n coefficients
QV_API float kaiser_enbw(const float *w, size_t n) QV_NOEXCEPT;
// Kaiser beta whose sidelobes sit at the given level.
//   sidelobe_db: sidelobe attenuation in dB (<= 13.26 gives 0)
QV_API double kaiser_beta_for_sidelobe(double sidelobe_db) QV_NOEXCEPT;

// out[i] = 20 log10(max(floor, |x[i]|)) + offset.
//   x:      n complex samples
//   out:    n float32 levels in dB
//   floor:  linear magnitude floor (not dB)
//   offset: dB added to every value
QV_API void magnitude_db_cf32(const qv_cf32 *x, size_t n, float *out, float floor,
                              float offset) QV_NOEXCEPT;
QV_API void magnitude_db_cf64(const qv_cf64 *x, size_t n, float *out, double floor,
                              float offset) QV_NOEXCEPT;

// Local maxima above a threshold, refined by a parabola through three bins,
// strongest first. Returns the count written (<= max_peaks); 0 when n <= 2.
//   v:         n values of an fftshifted spectrum (bin n/2 is DC)
//   max_peaks: capacity of out
//   out:       peak records
//   threshold: a peak must exceed it strictly
QV_API size_t find_peaks_f32(const float *v, size_t n, size_t max_peaks, qv_peak *out,
                             float threshold) QV_NOEXCEPT;

// Width of the band holding `fraction` of the total power, centred in the
// cumulative distribution. 0 when n = 0 or the total is not positive.
//   p:        n float64 bin powers
//   span:     width of the n bins together (Hz, or any unit)
//   fraction: share of the power, in (0, 1]
QV_API double obw_from_power(const double *p, size_t n, double span, double fraction) QV_NOEXCEPT;

// Median of n values (mean of the middle two when n is even); 0 when n = 0.
//   v: n float32 values (usually dB)
QV_API double noise_floor_db(const float *v, size_t n) QV_NOEXCEPT;

// Capture length giving a resolution bandwidth with the analysers' automatic
// Kaiser window; 0 on bad arguments (fs not finite and positive, a target
// resolution bandwidth that is not finite, or a count beyond 64 bits).
//   fs:               sample rate, Hz
//   target_rbw:       resolution bandwidth, Hz (<= 0: span/1000)
//   bits:             converter bits for the dynamic-range target (0: none)
//   dynamic_range_db: dynamic-range target, dB (<= 0: from bits, else 120)
//   complex_input:    non-zero when the span is fs (complex), else fs/2
QV_API uint64_t measure_min_samples(double fs, double target_rbw, uint64_t bits,
                                    double dynamic_range_db, int complex_input) QV_NOEXCEPT;
// Smallest power of two >= n*pad (pad 0 counts as 1); 1 when n*pad <= 1;
// 0 when no 64-bit power of two covers n*pad.
QV_API uint64_t measure_rec_nfft(uint64_t n, uint64_t pad) QV_NOEXCEPT;
// FFT processing gain 10 log10(nfft/2), dB.
QV_API double measure_proc_gain(uint64_t nfft) QV_NOEXCEPT;
// Coherent test frequency fs*J/N with J coprime to N: the coprime J nearest to
// the target's rounded bin J0 = round(f_target/fs*N) (held within 1..N-1), the
// upper candidate winning a tie. That is not always the coprime J nearest
// f_target: fs 1000, f_target 99.6, N 1000 gives J0 100 and so J 101, though 99
// is coprime and nearer. 0 when N < 2, fs is not finite and positive, or
// f_target is NaN.
//   fs:       sample rate, Hz
//   f_target: wanted frequency, Hz
//   N:        capture length, samples
QV_API double qv_coherent_freq(double fs, double f_target, uint64_t N) QV_NOEXCEPT;
