/*
 * Builds and runs an M-PSK receiver in two faces, complex input and real IF, chosen once by
 * is_real. Creation checks the arguments and fills defaults (settle), creates the matched
 * down-converter, sets up the loop bundle and binds its timing loop to the converter's cascade.
 * The block functions push each input through the front end with the timing loop's rate control
 * and the carrier loop's frequency control in force. Each output goes through the timing update;
 * each strobe goes through the carrier update, and the last symbol an input produced is emitted.
 * The state blob is a header, then the front end's blob, then the loops' blob; set_state commits
 * only when both parts accept.
 */
#include "track/mpsk_receiver_core.h"

#include "ddc/resamp_core.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Header tags and versions tell the two faces apart: a blob from one face fails the header check
// on the other.
constexpr char kTagComplex[4] = {'M', 'P', 'S', 'K'};
constexpr char kTagReal[4] = {'M', 'P', 'S', 'R'};
constexpr uint16_t kVersionComplex = 6;
constexpr uint16_t kVersionReal = 2;

// ---- creation ----

bool is_pow2(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Outputs per symbol for m_out 0: the largest even count in 2..8 that the
// rate test admits; 0 when none does (or sps is not a number).
size_t derive_m_out(double half) {
    // Worked: half 3.7 gives floor 3, so 6 outputs; half 5 gives 8 (capped); half 0.9 or NaN fails
    // the test and gives 0.
    const double f = floor(half);
    if (!(f >= 1.0)) return 0;
    return f >= 4.0 ? 8 : (size_t)(2.0 * f);
}

// Field order matches the create functions' argument order, which their brace initialisation
// relies on.
struct Params {
    int m;
    double sps;
    size_t m_out;
    int pulse;
    double rrc_beta;
    int rrc_span;
    double bn_carrier, zeta, bn_timing, lock_thresh, init_norm_freq;
    int differential;
    size_t num_phases;
    int agc;
    double bn_agc_ratio;
};

// Applies the derived defaults and the refusals shared by both faces; the
// rate test differs (complex: sps >= m_out; real: sps > 2 m_out).
bool settle(Params &p, bool real) {
    // m and pulse are checked before any default is derived, so a bad value is refused without
    // deriving anything.
    if (p.m != 2 && p.m != 4 && p.m != 8) return false;
    if (p.pulse != 0 && p.pulse != 1) return false;
    if (p.m_out == 0) {
        // On the real face the halving runs on a value just below sps/2, so the strict test sps >
        // 2 m_out can pass. Example: sps 16 gives just under 4, floor 3, m_out 6, and 16 > 12;
        // without nextafter, 4 would give 8 and 16 > 16 would fail.
        p.m_out = derive_m_out(real ? nextafter(p.sps / 2.0, 0.0) / 2.0 : p.sps / 2.0);
        if (p.m_out == 0) return false;
    }
    // A zero in these fields asks for the default, so an explicit zero can never reach the loops.
    if (p.zeta == 0.0) p.zeta = 0.7071067811865476;
    if (p.num_phases == 0) p.num_phases = 64;
    if (p.lock_thresh == 0.0) p.lock_thresh = 0.4999;
    if (p.bn_agc_ratio == 0.0) p.bn_agc_ratio = 0.05;
    const double mo = (double)p.m_out;
    // Example: complex sps 10 with m_out 8 passes (10 >= 8); real sps 16 with m_out 8 fails (16 >
    // 16 is false).
    const bool rate_ok = real ? p.sps > 2.0 * mo : p.sps >= mo;
    // The loops' parameters must be finite as well: an infinite bandwidth or
    // centre would turn every control value into NaN.
    return p.m_out >= 2 && p.m_out <= 8 && p.m_out % 2 == 0 && p.rrc_beta >= 0.0 &&
           p.rrc_beta <= 1.0 && rate_ok && isfinite(p.sps) && p.rrc_span >= 1 &&
           p.bn_carrier >= 0.0 && isfinite(p.bn_carrier) && p.bn_timing >= 0.0 &&
           isfinite(p.bn_timing) && p.zeta > 0.0 && isfinite(p.zeta) &&
           isfinite(p.lock_thresh) && isfinite(p.init_norm_freq) && is_pow2(p.num_phases) &&
           p.num_phases != 1 && p.bn_agc_ratio > 0.0 && p.bn_agc_ratio < 1.0;
}

// Both front-end kinds hold their cascade in rc; is_real picks the union member that is live.
RateConverter *front_rc(const mpsk_receiver *rx) {
    return rx->is_real ? rx->front.r->rc : rx->front.c->rc;
}

// p is taken by value, so the defaults settle fills in stay local. calloc zeroes every field the
// code below does not set.
mpsk_receiver *make(Params p, bool real) {
    if (!settle(p, real)) return nullptr;
    auto *rx = static_cast<mpsk_receiver *>(calloc(1, sizeof(mpsk_receiver)));
    if (!rx) return nullptr;
    // Output-to-input ratio of the front end; for example m_out 8 at sps 10 gives 0.8.
    const double rate = (double)p.m_out / p.sps;
    // The matched bank holds m_out pulse samples per symbol at the terminal
    // stage; a bank whose size would overflow is refused by the converter.
    rx->is_real = real ? 1 : 0;
    // On the real face the oscillator gets -(2f + 0.5) instead of -f; for example f 0.1 gives
    // -0.7. set_norm_freq applies the same mapping.
    if (real)
        rx->front.r = ddcr_create_matched(p.pulse, (size_t)p.rrc_span, p.num_phases,
                                          -(2.0 * p.init_norm_freq + 0.5), rate, p.rrc_beta,
                                          (double)p.m_out);
    else
        rx->front.c = ddc_create_matched(p.pulse, (size_t)p.rrc_span, p.num_phases,
                                         -p.init_norm_freq, rate, p.rrc_beta, (double)p.m_out);
    // Only the receiver was allocated at this point, so freeing it alone releases everything.
    if (!(real ? (void *)rx->front.r : (void *)rx->front.c)) {
        free(rx);
        return nullptr;
    }
    rx->init_norm_freq = p.init_norm_freq;
    // On the real face the second rate is sps halved, matching the 2:1 halfband ahead of the
    // cascade.
    mpsk_rx_loops_init(&rx->loops, p.m, p.m_out, 0, p.differential, p.sps,
                       real ? p.sps / 2.0 : p.sps, p.bn_carrier, p.zeta, p.bn_timing,
                       p.bn_agc_ratio, p.lock_thresh);
    RateConverter *rc = front_rc(rx);
    // The timing loop drives the cascade's rate port from here on; the converter must already
    // exist.
    ratesync_loop_bind_cascade(&rx->loops.timing, rc);
    if (p.agc) {
        // A refusal (a zero loop bandwidth) leaves the receiver without AGC.
        const double bn = p.bn_carrier < p.bn_timing ? p.bn_carrier : p.bn_timing;
        (void)RateConverter_enable_agc(rc, bn * p.bn_agc_ratio, 0.01);
    }
    return rx;
}

// ---- block processing ----

template <bool Real> struct Front;
// Adapters that pick the ddc or ddcr call for each face. The 4 passed down is the length of the
// output buffers in run_direct and run.
template <> struct Front<false> {
    using in_t = qv_cf32;
    static size_t push(mpsk_receiver *rx, qv_cf32 *buf, in_t x, double rc, double fc) {
        return ddc_execute_ctrl_push_tap2(rx->front.c, buf, 4, nullptr, nullptr, nullptr, x, rc,
                                          fc, nullptr);
    }
    static size_t push_defer(mpsk_receiver *rx, resamp_tap *t, in_t x, double rc, double fc) {
        return ddc_execute_ctrl_push_defer(rx->front.c, t, 4, x, rc, fc);
    }
};
template <> struct Front<true> {
    using in_t = float;
    static size_t push(mpsk_receiver *rx, qv_cf32 *buf, in_t x, double rc, double fc) {
        return ddcr_execute_ctrl_push_tap2(rx->front.r, buf, 4, nullptr, nullptr, nullptr, x, rc,
                                           fc, nullptr);
    }
    static size_t push_defer(mpsk_receiver *rx, resamp_tap *t, in_t x, double rc, double fc) {
        return ddcr_execute_ctrl_push_defer(rx->front.r, t, 4, x, rc, fc);
    }
};

// One pass over the block, output by output as the front end gives them;
// Emit(symbol) stores what one input produced.
template <bool Real, class Emit>
void run_direct(mpsk_receiver *rx, const typename Front<Real>::in_t *x, size_t n, Emit &&emit) {
    // Every front-end output goes through the timing update in order. An input that yields several
    // strobes emits only the symbol of the last one.
    mpsk_rx_loops *loops = &rx->loops;
    ratesync_loop *timing = &loops->timing;
    for (size_t i = 0; i < n; i++) {
        qv_cf32 buf[4];
        // The controls are read before each push, so a correction made by this input's strobe
        // applies from the next input on.
        const size_t k = Front<Real>::push(rx, buf, x[i], timing->ctrl, loops->freq_ctrl);
        bool have = false;
        qv_cf32 sym{0.0f, 0.0f};
        for (size_t j = 0; j < k; j++) {
            qv_cf32 strobe;
            if (ratesync_loop_update_ted(timing, buf[j], &strobe, 0)) {
                sym = mpsk_rx_carrier_update(loops, strobe);
                have = true;
            }
        }
        if (have) emit(sym);
    }
}

// The same pass with the matched filter's outputs computed only when needed.
// Between two strobes the controls do not change and the outputs only pass
// through the timing loop's ring, so the front end hands them over as taps
// (bank arm and history window) and they are computed together, several at
// once, when an output that may be a strobe arrives, when their history
// windows are about to be overwritten, or at the end of the block. Each
// output is the same float32 sum and enters the timing update in the same
// order, so the result is bit for bit that of run_direct.
template <bool Real, class Emit>
void run(mpsk_receiver *rx, const typename Front<Real>::in_t *x, size_t n, Emit &&emit) {
    mpsk_rx_loops *loops = &rx->loops;
    ratesync_loop *timing = &loops->timing;
    RateConverter *rc = front_rc(rx);
    // The terminal resampler is the last stage of the cascade; taps refer to its bank arms and
    // history windows.
    const resamp *term = static_cast<const resamp *>(rc->stage[rc->num_stages - 1]);
    // room is how many further pushes the terminal stage can take before the history window of the
    // oldest pending tap is overwritten.
    const size_t room = resamp_defer_room(term);
    // Short arms cost less than the bookkeeping (measured: the 10-tap
    // integrate-and-dump arm at 8 outputs per symbol runs faster direct).
    if (room == 0 || resamp_get_num_taps(term) < 32) return run_direct<Real>(rx, x, n, emit);

    constexpr size_t kPending = 64;
    resamp_tap pend[kPending];
    qv_cf32 vals[kPending];
    size_t np = 0;      // taps pending
    size_t pushes = 0;  // pushes since the oldest pending tap's own
    // The timing loop's priming and output counters as they will be once the
    // pending outputs have passed through it.
    uint64_t prime = timing->prime, count = timing->out_count;
    const uint64_t m = timing->m;
    bool have = false;
    qv_cf32 sym{0.0f, 0.0f};
    // Computes every pending output in one call and feeds them to the timing loop in push order,
    // exactly as run_direct would.
    auto flush = [&]() {
        resamp_outputs(term, pend, np, vals);
        for (size_t j = 0; j < np; j++) {
            qv_cf32 strobe;
            if (ratesync_loop_update_ted(timing, vals[j], &strobe, 0)) {
                sym = mpsk_rx_carrier_update(loops, strobe);
                have = true;
            }
        }
        np = 0;
    };
    for (size_t i = 0; i < n; i++) {
        // Flushes when one more push would overrun the oldest pending window; for example room 3
        // with pushes 3 gives 4 > 3, so the flush comes first.
        if (np && pushes + 1 > room) flush();
        resamp_tap t[4];
        const size_t k = Front<Real>::push_defer(rx, t, x[i], timing->ctrl, loops->freq_ctrl);
        if (np) pushes += 1;
        have = false;
        for (size_t j = 0; j < k; j++) {
            bool strobe_candidate = false;
            // The first prime outputs never strobe; after that every m-th output is a candidate,
            // so with m 8 these are counts 0, 8, 16.
            if (prime > 0) prime -= 1;
            else strobe_candidate = count++ % m == 0;
            // A tap that starts an empty batch becomes the oldest pending one, so the push count
            // restarts at its own push.
            if (np == 0) pushes = 1;
            pend[np++] = t[j];
            // A candidate is computed at once, so any control change it causes is in force before
            // the next push reads ctrl; a full buffer is flushed as well.
            if (strobe_candidate || np == kPending) flush();
        }
        if (have) emit(sym);
    }
    // Leftover taps are computed before return, so the timing loop is current for the next block
    // or a state read.
    if (np) flush();
}

template <bool Real>
size_t steps(mpsk_receiver *rx, const typename Front<Real>::in_t *x, size_t n, qv_cf32 *out,
             size_t cap) {
    // A null rx, or a null x with inputs to read, yields 0; n 0 runs nothing.
    if (!rx || (n && !x)) return 0;
    size_t written = 0;
    mpsk_rx_loops *loops = &rx->loops;
    run<Real>(rx, x, n, [&](qv_cf32 sym) {
        // Symbols past cap are dropped, but the loops still advance and telemetry still gets every
        // symbol.
        if (written < cap) out[written++] = sym;
        if (loops->tlm) mpsk_rx_tlm_flush(loops, sym);
    });
    return written;
}

template <bool Real>
size_t bits(mpsk_receiver *rx, const typename Front<Real>::in_t *x, size_t n, uint8_t *out,
            size_t cap) {
    if (!rx || (n && !x)) return 0;
    size_t written = 0;
    mpsk_rx_loops *loops = &rx->loops;
    run<Real>(rx, x, n, [&](qv_cf32 sym) {
        if (loops->tlm) mpsk_rx_tlm_flush(loops, sym);
        // Three bytes cover the largest case, m 8 with 3 bits. The copy stops at cap, so the last
        // symbol may be cut.
        uint8_t tmp[3];
        const int nb = mpsk_rx_symbol_to_bits(loops, tmp, sym);
        for (int j = 0; j < nb && written < cap; j++) out[written++] = tmp[j];
    });
    return written;
}

size_t bits_bound(const mpsk_receiver *rx, size_t n) {
    if (!rx) return 0;
    // Example: n 1000 with m 8 gives 3000; a product that overflows gives SIZE_MAX.
    const size_t per = rx->loops.m == 8 ? 3 : rx->loops.m == 4 ? 2 : 1;
    size_t b;
    return qv_mul_ok(n, per, &b) ? b : SIZE_MAX;
}

size_t front_state_bytes(const mpsk_receiver *rx) {
    return rx->is_real ? ddcr_state_bytes(rx->front.r) : ddc_state_bytes(rx->front.c);
}

}  // namespace

