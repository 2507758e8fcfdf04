// Rate converter: planner, stage builder, matched-bank design, life cycle,
// nested state, and execution (block, controlled block and push forms).
#include "ddc/rate_converter_core.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "agc/agc_core.h"
#include "ddc/cic_core.h"
#include "ddc/fir_core.h"
#include "ddc/halfband_core.h"
#include "ddc/resamp_core.h"
#include "qv_tlm/qv_tlm_core.h"

namespace {

// Tag and version written into every state blob header and checked on restore; a blob with another
// tag or version is refused.
constexpr char kTag[4] = {'R', 'C', 'V', 'T'};
constexpr uint16_t kVersion = 2;
constexpr double kPi = 3.141592653589793;
// Length of the CIC compensator designed by ciccompmf, used either as a standalone FIR stage or
// folded into a matched bank, where it lengthens each arm by kCompTaps - 1 taps.
constexpr int kCompTaps = 7;
// Passed to each AGC this file creates as its gain_update_period.
constexpr uint64_t kAgcUpdatePeriod = 8;

// One planned stage: type selects which of R (CIC decimation), rate (resampler rate) and comp_flag
// (CIC compensator wanted) the builder reads.
struct StageSpec {
    int type;
    int R;        // CIC decimation
    double rate;  // resampler rate
    int comp_flag;
};

// Holds up to three stages and add does no bounds check; the planner's longest plan, two halfbands
// then a resampler, uses all three.
struct Plan {
    int n = 0;
    StageSpec s[3];
    void add(int type, int R, double rate, int comp) { s[n++] = StageSpec{type, R, rate, comp}; }
};

// A converter is matched when it was created with a pulse shape; plain converters hold
// RC_PULSE_NONE.
bool is_matched(const RateConverter *rc) { return rc->pulse != RC_PULSE_NONE; }

// Both planners share the case analysis; the matched one always ends in a
// resampler and never gives a CIC its own compensator. Everything stays in
// double so that an extreme (but finite) rate never reaches an integer
// conversion out of range.
Plan make_plan(double r, int cic_comp, bool matched) {
    Plan p;
    // Matched plans give the CIC no compensator of its own, because build folds it into the
    // terminal bank instead.
    const int comp = matched ? 0 : (cic_comp ? 1 : 0);
    // Interpolation, or a decimation below 2 (e.g. r = 0.75, q about 1.33), is done by the
    // resampler alone.
    if (r >= 1.0 || 1.0 / r < 2.0) {
        p.add(RC_STAGE_RESAMPLER, 0, r, 0);
        return p;
    }
    const double q = 1.0 / r;
    // Multiplying by 1/ln 2 turns the natural log into log2, so e is the decimation factor's
    // exponent of two.
    const double e = std::log(q) * 1.4426950408889634;
    const double n = std::nearbyint(e);
    // q is a power of two to within 1e-9 in the exponent: r = 0.5 gives one halfband, r = 0.25 two
    // halfbands, r = 1/8 a CIC with R = 8.
    if (std::fabs(e - n) < 1e-9) {
        double M;
        if (n == 1.0) {
            p.add(RC_STAGE_HALFBAND, 0, 0.0, 0);
            M = 2.0;
        } else if (n == 2.0) {
            p.add(RC_STAGE_HALFBAND, 0, 0.0, 0);
            p.add(RC_STAGE_HALFBAND, 0, 0.0, 0);
            M = 4.0;
        } else {
            // Exponents above 11 are capped at R = 2048 and the rest is left to the resampler: r =
            // 2^-13 gives CIC(2048) then a resampler at 0.25.
            const int R = n > 11.0 ? 2048 : 1 << (int)n;
            p.add(RC_STAGE_CIC, R, 0.0, comp);
            M = R;
        }
        // Plain plans drop the resampler when the decimators alone reach q exactly; matched plans
        // always keep it, since the pulse bank lives there.
        if (matched || q != M) p.add(RC_STAGE_RESAMPLER, 0, M * r, 0);
        return p;
    }
    // Non-power-of-two decimation of at least 8: a CIC by a nearby power of two, then a resampler
    // for what remains.
    if (q >= 8.0) {
        const double f = std::floor(e);
        double lo = 2048.0, hi = 2048.0;
        // From 2^11 up both candidates stay at 2048, keeping R within the CIC cap.
        if (!(f > 10.0)) {
            lo = std::ldexp(1.0, (int)f);
            hi = std::ldexp(1.0, (int)f + 1);
        }
        // Picks the candidate whose residual rate R*r is closer to 1 in octaves, ties to the
        // smaller. Example r = 0.1: e is about 3.32, lo = 8, hi = 16, |log2 0.8| = 0.32 beats
        // |log2 1.6| = 0.68, so CIC(8) then a resampler at 0.8.
        const double R = std::fabs(std::log2(lo * r)) <= std::fabs(std::log2(hi * r)) ? lo : hi;
        p.add(RC_STAGE_CIC, (int)R, 0.0, comp);
        // A residual within 1e-6 of 1 counts as exact and, in a plain plan, needs no resampler.
        if (matched || !(std::fabs(R * r - 1.0) <= 1e-6)) p.add(RC_STAGE_RESAMPLER, 0, R * r, 0);
        return p;
    }
    // Decimations between 2 and 8 that are not a power of two, e.g. r = 0.3, go to the resampler
    // alone.
    p.add(RC_STAGE_RESAMPLER, 0, r, 0);
    return p;
}

// Root-raised-cosine impulse response at tau symbols with roll-off beta, peaking at tau = 0.
double rrc(double tau, double beta) {
    // Limit at tau = 0, where the general formula divides by zero; with beta = 0 it is exactly 1.
    if (std::fabs(tau) < 1e-9) return 1.0 + beta * (4.0 / kPi - 1.0);
    // Limit at |tau| = 1/(4 beta), where 1 - (4 beta tau)^2 vanishes; skipped for beta = 0, which
    // has no such point.
    if (beta > 0.0 && std::fabs(std::fabs(tau) - 1.0 / (4.0 * beta)) < 1e-9) {
        const double a = kPi / (4.0 * beta);
        return (beta / std::sqrt(2.0)) *
               ((1.0 + 2.0 / kPi) * std::sin(a) + (1.0 - 2.0 / kPi) * std::cos(a));
    }
    const double bt = 4.0 * beta * tau;
    return (std::sin(kPi * tau * (1.0 - beta)) + 4.0 * beta * tau * std::cos(kPi * tau * (1.0 + beta))) /
           (kPi * tau * (1.0 - bt * bt));
}

double pulse_value(int pulse, double tau, double beta) {
    // Integrate-and-dump is a unit rectangle one symbol wide, half-open so only one edge counts;
    // every other pulse uses the RRC.
    if (pulse == RC_PULSE_IANDD) return (tau >= -0.5 && tau < 0.5) ? 1.0 : 0.0;
    return rrc(tau, beta);
}

// Designs the matched bank for a terminal resampler of rate S, folding in the
// CIC compensator of decimation R when comp_R > 0, and builds the stage.
// The bank sizes are checked in double before any integer conversion, and the
// product P x T against RC_MAX_BANK_TAPS, so nothing is ever allocated from a
// wrapped or absurd size.
resamp *build_matched_terminal(RateConverter *rc, double S, int comp_R) {
    const size_t P = rc->num_phases;
    // h is pulse_sps divided by the terminal rate; taps step the pulse argument by 1/h symbols and
    // arms shift it by a further 1/(P h).
    const double h = rc->pulse_sps / S;
    double c0, L;
    // c0 places the pulse start at tap 0 of arm 0 and L is its length in symbols: 2*span for RRC,
    // one symbol for integrate-and-dump.
    if (rc->pulse == RC_PULSE_RRC) {
        c0 = (double)rc->span;
        L = 2.0 * (double)rc->span;
    } else {
        c0 = 0.5;
        L = 1.0;
    }
    // t = ceil(L*h + 1); for integrate-and-dump with h = 8, t = 9 and K = 10 taps.
    const double t = std::ceil((L + 1.0 / h) * h);
    // Rejects NaN and any size at or above the bank cap before the integer conversion.
    if (!(t >= 0.0 && t < (double)RC_MAX_BANK_TAPS)) return nullptr;
    const size_t K = (size_t)t + 1;
    double s[kCompTaps];
    const bool comp = comp_R > 0;
    // Compensator for the preceding CIC's decimation; each pulse sample is spread over its seven
    // taps, so arms grow by six.
    if (comp) ciccompmf(s, 4, (unsigned)comp_R, kCompTaps);
    const size_t T = comp ? K + (kCompTaps - 1) : K;
    size_t total;
    // P*T is overflow-checked and also bounded by RC_MAX_BANK_TAPS.
    if (!qv_mul_ok(P, T, &total) || total > RC_MAX_BANK_TAPS) return nullptr;

    std::vector<float> bank;
    // The public entry points are noexcept, so a failed allocation has to become a null return
    // here rather than escape as an exception.
    try {
        bank.assign(total, 0.0f);
    } catch (...) {
        return nullptr;
    }
    double E = 0.0;
    const double ph = (double)P * h;
    // Arm j is the pulse shifted by j/(P h) symbols; with the compensator, tap k+i accumulates
    // s[i] times pulse sample k, which convolves the two.
    for (size_t j = 0; j < P; j++) {
        float *arm = bank.data() + j * T;
        const double dj = (double)j / ph;
        for (size_t k = 0; k < K; k++) {
            const double v = pulse_value(rc->pulse, c0 - dj - (double)k / h, rc->beta);
            if (comp) {
                for (int i = 0; i < kCompTaps; i++) arm[k + i] += (float)(s[i] * v);
            } else {
                arm[k] = (float)v;
            }
        }
    }
    // Arm 0's pulse samples without the compensator.
    for (size_t k = 0; k < K; k++) {
        // E is the energy of arm 0's pulse taps. For integrate-and-dump with h = 8 the samples at
        // 0.5 - k/8 are 1 for k = 1..8 and 0 at k = 0 and 9, so E = 8.
        const double v = pulse_value(rc->pulse, c0 - (double)k / h, rc->beta);
        E += v * v;
    }
    // Scales every tap by 1/E, giving taps of 1/8 in that example; a zero E leaves the bank
    // unscaled.
    if (E > 0.0) {
        const float g = (float)(1.0 / E);
        for (float &b : bank) b *= g;
    }
    // The converter's bank fields are written only after the resampler exists, so a failed design
    // leaves their earlier values.
    resamp *r = resamp_create_custom(P, T, bank.data(), S);
    if (!r) return nullptr;
    rc->bank_sps = h;
    rc->bank_norm = E;
    // AGC reference 10 log10(E/h): 0 dB for the integrate-and-dump example (E = 8, h = 8); 0 when
    // E or h is not positive.
    rc->agc_ref_db = (E > 0.0 && h > 0.0) ? 10.0 * std::log10(E / h) : 0.0;
    return r;
}

// Builds a CIC of decimation R plus, when comp_flag is set, a real FIR from the ciccompmf taps
// converted to float; any failure frees what was made and returns NULL.
rc_cic_stage *build_cic(int R, int comp_flag) {
    auto *cs = static_cast<rc_cic_stage *>(std::calloc(1, sizeof(rc_cic_stage)));
    if (!cs) return nullptr;
    cs->R = R;
    cs->cic = cic_create((unsigned)R);
    if (!cs->cic) {
        std::free(cs);
        return nullptr;
    }
    if (comp_flag) {
        double hd[kCompTaps];
        float hf[kCompTaps];
        ciccompmf(hd, 4, (unsigned)R, kCompTaps);
        for (int i = 0; i < kCompTaps; i++) hf[i] = (float)hd[i];
        cs->comp = fir_create_real(hf, kCompTaps);
        if (!cs->comp) {
            cic_destroy(cs->cic);
            std::free(cs);
            return nullptr;
        }
        cs->comp_flag = 1;
    }
    return cs;
}

// Frees one stage by its type; unknown types are ignored.
void destroy_stage(int type, void *st) {
    switch (type) {
    case RC_STAGE_HALFBAND: hbdecim_destroy(static_cast<hbdecim *>(st)); break;
    case RC_STAGE_RESAMPLER: resamp_destroy(static_cast<resamp *>(st)); break;
    case RC_STAGE_CIC: {
        auto *cs = static_cast<rc_cic_stage *>(st);
        if (cs) {
            cic_destroy(cs->cic);
            fir_destroy(cs->comp);
            std::free(cs);
        }
        break;
    }
    default: break;
    }
}

// Destroys only the num_stages built stages, then clears all three slots so the converter reads as
// empty.
void destroy_stages(RateConverter *rc) {
    for (int i = 0; i < rc->num_stages; i++) destroy_stage(rc->stage_type[i], rc->stage[i]);
    for (int i = 0; i < 3; i++) {
        rc->stage[i] = nullptr;
        rc->stage_type[i] = 0;
    }
    rc->num_stages = 0;
}

// Drops both buffers together; a scratch_cap of 0 makes the next ensure_scratch allocate.
void drop_scratch(RateConverter *rc) {
    std::free(rc->scratch_a);
    std::free(rc->scratch_b);
    rc->scratch_a = rc->scratch_b = nullptr;
    rc->scratch_cap = 0;
}

// Builds the planned stages into an empty converter; false (with nothing
// left built) on any failure.
bool build(RateConverter *rc, const Plan &p) {
    const bool matched = is_matched(rc);
    // Decimation of the last CIC built, handed to the matched terminal so it can fold in that
    // CIC's compensator.
    int comp_R = 0;
    for (int i = 0; i < p.n; i++) {
        const StageSpec &sp = p.s[i];
        void *st = nullptr;
        // In a matched converter the plan always ends in a resampler, and it gets the designed
        // pulse bank instead of resamp_create's.
        if (matched && i == p.n - 1) {
            if (sp.type == RC_STAGE_RESAMPLER) st = build_matched_terminal(rc, sp.rate, rc->cic_comp ? comp_R : 0);
        } else if (sp.type == RC_STAGE_CIC) {
            st = build_cic(sp.R, sp.comp_flag);
            comp_R = sp.R;
        } else if (sp.type == RC_STAGE_RESAMPLER) {
            st = resamp_create(sp.rate);
        } else if (sp.type == RC_STAGE_HALFBAND) {
            st = hbdecim_create(QV_HB_FIR_LEN, QV_HB_FIR);
        }
        // On failure the stages already built are freed, so the caller sees an empty converter.
        if (!st) {
            destroy_stages(rc);
            return false;
        }
        rc->stage_type[i] = sp.type;
        rc->stage[i] = st;
        // Advancing num_stages per stage lets a later failure free exactly the stages that exist.
        rc->num_stages = i + 1;
    }
    return true;
}

agc *make_agc(RateConverter *rc) {
    // The AGC runs on the terminal's input; its bandwidth is agc_bw divided by bank_sps, and it
    // takes any telemetry settings stored on the converter.
    agc *a = agc_create(rc->agc_ref_db, rc->agc_bw / rc->bank_sps, rc->agc_alpha);
    if (!a) return nullptr;
    a->gain_update_period = kAgcUpdatePeriod;
    if (rc->tlm) agc_set_telemetry(a, rc->tlm, rc->tlm_prefix, (uint32_t)rc->tlm_decim);
    return a;
}

bool agc_args_ok(double bw, double alpha) {
    // bw must be positive and finite, alpha in (0, 1].
    return bw > 0.0 && std::isfinite(bw) && alpha > 0.0 && alpha <= 1.0;
}

RateConverter *finish_create(RateConverter *rc) {
    // The converter owns nothing else yet, so freeing the struct is the whole cleanup.
    if (!build(rc, make_plan(rc->rate, rc->cic_comp, is_matched(rc)))) {
        std::free(rc);
        return nullptr;
    }
    return rc;
}

// ---- execution ----

bool ensure_scratch(RateConverter *rc, size_t n) {
    // Buffers only grow; a smaller request reuses them.
    if (rc->scratch_cap >= n) return true;
    // Old buffers are freed before new ones are taken, since nothing in them outlives one call.
    drop_scratch(rc);
    size_t bytes;
    if (!qv_mul_ok(n, sizeof(qv_cf32), &bytes)) return false;
    rc->scratch_a = static_cast<qv_cf32 *>(std::malloc(bytes));
    rc->scratch_b = static_cast<qv_cf32 *>(std::malloc(bytes));
    // Either allocation failing leaves no scratch at all.
    if (!rc->scratch_a || !rc->scratch_b) {
        drop_scratch(rc);
        return false;
    }
    rc->scratch_cap = n;
    return true;
}

size_t run_block(int type, void *st, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    switch (type) {
    case RC_STAGE_HALFBAND: return hbdecim_execute(static_cast<hbdecim *>(st), x, n, out, cap);
    case RC_STAGE_RESAMPLER: return resamp_execute(static_cast<resamp *>(st), x, n, out, cap);
    case RC_STAGE_CIC: {
        auto *cs = static_cast<rc_cic_stage *>(st);
        const size_t m = cic_decimate(cs->cic, x, n, out, cap);
        // The CIC's output is filtered in place in out by its compensator.
        if (cs->comp && m) return fir_execute(cs->comp, out, m, out);
        return m;
    }
    default: return 0;
    }
}

// Runs the stages before the last over a whole block, stage-major; returns
// the terminal stage's input and sets *m to its length, or nullptr when the
// scratch buffers cannot be had.
const qv_cf32 *run_front(RateConverter *rc, const qv_cf32 *x, size_t n, size_t *m) {
    const int last = rc->num_stages - 1;
    // A single stage needs no scratch and x goes straight to the terminal. Front stages in every
    // plan are halfbands or CICs, which decimate, so n samples of scratch hold any front output.
    if (last > 0 && !ensure_scratch(rc, n)) return nullptr;
    qv_cf32 *bufs[2] = {rc->scratch_a, rc->scratch_b};
    const qv_cf32 *in = x;
    size_t len = n;
    // Stage s reads the previous buffer (or x) and writes bufs[s], so with two front stages input
    // and output never share a buffer.
    for (int s = 0; s < last; s++) {
        len = run_block(rc->stage_type[s], rc->stage[s], in, len, bufs[s], rc->scratch_cap);
        in = bufs[s];
    }
    *m = len;
    return in;
}

size_t execute_plain(RateConverter *rc, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap) {
    size_t m;
    const qv_cf32 *in = run_front(rc, x, n, &m);
    // 0 when the scratch buffers could not be allocated.
    if (!in) return 0;
    const int last = rc->num_stages - 1;
    return run_block(rc->stage_type[last], rc->stage[last], in, m, out, cap);
}

// One input through a stage before the terminal one; false when it produces
// nothing.
bool push_front_stage(int type, void *st, qv_cf32 *s) {
    // y receives the stage's single output and is copied into *s only when there is one.
    qv_cf32 y;
    switch (type) {
    case RC_STAGE_HALFBAND:
        // Decimators return 0 for inputs that complete no output, which ends the push of this
        // input.
        if (hbdecim_execute(static_cast<hbdecim *>(st), s, 1, &y, 1) == 0) return false;
        break;
    case RC_STAGE_RESAMPLER:
        if (resamp_execute(static_cast<resamp *>(st), s, 1, &y, 1) == 0) return false;
        break;
    case RC_STAGE_CIC: {
        auto *cs = static_cast<rc_cic_stage *>(st);
        if (!cic_push(cs->cic, *s, &y)) return false;
        if (cs->comp && fir_execute(cs->comp, &y, 1, &y) == 0) return false;
        break;
    }
    default: return false;
    }
    *s = y;
    return true;
}

}  // namespace

