// Detection statistics: thresholds, detection probabilities, dwell and look
// counts, the generalised Marcum Q function and CFAR figures.
//
// Conventions shared by every function:
//   snr        per-sample amplitude SNR, linear (signal amplitude over the noise
//              standard deviation per quadrature); the power SNR is its square.
//   threshold  on the envelope of the normalised statistic (noise-only
//              Rayleigh, Pfa = exp(-threshold^2/2)); power_threshold on the
//              normalised power (noise-only exponential, Pfa = exp(-p)).
//   invalid input is reported in the result: NaN for a double, -1 for an int.
// Every function is pure and re-entrant.
#pragma once

#include "common/qv_common.h"

// ln|Gamma(x)| through the re-entrant log-gamma, sign discarded.
//   x  argument, any double
QV_API double qv_lgamma(double x) QV_NOEXCEPT;

// Generalised Marcum Q function Q_m(a, b); a number in [0, 1] for every finite
// a and b. Relative error, measured by bench/accuracy_marcum_q.py over 10,225
// points from Q = 1 to below the smallest double against a Poisson sum carried
// to 14 digits: for m <= 1e4, 1.5e-10 or better for a <= 300 and, where
// Q >= 1e-30, growing with a to 3e-7 at a = 1e4 and 2e-5 just below
// a = 65536 (absolute error up to 1.2e-5 there); below Q = 1e-30, down to
// 1e-300, 6.5e-13 from a = 300 on. For larger m the error grows with m
// whatever Q, to 1.1e-5 at most (a = 0: 2e-10 at m = 1e4, 3e-8 at 1e6, 6e-6 at
// 1e8, 7e-6 at 2^31 - 1). From a = 65536: 4.4e-13 where Q >= 1e-3, 4e-12 down
// to 1e-30, 3.6e-12 below (checked up to a = 2e5). Far in the upper tail,
// where the largest terms of the Poisson sum lie beyond the walk's window (Q
// below about 3e-23), its first central tail falls below the normal range of a
// double, or the normal expansion from a = 65536 does not settle, the sum is
// walked from its largest term in scaled form; a result below 1e-300 keeps the
// digits a subnormal double holds.
//   m  order, >= 1
//   a  non-centrality, >= 0, any finite size
//   b  threshold, any double (b <= 0 gives 1)
QV_API double marcum_q(int32_t m, double a, double b) QV_NOEXCEPT;

// Envelope threshold sqrt(-2 ln pfa).
//   pfa  false-alarm probability, (0, 1)
QV_API double det_threshold(double pfa) QV_NOEXCEPT;

// Detection probability of a coherent sum of dwell samples.
//   snr        amplitude SNR, linear, >= 0
//   dwell      samples summed coherently, >= 1
//   threshold  envelope threshold, > 0
QV_API double det_pd(double snr, int32_t dwell, double threshold) QV_NOEXCEPT;

// Smallest dwell in 1..max_dwell whose Pd reaches pd_min, or -1.
//   snr        amplitude SNR, linear
//   pd_min     required detection probability, (0, 1)
//   pfa        false-alarm probability, (0, 1)
//   max_dwell  largest dwell tried, >= 1
QV_API int32_t det_dwell(double snr, double pd_min, double pfa, int32_t max_dwell) QV_NOEXCEPT;

// Smallest amplitude SNR whose Pd at this dwell reaches pd_min.
//   dwell   samples summed coherently, >= 1
//   pd_min  required detection probability, (0, 1)
//   pfa     false-alarm probability, (0, 1)
QV_API double det_snr(int32_t dwell, double pd_min, double pfa) QV_NOEXCEPT;

// Envelope threshold eta with marcum_q(n_noncoh, 0, eta) = pfa.
//   pfa       false-alarm probability, (0, 1)
//   n_noncoh  looks summed non-coherently, >= 1
QV_API double det_threshold_noncoherent(double pfa, int32_t n_noncoh) QV_NOEXCEPT;

// Upper-tail normal quantile eta with Q(eta) = p (signed).
//   p  tail probability, (0, 1)
QV_API double det_q_inv(double p) QV_NOEXCEPT;

// Looks a Gaussian statistic must average to reach pd at pfa, or -1.
//   mean  mean of one look under signal, > 0
//   var   variance of one look, > 0
//   pd    detection probability, (pfa, 1)
//   pfa   false-alarm probability, (0, 1)
QV_API int32_t det_dwell_gauss(double mean, double var, double pd, double pfa) QV_NOEXCEPT;

// Declare threshold of that Gaussian statistic.
//   mean  mean of one look under signal, > 0
//   pd    detection probability, (pfa, 1)
//   pfa   false-alarm probability, (0, 1)
QV_API double det_threshold_gauss(double mean, double pd, double pfa) QV_NOEXCEPT;

