// Multi-stage rate converter: halfband, CIC and polyphase-resampler stages
// chosen by a fixed planner, optionally ending in a matched-filter bank with an
// AGC in front of it.
//
// The layout of RateConverter is read directly by the tracking loops and the
// receivers (num_stages, stage_type, stage, pulse, beta, span, num_phases), so
// its field order is part of the interface: append, never reorder.
#pragma once

#include "common/qv_common.h"

struct agc;
struct cic;
struct fir;
struct qv_tlm;

// Stage type codes (stage_type[]).
enum {
    RC_STAGE_HALFBAND = 0,   // hbdecim with the 19 branch taps of QV_HB_FIR
    RC_STAGE_CIC = 1,        // rc_cic_stage
    RC_STAGE_RESAMPLER = 2,  // resamp
};

// Matched pulse codes (pulse).
enum {
    RC_PULSE_IANDD = 0,  // rectangle one symbol long (integrate and dump)
    RC_PULSE_RRC = 1,    // root-raised cosine
    RC_PULSE_NONE = 2,   // plain converter
};

// Largest matched bank (num_phases x taps per arm) a converter will design:
// 2^24 float32 taps, 64 MiB. The default receiver bank is 1024 x 34.
#define RC_MAX_BANK_TAPS ((size_t)1 << 24)

typedef struct rc_cic_stage {
    struct cic *cic;   // owned
    struct fir *comp;  // owned droop compensator, or NULL
    int R;             // decimation
    int comp_flag;     // 1 when comp is present
} rc_cic_stage;

typedef struct RateConverter {
    double rate;            // total output/input ratio
    int cic_comp;           // 1: CIC stages get the droop compensator
    int num_stages;         // 0..3
    int stage_type[3];      // RC_STAGE_* of stages 0..num_stages-1
    void *stage[3];         // hbdecim*, rc_cic_stage* or resamp*, by stage_type
    qv_cf32 *scratch_a;     // owned inter-stage buffers
    qv_cf32 *scratch_b;
    size_t scratch_cap;     // their capacity in samples
    int pulse;              // RC_PULSE_*
    double beta;            // RRC roll-off
    size_t span;            // RRC one-sided span, symbols
    double pulse_sps;       // symbol period in output samples
    size_t num_phases;      // arms of the matched bank
    uint8_t narrow_pulse;   // 1 for an integrate-and-dump pulse under 4 samples/symbol
    struct agc *agc;        // owned AGC in front of the terminal stage, or NULL
    double bank_sps;        // samples per symbol at the terminal stage's input
    double bank_norm;       // energy of arm 0 of the matched pulse
    double agc_ref_db;      // 10 log10(bank_norm / bank_sps)
    double agc_bw;          // AGC loop bandwidth as requested, cycles per symbol
    double agc_alpha;       // AGC detector coefficient as requested
    struct qv_tlm *tlm;     // borrowed telemetry context remembered for the AGC
    char tlm_prefix[32];    // probe-name prefix, NUL-terminated
    int tlm_decim;          // telemetry decimation
} RateConverter;

// Plain converter; NULL when rate is not finite and > 0, or a stage cannot be built.
//   cic_comp: 1 adds the 7-tap droop compensator after a CIC stage, 0 does not
//   rate: output rate / input rate, finite, > 0
QV_API RateConverter *RateConverter_create(int cic_comp, double rate) QV_NOEXCEPT;

// Matched converter ending in a matched-filter bank; NULL on a refused argument,
// a bank larger than RC_MAX_BANK_TAPS, or exhausted memory.
//   cic_comp: 1 folds the CIC droop compensator into the bank
//   pulse: RC_PULSE_IANDD or RC_PULSE_RRC
//   span: RRC one-sided span in symbols, >= 1
//   num_phases: arms of the bank, a power of two >= 2
//   rate: output rate / input rate, finite, > 0
//   beta: RRC roll-off, 0..1
//   pulse_sps: symbol period in output samples, finite, > 0
QV_API RateConverter *RateConverter_create_matched(int cic_comp, int pulse, size_t span,
                                                   size_t num_phases, double rate, double beta,
                                                   double pulse_sps) QV_NOEXCEPT;

