// The code loop's lock detector, the look-back over partial prompts, the
// symbol-period aid and the loop update they share.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "detection/detection_core.h"
#include "track/dll_core.h"
#include "track/dll_internal.h"

namespace qv_dll {

namespace {

uint32_t phase_of(double y) noexcept {
    double f = y - floor(y);
    double p = f * 4294967296.0;
    if (!(p > 0)) return 0;
    if (!(f < 1)) return 0xFFFFFFFFu;
    return (uint32_t)p;
}

qv_cf32 ring_sum(const qv_cf32 *ring, uint64_t mask, uint64_t from, uint64_t to) noexcept {
    qv_cf32 s = {0.0f, 0.0f};
    for (uint64_t k = from; k < to; ++k) s = add(s, ring[k & mask]);
    return s;
}

qv_cf32 span_sum(const qv_cf32 *a, uint64_t from, uint64_t to) noexcept {
    qv_cf32 s = {0.0f, 0.0f};
    for (uint64_t k = from; k < to; ++k) s = add(s, a[k]);
    return s;
}

// The symbol index and start of hypothesis j for a window starting at i:
// true when the window starts on one of that hypothesis's symbol boundaries.
bool starts_symbol(double i, double j, double P) noexcept {
    const double o = floor((i - j) / P + 0.5);
    if (o < 0) return false;
    return floor(o * P + j + 0.5) == i;
}

}  // namespace

void loop_update(dll *d, double e) noexcept {
    d->last_error = e;
    d->err_count += 1;
    d->err_sum += e;
    if (d->coast) return;
    d->lf.integ = d->lf.ki * e + d->lf.integ;
    const double p = d->lf.kp * e;
    const double integ = d->lf.integ;
    d->code_rate = (integ * d->r_int + p * d->r_prop) * d->gain_scale + 1.0;
    d->phase_inc = phase_of((1.0 + d->rate_aid) * d->inv_n +
                            (d->g_int * integ + d->g_prop * p) * d->gain_scale);
}

void lock_look(dll *d, qv_cf32 p, qv_cf32 o, double p_gain, double o_gain) noexcept {
    d->looks += 1;
    d->blk_count += 1;
    d->blk_power += ((double)p.re * (double)p.re + (double)p.im * (double)p.im) * p_gain;
    const double no = ((double)o.re * (double)o.re + (double)o.im * (double)o.im) * o_gain;
    const double inv = 1.0 / (double)d->looks;
    const double a = d->alpha > inv ? d->alpha : inv;
    d->noise_est += (no - d->noise_est) * a;
    if (d->blk_count < d->n_looks) return;
    const double ref = d->noise_est > 1e-12 ? d->noise_est : 1e-12;
    d->lock_stat = sqrt(2.0 * d->blk_power / ref);
    lockdet_step(&d->code_lock, d->lock_stat);
    d->blk_power = 0.0;
    d->blk_count = 0;
}

double look_back(const dll *d, qv_cf32 *sum_e, qv_cf32 *sum_l) noexcept {
    const uint64_t S = d->segments;
    double y = mag(d->prefix[S - 1]) * d->inv_n;
    uint64_t z = 0;
    if (d->have_prev) {
        // A window holding a partial without a finite power (a bad sample)
        // is never chosen while one without it is left.
        bool have = isfinite(y);
        for (uint64_t c = S - 1; c >= 1; --c) {
            const qv_cf32 w = add(d->prev_suffix[c - 1], d->prefix[S - 1 - c]);
            const double v = mag(w) * d->inv_n;
            if (isfinite(v) && (!have || v > y)) {
                have = true;
                y = v;
                z = c;
            }
        }
    }
    if (z == 0) {
        *sum_e = span_sum(d->seg_early, 0, S);
        *sum_l = span_sum(d->seg_late, 0, S);
    } else {
        const uint64_t x = S - z;
        *sum_e = add(span_sum(d->prev_early, x, S), span_sum(d->seg_early, 0, x));
        *sum_l = add(span_sum(d->prev_late, x, S), span_sum(d->seg_late, 0, x));
    }
    return y;
}

namespace {

// The energy average of each hypothesis whose symbol boundary starts the
// window of partials i..g-1, and the best hypothesis after them.
void update_hypotheses(dll *d, uint64_t i, uint64_t g) noexcept {
    const uint64_t mask = d->ring_size - 1;
    const double P = d->symbol_period, di = (double)i;
    const uint64_t H = d->n_hyp;

    // Only hypotheses whose symbol boundary falls on i can pass the test;
    // they lie within a couple of partials of i - round(o P) for the two or
    // three symbol indices o near i / P. Collect those, in increasing order.
    uint64_t cand[64];
    size_t nc = 0;
    const double o_hi = floor(di / P + 0.5);
    double o_lo = floor((di - (double)(H - 1)) / P + 0.5) - 1;
    if (o_lo < 0) o_lo = 0;
    for (double oo = o_lo; oo <= o_hi + 1 && nc + 5 <= 64 && oo + 1 != oo; oo += 1) {
        const double j0 = di - floor(oo * P + 0.5);
        for (int dj = -2; dj <= 2; ++dj) {
            const double j = j0 + dj;
            if (j >= 0 && j < (double)H) cand[nc++] = (uint64_t)j;
        }
    }
    // Insertion sort and de-duplication of the few candidates.
    for (size_t a = 1; a < nc; ++a)
        for (size_t b = a; b > 0 && cand[b - 1] > cand[b]; --b) {
            uint64_t t = cand[b];
            cand[b] = cand[b - 1];
            cand[b - 1] = t;
        }
    bool have_sum = false;
    double energy = 0.0;
    for (size_t a = 0; a < nc; ++a) {
        if (a > 0 && cand[a] == cand[a - 1]) continue;
        const uint64_t j = cand[a];
        if (!starts_symbol(di, (double)j, P)) continue;
        if (!have_sum) {
            const qv_cf32 s = ring_sum(d->ring_prompt, mask, i, g);
            // A window with a bad sample in it says nothing of the symbol
            // timing, and one non-finite energy would stay in the average.
            if (!finite_power(s)) break;
            energy = (double)s.re * (double)s.re + (double)s.im * (double)s.im;
            have_sum = true;
        }
        d->hyp_energy[j] += (energy - d->hyp_energy[j]) * d->hyp_alpha;
        if (d->hyp_energy[j] > d->hyp_energy[d->best_hyp]) d->best_hyp = j;
    }
}

}  // namespace

void aid_step(dll *d, qv_cf32 p, qv_cf32 o, qv_cf32 e, qv_cf32 l, PartialEnergy replica) noexcept {
    const uint64_t mask = d->ring_size - 1, L = d->symbol_window;
    const double P = d->symbol_period;
    // The lock test takes its windows as their first partial arrives, on the
    // boundary of the best hypothesis known then, so that a window's own
    // partials play no part in its choice. Taken after its energy had counted
    // (or by energies of windows overlapping it), the windows looked at on
    // noise were the strong (or the weak) ones, and the lock statistic ran
    // high, with false alarms at several times their design rate (or low).
    // A claimed window is complete before the next is claimed, so they never
    // overlap.
    if (!d->aid_pending && starts_symbol((double)d->seg_seen, (double)d->best_hyp, P))
        d->aid_pending = (uint32_t)L;
    const uint64_t at = d->seg_seen & mask;
    d->ring_prompt[at] = p;
    d->ring_noise[at] = o;
    d->ring_early[at] = e;
    d->ring_late[at] = l;
    ring_energy(d)[at] = replica;
    d->seg_seen += 1;
    const uint64_t g = d->seg_seen;
    const bool lock_window = d->aid_pending && --d->aid_pending == 0;
    if (g < L) return;
    const uint64_t i = g - L;
    update_hypotheses(d, i, g);
    // The loop steers on the window that starts a symbol of the best
    // hypothesis as it stands after this window's energy has counted.
    const bool loop_window = starts_symbol((double)i, (double)d->best_hyp, P) && i >= d->last_window_end;
    if (!lock_window && !loop_window) return;

    const qv_cf32 sp = ring_sum(d->ring_prompt, mask, i, g);
    if (lock_window) {
        const qv_cf32 so = ring_sum(d->ring_noise, mask, i, g);
        // The window's look, referred to a replica of full energy over its L
        // partials as a look of one partial is.
        if (finite_power(sp) && finite_power(so)) {
            const PartialEnergy *energies = ring_energy(d);
            double ep = 0.0, eo = 0.0;
            for (uint64_t k = i; k < g; ++k) {
                ep += (double)energies[k & mask].prompt;
                eo += (double)energies[k & mask].noise;
            }
            const double samples = (double)L * d->seg_samples;
            lock_look(d, sp, so, replica_gain(samples, ep), replica_gain(samples, eo));
        }
    }
    if (loop_window) {
        d->last_window_end = g;
        const qv_cf32 se = ring_sum(d->ring_early, mask, i, g);
        const qv_cf32 sl = ring_sum(d->ring_late, mask, i, g);
        if (!(finite_power(sp) && finite_power(se) && finite_power(sl))) return;
        const double mp = mag(sp);
        loop_update(d, discriminator(se, sl, mp * mp));
    }
}

void reset_lock_and_aid(dll *d) noexcept {
    d->noise_est = 0.0;
    d->blk_power = 0.0;
    d->blk_count = 0;
    d->looks = 0;
    d->lock_stat = 0.0;
    lockdet_reset(&d->code_lock);
    d->best_hyp = 0;
    d->seg_seen = 0;
    d->last_window_end = 0;
    d->aid_pending = 0;
    if (d->symbol_period > 0) {
        const size_t r = d->ring_size * sizeof(qv_cf32);
        memset(d->ring_prompt, 0, r);
        memset(d->ring_noise, 0, r);
        memset(d->ring_early, 0, r);
        memset(d->ring_late, 0, r);
        memset(d->hyp_energy, 0, (d->n_hyp + d->ring_size) * sizeof(double));
    }
}

}  // namespace qv_dll

