// Blind M-PSK demodulator: a matched down-converter (oscillator mix,
// decimating cascade, matched-filter bank whose arm is the fractional symbol
// delay, optional AGC in front of it) followed by the loop bundle
// mpsk_rx_loops (Gardner timing loop on the cascade's rate port, M-th-power
// carrier loop on the oscillator's frequency port, lock detection, demapper).
//
// Three faces share one object: complex input (mpsk_receiver_create), a real
// IF (mpsk_receiver_create_real, through a real-input down-converter whose
// cascade runs behind a 2:1 halfband) and BPSK with parameters in Hz
// (mpsk_receiver_create_bpsk). Only the block functions and the front-end
// calls differ between complex and real input.
#pragma once

#include "common/qv_common.h"
#include "ddc/ddc_core.h"
#include "track/mpsk_rx_loops_core.h"

typedef struct mpsk_receiver {
    union {
        ddc *c;               // complex input
        ddcr *r;              // real input
    } front;                  // the owned matched down-converter
    mpsk_rx_loops loops;      // timing and carrier loops, lock detection, demapper
    int32_t is_real;          // 1 on the real-IF face: the ddcr_ calls everywhere
    double init_norm_freq;    // tuned centre, cycles per input sample (real face: the IF)
} mpsk_receiver;

// Complex-input receiver; NULL on a refused parameter or exhausted memory.
// A 0 in m_out, zeta, num_phases, lock_thresh or bn_agc_ratio asks for the
// derived value (m_out from sps; 0.7071067811865476; 64; 0.4999; 0.05).
//   m: constellation order, 2, 4 or 8
//   sps: input samples per symbol, finite, >= m_out
//   m_out: front-end outputs per symbol, even, 2..8 (0: the largest even count <= sps, at most 8)
//   pulse: 0 rectangle one symbol long (integrate and dump), 1 root-raised cosine
//   rrc_beta: RRC roll-off, 0..1
//   rrc_span: RRC one-sided span in symbols, >= 1
//   bn_carrier: carrier loop bandwidth per symbol, finite, >= 0
//   zeta: loop damping, finite, > 0
//   bn_timing: timing loop bandwidth per symbol, finite, >= 0
//   lock_thresh: carrier lock declare level on the cos(M phi) average, finite
//   init_norm_freq: carrier centre, cycles per input sample, finite
//   differential: non-zero for differential demapping
//   num_phases: arms of the matched bank, a power of two >= 2
//   agc: non-zero puts an AGC in front of the matched filter
//   bn_agc_ratio: AGC bandwidth as a fraction of the narrower loop's, in (0, 1)
QV_API mpsk_receiver *mpsk_receiver_create(int m, double sps, size_t m_out, int pulse,
                                           double rrc_beta, int rrc_span, double bn_carrier,
                                           double zeta, double bn_timing, double lock_thresh,
                                           double init_norm_freq, int differential,
                                           size_t num_phases, int agc,
                                           double bn_agc_ratio) QV_NOEXCEPT;

// Real-IF receiver: the same parameters; sps > 2 m_out (m_out 0: the largest
// even count below sps/2, at most 8); init_norm_freq is the IF centre in
// cycles per real input sample.
QV_API mpsk_receiver *mpsk_receiver_create_real(int m, double sps, size_t m_out, int pulse,
                                                double rrc_beta, int rrc_span,
                                                double bn_carrier, double zeta,
                                                double bn_timing, double lock_thresh,
                                                double init_norm_freq, int differential,
                                                size_t num_phases, int agc,
                                                double bn_agc_ratio) QV_NOEXCEPT;

// BPSK receiver with parameters in Hz: a complex-input receiver with m = 2 and
// the derived defaults; NULL unless both rates are > 0 and |carrier| < rate/2.
//   sample_rate_hz, symbol_rate_hz: > 0
//   carrier_freq_hz: |carrier_freq_hz| < sample_rate_hz / 2
//   pulse, rrc_beta, rrc_span, bn_carrier, bn_timing, differential, agc: as for mpsk_receiver_create
QV_API mpsk_receiver *mpsk_receiver_create_bpsk(double sample_rate_hz, double symbol_rate_hz,
                                                double carrier_freq_hz, int pulse,
                                                double rrc_beta, int rrc_span,
                                                double bn_carrier, double bn_timing,
                                                int differential, int agc) QV_NOEXCEPT;

// Destroys the front end and frees the object; NULL does nothing.
//   rx: receiver or NULL
QV_API void mpsk_receiver_destroy(mpsk_receiver *rx) QV_NOEXCEPT;

// Front end and loops back to their start; the same input then gives the same output.
//   rx: receiver
QV_API void mpsk_receiver_reset(mpsk_receiver *rx) QV_NOEXCEPT;

