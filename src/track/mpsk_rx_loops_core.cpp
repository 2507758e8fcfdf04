/*
 * Runs the out-of-line part of the M-PSK loop bundle: setup and reset, carrier gain and frequency
 * conversion, Gray or differential demapping, telemetry attachment and emission, and a fixed-size
 * state blob. Init stores the parameters, initialises the timing loop and the lock detector,
 * derives the carrier gains and then resets. That order matters because reset clears the
 * integrator but never renews the gains or freq_scale. The carrier integrator holds radians per
 * symbol, freq_scale turns that into cycles per oscillator sample, and freq_ctrl holds the negated
 * control.
 */
#include "track/mpsk_rx_loops_core.h"

#include <stdio.h>

namespace {

constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr char kTag[4] = {'M', 'R', 'X', 'L'};
constexpr uint16_t kVersion = 7;
constexpr size_t kTimingAt = 80;
constexpr size_t kCarrierAt = 296;
// Indexed by m - 2, so m = 2, 4 and 8 give 1, 2 and 3 bits; any other order in 2..8 gives 0, which
// the demapper takes as unsupported.
constexpr int kBitsPerSymbol[7] = {1, 0, 2, 0, 0, 0, 3};  // by m - 2

// The timing blob fills bytes 80..295 and the carrier blob 296..359, ending exactly at the
// 360-byte total; moving an offset must keep these sums.
static_assert(kTimingAt + 216 == kCarrierAt && kCarrierAt + 64 == MPSK_RX_LOOPS_STATE_BYTES);

// The range test comes before indexing, so an order outside 2..8 never reads past the table.
int bits_per_symbol(int m) { return m >= 2 && m <= 8 ? kBitsPerSymbol[m - 2] : 0; }

}  // namespace

void mpsk_rx_loops_init(mpsk_rx_loops *loops, int m, size_t m_out, int ted, int differential,
                        double sps, double sps_c, double bn_carrier, double zeta,
                        double bn_timing, double bn_agc_ratio, double lock_thresh) noexcept {
    loops->m = m;
    loops->m_out = m_out;
    loops->differential = differential ? 1 : 0;
    loops->sps = sps;
    loops->sps_c = sps_c;
    loops->bn_carrier = bn_carrier;
    loops->bn_agc_ratio = bn_agc_ratio;
    loops->zeta = zeta;
    // A QPSK output is turned by pi/4, the same offset the demapper removes before slicing; other
    // orders pass unrotated.
    loops->rotation = m == 4 ? qv_cf32{0.70710677f, 0.70710677f} : qv_cf32{1.0f, 0.0f};
    loops->tlm = nullptr;
    for (int32_t &id : loops->probe) id = 0;
    ratesync_loop_init(&loops->timing, m_out, ted, sps, bn_timing, zeta);
    lockdet_init(&loops->carrier_lock, lock_thresh, 0.8 * lock_thresh, 8, 32);
    // Gains must be set before the reset, which clears the integrator but does not recompute
    // freq_scale.
    mpsk_rx_config_carrier(loops);
    mpsk_rx_loops_reset(loops);
}

void mpsk_rx_loops_reset(mpsk_rx_loops *loops) noexcept {
    ratesync_loop_reset(&loops->timing);
    loops->carrier.integ = 0.0;
    loops->freq_ctrl = 0.0;
    loops->symbols = 0;
    // -1 means no lock yet; the carrier update records the symbol index only while this is
    // negative, so only the first lock after a reset is kept.
    loops->lock_time = -1;
    loops->diff_valid = 0;
    loops->diff_prev = 0;
    loops->last_error = 0.0;
    loops->lock = 0.0;
    lockdet_reset(&loops->carrier_lock);
}

void mpsk_rx_config_carrier(mpsk_rx_loops *loops) noexcept {
    loop_filter_init(&loops->carrier, loops->bn_carrier, loops->zeta, 1.0);
    // Example: sps_c = 4 gives freq_scale ≈ 0.0398, so an integrator of 0.1 rad per symbol reads
    // as about 0.00398 cycles per sample.
    loops->freq_scale = kInvTwoPi / loops->sps_c;
}

double mpsk_rx_freq_est(const mpsk_rx_loops *loops) noexcept {
    return loops->carrier.integ * loops->freq_scale;
}

void mpsk_rx_set_freq_est(mpsk_rx_loops *loops, double f) noexcept {
    // Inverse of mpsk_rx_freq_est; a freq_scale that is not positive leaves the integrator at 0
    // instead of dividing by it.
    loops->carrier.integ = loops->freq_scale > 0.0 ? f / loops->freq_scale : 0.0;
    loops->freq_ctrl = -f;
}