mpsk_receiver *mpsk_receiver_create(int m, double sps, size_t m_out, int pulse, double rrc_beta,
                                    int rrc_span, double bn_carrier, double zeta,
                                    double bn_timing, double lock_thresh, double init_norm_freq,
                                    int differential, size_t num_phases, int agc,
                                    double bn_agc_ratio) noexcept {
    return make({m, sps, m_out, pulse, rrc_beta, rrc_span, bn_carrier, zeta, bn_timing,
                 lock_thresh, init_norm_freq, differential, num_phases, agc, bn_agc_ratio},
                false);
}

mpsk_receiver *mpsk_receiver_create_real(int m, double sps, size_t m_out, int pulse,
                                         double rrc_beta, int rrc_span, double bn_carrier,
                                         double zeta, double bn_timing, double lock_thresh,
                                         double init_norm_freq, int differential,
                                         size_t num_phases, int agc,
                                         double bn_agc_ratio) noexcept {
    return make({m, sps, m_out, pulse, rrc_beta, rrc_span, bn_carrier, zeta, bn_timing,
                 lock_thresh, init_norm_freq, differential, num_phases, agc, bn_agc_ratio},
                true);
}

// Hz values become per-sample ones; for example 48000 Hz sampling at 4800 symbols with a 12000 Hz
// carrier gives sps 10 and centre 0.25. NaN rates fail the > 0 tests. Zero arguments ask for the
// derived defaults.
mpsk_receiver *mpsk_receiver_create_bpsk(double sample_rate_hz, double symbol_rate_hz,
                                         double carrier_freq_hz, int pulse, double rrc_beta,
                                         int rrc_span, double bn_carrier, double bn_timing,
                                         int differential, int agc) noexcept {
    if (!(sample_rate_hz > 0.0) || !(symbol_rate_hz > 0.0) ||
        !(fabs(carrier_freq_hz) < sample_rate_hz / 2.0))
        return nullptr;
    return mpsk_receiver_create(2, sample_rate_hz / symbol_rate_hz, 0, pulse, rrc_beta, rrc_span,
                                bn_carrier, 0.0, bn_timing, 0.0,
                                carrier_freq_hz / sample_rate_hz, differential, 0, agc, 0.0);
}

