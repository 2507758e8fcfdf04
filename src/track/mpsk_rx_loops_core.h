// Loop bundle of the M-PSK receivers: everything after the front end has
// produced a matched-filtered, re-timed output sample. It holds the Gardner
// symbol-timing loop (a ratesync_loop steering the cascade's rate control),
// the non-data-aided M-th-power carrier loop steering the oscillator's
// frequency control, the carrier lock metric and its hysteresis detector, and
// the Gray or differential demapper.
//
// The bundle lives by value inside mpsk_receiver, which initialises it, binds
// its timing loop to the front end's cascade and drives it once per front-end
// output through the inline steps below. Complex and real-IF receivers differ
// only in the sps_c the bundle is given.
#pragma once

#include <math.h>

#include "common/qv_common.h"
#include "detection/lockdet_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/loop_filter_core.h"
#include "track/ratesync_core.h"

#define MPSK_RX_LOOPS_STATE_BYTES 360
#define MPSK_RX_NUM_PROBES 7

typedef struct mpsk_rx_loops {
    ratesync_loop timing;     // Gardner timing loop; its ctrl drives the cascade's rate port
    loop_filter carrier;      // carrier PI filter, t = 1 symbol
    double freq_ctrl;         // oscillator frequency control, cycles per oscillator sample
    double freq_scale;        // 1 / (2 pi sps_c): radians per symbol to cycles per sample
    double last_error;        // last carrier discriminator output
    double lock;              // carrier lock metric, exponential average of cos(M phi)
    lockdet carrier_lock;     // up lock_thresh, down 0.8 lock_thresh, n_up 8, n_down 32
    int32_t m;                // constellation order: 2, 4 or 8
    double sps;               // nominal input samples per symbol
    double sps_c;             // samples per symbol at the oscillator's rate
    uint64_t m_out;           // front-end outputs per symbol (even, 2..8)
    double bn_carrier;        // carrier loop noise bandwidth, per symbol
    double bn_agc_ratio;      // AGC bandwidth ratio (reported only)
    double zeta;              // damping of both loops
    uint64_t symbols;         // symbols since the last reset
    int64_t lock_time;        // symbol index of the first carrier lock, -1 before
    int32_t differential;     // 1: differential demapping
    int32_t diff_valid;       // 1 once a previous symbol index is held
    uint32_t diff_prev;       // phase index of the previous demapped symbol, < m
    qv_cf32 rotation;         // output rotation: pi/4 for m = 4, else 1
    struct qv_tlm *tlm;       // borrowed telemetry context, NULL when detached
    int32_t probe[MPSK_RX_NUM_PROBES];  // lock, car.e, car.freq, car.nco, car.locked, sym.i, sym.q
} mpsk_rx_loops;

// Initialises a bundle in place (no validation: the receiver validates). The
// timing loop is bound to a cascade later by the receiver.
//   loops: bundle to fill
//   m: constellation order, 2, 4 or 8
//   m_out: front-end outputs per symbol, even, 2..8
//   ted: timing detector, 0 (Gardner)
//   differential: non-zero for differential demapping
//   sps: nominal input samples per symbol
//   sps_c: samples per symbol at the oscillator's rate (sps, or sps/2 for real input)
//   bn_carrier: carrier loop bandwidth per symbol, >= 0
//   zeta: damping of both loops, > 0
//   bn_timing: timing loop bandwidth per symbol, >= 0
//   bn_agc_ratio: AGC bandwidth ratio, kept for reporting
//   lock_thresh: carrier lock declare level (drop level 0.8 of it)
QV_API void mpsk_rx_loops_init(mpsk_rx_loops *loops, int m, size_t m_out, int ted,
                               int differential, double sps, double sps_c, double bn_carrier,
                               double zeta, double bn_timing, double bn_agc_ratio,
                               double lock_thresh) QV_NOEXCEPT;

// Back to the start state; parameters, gains and telemetry kept.
//   loops: bundle
QV_API void mpsk_rx_loops_reset(mpsk_rx_loops *loops) QV_NOEXCEPT;

// Carrier gains from (bn_carrier, zeta, t = 1), integrator kept; freq_scale renewed.
//   loops: bundle
QV_API void mpsk_rx_config_carrier(mpsk_rx_loops *loops) QV_NOEXCEPT;

// Carrier frequency estimate, cycles per sample at the oscillator's rate.
//   loops: bundle
QV_API double mpsk_rx_freq_est(const mpsk_rx_loops *loops) QV_NOEXCEPT;

