// Rate-converter timing loop and the stand-alone RateSync built on it.
#include "track/ratesync_core.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ddc/rate_converter_core.h"
#include "ddc/resamp_core.h"
#include "qv_tlm/qv_tlm_core.h"
#include "track/symsync_core.h"

namespace {

// Tag and version that head the loop's blob; ratesync_loop_check_state refuses a blob when either
// differs.
constexpr char kLoopTag[4] = {'R', 'S', 'L', 'P'};
constexpr uint16_t kLoopVersion = 2;
// Tag and version of the outer blob, which wraps the converter's state followed by the loop's.
constexpr char kTag[4] = {'R', 'A', 'T', 'S'};
constexpr uint16_t kVersion = 2;
// The nested loop-filter blob is checked against this tag with version 1 and kLpflBytes. It fills
// bytes 152 to 215, after the loop's last field at 148.
constexpr char kLpflTag[4] = {'L', 'P', 'F', 'L'};
constexpr size_t kLpflOffset = 152;
constexpr size_t kLpflBytes = 64;
// Keeps the filter blob flush with the end of the 216-byte loop blob, so the two sizes cannot
// drift apart.
static_assert(kLpflOffset + kLpflBytes == RATESYNC_LOOP_STATE_BYTES);

// Indexes both probe_id and the probe-name list in ratesync_loop_set_telemetry; kProbes (6) sizes
// both.
enum Probe { kE, kCtrl, kRate, kLock, kLocked, kMu, kProbes };

// Dttl is fixed per instantiation, so the detector choice inside ratesync_loop_update_ted is made
// at compile time, not once per output.
template <bool Dttl>
size_t run(ratesync *s, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    ratesync_loop *L = &s->loop;
    size_t j = 0;
    // Up to four terminal outputs per input push; the push is told this capacity.
    qv_cf32 buf[4];
    // Stops once cap symbols are written, so later inputs are left unconsumed and their converter
    // pushes never happen.
    for (size_t i = 0; i < n && j < cap; i++) {
        // Each input is pushed with the current ctrl, so a correction made by one output steers
        // the converter from the next input on.
        const size_t k = RateConverter_execute_ctrl_push(s->rc, buf, 4, x[i], L->ctrl);
        bool got = false;
        // Every terminal output goes through the update, including those that are not strobes,
        // because the ring and the priming and output counts need each one.
        for (size_t t = 0; t < k; t++)
            if (ratesync_loop_update_ted(L, buf[t], &out[j], Dttl)) got = true;
        // At most one symbol is counted per input, which keeps the output count at or below n.
        // Telemetry is emitted once for each symbol.
        if (got) {
            if (L->tlm) ratesync_loop_tlm_flush(L);
            j += 1;
        }
    }
    return j;
}

}  // namespace

// ---- ratesync_loop ----

void ratesync_loop_init(ratesync_loop *L, size_t m, int ted, double sps, double bn,
                        double zeta) noexcept {
    // Zeroing leaves resamp and tlm NULL, and num_taps and term_rate 0, so the loop starts unbound
    // and detached.
    memset(L, 0, sizeof *L);
    L->m = m;
    L->ted = ted;
    L->bn = bn;
    L->zeta = zeta;
    L->sps = sps;
    L->ted_gain = 1.0;
    loop_filter_init(&L->lf, bn, zeta, 1.0);
    L->avgs = 133;
    lockdet_init(&L->lockdet, 0.311, 0.311, 1, 8);
    // -1 marks probes that are not registered; ids are only filled by ratesync_loop_set_telemetry.
    for (int32_t &id : L->probe_id) id = -1;
    // With num_taps still 0, reset sets prime to 1, so the first terminal output never counts as a
    // strobe.
    ratesync_loop_reset(L);
}