// ---- life cycle ----

RateConverter *RateConverter_create(int cic_comp, double rate) noexcept {
    // Rejects zero, negative, NaN and infinite rates; calloc leaves every stage pointer, the AGC
    // and the telemetry fields null or zero, which the destroy and error paths rely on.
    if (!(rate > 0.0) || !std::isfinite(rate)) return nullptr;
    auto *rc = static_cast<RateConverter *>(std::calloc(1, sizeof(RateConverter)));
    if (!rc) return nullptr;
    rc->rate = rate;
    rc->cic_comp = cic_comp;
    rc->pulse = RC_PULSE_NONE;
    return finish_create(rc);
}

RateConverter *RateConverter_create_matched(int cic_comp, int pulse, size_t span, size_t num_phases,
                                            double rate, double beta, double pulse_sps) noexcept {
    if (!(rate > 0.0) || !std::isfinite(rate)) return nullptr;
    // The comparison form also rejects a NaN beta.
    if (!(beta >= 0.0 && beta <= 1.0)) return nullptr;
    if (span < 1 || !(pulse_sps > 0.0) || !std::isfinite(pulse_sps)) return nullptr;
    // num_phases must be a power of two of at least 2: 8 passes, while 6 fails because 6 & 5 = 4.
    if (num_phases < 2 || (num_phases & (num_phases - 1)) != 0) return nullptr;
    if (pulse != RC_PULSE_IANDD && pulse != RC_PULSE_RRC) return nullptr;
    auto *rc = static_cast<RateConverter *>(std::calloc(1, sizeof(RateConverter)));
    if (!rc) return nullptr;
    rc->rate = rate;
    rc->cic_comp = cic_comp;
    rc->pulse = pulse;
    rc->beta = beta;
    rc->span = span;
    rc->pulse_sps = pulse_sps;
    rc->num_phases = num_phases;
    // Set for integrate-and-dump below 4 samples per symbol and reported by
    // RateConverter_get_narrow_pulse.
    rc->narrow_pulse = (pulse == RC_PULSE_IANDD && pulse_sps < 4.0) ? 1 : 0;
    return finish_create(rc);
}