using namespace qv_dll;

int dll_configure_lock(dll *d, size_t n_looks, double pfa, double ref_snr_db) noexcept {
    if (!(pfa > 0 && pfa < 1)) return QV_ERR_INVALID;
    const uint64_t n = n_looks ? n_looks : 1;
    // The threshold formulas count looks in 32-bit integers.
    if (n > 2147483647u) return QV_ERR_INVALID;
    if (!(ref_snr_db > 0)) {
        const uint64_t m = 64 * n > 2048 ? 64 * n : 2048;
        ref_snr_db = 10.0 * log10((double)m - 1.0);
    }
    const double alpha = det_ema_alpha(0.0, ref_snr_db);
    const double thresh = det_threshold_noncoherent(pfa, (int32_t)n);
    const int32_t n_up = det_verify_count(pfa, 0.001 * pfa);
    dll_configure_lock_raw(d, n, n_up, 2, thresh, thresh, alpha);
    return QV_OK;
}

void dll_configure_lock_raw(dll *d, size_t n_looks, int n_up, int n_down, double up_thresh,
                            double down_thresh, double alpha) noexcept {
    lockdet_init(&d->code_lock, up_thresh, down_thresh, n_up < 1 ? 1u : (uint32_t)n_up,
                 n_down < 1 ? 1u : (uint32_t)n_down);
    d->n_looks = n_looks ? n_looks : 1;
    d->blk_power = 0.0;
    d->blk_count = 0;
    d->looks = 0;
    d->noise_est = 0.0;
    d->lock_stat = 0.0;
    d->alpha = alpha;
    lockdet_reset(&d->code_lock);
}