void ratesync_loop_set_cascade(ratesync_loop *L, size_t num_taps, double term_rate) noexcept {
    L->num_taps = num_taps;
    L->term_rate = term_rate;
    // Priming skips num_taps + 1 terminal outputs so the bank's history fills before any strobe.
    // For example, 16 taps means the first 17 outputs pass uncounted.
    L->prime = (uint64_t)num_taps + 1;
    // A plain set_cascade leaves no stage to read mu from; bind_cascade stores the stage after
    // calling this.
    L->resamp = nullptr;
}

void ratesync_loop_bind_cascade(ratesync_loop *L, RateConverter *rc) noexcept {
    resamp *term = nullptr;
    size_t num_taps = 0;
    double term_rate = 0.0;
    // Only a resampler as the last stage is bound. Otherwise num_taps and term_rate stay 0, and
    // ctrl = u * 0 keeps the converter unsteered.
    if (rc && rc->num_stages > 0 && rc->stage_type[rc->num_stages - 1] == RC_STAGE_RESAMPLER) {
        term = static_cast<resamp *>(rc->stage[rc->num_stages - 1]);
        num_taps = resamp_get_num_taps(term);
        term_rate = resamp_get_rate(term);
    }
    ratesync_loop_set_cascade(L, num_taps, term_rate);
    L->resamp = term;
    if (rc && rc->pulse != RC_PULSE_NONE) {
        const double slope = symsync_ted_slope(L->ted, rc->pulse, rc->span, rc->beta);
        // A zero or negative slope leaves ted_gain as it was (1.0 after init), which avoids
        // dividing by zero or flipping the sign of the loop.
        if (slope > 0.0) L->ted_gain = 1.0 / slope;
    }
}

void ratesync_loop_reset(ratesync_loop *L) noexcept {
    // Only the integrator is cleared; the gains from loop_filter_init stay as configured.
    L->lf.integ = 0.0;
    L->have_prev = 0;
    L->ctrl = 0.0;
    L->timing_error = 0.0;
    L->rate = L->sps;
    L->out_count = 0;
    memset(L->ring, 0, sizeof L->ring);
    L->ring_fill = 0;
    L->prev_on = qv_cf32{0.0f, 0.0f};
    L->lock_sum = 0.0;
    L->lock_count = 0;
    L->lock_stat = 0.0;
    lockdet_reset(&L->lockdet);
    // Priming is restored from the stored tap count, so a reset loop waits for the bank to refill
    // just as it did at first.
    L->prime = L->num_taps + 1;
}

void ratesync_loop_configure(ratesync_loop *L, double bn, double zeta) noexcept {
    // The negated test also rejects NaN for bn or zeta, which ordinary comparisons would let
    // through.
    if (!(bn >= 0.0 && zeta > 0.0)) return;
    L->bn = bn;
    L->zeta = zeta;
    loop_filter_init(&L->lf, bn, zeta, 1.0);
}

void ratesync_loop_configure_lock_raw(ratesync_loop *L, size_t avgs, double up_thresh,
                                      double down_thresh, uint32_t n_up,
                                      uint32_t n_down) noexcept {
    // avgs is at least 1, so the block average in the update never divides by zero. With 1, every
    // look is a lock decision.
    L->avgs = avgs ? avgs : 1;
    lockdet_init(&L->lockdet, up_thresh, down_thresh, n_up, n_down);
    L->lock_sum = 0.0;
    L->lock_count = 0;
    L->lock_stat = 0.0;
    lockdet_reset(&L->lockdet);
}

int ratesync_loop_set_telemetry(ratesync_loop *L, qv_tlm *tlm, const char *prefix,
                                uint32_t decim) noexcept {
    if (!tlm) {
        L->tlm = nullptr;
        return QV_OK;
    }
    static const char *const names[kProbes] = {"e", "ctrl", "rate", "lock", "locked", "mu"};
    int32_t ids[kProbes];
    // Ids are written to a local array first, so a failed registration leaves the old ids and the
    // old context in place. Any failure from qv_tlm_probe_list comes back as QV_ERR_INVALID.
    if (qv_tlm_probe_list(tlm, prefix ? prefix : "sync", names, kProbes, decim, ids) != QV_OK)
        return QV_ERR_INVALID;
    memcpy(L->probe_id, ids, sizeof ids);
    L->tlm = tlm;
    return QV_OK;
}