// Demodulates a block into symbols (at most one per input sample); every
// input is consumed, symbols beyond cap are dropped. Returns symbols written.
//   rx: complex-input receiver
//   x: n input samples
//   n: input count
//   out: symbol buffer
//   cap: its capacity (mpsk_receiver_steps_max_out)
QV_API size_t mpsk_receiver_steps(mpsk_receiver *rx, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                  size_t cap) QV_NOEXCEPT;
//   rx: real-IF receiver; x: n real samples; n, out, cap: as for mpsk_receiver_steps
QV_API size_t mpsk_receiver_steps_real(mpsk_receiver *rx, const float *x, size_t n, qv_cf32 *out,
                                       size_t cap) QV_NOEXCEPT;

// Demodulates a block into hard bits, log2 m bytes of 0/1 per symbol, least
// significant first; bits beyond cap are dropped (the last symbol may be
// cut). Returns bytes written.
//   rx: complex-input receiver
//   x: n input samples
//   n: input count
//   out: bit buffer
//   cap: its capacity (mpsk_receiver_bits_max_out)
QV_API size_t mpsk_receiver_bits(mpsk_receiver *rx, const qv_cf32 *x, size_t n, uint8_t *out,
                                 size_t cap) QV_NOEXCEPT;
//   rx: real-IF receiver; x: n real samples; n, out, cap: as for mpsk_receiver_bits
QV_API size_t mpsk_receiver_bits_real(mpsk_receiver *rx, const float *x, size_t n, uint8_t *out,
                                      size_t cap) QV_NOEXCEPT;

// Symbol bounds: 0, as many symbols as inputs at most.
//   rx: receiver
QV_API size_t mpsk_receiver_steps_max_out(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API size_t mpsk_receiver_steps_real_max_out(const mpsk_receiver *rx) QV_NOEXCEPT;
// Bit bounds: n log2 m (one symbol per input at most), saturating at SIZE_MAX.
//   rx: receiver
//   n: input count of the block
QV_API size_t mpsk_receiver_bits_max_out(const mpsk_receiver *rx, size_t n) QV_NOEXCEPT;
QV_API size_t mpsk_receiver_bits_real_max_out(const mpsk_receiver *rx, size_t n) QV_NOEXCEPT;

// Retunes the centre (cycles per input sample; the IF on the real face),
// keeping the oscillator phase, and clears the carrier estimate.
//   rx: receiver
//   f: new centre
QV_API void mpsk_receiver_set_norm_freq(mpsk_receiver *rx, double f) QV_NOEXCEPT;
// Tracked carrier, cycles per input sample: centre plus the loop's estimate.
//   rx: receiver
QV_API double mpsk_receiver_get_norm_freq(const mpsk_receiver *rx) QV_NOEXCEPT;
// Centre minus the frequency control in force (proportional term included).
//   rx: receiver
QV_API double mpsk_receiver_get_nco_freq(const mpsk_receiver *rx) QV_NOEXCEPT;

// Attaches the loops' 13 probes and the AGC's two under "<prefix>.agc"; tlm
// NULL detaches all. 0, or -4 with the context and every part's attachment
// unchanged (a name longer than 31 bytes, decim 0, a full context).
//   rx: receiver
//   tlm: borrowed telemetry context or NULL
//   prefix: probe-name prefix, NULL for "rx"
//   decim: probe decimation, >= 1
QV_API int mpsk_receiver_set_telemetry(mpsk_receiver *rx, struct qv_tlm *tlm, const char *prefix,
                                       int decim) QV_NOEXCEPT;
// Points every attached part at tlm, a context with the same probe table (ids kept).
//   rx: receiver
//   tlm: context
QV_API void mpsk_receiver_redirect_telemetry(mpsk_receiver *rx, struct qv_tlm *tlm) QV_NOEXCEPT;

// State blob "MPSK" v6 (complex) or "MPSR" v2 (real): the front end's blob,
// then the bundle's "MRXL".
//   rx: receiver
QV_API size_t mpsk_receiver_state_bytes(const mpsk_receiver *rx) QV_NOEXCEPT;
//   rx: receiver
//   out: mpsk_receiver_state_bytes bytes
QV_API int mpsk_receiver_get_state(const mpsk_receiver *rx, uint8_t *out) QV_NOEXCEPT;
// All or nothing: 0, or -4 for a wrong header or face, or a refused part
// (the receiver is then unchanged).
//   rx: receiver
//   blob: mpsk_receiver_state_bytes bytes
QV_API int mpsk_receiver_set_state(mpsk_receiver *rx, const uint8_t *blob) QV_NOEXCEPT;

// Plain reads.
//   rx: receiver (each getter)
QV_API double mpsk_receiver_get_lock(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API int mpsk_receiver_get_locked(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API int64_t mpsk_receiver_get_lock_time(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_last_error(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_timing_rate(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API int mpsk_receiver_get_m(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_sps(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API size_t mpsk_receiver_get_m_out(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_zeta(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_lock_thresh(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API size_t mpsk_receiver_get_num_phases(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API int mpsk_receiver_get_clipped(const mpsk_receiver *rx) QV_NOEXCEPT;
QV_API double mpsk_receiver_get_agc_gain_db(const mpsk_receiver *rx) QV_NOEXCEPT;