// Exponential-average coefficient in (0, 1] lifting an estimator's SNR.
//   snr_in_db   SNR of one input, dB
//   snr_out_db  SNR wanted from the average, dB
QV_API double det_ema_alpha(double snr_in_db, double snr_out_db) QV_NOEXCEPT;

// Consecutive looks n with p_look^n <= p_target, or -1.
//   p_look    probability of one look, [0, 1]
//   p_target  probability budget of the run, (0, 1)
QV_API int32_t det_verify_count(double p_look, double p_target) QV_NOEXCEPT;

// Mean number of looks to the first run of n successes.
//   p_look  success probability of one look, [0, 1]
//   n       run length, looks (values <= 0 count as 1)
QV_API double det_verify_delay(double p_look, int32_t n) QV_NOEXCEPT;

// Upper-pfa quantile of the F(n, n) distribution.
//   pfa  tail probability, (0, 1)
//   n    degrees of freedom of both chi-square terms, >= 1
QV_API double det_threshold_f(double pfa, int32_t n) QV_NOEXCEPT;

// Detection probability of n_noncoh non-coherently summed looks.
//   snr        amplitude SNR, linear
//   n_coh      samples summed coherently per look, >= 1
//   n_noncoh   looks summed non-coherently, >= 1
//   threshold  envelope threshold from det_threshold_noncoherent
QV_API double det_pd_noncoherent(double snr, int32_t n_coh, int32_t n_noncoh,
                                 double threshold) QV_NOEXCEPT;

// Smallest non-coherent look count reaching pd_min, or -1.
//   snr           amplitude SNR, linear
//   n_coh         samples summed coherently per look, >= 1
//   pd_min        required detection probability, (0, 1)
//   pfa           false-alarm probability, (0, 1)
//   max_n_noncoh  largest look count allowed, >= 1
QV_API int32_t det_n_noncoh(double snr, int32_t n_coh, double pd_min, double pfa,
                            int32_t max_n_noncoh) QV_NOEXCEPT;

// Power threshold -ln pfa.
//   pfa  false-alarm probability, (0, 1)
QV_API double det_threshold_power(double pfa) QV_NOEXCEPT;

// Detection probability of the power detector.
//   snr_power        power SNR, linear, >= 0
//   dwell            samples summed coherently, >= 1
//   power_threshold  threshold on the normalised power, > 0
QV_API double det_pd_power(double snr_power, int32_t dwell, double power_threshold) QV_NOEXCEPT;

// Smallest dwell of the power detector reaching pd_min, or -1.
//   snr_power  power SNR, linear
//   pd_min     required detection probability, (0, 1)
//   pfa        false-alarm probability, (0, 1)
//   max_dwell  largest dwell tried, >= 1
QV_API int32_t det_dwell_power(double snr_power, double pd_min, double pfa,
                               int32_t max_dwell) QV_NOEXCEPT;

// Smallest power SNR reaching pd_min (det_snr squared).
//   dwell   samples summed coherently, >= 1
//   pd_min  required detection probability, (0, 1)
//   pfa     false-alarm probability, (0, 1)
QV_API double det_snr_power(int32_t dwell, double pd_min, double pfa) QV_NOEXCEPT;

// Per-cell false-alarm probability of an n_cells search (Sidak).
//   pfa      false-alarm probability of the whole search, (0, 1)
//   n_cells  cells searched, >= 1 (infinity gives 0)
QV_API double det_pfa_cell(double pfa, double n_cells) QV_NOEXCEPT;

// Amplitude SNR per sample from C/N0.
//   cn0_dbhz  carrier to noise density, dB-Hz
//   fs        sample rate, Hz
QV_API double det_cn0_to_snr(double cn0_dbhz, double fs) QV_NOEXCEPT;

// C/N0 from the amplitude SNR per sample.
//   snr  amplitude SNR, linear
//   fs   sample rate, Hz
QV_API double det_snr_to_cn0(double snr, double fs) QV_NOEXCEPT;

// Detection probability of a cell-averaging CFAR test.
//   snr         amplitude SNR, linear
//   dwell       samples summed coherently, >= 1
//   threshold   envelope threshold the CFAR gate stands for, > 0
//   k           reference cells including the test cell (k <= T + 1 falls back to det_pd)
//   leak        non-centrality energy leaking into the reference cells, >= 0
//   leak_cells  reference cells sharing the leak (<= 0: all of them)
QV_API double det_pd_cfar(double snr, int32_t dwell, double threshold, double k, double leak,
                          double leak_cells) QV_NOEXCEPT;