void ratesync_loop_redirect_telemetry(ratesync_loop *L, qv_tlm *tlm) noexcept {
    // A detached loop stays detached. Only an attached loop switches context, and its probe ids
    // are kept.
    if (L->tlm) L->tlm = tlm;
}

void ratesync_loop_tlm_flush(ratesync_loop *L) noexcept {
    qv_tlm *t = L->tlm;
    if (!t) return;
    qv_tlm_emit(t, L->probe_id[kE], L->timing_error);
    qv_tlm_emit(t, L->probe_id[kCtrl], L->ctrl);
    qv_tlm_emit(t, L->probe_id[kRate], L->rate);
    qv_tlm_emit(t, L->probe_id[kLock], L->lock_stat);
    qv_tlm_emit(t, L->probe_id[kLocked], L->lockdet.locked ? 1.0 : 0.0);
    // mu is the bound resampler's control accumulator; without a terminal stage it is reported as
    // 0.
    qv_tlm_emit(t, L->probe_id[kMu], L->resamp ? resamp_get_ctrl_acc(L->resamp) : 0.0);
}

size_t ratesync_loop_state_bytes(const ratesync_loop *) noexcept { return RATESYNC_LOOP_STATE_BYTES; }

void ratesync_loop_get_state(const ratesync_loop *L, uint8_t *b) noexcept {
    // Zeroing first gives the unused bytes a fixed value, so two saves of the same state compare
    // equal.
    memset(b, 0, RATESYNC_LOOP_STATE_BYTES);
    qv_blob_write_header(b, kLoopTag, kLoopVersion, RATESYNC_LOOP_STATE_BYTES);
    qv_put(b, 16, L->ctrl);
    qv_put(b, 24, L->timing_error);
    qv_put(b, 32, L->rate);
    qv_put(b, 40, L->lock_sum);
    qv_put(b, 48, L->lock_stat);
    // have_prev is stored as exactly 0 or 1; restore keeps only the low bit.
    qv_put(b, 56, (uint64_t)(L->have_prev ? 1 : 0));
    qv_put(b, 64, L->prime);
    qv_put(b, 72, L->out_count);
    qv_put(b, 80, L->ring_fill);
    qv_put(b, 88, L->lock_count);
    memcpy(b + 96, L->ring, sizeof L->ring);
    qv_put(b, 136, L->prev_on);
    qv_put(b, 144, L->lockdet.cnt);
    qv_put(b, 148, (uint32_t)L->lockdet.locked);
    loop_filter_get_state(&L->lf, b + kLpflOffset);
}

int ratesync_loop_check_state(const ratesync_loop *L, const uint8_t *b) noexcept {
    if (qv_blob_check_header(b, kLoopTag, kLoopVersion, RATESYNC_LOOP_STATE_BYTES) != QV_OK ||
        qv_blob_check_header(b + kLpflOffset, kLpflTag, 1, kLpflBytes) != QV_OK)
        return QV_ERR_INVALID;
    // Counts this loop could never hold: a ring fuller than its strobe
    // window, more priming than its bank needs, a block past its end.
    if (qv_get<uint64_t>(b, 80) > (L->m >> 1) + 1 || qv_get<uint64_t>(b, 64) > L->num_taps + 1 ||
        qv_get<uint64_t>(b, 88) >= L->avgs || qv_get<uint32_t>(b, 148) > 1)
        return QV_ERR_INVALID;
    // The filter state is restored into a copy, so the check leaves L untouched while still
    // running the filter's own validation.
    loop_filter lf = L->lf;
    if (loop_filter_set_state(&lf, b + kLpflOffset) != QV_OK) return QV_ERR_INVALID;
    return QV_OK;
}