void RateConverter_destroy(RateConverter *rc) noexcept {
    // Accepts NULL; stages, scratch and the AGC are freed before the converter itself.
    if (!rc) return;
    destroy_stages(rc);
    drop_scratch(rc);
    agc_destroy(rc->agc);
    std::free(rc);
}

void RateConverter_reset(RateConverter *rc) noexcept {
    // Clears the history of every stage and the AGC while keeping the plan, stages and settings.
    if (!rc) return;
    for (int i = 0; i < rc->num_stages; i++) {
        void *st = rc->stage[i];
        switch (rc->stage_type[i]) {
        case RC_STAGE_HALFBAND: hbdecim_reset(static_cast<hbdecim *>(st)); break;
        case RC_STAGE_RESAMPLER: resamp_reset(static_cast<resamp *>(st)); break;
        case RC_STAGE_CIC: {
            auto *cs = static_cast<rc_cic_stage *>(st);
            cic_reset(cs->cic);
            if (cs->comp) fir_reset(cs->comp);
            break;
        }
        default: break;
        }
    }
    if (rc->agc) agc_reset(rc->agc);
}

void RateConverter_set_rate(RateConverter *rc, double rate) noexcept {
    if (!rc || !(rate > 0.0) || !std::isfinite(rate)) return;
    // The new plan keeps the converter's cic_comp and matched setting; old stages and scratch are
    // freed before building.
    const Plan p = make_plan(rate, rc->cic_comp, is_matched(rc));
    destroy_stages(rc);
    drop_scratch(rc);
    rc->rate = rate;
    // When building fails the converter keeps the new rate but holds no stages, so execute calls
    // return 0.
    if (!build(rc, p)) return;
    // An enabled AGC is rebuilt because a matched rebuild changes bank_sps and agc_ref_db, which
    // set its bandwidth and reference; if the settings no longer qualify it stays off.
    if (rc->agc) {
        agc_destroy(rc->agc);
        rc->agc = nullptr;
        if (agc_args_ok(rc->agc_bw, rc->agc_alpha) && rc->bank_sps > 0.0) rc->agc = make_agc(rc);
    }
}