// Frees every stage, the scratch buffers, the AGC and the object; NULL does nothing.
//   rc: converter or NULL
QV_API void RateConverter_destroy(RateConverter *rc) QV_NOEXCEPT;

// Clears the history of every stage and the AGC; plan and parameters kept.
//   rc: converter
QV_API void RateConverter_reset(RateConverter *rc) QV_NOEXCEPT;

// Re-plans and rebuilds the cascade; a rate that is not finite and > 0 does
// nothing. A failed build leaves the converter without stages.
//   rc: converter
//   rate: new output rate / input rate
QV_API void RateConverter_set_rate(RateConverter *rc, double rate) QV_NOEXCEPT;

// Puts an AGC in front of the terminal stage of a matched converter; 0 or -4.
//   rc: converter
//   bw: loop bandwidth in cycles per symbol, > 0
//   alpha: detector coefficient, (0, 1]
QV_API int RateConverter_enable_agc(RateConverter *rc, double bw, double alpha) QV_NOEXCEPT;

// Attaches (or with tlm NULL detaches) the AGC's probes; remembered for AGCs made later.
// 0, or -4 with the context and the attachment unchanged.
//   rc: converter
//   tlm: borrowed telemetry context, or NULL to detach
//   prefix: probe-name prefix, NULL for "agc"; under 32 bytes, and short enough for
//     every probe name of the AGC to fit 31
//   decim: probe decimation, >= 1
QV_API int RateConverter_set_telemetry(RateConverter *rc, struct qv_tlm *tlm, const char *prefix,
                                       int decim) QV_NOEXCEPT;

// Points an attached converter and its AGC at tlm, a context with the same probe
// table (probe ids kept); a detached one stays detached.
//   rc: converter
//   tlm: context
QV_API void RateConverter_redirect_telemetry(RateConverter *rc, struct qv_tlm *tlm) QV_NOEXCEPT;

//   rc: converter (for each query below)
QV_API double RateConverter_agc_ref_db(const RateConverter *rc) QV_NOEXCEPT;
QV_API double RateConverter_agc_gain_db(const RateConverter *rc) QV_NOEXCEPT;
QV_API int RateConverter_get_clipped(const RateConverter *rc) QV_NOEXCEPT;
QV_API double RateConverter_get_rate(const RateConverter *rc) QV_NOEXCEPT;
QV_API double RateConverter_get_bank_sps(const RateConverter *rc) QV_NOEXCEPT;
QV_API int RateConverter_get_narrow_pulse(const RateConverter *rc) QV_NOEXCEPT;
QV_API int RateConverter_num_stages(const RateConverter *rc) QV_NOEXCEPT;
// Product of the stages' DC gains (1.0 with no stages).
QV_API double RateConverter_gain(const RateConverter *rc) QV_NOEXCEPT;
// 2 when the last stage is a resampler, else 0.
QV_API int RateConverter_num_bank_shape(const RateConverter *rc) QV_NOEXCEPT;

// Shape of the terminal resampler's bank; 0 when there is none.
//   rc: converter
//   k: 0 for the number of arms, anything else for taps per arm
QV_API size_t RateConverter_bank_shape_value(const RateConverter *rc, size_t k) QV_NOEXCEPT;

// Writes the label of a stage (snprintf semantics); 1, or 0 for an index out of range.
//   rc: converter
//   index: stage index, 0..num_stages-1
//   buf: destination, may be NULL when size is 0
//   size: bytes available at buf
QV_API int RateConverter_stage_label(const RateConverter *rc, int index, char *buf,
                                     size_t size) QV_NOEXCEPT;

