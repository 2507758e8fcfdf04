/*
 * Creates, resets, runs, measures and serialises the AGC declared in agc_core.h. agc_create sets
 * the parameters and fixed defaults (chunk 8, clip 120 dB, update period 1), then agc_reset
 * derives the running state from them. agc_steps sends blocks to one of two compilations of the
 * same kernel file, picked once per process. The state blob has a fixed 120-byte layout behind a
 * tagged header, and the telemetry attachment is not part of it.
 */
#include "agc/agc_core.h"

#include <stdlib.h>

#include "common/qv_dispatch.h"

using namespace qv_agc;

namespace {

constexpr char kTag[4] = {'A', 'G', 'C', ' '};
constexpr uint16_t kVersion = 3;

// 1 - (1 - r)^K: the per-chunk coefficient equivalent to K per-sample updates.
double chunk_coef(double r, uint64_t k) noexcept {
    if (k == 1) return r;
    if (r <= 0) return 0;
    // log1p(-r) is minus infinity at r = 1 and NaN above it, so both cases take the limit 1.
    if (r >= 1) return 1;
    // For r = 0.1 and k = 8 this gives 1 - 0.9^8 = 0.5695; log1p and expm1 keep precision for tiny
    // r, where 1 - r would round.
    return -expm1((double)k * log1p(-r));
}

// The block loop, compiled for baseline and AVX2. An AVX-512 build of it
// measured slower than either (its chunks are eight samples, and every chunk
// calls into libm), so AVX-512 CPUs take the AVX2 form.
namespace qv_base {
#include "agc/agc_kernels.inc"
}
QV_ISA_AVX2_BEGIN
namespace qv_avx2 {
#include "agc/agc_kernels.inc"
}
QV_ISA_END

}  // namespace

agc *agc_create(double ref_db, double loop_bw, double alpha) noexcept {
    // calloc leaves tlm null and the probe ids and reserved bytes zero, so a new AGC starts
    // detached.
    auto *a = (agc *)calloc(1, sizeof(agc));
    if (!a) return nullptr;
    a->ref_db = ref_db;
    a->loop_bw = loop_bw;
    a->alpha = alpha;
    a->decim = 8;
    a->clip_db = 120.0;
    a->gain_update_period = 1;
    a->id_gain_db = 0;
    a->id_level_db = 0;
    // Runs after the parameters are set because reset derives clip_lin and p_avg from clip_db and
    // ref_db.
    agc_reset(a);
    uint32_t clip_bits = 0x497401B8u;  // A(120) as float32
    memcpy(&a->clip_lin, &clip_bits, sizeof clip_bits);
    return a;
}

void agc_destroy(agc *a) noexcept { free(a); }

void agc_reset(agc *a) noexcept {
    a->gain_db = 0.0;
    a->count = 0;
    a->g_last = 1.0;
    a->clip_lin = (float)amp_from_db(a->clip_db);
    // exp(0.1 * ref_db * ln 10) = 10^(ref_db / 10), so the detector starts at the target power
    // (1.0 for 0 dB) and the first update sees almost no error.
    a->p_avg = exp(0.1 * a->ref_db * kLn10);
}

// The form for this CPU, chosen on first use.
void agc_steps(agc *a, const qv_cf32 *x, qv_cf32 *y, size_t n) noexcept {
    using steps_fn = void (*)(agc *, const qv_cf32 *, qv_cf32 *, size_t) noexcept;
    static const steps_fn kSteps[QV_ISA_LEVELS] = {qv_base::steps, qv_avx2::steps, qv_avx2::steps};
    // A function-local static, so qv_isa() is read once and every later call reuses that kernel.
    static const steps_fn f = kSteps[qv_isa()];
    f(a, x, y, n);
}

uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db,
                              double tol_db) noexcept {
    // The negated compares make NaN inputs fail as well.
    if (!(loop_bw > 0) || !(alpha > 0 && alpha <= 1) || !(tol_db > 0)) return 0;
    double err = fabs(gain_err_db);
    if (err != err || err == INFINITY) return 0;
    if (tol_db >= err) return 1;
    // The step budget 16/loop_bw must be representable before it is converted.
    double budget = floor(16.0 / loop_bw);
    if (!(budget < 0x1p64)) return 0;
    uint64_t h = (uint64_t)budget;
    // With h at UINT64_MAX the loop condition i <= h could never become false.
    if (h == UINT64_MAX) return 0;
    agc *a = agc_create(0.0, loop_bw, alpha);
    if (!a) return 0;
    // |x| is 1 times 10^(-gain_err_db/20), so the input sits gain_err_db below the 0 dB target and
    // the gain must climb to gain_err_db (20 dB gives scale 0.1); at most h + 1 steps run, 1601
    // for loop_bw 0.01.
    float scale = (float)exp(-0.05 * gain_err_db * kLn10);
    qv_cf32 x = {0.8f * scale, 0.6f * scale};
    uint64_t result = 0;
    for (uint64_t i = 0; i <= h; ++i) {
        agc_step(a, x);
        if (fabs(a->gain_db - gain_err_db) <= tol_db) {
            result = i + 1;
            break;
        }
    }
    agc_destroy(a);
    return result;
}

int agc_set_telemetry(agc *a, qv_tlm *tlm, const char *prefix, uint32_t decim) noexcept {
    if (!tlm) {
        a->tlm = nullptr;
        return QV_OK;
    }
    static const char *const signals[2] = {"gain_db", "level_db"};
    int32_t ids[2];
    // A failed registration writes nothing, so any earlier attachment stays as it was.
    if (qv_tlm_probe_list(tlm, prefix ? prefix : "agc", signals, 2, decim, ids) != QV_OK)
        return QV_ERR_INVALID;
    a->id_gain_db = ids[0];
    a->id_level_db = ids[1];
    a->tlm = tlm;
    return QV_OK;
}

void agc_redirect_telemetry(agc *a, qv_tlm *tlm) noexcept {
    if (a->tlm) a->tlm = tlm;
}

double agc_get_applied_gain_db(const agc *a) noexcept {
    double g = a->g_last;
    if (g == INFINITY) return 6165.094311198335;
    // The negated compare also sends NaN, zero, negative and subnormal gains to the lower fixed
    // value.
    if (!(g >= 2.2250738585072014e-308)) return -6153.053111371775;
    return 20.0 * log10(g);
}

size_t agc_state_bytes(const agc *) noexcept { return QV_AGC_STATE_BYTES; }

void agc_get_state(const agc *a, uint8_t *out) noexcept {
    // Zeroing first leaves every byte not written below as zero; tlm and the probe ids are not
    // saved.
    memset(out, 0, QV_AGC_STATE_BYTES);
    qv_blob_write_header(out, kTag, kVersion, QV_AGC_STATE_BYTES);
    qv_put(out, 16, a->ref_db);
    qv_put(out, 24, a->loop_bw);
    qv_put(out, 32, a->alpha);
    qv_put(out, 40, a->decim);
    qv_put(out, 48, a->clip_db);
    qv_put(out, 56, a->gain_update_period);
    qv_put(out, 64, a->gain_db);
    qv_put(out, 72, a->p_avg);
    qv_put(out, 80, a->g_last);
    qv_put(out, 88, a->count);
    qv_put(out, 96, a->clip_lin);
    memcpy(out + 100, a->reserved, 4);
}

int agc_set_state(agc *a, const uint8_t *blob) noexcept {
    // The header is checked before any field is written, so a rejected blob leaves the object
    // unchanged; the field values themselves are taken as stored.
    if (qv_blob_check_header(blob, kTag, kVersion, QV_AGC_STATE_BYTES) != QV_OK)
        return QV_ERR_INVALID;
    a->ref_db = qv_get<double>(blob, 16);
    a->loop_bw = qv_get<double>(blob, 24);
    a->alpha = qv_get<double>(blob, 32);
    a->decim = qv_get<uint64_t>(blob, 40);
    a->clip_db = qv_get<double>(blob, 48);
    a->gain_update_period = qv_get<uint64_t>(blob, 56);
    a->gain_db = qv_get<double>(blob, 64);
    a->p_avg = qv_get<double>(blob, 72);
    a->g_last = qv_get<double>(blob, 80);
    a->count = qv_get<uint64_t>(blob, 88);
    a->clip_lin = qv_get<float>(blob, 96);
    memcpy(a->reserved, blob + 100, 4);
    return QV_OK;
}