void mpsk_receiver_destroy(mpsk_receiver *rx) noexcept {
    if (!rx) return;
    if (rx->is_real) ddcr_destroy(rx->front.r);
    else ddc_destroy(rx->front.c);
    free(rx);
}

// There is no null check here, unlike destroy.
void mpsk_receiver_reset(mpsk_receiver *rx) noexcept {
    if (rx->is_real) ddcr_reset(rx->front.r);
    else ddc_reset(rx->front.c);
    mpsk_rx_loops_reset(&rx->loops);
}

size_t mpsk_receiver_steps(mpsk_receiver *rx, const qv_cf32 *x, size_t n, qv_cf32 *out,
                           size_t cap) noexcept {
    // A call on the wrong face returns 0 and consumes nothing. A null rx falls through to steps,
    // which also returns 0.
    if (rx && rx->is_real) return 0;
    return steps<false>(rx, x, n, out, cap);
}

size_t mpsk_receiver_steps_real(mpsk_receiver *rx, const float *x, size_t n, qv_cf32 *out,
                                size_t cap) noexcept {
    if (rx && !rx->is_real) return 0;
    return steps<true>(rx, x, n, out, cap);
}

size_t mpsk_receiver_bits(mpsk_receiver *rx, const qv_cf32 *x, size_t n, uint8_t *out,
                          size_t cap) noexcept {
    if (rx && rx->is_real) return 0;
    return bits<false>(rx, x, n, out, cap);
}