int mpsk_rx_symbol_to_bits(mpsk_rx_loops *loops, uint8_t *out, qv_cf32 symbol) noexcept {
    const int m = loops->m;
    const int nb = bits_per_symbol(m);
    if (nb == 0) return 0;
    const double offset = m == 4 ? kQuarterPi : 0.0;
    // u is the phase in units of 2pi/m, after QPSK's pi/4 offset is removed. Example: m = 4 and a
    // symbol at 3pi/4 give (pi/2) x 4/(2pi) = 1, so index 1.
    const double u = (double)m * kInvTwoPi * (atan2((double)symbol.im, (double)symbol.re) - offset);
    // Nearest integer, halves away from zero; |u| <= m, so the truncation fits.
    // A symbol with a NaN or infinite component has no phase: index 0.
    const int64_t k = u == u ? (int64_t)(u + copysign(0.49999999999999994, u)) : 0;
    // Since m is a power of two, masking with m - 1 folds negative or m-sized values into 0..m-1:
    // k = -1 with m = 8 gives 7, and k = 4 with m = 4 gives 0.
    const uint32_t idx = (uint32_t)k & (uint32_t)(m - 1);
    uint32_t g;
    if (loops->differential) {
        // Before any symbol is held the reference is index 0, so the first differential symbol
        // decodes as its absolute index.
        const uint32_t prev = loops->diff_valid ? loops->diff_prev : 0;
        loops->diff_prev = idx;
        loops->diff_valid = 1;
        // Adding m before the modulo keeps the unsigned difference from wrapping: idx 1, prev 3
        // and m 4 give (1 + 4 - 3) % 4 = 2.
        const uint32_t d = (idx + (uint32_t)m - prev) % (uint32_t)m;
        // Binary to Gray: d = 2 gives 3 and d = 3 gives 2, so neighbouring phase steps differ in
        // one bit.
        g = d ^ (d >> 1);
    } else {
        g = idx ^ (idx >> 1);
    }
    // Least significant bit first: g = 2 with nb = 2 writes 0 and then 1.
    for (int j = 0; j < nb; j++) out[j] = (uint8_t)((g >> j) & 1u);
    return nb;
}

void mpsk_rx_tlm_flush(mpsk_rx_loops *loops, qv_cf32 symbol) noexcept {
    qv_tlm *t = loops->tlm;
    if (!t) return;
    const int32_t *id = loops->probe;
    qv_tlm_emit(t, id[0], loops->lock);
    qv_tlm_emit(t, id[1], loops->last_error);
    qv_tlm_emit(t, id[2], mpsk_rx_freq_est(loops));
    // Negated so that it reads with the same sign as car.freq.
    qv_tlm_emit(t, id[3], -loops->freq_ctrl);
    qv_tlm_emit(t, id[4], loops->carrier_lock.locked ? 1.0 : 0.0);
    qv_tlm_emit(t, id[5], symbol.re);
    qv_tlm_emit(t, id[6], symbol.im);
    // The timing loop's records follow the bundle's seven for the same symbol.
    ratesync_loop_tlm_flush(&loops->timing);
}

int mpsk_rx_set_telemetry(mpsk_rx_loops *loops, qv_tlm *tlm, const char *prefix,
                          int decim) noexcept {
    // Detaching also detaches the timing loop and cannot fail.
    if (!tlm) {
        loops->tlm = nullptr;
        ratesync_loop_set_telemetry(&loops->timing, nullptr, nullptr, 0);
        return QV_OK;
    }
    if (!prefix) prefix = "rx";
    static const char *const kSignals[MPSK_RX_NUM_PROBES] = {
        "lock", "car.e", "car.freq", "car.nco", "car.locked", "sym.i", "sym.q"};
    int32_t ids[MPSK_RX_NUM_PROBES];
    char sync[QV_TLM_NAME_BYTES];
    // If the join reports failure, the call returns -4 before any probe is registered.
    if (!qv_tlm_join(sync, prefix, "sync")) return QV_ERR_INVALID;
    qv_tlm_mark mark;
    qv_tlm_mark_take(tlm, &mark);
    if (qv_tlm_probe_list(tlm, prefix, kSignals, MPSK_RX_NUM_PROBES, (uint32_t)decim, ids) != QV_OK)
        return QV_ERR_INVALID;
    // The timing loop attaches last and all or nothing, so a refusal there
    // leaves only this bundle's probes to take back.
    if (ratesync_loop_set_telemetry(&loops->timing, tlm, sync, (uint32_t)decim) != QV_OK) {
        qv_tlm_mark_restore(tlm, &mark);
        return QV_ERR_INVALID;
    }
    // The pointer and the ids change only after both registrations succeed, so a refusal leaves
    // any earlier attachment as it was.
    loops->tlm = tlm;
    for (int i = 0; i < MPSK_RX_NUM_PROBES; i++) loops->probe[i] = ids[i];
    return QV_OK;
}