int dll_set_lock_verify(dll *d, int n_up, int n_down) noexcept {
    if (n_up == 0 || n_down == 0) return QV_ERR_INVALID;
    lockdet_init(&d->code_lock, d->code_lock.up_thresh, d->code_lock.down_thresh, (uint32_t)n_up,
                 (uint32_t)n_down);
    lockdet_reset(&d->code_lock);
    return QV_OK;
}

int dll_get_locked(const dll *d) noexcept { return d->code_lock.locked; }
double dll_get_lock_stat(const dll *d) noexcept { return d->lock_stat; }
double dll_get_noise_est(const dll *d) noexcept { return d->noise_est; }

int dll_set_symbol_period(dll *d, double P) noexcept {
    double t;
    if (P <= 0) {
        for (qv_cf32 **r : {&d->ring_prompt, &d->ring_noise, &d->ring_early, &d->ring_late}) {
            free(*r);
            *r = nullptr;
        }
        free(d->hyp_energy);
        d->hyp_energy = nullptr;
        d->ring_size = 0;
        d->symbol_period = 0.0;
        d->symbol_window = 0;
        d->n_hyp = 0;
        d->aid_pending = 0;
        t = 1.0;
    } else {
        if (!(P >= 2 && P <= DLL_MAX_SYMBOL_PERIOD) || d->segments < 2) return QV_ERR_INVALID;
        const uint64_t fl = (uint64_t)floor(P);
        const uint64_t L = fl - 1 < 4 * d->segments ? fl - 1 : 4 * d->segments;
        const uint64_t H = (uint64_t)ceil(P);
        uint64_t ring = 1;
        while (ring < 2 * (H + L + 1)) ring <<= 1;
        qv_cf32 *rings[4] = {};
        // The hypothesis energies, then one PartialEnergy per ring entry.
        double *energy = (double *)calloc(H + ring, sizeof(double));
        bool ok = energy != nullptr;
        for (qv_cf32 *&r : rings) {
            r = (qv_cf32 *)calloc(ring, sizeof(qv_cf32));
            ok = ok && r;
        }
        if (!ok) {
            for (qv_cf32 *r : rings) free(r);
            free(energy);
            return QV_ERR_NOMEM;
        }
        free(d->ring_prompt);
        free(d->ring_noise);
        free(d->ring_early);
        free(d->ring_late);
        free(d->hyp_energy);
        d->ring_prompt = rings[0];
        d->ring_noise = rings[1];
        d->ring_early = rings[2];
        d->ring_late = rings[3];
        d->hyp_energy = energy;
        d->ring_size = ring;
        d->symbol_window = L;
        d->hyp_alpha = 0.03125;
        d->n_hyp = H;
        d->last_window_end = 0;
        d->best_hyp = 0;
        d->seg_seen = 0;
        d->aid_pending = 0;
        d->symbol_period = P;
        t = P / (double)d->segments;
    }
    d->noise_est = 0.0;
    d->blk_power = 0.0;
    d->blk_count = 0;
    d->looks = 0;
    d->lock_stat = 0.0;
    lockdet_reset(&d->code_lock);
    d->lf.integ *= t / d->lf.t;
    loop_filter_configure(&d->lf, d->bn, d->zeta, t);
    d->gain_scale = 1.0 / t;
    return QV_OK;
}