size_t mpsk_receiver_bits_real(mpsk_receiver *rx, const float *x, size_t n, uint8_t *out,
                               size_t cap) noexcept {
    if (rx && !rx->is_real) return 0;
    return bits<true>(rx, x, n, out, cap);
}

size_t mpsk_receiver_steps_max_out(const mpsk_receiver *) noexcept { return 0; }
size_t mpsk_receiver_steps_real_max_out(const mpsk_receiver *) noexcept { return 0; }
size_t mpsk_receiver_bits_max_out(const mpsk_receiver *rx, size_t n) noexcept {
    return bits_bound(rx, n);
}
size_t mpsk_receiver_bits_real_max_out(const mpsk_receiver *rx, size_t n) noexcept {
    return bits_bound(rx, n);
}

// After the carrier estimate is cleared, get_norm_freq returns f until the loop moves again.
void mpsk_receiver_set_norm_freq(mpsk_receiver *rx, double f) noexcept {
    rx->init_norm_freq = f;
    if (rx->is_real) ddcr_set_norm_freq(rx->front.r, -(2.0 * f + 0.5));
    else ddc_set_norm_freq(rx->front.c, -f);
    mpsk_rx_set_freq_est(&rx->loops, 0.0);
}

double mpsk_receiver_get_norm_freq(const mpsk_receiver *rx) noexcept {
    // The real face halves the loop's estimate; for example centre 0.1 with estimate 0.002 gives
    // 0.101.
    const double s = rx->is_real ? 0.5 : 1.0;
    return rx->init_norm_freq + s * mpsk_rx_freq_est(&rx->loops);
}