int ratesync_loop_set_state(ratesync_loop *L, const uint8_t *b) noexcept {
    // Everything is validated before the first field is written, so a refused blob changes
    // nothing.
    if (ratesync_loop_check_state(L, b) != QV_OK) return QV_ERR_INVALID;
    L->ctrl = qv_get<double>(b, 16);
    L->timing_error = qv_get<double>(b, 24);
    L->rate = qv_get<double>(b, 32);
    L->lock_sum = qv_get<double>(b, 40);
    L->lock_stat = qv_get<double>(b, 48);
    L->have_prev = (int32_t)(qv_get<uint64_t>(b, 56) & 1);
    L->prime = qv_get<uint64_t>(b, 64);
    L->out_count = qv_get<uint64_t>(b, 72);
    L->ring_fill = qv_get<uint64_t>(b, 80);
    L->lock_count = qv_get<uint64_t>(b, 88);
    memcpy(L->ring, b + 96, sizeof L->ring);
    L->prev_on = qv_get<qv_cf32>(b, 136);
    L->lockdet.cnt = qv_get<uint32_t>(b, 144);
    L->lockdet.locked = (int32_t)qv_get<uint32_t>(b, 148);
    // The same bytes were already accepted by the filter on a copy during the check, so this last
    // step is not expected to refuse them.
    return loop_filter_set_state(&L->lf, b + kLpflOffset);
}

// ---- ratesync ----

ratesync *ratesync_create(int pulse, size_t span, size_t m, size_t num_phases, int ted, double sps,
                          double beta, double bn, double zeta) noexcept {
    // The negated tests on beta, bn, zeta and sps also reject NaN. The power-of-two test clears
    // the lowest set bit: 64 & 63 is 0 and passes, while 48 & 47 is 32 and fails.
    if (!(beta >= 0.0 && beta <= 1.0) || m % 2 != 0 || m < 2 || m > 8 || span < 1 ||
        num_phases < 2 || (num_phases & (num_phases - 1)) != 0 || !(bn >= 0.0) || !(zeta > 0.0) ||
        (pulse != 0 && pulse != 1) || (ted != 0 && ted != 1) || !(sps >= (double)m))
        return nullptr;
    // Infinite gains or rates would only give a loop of NaN.
    if (!std::isfinite(sps) || !std::isfinite(bn) || !std::isfinite(zeta)) return nullptr;
    // calloc zeroes the struct, so rc is NULL until the converter is built.
    auto *s = static_cast<ratesync *>(std::calloc(1, sizeof(ratesync)));
    if (!s) return nullptr;
    s->pulse = (uint32_t)pulse;
    s->span = span;
    s->num_phases = num_phases;
    s->beta = beta;
    // The converter refuses a bank beyond RC_MAX_BANK_TAPS (num_phases times
    // the taps per arm, which grow with sps), so no size here can overflow.
    s->rc = RateConverter_create_matched(1, pulse, span, num_phases, (double)m / sps, beta,
                                         (double)m);
    if (!s->rc) {
        std::free(s);
        return nullptr;
    }
    ratesync_loop_init(&s->loop, m, ted, sps, bn, zeta);
    // Binding comes after init because init zeroes the loop, and it needs the converter built just
    // above.
    ratesync_loop_bind_cascade(&s->loop, s->rc);
    return s;
}

void ratesync_destroy(ratesync *s) noexcept {
    if (!s) return;
    // The converter is destroyed first because its pointer lives inside s.
    RateConverter_destroy(s->rc);
    std::free(s);
}

void ratesync_reset(ratesync *s) noexcept {
    RateConverter_reset(s->rc);
    ratesync_loop_reset(&s->loop);
}