size_t dll_get_symbol_window(const dll *d) noexcept {
    return d->symbol_period > 0 ? d->symbol_window : 0;
}

uint64_t dll_take_error(dll *d, double *sum) noexcept {
    if (sum) *sum = d->err_sum;
    const uint64_t n = d->err_count;
    d->err_sum = 0.0;
    d->err_count = 0;
    return n;
}

double dll_take_error_mean(dll *d) noexcept {
    double sum;
    const uint64_t n = dll_take_error(d, &sum);
    return n ? sum / (double)n : NAN;
}

void dll_lock_look(dll *d, double samples) noexcept {
    const float q = (float)(1.0 / samples);
    if (finite_power(d->prompt) && finite_power(d->noise))
        lock_look(d, scale(d->prompt, q), scale(d->noise, q),
                  replica_gain(samples, d->prompt_energy), replica_gain(samples, d->noise_energy));
    d->noise = qv_cf32{0.0f, 0.0f};
    d->noise_energy = 0.0f;
}

size_t dll_lookback_segments(size_t n, double loss_db) noexcept {
    if (n == 0) return 1;
    const double target = ceil((double)n * (1.0 - pow(10.0, -loss_db / 10.0)));
    // Divisors in pairs up to sqrt(n); the nearest to the target wins, the
    // smallest on ties.
    size_t best = 0;
    double best_diff = 0;
    auto consider = [&](size_t i) {
        const double diff = fabs((double)i - target);
        if (best == 0 || diff < best_diff || (diff == best_diff && i < best)) {
            best = i;
            best_diff = diff;
        }
    };
    for (size_t i = 1; i <= n / i; ++i) {
        if (n % i) continue;
        consider(i);
        if (i != n / i) consider(n / i);
    }
    return n / best;
}