double mpsk_receiver_get_nco_freq(const mpsk_receiver *rx) noexcept {
    const double s = rx->is_real ? 0.5 : 1.0;
    return rx->init_norm_freq - s * rx->loops.freq_ctrl;
}

int mpsk_receiver_set_telemetry(mpsk_receiver *rx, qv_tlm *tlm, const char *prefix,
                                int decim) noexcept {
    // A null tlm detaches both parts; the result is the converter's.
    if (!tlm) {
        mpsk_rx_set_telemetry(&rx->loops, nullptr, nullptr, 0);
        return RateConverter_set_telemetry(front_rc(rx), nullptr, nullptr, 0);
    }
    if (!prefix) prefix = "rx";
    char agc[QV_TLM_NAME_BYTES];
    // The AGC name is built first, so a name that is too long is refused before anything changes.
    if (!qv_tlm_join(agc, prefix, "agc")) return QV_ERR_INVALID;
    // Both parts attach all or nothing; when the front end is refused after
    // the loops moved, the loops go back to what they were attached to.
    qv_tlm_mark mark;
    qv_tlm_mark_take(tlm, &mark);
    // Snapshot of the loops for rollback; only the telemetry fields are copied back on failure.
    const mpsk_rx_loops before = rx->loops;
    if (mpsk_rx_set_telemetry(&rx->loops, tlm, prefix, decim) != QV_OK) return QV_ERR_INVALID;
    if (RateConverter_set_telemetry(front_rc(rx), tlm, agc, decim) != QV_OK) {
        rx->loops.tlm = before.tlm;
        memcpy(rx->loops.probe, before.probe, sizeof before.probe);
        rx->loops.timing.tlm = before.timing.tlm;
        memcpy(rx->loops.timing.probe_id, before.timing.probe_id, sizeof before.timing.probe_id);
        // The context drops whatever the loops registered after the mark was taken.
        qv_tlm_mark_restore(tlm, &mark);
        return QV_ERR_INVALID;
    }
    return QV_OK;
}