// The label of a stage in a per-thread 64-byte buffer, valid until the
// thread's next call; NULL for an index out of range.
//   rc: converter
//   index: stage index
QV_API const char *RateConverter_stages_value(const RateConverter *rc, size_t index) QV_NOEXCEPT;

// One-shot conversion: create, execute, destroy; 0 when creation fails.
//   cic_comp: as for RateConverter_create
//   x: n input samples
//   n: input count
//   out: output buffer of cap samples
//   cap: output capacity
//   rate: output rate / input rate
QV_API size_t RateConverter_convert(int cic_comp, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                    size_t cap, double rate) QV_NOEXCEPT;

// Output bound for one block of up to 65,536 inputs.
//   rc: converter
QV_API size_t RateConverter_execute_max_out(const RateConverter *rc) QV_NOEXCEPT;
// 0: as many outputs as inputs; callers size by the block.
QV_API size_t RateConverter_execute_ctrl_max_out(void) QV_NOEXCEPT;
// Output bound of one push.
//   rc: converter
QV_API size_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc) QV_NOEXCEPT;

// Block form; returns outputs written.
//   rc: converter
//   x: n input samples
//   n: input count
//   out: output buffer
//   cap: output capacity in samples
QV_API size_t RateConverter_execute(RateConverter *rc, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                    size_t cap) QV_NOEXCEPT;

// Block form with a rate control for the terminal resampler (this call only).
//   rc, x, n, out, cap: as for RateConverter_execute
//   rate_ctrl: added to the terminal resampler's rate, output/input ratio units
QV_API size_t RateConverter_execute_ctrl(RateConverter *rc, const qv_cf32 *x, size_t n,
                                         qv_cf32 *out, size_t cap, double rate_ctrl) QV_NOEXCEPT;

// One input at a time; also reports the sample entering the terminal stage.
//   rc: converter
//   out: output buffer
//   cap: output capacity; 0 takes no input
//   tap_out: receives the terminal stage's input (after the AGC), or NULL
//   tap_valid: set to 1 when tap_out was written, else 0; or NULL
//   x: the input sample
//   rate_ctrl: added to the terminal resampler's rate for this push
QV_API size_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, qv_cf32 *out, size_t cap,
                                                  qv_cf32 *tap_out, int *tap_valid, qv_cf32 x,
                                                  double rate_ctrl) QV_NOEXCEPT;

// RateConverter_execute_ctrl_push_tap of a converter ending in a resampler,
// with the resampler's outputs deferred (resamp_execute_ctrl_push_defer);
// 0 for any other converter.
//   rc: converter
//   out: cap deferred outputs, computed later with resamp_outputs on the last stage
//   cap: capacity; 0 takes no input
//   x: the input sample
//   rate_ctrl: added to the terminal resampler's rate for this push
QV_API size_t RateConverter_execute_ctrl_push_defer(RateConverter *rc, struct resamp_tap *out,
                                                    size_t cap, qv_cf32 x,
                                                    double rate_ctrl) QV_NOEXCEPT;

// RateConverter_execute_ctrl_push_tap without tap outputs.
//   rc, out, cap, x, rate_ctrl: as there
QV_API size_t RateConverter_execute_ctrl_push(RateConverter *rc, qv_cf32 *out, size_t cap,
                                              qv_cf32 x, double rate_ctrl) QV_NOEXCEPT;

// State blob "RCVT" v2: the stages' blobs in order, then the AGC's.
//   rc: converter
QV_API size_t RateConverter_state_bytes(const RateConverter *rc) QV_NOEXCEPT;
// Writes the blob.
//   rc: converter
//   out: destination of RateConverter_state_bytes bytes
QV_API void RateConverter_get_state(const RateConverter *rc, uint8_t *out) QV_NOEXCEPT;
// Restores every part or none: 0, -4 for a refused blob, -6 out of memory.
//   rc: converter
//   blob: RateConverter_state_bytes bytes
QV_API int RateConverter_set_state(RateConverter *rc, const uint8_t *blob) QV_NOEXCEPT;