void ratesync_configure(ratesync *s, double bn, double zeta) noexcept {
    ratesync_loop_configure(&s->loop, bn, zeta);
}
// Keeps the stored zeta. As in ratesync_loop_configure, a negative or NaN bn changes nothing.
void ratesync_set_bn(ratesync *s, double bn) noexcept { ratesync_loop_configure(&s->loop, bn, s->loop.zeta); }
double ratesync_get_bn(const ratesync *s) noexcept { return s->loop.bn; }
double ratesync_get_timing_error(const ratesync *s) noexcept { return s->loop.timing_error; }
double ratesync_get_rate(const ratesync *s) noexcept { return s->loop.rate; }
double ratesync_get_ctrl(const ratesync *s) noexcept { return s->loop.ctrl; }
double ratesync_get_lock_stat(const ratesync *s) noexcept { return s->loop.lock_stat; }
int ratesync_get_locked(const ratesync *s) noexcept { return s->loop.lockdet.locked ? 1 : 0; }
int ratesync_get_clipped(const ratesync *s) noexcept { return RateConverter_get_clipped(s->rc) ? 1 : 0; }

void ratesync_configure_lock_raw(ratesync *s, size_t avgs, double up_thresh, double down_thresh,
                                 uint32_t n_up, uint32_t n_down) noexcept {
    ratesync_loop_configure_lock_raw(&s->loop, avgs, up_thresh, down_thresh, n_up, n_down);
}

int ratesync_set_telemetry(ratesync *s, qv_tlm *tlm, const char *prefix, uint32_t decim) noexcept {
    return ratesync_loop_set_telemetry(&s->loop, tlm, prefix, decim);
}

void ratesync_redirect_telemetry(ratesync *s, qv_tlm *tlm) noexcept {
    ratesync_loop_redirect_telemetry(&s->loop, tlm);
}

size_t ratesync_steps(ratesync *s, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) noexcept {
    // Missing buffers or no capacity return 0 symbols and consume nothing. With n of 0, the loop
    // simply does not run.
    if (!s || !x || !out || cap == 0) return 0;
    // ted 1 selects DTTL; any other value runs Gardner.
    return s->loop.ted == 1 ? run<true>(s, x, n, out, cap) : run<false>(s, x, n, out, cap);
}

size_t ratesync_steps_max_out(const ratesync *) noexcept { return 0; }

size_t ratesync_state_bytes(const ratesync *s) noexcept {
    // For example, a converter blob of 100 bytes gives 16 + 100 + 216 = 332.
    return QV_BLOB_HEADER_BYTES + RateConverter_state_bytes(s->rc) + RATESYNC_LOOP_STATE_BYTES;
}

void ratesync_get_state(const ratesync *s, uint8_t *blob) noexcept {
    // The parts follow the header in a fixed order, converter then loop; ratesync_set_state finds
    // the loop part by the same offset.
    qv_blob_write_header(blob, kTag, kVersion, ratesync_state_bytes(s));
    RateConverter_get_state(s->rc, blob + QV_BLOB_HEADER_BYTES);
    ratesync_loop_get_state(&s->loop,
                            blob + QV_BLOB_HEADER_BYTES + RateConverter_state_bytes(s->rc));
}

int ratesync_set_state(ratesync *s, const uint8_t *blob) noexcept {
    // The size in the header must match this instance's converter, so a blob from a differently
    // built synchroniser is refused.
    if (qv_blob_check_header(blob, kTag, kVersion, ratesync_state_bytes(s)) != QV_OK)
        return QV_ERR_INVALID;
    const uint8_t *loop_blob = blob + QV_BLOB_HEADER_BYTES + RateConverter_state_bytes(s->rc);
    // Both parts or neither: the loop's blob is checked before the converter
    // takes its own, and the converter restores all of its parts or none.
    if (ratesync_loop_check_state(&s->loop, loop_blob) != QV_OK) return QV_ERR_INVALID;
    const int r = RateConverter_set_state(s->rc, blob + QV_BLOB_HEADER_BYTES);
    // The converter's own error code is passed back unchanged rather than mapped to
    // QV_ERR_INVALID.
    if (r != QV_OK) return r;
    return ratesync_loop_set_state(&s->loop, loop_blob);
}