int RateConverter_enable_agc(RateConverter *rc, double bw, double alpha) noexcept {
    // Only matched converters take an AGC, since its reference level and bandwidth come from the
    // designed bank.
    if (!rc || rc->pulse == RC_PULSE_NONE || !agc_args_ok(bw, alpha)) return QV_ERR_INVALID;
    const double old_bw = rc->agc_bw, old_alpha = rc->agc_alpha;
    rc->agc_bw = bw;
    rc->agc_alpha = alpha;
    // The previous AGC is dropped first, so on failure the converter has no AGC while its old bw
    // and alpha are put back.
    agc_destroy(rc->agc);
    rc->agc = nullptr;
    if (rc->bank_sps > 0.0) {
        rc->agc = make_agc(rc);
        if (rc->agc) return QV_OK;
    }
    rc->agc_bw = old_bw;
    rc->agc_alpha = old_alpha;
    return QV_ERR_INVALID;
}

int RateConverter_set_telemetry(RateConverter *rc, qv_tlm *tlm, const char *prefix,
                                int decim) noexcept {
    if (!rc) return QV_ERR_INVALID;
    // A NULL tlm detaches telemetry from the converter and its AGC; the stored prefix and decim
    // are kept.
    if (!tlm) {
        rc->tlm = nullptr;
        if (rc->agc) agc_set_telemetry(rc->agc, nullptr, nullptr, 0);
        return QV_OK;
    }
    if (!prefix) prefix = "agc";
    // A prefix cut to fit would give later AGCs another object's probe names.
    if (std::strlen(prefix) >= sizeof rc->tlm_prefix) return QV_ERR_INVALID;
    // The AGC is configured first so a refusal leaves the converter's stored settings unchanged.
    if (rc->agc) {
        int r = agc_set_telemetry(rc->agc, tlm, prefix, (uint32_t)decim);
        if (r != QV_OK) return r;
    }
    // Kept for AGCs made later by make_agc; the length check guarantees the copy is whole.
    std::snprintf(rc->tlm_prefix, sizeof rc->tlm_prefix, "%s", prefix);
    rc->tlm_decim = decim;
    rc->tlm = tlm;
    return QV_OK;
}