void mpsk_rx_redirect_telemetry(mpsk_rx_loops *loops, qv_tlm *tlm) noexcept {
    // A detached bundle stays detached; the timing loop's redirect is called either way.
    if (loops->tlm) loops->tlm = tlm;
    ratesync_loop_redirect_telemetry(&loops->timing, tlm);
}

// The size is fixed by the blob layout, so the bundle is not read.
size_t mpsk_rx_loops_state_bytes(const mpsk_rx_loops *) noexcept {
    return MPSK_RX_LOOPS_STATE_BYTES;
}

void mpsk_rx_loops_get_state(const mpsk_rx_loops *loops, uint8_t *out) noexcept {
    // The header takes bytes 0..15; scalars follow in 8-byte slots up to 72, then the lock count
    // and flag take 4 bytes each, up to 80.
    qv_blob_write_header(out, kTag, kVersion, MPSK_RX_LOOPS_STATE_BYTES);
    qv_put(out, 16, loops->freq_ctrl);
    qv_put(out, 24, loops->last_error);
    qv_put(out, 32, loops->lock);
    qv_put(out, 40, loops->symbols);
    qv_put(out, 48, (uint64_t)(loops->diff_valid ? 1 : 0));
    // diff_prev is widened to 64 bits; set_state requires the four bytes at 60 to be zero.
    qv_put(out, 56, (uint64_t)loops->diff_prev);
    qv_put(out, 64, loops->lock_time);
    qv_put(out, 72, loops->carrier_lock.cnt);
    qv_put(out, 76, loops->carrier_lock.locked);
    ratesync_loop_get_state(&loops->timing, out + kTimingAt);
    loop_filter_get_state(&loops->carrier, out + kCarrierAt);
}

int mpsk_rx_loops_set_state(mpsk_rx_loops *loops, const uint8_t *blob) noexcept {
    if (qv_blob_check_header(blob, kTag, kVersion, MPSK_RX_LOOPS_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    const uint64_t symbols = qv_get<uint64_t>(blob, 40);
    const uint32_t diff_prev = qv_get<uint32_t>(blob, 56);
    const int64_t lock_time = qv_get<int64_t>(blob, 64);
    const int32_t locked = qv_get<int32_t>(blob, 76);
    // Indices the demapper and the lock bookkeeping rely on.
    if (diff_prev >= (uint32_t)loops->m || qv_get<uint32_t>(blob, 60) != 0) return QV_ERR_INVALID;
    // lock_time must be -1 or an index already passed: with symbols = 100, it may be -1 or 0..99,
    // but not 100.
    if (lock_time < -1 || (lock_time >= 0 && (uint64_t)lock_time >= symbols)) return QV_ERR_INVALID;
    // lock_time takes its value from symbols, so a count near or past the
    // signed range would soon store a negative index, and a blob this bundle
    // refuses. No receiver counts 2^62 symbols (146 years at 1e9 per second).
    if (symbols >= (uint64_t)1 << 62) return QV_ERR_INVALID;
    // The lock flag accepts only 0 or 1.
    if (locked != 0 && locked != 1) return QV_ERR_INVALID;
    // Restore into a copy so that a refused nested blob leaves the bundle as it was.
    mpsk_rx_loops next = *loops;
    next.freq_ctrl = qv_get<double>(blob, 16);
    next.last_error = qv_get<double>(blob, 24);
    next.lock = qv_get<double>(blob, 32);
    next.symbols = symbols;
    // Only bit 0 is kept, so any odd word restores as valid.
    next.diff_valid = (int32_t)(qv_get<uint32_t>(blob, 48) & 1u);
    next.diff_prev = diff_prev;
    next.lock_time = lock_time;
    next.carrier_lock.cnt = qv_get<uint32_t>(blob, 72);
    next.carrier_lock.locked = locked;
    // Nested blobs restore into the copy; on a refusal their code is returned and the caller's
    // bundle is untouched.
    int rc = ratesync_loop_set_state(&next.timing, blob + kTimingAt);
    if (rc != 0) return rc;
    rc = loop_filter_set_state(&next.carrier, blob + kCarrierAt);
    if (rc != 0) return rc;
    *loops = next;
    return QV_OK;
}