// Presets the carrier estimate to f (integrator f / freq_scale, freq_ctrl -f).
//   loops: bundle
//   f: cycles per sample at the oscillator's rate
QV_API void mpsk_rx_set_freq_est(mpsk_rx_loops *loops, double f) QV_NOEXCEPT;

// Demaps one output symbol into log2 m bytes of 0/1, least significant bit
// first; advances the differential memory. Returns 1, 2 or 3 (0 for an order
// other than 2, 4, 8, with nothing written).
//   loops: bundle
//   out: room for 3 bytes
//   symbol: output symbol (after the rotation)
QV_API int mpsk_rx_symbol_to_bits(mpsk_rx_loops *loops, uint8_t *out,
                                  qv_cf32 symbol) QV_NOEXCEPT;

// Emits the bundle's seven records for one symbol, then the timing loop's six.
//   loops: bundle
//   symbol: the symbol the records describe
QV_API void mpsk_rx_tlm_flush(mpsk_rx_loops *loops, qv_cf32 symbol) QV_NOEXCEPT;

// Registers "<prefix>.lock" ... "<prefix>.sym.q" and "<prefix>.sync.*"; tlm
// NULL detaches. 0, or -4 with the context and the attachment unchanged.
//   loops: bundle
//   tlm: borrowed telemetry context or NULL
//   prefix: probe-name prefix, NULL for "rx"; every name must fit 31 bytes
//   decim: probe decimation, >= 1
QV_API int mpsk_rx_set_telemetry(mpsk_rx_loops *loops, struct qv_tlm *tlm, const char *prefix,
                                 int decim) QV_NOEXCEPT;

// Points the attached bundle and its timing loop at tlm, a context with the same
// probe table (ids kept).
//   loops: bundle
//   tlm: context
QV_API void mpsk_rx_redirect_telemetry(mpsk_rx_loops *loops, struct qv_tlm *tlm) QV_NOEXCEPT;

// State blob "MRXL" v7: scalar state, the timing loop's "RSLP", the carrier
// filter's "LPFL"; parameters and telemetry are not stored.
//   loops: bundle
QV_API size_t mpsk_rx_loops_state_bytes(const mpsk_rx_loops *loops) QV_NOEXCEPT;
//   loops: bundle
//   out: MPSK_RX_LOOPS_STATE_BYTES bytes
QV_API void mpsk_rx_loops_get_state(const mpsk_rx_loops *loops, uint8_t *out) QV_NOEXCEPT;
// All or nothing: 0, or -4 (bundle unchanged) for a wrong header, an index or
// symbol count out of range, or a refused nested blob.
//   loops: bundle
//   blob: MPSK_RX_LOOPS_STATE_BYTES bytes
QV_API int mpsk_rx_loops_set_state(mpsk_rx_loops *loops, const uint8_t *blob) QV_NOEXCEPT;

// ---- per-output steps, inline in the receivers' block loops ----

// Carrier update on an accepted on-time strobe z: lock metric and detector,
// PI filter, new frequency control. Returns the output symbol z x rotation.
//   loops: bundle
//   z: the strobe
static inline qv_cf32 mpsk_rx_carrier_update(mpsk_rx_loops *loops, qv_cf32 z) QV_NOEXCEPT {
    const float p = z.re * z.re + z.im * z.im;
    double s = 0.0, e = 0.0;
    // An infinite power (an infinite strobe, or squares past the float range)
    // carries no phase either: taken like zero power, it cannot turn the lock
    // average and the carrier integrator into NaN for good.
    if ((double)p > 1e-12 && p <= 3.4028234663852886e38f) {
        // A + jB = (z/|z|)^2
        const float a = (z.re * z.re - z.im * z.im) * (1.0f / p);
        const float b = (z.re * z.im) * (2.0f / p);
        switch (loops->m) {
        case 2:
            s = a;
            e = b;
            break;
        case 4:
            s = a * a - b * b;
            e = a * b;
            break;
        case 8: {
            const float pp = a * a - b * b;
            const float r = a * b;
            s = pp * pp - 4.0f * r * r;
            e = pp * r;
            break;
        }
        default: break;
        }
    }
    loops->lock += 0.05 * (s - loops->lock);
    if (lockdet_step(&loops->carrier_lock, loops->lock) && loops->lock_time < 0)
        loops->lock_time = (int64_t)loops->symbols;
    loops->last_error = e;
    loops->symbols += 1;
    loops->freq_ctrl = -loop_filter_step(&loops->carrier, e) * loops->freq_scale;
    const qv_cf32 r = loops->rotation;
    return qv_cf32{z.re * r.re - z.im * r.im, z.re * r.im + z.im * r.re};
}