void mpsk_receiver_redirect_telemetry(mpsk_receiver *rx, qv_tlm *tlm) noexcept {
    mpsk_rx_redirect_telemetry(&rx->loops, tlm);
    RateConverter_redirect_telemetry(front_rc(rx), tlm);
}

size_t mpsk_receiver_state_bytes(const mpsk_receiver *rx) noexcept {
    // The total is the header plus the front end's size plus the fixed size of the loops.
    return QV_BLOB_HEADER_BYTES + front_state_bytes(rx) + MPSK_RX_LOOPS_STATE_BYTES;
}

int mpsk_receiver_get_state(const mpsk_receiver *rx, uint8_t *out) noexcept {
    const size_t fb = front_state_bytes(rx);
    qv_blob_write_header(out, rx->is_real ? kTagReal : kTagComplex,
                         rx->is_real ? kVersionReal : kVersionComplex,
                         mpsk_receiver_state_bytes(rx));
    // The front-end blob starts after the header, and the loops' blob follows at offset header +
    // fb.
    if (rx->is_real) ddcr_get_state(rx->front.r, out + QV_BLOB_HEADER_BYTES);
    else ddc_get_state(rx->front.c, out + QV_BLOB_HEADER_BYTES);
    mpsk_rx_loops_get_state(&rx->loops, out + QV_BLOB_HEADER_BYTES + fb);
    return QV_OK;
}