void RateConverter_redirect_telemetry(RateConverter *rc, qv_tlm *tlm) noexcept {
    if (!rc) return;
    // Retargets only a converter whose telemetry is already set, so this cannot turn telemetry on;
    // the AGC is redirected either way.
    if (rc->tlm) rc->tlm = tlm;
    if (rc->agc) agc_redirect_telemetry(rc->agc, tlm);
}

// ---- queries ----

double RateConverter_agc_ref_db(const RateConverter *rc) noexcept { return rc ? rc->agc_ref_db : 0.0; }

double RateConverter_agc_gain_db(const RateConverter *rc) noexcept {
    return rc && rc->agc ? agc_get_applied_gain_db(rc->agc) : 0.0;
}

int RateConverter_get_clipped(const RateConverter *rc) noexcept {
    // 1 when any CIC stage reports clipping.
    if (!rc) return 0;
    for (int i = 0; i < rc->num_stages; i++)
        if (rc->stage_type[i] == RC_STAGE_CIC && static_cast<rc_cic_stage *>(rc->stage[i])->cic->clipped)
            return 1;
    return 0;
}

double RateConverter_get_rate(const RateConverter *rc) noexcept { return rc ? rc->rate : 0.0; }
double RateConverter_get_bank_sps(const RateConverter *rc) noexcept { return rc ? rc->bank_sps : 0.0; }
int RateConverter_get_narrow_pulse(const RateConverter *rc) noexcept { return rc ? rc->narrow_pulse : 0; }
int RateConverter_num_stages(const RateConverter *rc) noexcept { return rc ? rc->num_stages : 0; }

double RateConverter_gain(const RateConverter *rc) noexcept {
    // DC gain of the chain as the product of each stage's DC gain, a CIC's including its
    // compensator; 1 for NULL or no stages.
    double g = 1.0;
    if (!rc) return g;
    for (int i = 0; i < rc->num_stages; i++) {
        void *st = rc->stage[i];
        switch (rc->stage_type[i]) {
        case RC_STAGE_HALFBAND: g *= hbdecim_dc_gain(static_cast<hbdecim *>(st)); break;
        case RC_STAGE_RESAMPLER: g *= resamp_dc_gain(static_cast<resamp *>(st)); break;
        case RC_STAGE_CIC: {
            auto *cs = static_cast<rc_cic_stage *>(st);
            double gc = cic_dc_gain(cs->cic);
            if (cs->comp) gc *= fir_dc_gain(cs->comp);
            g *= gc;
            break;
        }
        default: break;
        }
    }
    return g;
}

static const resamp *terminal_resampler(const RateConverter *rc) {
    // The last stage when it is a resampler, otherwise NULL.
    if (!rc || rc->num_stages <= 0 || rc->stage_type[rc->num_stages - 1] != RC_STAGE_RESAMPLER)
        return nullptr;
    return static_cast<const resamp *>(rc->stage[rc->num_stages - 1]);
}

int RateConverter_num_bank_shape(const RateConverter *rc) noexcept {
    // Two shape values, phases then taps, and only with a resampler terminal.
    return terminal_resampler(rc) ? 2 : 0;
}

size_t RateConverter_bank_shape_value(const RateConverter *rc, size_t k) noexcept {
    const resamp *r = terminal_resampler(rc);
    if (!r) return 0;
    return k == 0 ? resamp_get_num_phases(r) : resamp_get_num_taps(r);
}

int RateConverter_stage_label(const RateConverter *rc, int index, char *buf, size_t size) noexcept {
    // Invalid index gives 0; a valid one gives 1 and a label such as CIC(8)+FIR or
    // Resampler(0.8,rrc).
    if (!rc || index < 0 || index >= rc->num_stages) return 0;
    // A NULL buf is treated as size 0, so snprintf writes nothing.
    if (!buf) size = 0;
    const void *st = rc->stage[index];
    switch (rc->stage_type[index]) {
    case RC_STAGE_HALFBAND: std::snprintf(buf, size, "HalfbandDecimator"); break;
    case RC_STAGE_CIC: {
        const auto *cs = static_cast<const rc_cic_stage *>(st);
        std::snprintf(buf, size, cs->comp ? "CIC(%d)+FIR" : "CIC(%d)", cs->R);
        break;
    }
    case RC_STAGE_RESAMPLER: {
        const double r = resamp_get_rate(static_cast<const resamp *>(st));
        const bool last = index == rc->num_stages - 1;
        if (last && rc->pulse == RC_PULSE_RRC)
            std::snprintf(buf, size, "Resampler(%g,rrc)", r);
        else if (last && rc->pulse == RC_PULSE_IANDD)
            std::snprintf(buf, size, "Resampler(%g,iandd)", r);
        else
            std::snprintf(buf, size, "Resampler(%g)", r);
        break;
    }
    default: std::snprintf(buf, size, "Unknown"); break;
    }
    return 1;
}

const char *RateConverter_stages_value(const RateConverter *rc, size_t index) noexcept {
    // Per-thread buffer: the returned pointer stays valid until the next call on the same thread.
    static thread_local char label[64];
    if (!rc || index >= (size_t)(rc->num_stages > 0 ? rc->num_stages : 0)) return nullptr;
    RateConverter_stage_label(rc, (int)index, label, sizeof label);
    return label;
}

// ---- output bounds ----

static size_t saturating_bound(double v) {
    // v >= 1 here; beyond 2^64 the bound saturates instead of converting out of range.
    if (!(v < 18446744073709549568.0)) return SIZE_MAX;
    // Truncates, then adds 2 unless that would pass SIZE_MAX.
    const size_t b = (size_t)v;
    return b > SIZE_MAX - 2 ? SIZE_MAX : b + 2;
}

size_t RateConverter_execute_max_out(const RateConverter *rc) noexcept {
    if (!rc) return 0;
    // Rate at most 1 gives the fixed bound 65538; otherwise trunc(rate*65536)+2, e.g. rate 3 gives
    // 196610.
    if (rc->rate <= 1.0) return 65538;
    return saturating_bound(rc->rate * 65536.0);
}

size_t RateConverter_execute_ctrl_max_out(void) noexcept { return 0; }

size_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc) noexcept {
    if (!rc) return 0;
    // Per pushed input: 3 at rates up to 1, otherwise trunc(rate)+2, e.g. rate 2.5 gives 4.
    if (rc->rate <= 1.0) return 3;
    return saturating_bound(rc->rate);
}

// ---- execution ----