int mpsk_receiver_set_state(mpsk_receiver *rx, const uint8_t *blob) noexcept {
    // The header check covers tag, version and total size, so a blob from the other face or of the
    // wrong size is refused here.
    if (qv_blob_check_header(blob, rx->is_real ? kTagReal : kTagComplex,
                             rx->is_real ? kVersionReal : kVersionComplex,
                             mpsk_receiver_state_bytes(rx)) != QV_OK)
        return QV_ERR_INVALID;
    const size_t fb = front_state_bytes(rx);
    // The bundle is restored into a copy first, so that either part refusing
    // leaves the whole receiver as it was (the front end restores all or none).
    mpsk_rx_loops loops = rx->loops;
    // The loops are restored into a copy; rx->loops is replaced only after the front end has
    // accepted too.
    int rc = mpsk_rx_loops_set_state(&loops, blob + QV_BLOB_HEADER_BYTES + fb);
    if (rc != 0) return rc;
    rc = rx->is_real ? ddcr_set_state(rx->front.r, blob + QV_BLOB_HEADER_BYTES)
                     : ddc_set_state(rx->front.c, blob + QV_BLOB_HEADER_BYTES);
    if (rc != 0) return rc;
    rx->loops = loops;
    return QV_OK;
}

// Plain field reads with no null checks; rx must be a live receiver.
double mpsk_receiver_get_lock(const mpsk_receiver *rx) noexcept { return rx->loops.lock; }
int mpsk_receiver_get_locked(const mpsk_receiver *rx) noexcept {
    return rx->loops.carrier_lock.locked ? 1 : 0;
}
int64_t mpsk_receiver_get_lock_time(const mpsk_receiver *rx) noexcept {
    return rx->loops.lock_time;
}
double mpsk_receiver_get_last_error(const mpsk_receiver *rx) noexcept {
    return rx->loops.last_error;
}
double mpsk_receiver_get_timing_rate(const mpsk_receiver *rx) noexcept {
    return rx->loops.timing.rate;
}
int mpsk_receiver_get_m(const mpsk_receiver *rx) noexcept { return rx->loops.m; }
double mpsk_receiver_get_sps(const mpsk_receiver *rx) noexcept { return rx->loops.sps; }
size_t mpsk_receiver_get_m_out(const mpsk_receiver *rx) noexcept {
    return (size_t)rx->loops.m_out;
}
double mpsk_receiver_get_zeta(const mpsk_receiver *rx) noexcept { return rx->loops.zeta; }
double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver *rx) noexcept {
    return rx->loops.bn_agc_ratio;
}
double mpsk_receiver_get_lock_thresh(const mpsk_receiver *rx) noexcept {
    return rx->loops.carrier_lock.up_thresh;
}
double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver *rx) noexcept {
    return rx->loops.carrier_lock.down_thresh;
}
double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver *rx) noexcept {
    return rx->loops.timing.lockdet.up_thresh;
}
double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver *rx) noexcept {
    return rx->loops.timing.lockdet.down_thresh;
}
size_t mpsk_receiver_get_num_phases(const mpsk_receiver *rx) noexcept {
    return front_rc(rx)->num_phases;
}
// Any non-zero clip flag becomes 1.
int mpsk_receiver_get_clipped(const mpsk_receiver *rx) noexcept {
    return (rx->is_real ? ddcr_get_clipped(rx->front.r) : ddc_get_clipped(rx->front.c)) ? 1 : 0;
}
double mpsk_receiver_get_agc_gain_db(const mpsk_receiver *rx) noexcept {
    return RateConverter_agc_gain_db(front_rc(rx));
}