size_t RateConverter_execute(RateConverter *rc, const qv_cf32 *x, size_t n, qv_cf32 *out,
                             size_t cap) noexcept {
    if (!rc || rc->num_stages == 0) return 0;
    // Matched converters go through the controlled form with zero rate control so their AGC is
    // applied.
    if (is_matched(rc)) return RateConverter_execute_ctrl(rc, x, n, out, cap, 0.0);
    // Nothing to produce into: leave every stage as it is rather than consume
    // inputs the terminal stage would then drop.
    if (!x || !out || n == 0 || cap == 0) return 0;
    return execute_plain(rc, x, n, out, cap);
}

size_t RateConverter_execute_ctrl(RateConverter *rc, const qv_cf32 *x, size_t n, qv_cf32 *out,
                                  size_t cap, double rate_ctrl) noexcept {
    if (!rc || rc->num_stages == 0) return 0;
    if (!x || !out || n == 0 || cap == 0) return 0;
    const int last = rc->num_stages - 1;
    // Without a resampler terminal there is no rate control to apply, so the plain path runs.
    if (rc->stage_type[last] != RC_STAGE_RESAMPLER) return execute_plain(rc, x, n, out, cap);
    size_t m;
    const qv_cf32 *in = run_front(rc, x, n, &m);
    if (!in) return 0;
    resamp *term = static_cast<resamp *>(rc->stage[last]);
    agc *a = rc->agc;
    size_t written = 0;
    // Blocks of inputs whose outputs surely fit go through the terminal
    // stage's block form (the AGC stepped over exactly those inputs first);
    // the rest one push at a time, stopping when out is full.
    constexpr size_t kBlock = 512;
    qv_cf32 levelled[kBlock];
    size_t i = 0;
    // Ends once every front output is used or out is full.
    while (i < m && written < cap) {
        const size_t c = m - i < kBlock ? m - i : kBlock;
        // A nonzero room no greater than the space left means the whole chunk's outputs fit, so
        // the chunk runs as one block.
        const size_t room = resamp_ctrl_block_room(term, rate_ctrl, c);
        if (room && room <= cap - written) {
            const qv_cf32 *src = in + i;
            if (a) {
                // The AGC steps over exactly the c inputs the block consumes, staying in the same
                // order as on the push path.
                for (size_t j = 0; j < c; j++) levelled[j] = agc_step(a, in[i + j]);
                src = levelled;
            }
            written += resamp_execute_ctrl_block(term, src, c, out + written, rate_ctrl);
            i += c;
        } else {
            const qv_cf32 s = a ? agc_step(a, in[i]) : in[i];
            // A single push writes at most cap - written samples, so the last ones never overrun
            // out.
            written += resamp_execute_ctrl_push(term, out + written, cap - written, s, rate_ctrl);
            ++i;
        }
    }
    return written;
}

size_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, qv_cf32 *out, size_t cap,
                                           qv_cf32 *tap_out, int *tap_valid, qv_cf32 x,
                                           double rate_ctrl) noexcept {
    // Cleared first so every early return reports no tap.
    if (tap_valid) *tap_valid = 0;
    if (!rc || rc->num_stages == 0 || cap == 0 || !out) return 0;
    const int last = rc->num_stages - 1;
    qv_cf32 s = x;
    // A front stage with no output for this input ends the call with nothing written.
    for (int i = 0; i < last; i++)
        if (!push_front_stage(rc->stage_type[i], rc->stage[i], &s)) return 0;
    void *st = rc->stage[last];
    switch (rc->stage_type[last]) {
    case RC_STAGE_RESAMPLER:
        // Only a resampler terminal gets the AGC; the tap is the value fed to the terminal, after
        // levelling.
        if (rc->agc) s = agc_step(rc->agc, s);
        if (tap_out) *tap_out = s;
        if (tap_valid) *tap_valid = 1;
        return resamp_execute_ctrl_push(static_cast<resamp *>(st), out, cap, s, rate_ctrl);
    case RC_STAGE_HALFBAND:
        if (tap_out) *tap_out = s;
        if (tap_valid) *tap_valid = 1;
        return hbdecim_execute(static_cast<hbdecim *>(st), &s, 1, out, cap);
    case RC_STAGE_CIC: {
        if (tap_out) *tap_out = s;
        if (tap_valid) *tap_valid = 1;
        auto *cs = static_cast<rc_cic_stage *>(st);
        // The CIC's output goes straight into out[0] and its compensator filters it in place.
        if (!cic_push(cs->cic, s, out)) return 0;
        if (cs->comp) return fir_execute(cs->comp, out, 1, out);
        return 1;
    }
    default: return 0;
    }
}

size_t RateConverter_execute_ctrl_push_defer(RateConverter *rc, resamp_tap *out, size_t cap,
                                             qv_cf32 x, double rate_ctrl) noexcept {
    if (!rc || rc->num_stages == 0 || cap == 0 || !out) return 0;
    const int last = rc->num_stages - 1;
    // Deferred output needs a resampler terminal; other plans return 0 without touching any stage.
    if (rc->stage_type[last] != RC_STAGE_RESAMPLER) return 0;
    qv_cf32 s = x;
    for (int i = 0; i < last; i++)
        if (!push_front_stage(rc->stage_type[i], rc->stage[i], &s)) return 0;
    if (rc->agc) s = agc_step(rc->agc, s);
    return resamp_execute_ctrl_push_defer(static_cast<resamp *>(rc->stage[last]), out, cap, s,
                                          rate_ctrl);
}

size_t RateConverter_execute_ctrl_push(RateConverter *rc, qv_cf32 *out, size_t cap, qv_cf32 x,
                                       double rate_ctrl) noexcept {
    return RateConverter_execute_ctrl_push_tap(rc, out, cap, nullptr, nullptr, x, rate_ctrl);
}

size_t RateConverter_convert(int cic_comp, const qv_cf32 *x, size_t n, qv_cf32 *out, size_t cap,
                             double rate) noexcept {
    // One-shot plain conversion: a fresh converter per call, so no history carries between calls.
    RateConverter *rc = RateConverter_create(cic_comp, rate);
    if (!rc) return 0;
    const size_t m = RateConverter_execute(rc, x, n, out, cap);
    RateConverter_destroy(rc);
    return m;
}

// ---- state ----

namespace {

size_t stage_state_bytes(int type, const void *st) {
    switch (type) {
    case RC_STAGE_HALFBAND: return hbdecim_state_bytes(static_cast<const hbdecim *>(st));
    case RC_STAGE_RESAMPLER: return resamp_state_bytes(static_cast<const resamp *>(st));
    case RC_STAGE_CIC: {
        const auto *cs = static_cast<const rc_cic_stage *>(st);
        // A CIC stage's blob is its own followed by its compensator's.
        return cic_state_bytes(cs->cic) + (cs->comp ? fir_state_bytes(cs->comp) : 0);
    }
    default: return 0;
    }
}

// Hands each nested blob to its part in turn; stops at the first refusal.
int apply_state(RateConverter *rc, const uint8_t *blob) {
    // Reads the layout RateConverter_get_state writes: header, stages in order, AGC last.
    size_t off = QV_BLOB_HEADER_BYTES;
    for (int i = 0; i < rc->num_stages; i++) {
        void *st = rc->stage[i];
        int r = QV_ERR_INVALID;
        switch (rc->stage_type[i]) {
        case RC_STAGE_HALFBAND: r = hbdecim_set_state(static_cast<hbdecim *>(st), blob + off); break;
        case RC_STAGE_RESAMPLER: r = resamp_set_state(static_cast<resamp *>(st), blob + off); break;
        case RC_STAGE_CIC: {
            auto *cs = static_cast<rc_cic_stage *>(st);
            r = cic_set_state(cs->cic, blob + off);
            if (r == QV_OK && cs->comp)
                r = fir_set_state(cs->comp, blob + off + cic_state_bytes(cs->cic));
            break;
        }
        default: break;
        }
        // Any refusal, including from an unknown stage type, stops here with earlier parts already
        // holding the new state.
        if (r != QV_OK) return QV_ERR_INVALID;
        off += stage_state_bytes(rc->stage_type[i], st);
    }
    if (rc->agc && agc_set_state(rc->agc, blob + off) != QV_OK) return QV_ERR_INVALID;
    return QV_OK;
}

}  // namespace

size_t RateConverter_state_bytes(const RateConverter *rc) noexcept {
    if (!rc) return 0;
    // Header plus each stage and the AGC; this changes when stages are rebuilt or an AGC is
    // enabled, so a blob fits only a converter of the same shape.
    size_t total = QV_BLOB_HEADER_BYTES;
    for (int i = 0; i < rc->num_stages; i++) total += stage_state_bytes(rc->stage_type[i], rc->stage[i]);
    if (rc->agc) total += agc_state_bytes(rc->agc);
    return total;
}

void RateConverter_get_state(const RateConverter *rc, uint8_t *out) noexcept {
    if (!rc || !out) return;
    // Recording the total size lets set_state refuse a blob from a differently built converter.
    qv_blob_write_header(out, kTag, kVersion, RateConverter_state_bytes(rc));
    size_t off = QV_BLOB_HEADER_BYTES;
    for (int i = 0; i < rc->num_stages; i++) {
        const void *st = rc->stage[i];
        switch (rc->stage_type[i]) {
        case RC_STAGE_HALFBAND: hbdecim_get_state(static_cast<const hbdecim *>(st), out + off); break;
        case RC_STAGE_RESAMPLER: resamp_get_state(static_cast<const resamp *>(st), out + off); break;
        case RC_STAGE_CIC: {
            const auto *cs = static_cast<const rc_cic_stage *>(st);
            cic_get_state(cs->cic, out + off);
            if (cs->comp) fir_get_state(cs->comp, out + off + cic_state_bytes(cs->cic));
            break;
        }
        default: break;
        }
        off += stage_state_bytes(rc->stage_type[i], st);
    }
    if (rc->agc) agc_get_state(rc->agc, out + off);
}

int RateConverter_set_state(RateConverter *rc, const uint8_t *blob) noexcept {
    if (!rc || !blob) return QV_ERR_INVALID;
    const size_t total = RateConverter_state_bytes(rc);
    // Tag, version and total size must all match before any part is touched.
    if (qv_blob_check_header(blob, kTag, kVersion, total) != QV_OK) return QV_ERR_INVALID;
    // All or nothing: a part refusing its blob after earlier parts took
    // theirs would leave a converter mixing two histories, so the current
    // state is kept aside and put back on any refusal.
    uint8_t *saved = static_cast<uint8_t *>(std::malloc(total));
    // Without room for the snapshot nothing is changed.
    if (!saved) return QV_ERR_NOMEM;
    RateConverter_get_state(rc, saved);
    const int r = apply_state(rc, blob);
    // The snapshot came from these same parts, so reapplying it restores the state before the
    // call; its result is not checked.
    if (r != QV_OK) apply_state(rc, saved);
    std::free(saved);
    return r;
}
