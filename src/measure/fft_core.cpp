/*
 * Implements the header's transforms on top of FFTW. Each pocketfft_plan holds Line objects, each
 * an FFTW plan bound to its own aligned input and output buffers. Creation first makes the
 * double-precision lines, then tries the single-precision ones and quietly keeps the double lines
 * if that fails. Complex-float and integer calls use the single lines when they exist; otherwise
 * they widen into a double line's buffer and round the result back. Two-dimensional transforms run
 * every row and then every column, and the fft object pairs two 1-D plans with a scratch array
 * made only when a caller's capacity is below n.
 */
#include "measure/fft_core.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

namespace {

// FFTW's planner is not thread-safe; execution of a made plan is.
std::mutex planner_mutex;

// The two FFTW precisions behind one interface.
template <class R> struct Fftw;

// Maps the generic operations onto the fftwf_ entry points; the sample pointer is reinterpreted as
// fftwf_complex, so it takes qv_cf32 as two adjacent floats {re, im}.
template <> struct Fftw<float> {
    using plan_t = fftwf_plan;
    using cpx = fftwf_complex;
    using sample = qv_cf32;
    static plan_t plan(size_t n, sample *in, sample *out, int sign) {
        // One dimension of n points with unit input and output stride, and rank 0 for the batch
        // loop, so the plan makes a single transform.
        fftwf_iodim64 dim = {(ptrdiff_t)n, 1, 1};
        return fftwf_plan_guru64_dft(1, &dim, 0, nullptr, c(in), c(out), sign,
                                     FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    // FFTW's new-array execute needs arrays of the planned alignment and the planned in-place or
    // out-of-place layout; Line checks both before it calls this. The const_cast relies on the
    // plan having been made with FFTW_PRESERVE_INPUT.
    static void execute(plan_t p, const sample *in, sample *out) {
        fftwf_execute_dft(p, c(const_cast<sample *>(in)), c(out));
    }
    static void destroy(plan_t p) { fftwf_destroy_plan(p); }
    static sample *alloc(size_t n) { return static_cast<sample *>(fftwf_malloc(n * sizeof(sample))); }
    static void release(void *p) { fftwf_free(p); }
    // fftwf_alignment_of gives 0 when p has the same SIMD alignment as memory from fftwf_malloc,
    // which is what the Line buffers were planned on.
    static bool aligned(const sample *p) {
        return fftwf_alignment_of(reinterpret_cast<float *>(const_cast<sample *>(p))) == 0;
    }
    static cpx *c(sample *p) { return reinterpret_cast<cpx *>(p); }
};

// Same mapping as the float version, onto the double-precision fftw_ entry points.
template <> struct Fftw<double> {
    using plan_t = fftw_plan;
    using cpx = fftw_complex;
    using sample = qv_cf64;
    static plan_t plan(size_t n, sample *in, sample *out, int sign) {
        fftw_iodim64 dim = {(ptrdiff_t)n, 1, 1};
        return fftw_plan_guru64_dft(1, &dim, 0, nullptr, c(in), c(out), sign,
                                    FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    static void execute(plan_t p, const sample *in, sample *out) {
        fftw_execute_dft(p, c(const_cast<sample *>(in)), c(out));
    }
    static void destroy(plan_t p) { fftw_destroy_plan(p); }
    static sample *alloc(size_t n) { return static_cast<sample *>(fftw_malloc(n * sizeof(sample))); }
    static void release(void *p) { fftw_free(p); }
    static bool aligned(const sample *p) {
        return fftw_alignment_of(reinterpret_cast<double *>(const_cast<sample *>(p))) == 0;
    }
    static cpx *c(sample *p) { return reinterpret_cast<cpx *>(p); }
};

// True when the half-open ranges [a, a+n) and [b, b+n) share an element: a=p, b=p+3, n=4 gives p <
// p+7 and p+3 < p+4, so they overlap; n=0 never overlaps.
template <class S> bool overlap(const S *a, const S *b, size_t n) { return a < b + n && b < a + n; }

// One out-of-place FFTW plan of length len, made on its own aligned buffers
// a (input) and b (output). Every call runs this one plan on arrays of the
// alignment it was made for: caller arrays are used directly when FFTW can,
// otherwise staged through a and b, which gives the same bits.
template <class R> struct Line {
    using F = Fftw<R>;
    using S = typename F::sample;
    // Null until make succeeds; operator bool tests only this field.
    typename F::plan_t plan = nullptr;
    size_t len = 0;
    S *a = nullptr;
    S *b = nullptr;

    // Records len and allocates both buffers before taking the lock, so allocation happens outside
    // the planner lock. On failure, whatever was allocated stays in a and b, and the caller must
    // call clear() to free it. A negative sign selects FFTW_FORWARD and anything else
    // FFTW_BACKWARD.
    bool make(size_t n, int sign) {
        len = n;
        a = F::alloc(n);
        b = F::alloc(n);
        if (!a || !b) return false;
        std::lock_guard<std::mutex> lock(planner_mutex);
        plan = F::plan(n, a, b, sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD);
        return plan != nullptr;
    }
    // Plan destruction also touches FFTW's planner state, so it takes the same lock. Resetting to
    // a default Line afterwards lets clear() run twice and makes operator bool false.
    void clear() {
        if (plan) {
            std::lock_guard<std::mutex> lock(planner_mutex);
            F::destroy(plan);
        }
        F::release(a);
        F::release(b);
        *this = Line();
    }
    explicit operator bool() const { return plan != nullptr; }

    // out = DFT(in), len samples; in and out may be the same array.
    void run(const S *in, S *out) {
        // Three cases. Separate aligned arrays go straight through the plan. In place (in == out),
        // apart is false, so in is copied to a and run_from executes a into out. A misaligned in
        // is copied the same way, while an aligned in with a misaligned out is passed on
        // unchanged.
        const bool apart = !overlap(in, out, len);
        if (apart && F::aligned(in) && F::aligned(out)) {
            F::execute(plan, in, out);
            return;
        }
        const S *src = in;
        if (!apart || !F::aligned(in)) {
            std::copy(in, in + len, a);
            src = a;
        }
        run_from(src, out);
    }
    // out = DFT(a) after the caller filled a.
    void run_staged(S *out) { run_from(a, out); }

  private:
    // The output goes through b whenever out is misaligned or overlaps src. The result then lands
    // in out by a plain copy, so the plan always runs on the layout it was made for.
    void run_from(const S *src, S *out) {
        if (F::aligned(out) && !overlap(src, out, len)) {
            F::execute(plan, src, out);
        } else {
            F::execute(plan, src, b);
            std::copy(b, b + len, out);
        }
    }
};

// Widening a float to double is exact; narrow rounds each part to the nearest float.
inline qv_cf64 widen(qv_cf32 z) { return {z.re, z.im}; }
inline qv_cf32 narrow(qv_cf64 z) { return {(float)z.re, (float)z.im}; }

// A length the single-precision backend takes: 16 | L, L = 2^i 3^j 5^k, L <= 2^26.
bool single_qualifies(size_t len) {
    // Example: 48 passes the 16 test, dividing out 2s leaves 3, and dividing out 3 leaves 1, so it
    // qualifies. 112 = 16*7 leaves 7 and fails. len is a copy, so the divisions are local.
    if (len < 16 || len % 16 != 0 || len > (size_t{1} << 26)) return false;
    for (size_t f : {2, 3, 5})
        while (len % f == 0) len /= f;
    return len == 1;
}

constexpr size_t kTile = 16;

// dst (c x r) = transpose of src (r x c), in 16 x 16 tiles.
template <class S> void transpose(const S *src, S *dst, size_t r, size_t c) {
    // Edge tiles are cut short by the min: with r=20 and c=5, rows run over tiles 0..16 and
    // 16..20, and columns over the single tile 0..5.
    for (size_t i0 = 0; i0 < r; i0 += kTile) {
        const size_t i1 = std::min(r, i0 + kTile);
        for (size_t j0 = 0; j0 < c; j0 += kTile) {
            const size_t j1 = std::min(c, j0 + kTile);
            for (size_t i = i0; i < i1; ++i)
                for (size_t j = j0; j < j1; ++j) dst[j * r + i] = src[i * c + j];
        }
    }
}

// True when count*elem fits in size_t. Checking by division avoids computing the product that
// might overflow.
bool size_ok(size_t count, size_t elem) { return count <= std::numeric_limits<size_t>::max() / elem; }

}  // namespace

// new_plan value-initializes this struct, so every pointer starts null and every flag zero. That
// lets destroy and drop_single run on a plan that was only partly built.
struct pocketfft_plan {
    int sign;
    size_t n;             // 1-D length
    size_t rows, cols;    // 2-D shape, row-major
    int is_2d;
    Line<double> primary;    // length n (1-D) or cols (2-D rows)
    Line<double> secondary;  // length rows (2-D columns)
    // Nonzero when cols is a power of two; only pocketfft_execute_2d reads it, to choose the
    // transpose path.
    int cols_pow2;
    qv_cf64 *transpose;      // rows*cols, 2-D with cols a power of two
    // Single-precision backend, all set or all cleared.
    Line<float> single;       // length n (1-D) or cols (2-D)
    Line<float> single_rows;  // length rows (2-D)
    qv_cf32 *stage_in;        // rows*cols each (2-D)
    qv_cf32 *stage_out;
};

namespace {

// Works on lines that were never made or were only partly made. Afterwards single tests false, so
// every execute form takes the double path.
void drop_single(pocketfft_plan *p) {
    p->single.clear();
    p->single_rows.clear();
    fftwf_free(p->stage_in);
    fftwf_free(p->stage_out);
    p->stage_in = p->stage_out = nullptr;
}

// Moves a qualifying plan's single-precision transforms to fftwf. A failure
// here leaves the plan on the double-precision backend; it never fails the plan.
void single_try_setup(pocketfft_plan *p) {
    if (!p->is_2d) {
        if (!single_qualifies(p->n)) return;
        if (!p->single.make(p->n, p->sign)) drop_single(p);
        return;
    }
    // A 2-D plan needs both dimensions to qualify. total cannot overflow because pocketfft_plan_2d
    // already checked rows*cols against sizeof(qv_cf64), and qv_cf32 is smaller. A failure at any
    // step in the chain below drops all the single-precision parts together.
    if (!single_qualifies(p->cols) || !single_qualifies(p->rows)) return;
    const size_t total = p->rows * p->cols;
    if (!p->single.make(p->cols, p->sign) || !p->single_rows.make(p->rows, p->sign) ||
        !(p->stage_in = static_cast<qv_cf32 *>(fftwf_malloc(total * sizeof(qv_cf32)))) ||
        !(p->stage_out = static_cast<qv_cf32 *>(fftwf_malloc(total * sizeof(qv_cf32)))))
        drop_single(p);
}

pocketfft_plan *new_plan(int sign) {
    auto *p = new (std::nothrow) pocketfft_plan();
    if (p) p->sign = sign;
    return p;
}

// Integer samples to float32 at unit scale (exact), then through the plan.
template <class I> void execute_int(pocketfft_plan *p, const I *in, qv_cf32 *out, float scale) {
    // Only p->n is used, so this serves 1-D plans. The double path also converts to float before
    // widening, so both backends start from the same float values.
    const size_t n = p->n;
    if (p->single) {
        qv_cf32 *a = p->single.a;
        for (size_t k = 0; k < n; ++k) a[k] = {(float)in[2 * k] * scale, (float)in[2 * k + 1] * scale};
        p->single.run_staged(out);
        return;
    }
    qv_cf64 *a = p->primary.a;
    for (size_t k = 0; k < n; ++k)
        a[k] = widen(qv_cf32{(float)in[2 * k] * scale, (float)in[2 * k + 1] * scale});
    // Running a into b uses two aligned, non-overlapping buffers, so run_from executes directly
    // with no copy.
    p->primary.run_staged(p->primary.b);
    for (size_t k = 0; k < n; ++k) out[k] = narrow(p->primary.b[k]);
}

}  // namespace

QV_API pocketfft_plan *pocketfft_plan_1d(size_t n, int sign) noexcept {
    // Rejecting n=0 and any n whose complex-double byte size overflows keeps the buffer sizes
    // computed in make in range.
    if (n == 0 || !size_ok(n, sizeof(qv_cf64))) return nullptr;
    pocketfft_plan *p = new_plan(sign);
    if (!p) return nullptr;
    p->n = n;
    // pocketfft_destroy_plan can free the partly built plan because all of its members started
    // zeroed.
    if (!p->primary.make(n, sign)) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    single_try_setup(p);
    return p;
}

QV_API pocketfft_plan *pocketfft_plan_2d(size_t rows, size_t cols, int sign) noexcept {
    // The first check keeps rows*cols from overflowing; the second keeps the byte count in range.
    // On a 64-bit size_t, rows = cols = 2^33 fails the first check.
    if (rows == 0 || cols == 0 || !size_ok(rows, cols) || !size_ok(rows * cols, sizeof(qv_cf64)))
        return nullptr;
    pocketfft_plan *p = new_plan(sign);
    if (!p) return nullptr;
    p->rows = rows;
    p->cols = cols;
    p->is_2d = 1;
    // x & (x-1) clears the lowest set bit: 8&7 = 0 is a power of two, 12&11 = 8 is not, and 1&0 =
    // 0 counts 1 as a power of two.
    p->cols_pow2 = (cols & (cols - 1)) == 0;
    bool ok = p->primary.make(cols, sign) && p->secondary.make(rows, sign);
    if (ok && p->cols_pow2) {
        p->transpose = static_cast<qv_cf64 *>(fftw_malloc(rows * cols * sizeof(qv_cf64)));
        ok = p->transpose != nullptr;
    }
    if (!ok) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    single_try_setup(p);
    return p;
}

// Also frees partly built plans: lines that were never made still have null plans and buffers.
QV_API void pocketfft_destroy_plan(pocketfft_plan *p) noexcept {
    if (!p) return;
    p->primary.clear();
    p->secondary.clear();
    fftw_free(p->transpose);
    drop_single(p);
    delete p;
}

QV_API void pocketfft_execute_1d(pocketfft_plan *p, const qv_cf64 *in, qv_cf64 *out) noexcept {
    p->primary.run(in, out);
}

// Uses p->n, so this serves 1-D plans. Without the single line, each value is widened into
// primary.a, transformed in double into primary.b, and rounded back.
QV_API void pocketfft_execute_1d_cf32(pocketfft_plan *p, const qv_cf32 *in, qv_cf32 *out) noexcept {
    if (p->single) {
        p->single.run(in, out);
        return;
    }
    const size_t n = p->n;
    for (size_t k = 0; k < n; ++k) p->primary.a[k] = widen(in[k]);
    p->primary.run_staged(p->primary.b);
    for (size_t k = 0; k < n; ++k) out[k] = narrow(p->primary.b[k]);
}

QV_API void pocketfft_execute_1d_ci16(pocketfft_plan *p, const int16_t *in, qv_cf32 *out) noexcept {
    // Converting an int16 to float and multiplying by the header's 2^-15 scale involves no
    // rounding.
    execute_int(p, in, out, 3.0517578125e-05f);
}

QV_API void pocketfft_execute_1d_ci8(pocketfft_plan *p, const int8_t *in, qv_cf32 *out) noexcept {
    execute_int(p, in, out, 0.0078125f);
}

QV_API void pocketfft_execute_2d(pocketfft_plan *p, const qv_cf64 *in, qv_cf64 *out) noexcept {
    const size_t rows = p->rows, cols = p->cols;
    // Rows are transformed in place in out; each such call is staged through the line's buffers by
    // run.
    if (in != out) std::copy(in, in + rows * cols, out);
    for (size_t r = 0; r < rows; ++r) p->primary.run(out + r * cols, out + r * cols);
    // With cols a power of two, columns are transposed into contiguous rows of length rows,
    // transformed in place, then transposed back.
    if (p->cols_pow2) {
        qv_cf64 *t = p->transpose;
        transpose(out, t, rows, cols);
        for (size_t c = 0; c < cols; ++c) p->secondary.run(t + c * rows, t + c * rows);
        transpose(t, out, cols, rows);
        return;
    }
    // Otherwise each column is gathered, transformed and scattered. With rows=3 and cols=6, column
    // c lives at out[c], out[6+c] and out[12+c].
    qv_cf64 *a = p->secondary.a, *b = p->secondary.b;
    for (size_t c = 0; c < cols; ++c) {
        for (size_t r = 0; r < rows; ++r) a[r] = out[r * cols + c];
        p->secondary.run_staged(b);
        for (size_t r = 0; r < rows; ++r) out[r * cols + c] = b[r];
    }
}

QV_API void pocketfft_execute_2d_cf32(pocketfft_plan *p, const qv_cf32 *in, qv_cf32 *out) noexcept {
    const size_t rows = p->rows, cols = p->cols;
    // in is read only by the row pass and out is written only by the last transpose, so in == out
    // is handled. The stage buffers hold all the intermediate data.
    if (p->single) {
        qv_cf32 *si = p->stage_in, *so = p->stage_out;
        for (size_t r = 0; r < rows; ++r) p->single.run(in + r * cols, so + r * cols);
        transpose(so, si, rows, cols);
        for (size_t c = 0; c < cols; ++c) p->single_rows.run(si + c * rows, so + c * rows);
        transpose(so, out, cols, rows);
        return;
    }
    // Each row is rounded back to float before the column pass reads it, so the columns start from
    // float values, just as in the single path.
    if (in != out) std::copy(in, in + rows * cols, out);
    Line<double> &pr = p->primary, &pc = p->secondary;
    for (size_t r = 0; r < rows; ++r) {
        qv_cf32 *row = out + r * cols;
        for (size_t c = 0; c < cols; ++c) pr.a[c] = widen(row[c]);
        pr.run_staged(pr.b);
        for (size_t c = 0; c < cols; ++c) row[c] = narrow(pr.b[c]);
    }
    for (size_t c = 0; c < cols; ++c) {
        for (size_t r = 0; r < rows; ++r) pc.a[r] = widen(out[r * cols + c]);
        pc.run_staged(pc.b);
        for (size_t r = 0; r < rows; ++r) out[r * cols + c] = narrow(pc.b[r]);
    }
}

// ---------------------------------------------------------------------------
// FFT object.

struct fft {
    pocketfft_plan *dbl;  // serves the complex-double forms
    // A second 1-D plan of the same length and sign as dbl, with its own buffers.
    pocketfft_plan *sgl;  // serves the complex-float and integer forms
    size_t n;
    int sign;
    // Allocated with calloc as n complex doubles, which is also room for n complex floats;
    // released with free.
    qv_cf64 *scratch;     // n complex doubles, made on the first short-capacity call
};

namespace {

// The scratch, created zero-filled on first need; NULL when memory runs out.
template <class S> S *scratch(fft *f) {
    if (!f->scratch) f->scratch = static_cast<qv_cf64 *>(calloc(f->n, sizeof(qv_cf64)));
    return reinterpret_cast<S *>(f->scratch);
}

template <class S> void run_plan(fft *f, const S *in, S *out) {
    // The sample type picks the plan at compile time: qv_cf64 goes to dbl, and any other type to
    // sgl's complex-float entry.
    if constexpr (std::is_same_v<S, qv_cf64>) pocketfft_execute_1d(f->dbl, in, out);
    else pocketfft_execute_1d_cf32(f->sgl, in, out);
}

// min(n_in, n) inputs, zero-padded to n, transformed in buf (cap >= n) or in
// the scratch whose first cap elements are then copied to buf.
template <class S> size_t execute_inplace(fft *f, const S *in, size_t n_in, S *buf, size_t cap) {
    // Example: n=8, n_in=5, cap=4. dst is the scratch, 5 samples are copied and 3 zeros added, the
    // transform runs, and the first 4 bins are copied to buf, returning 4. memmove is used because
    // in may overlap buf.
    const size_t n = f->n;
    S *dst = cap >= n ? buf : scratch<S>(f);
    if (!dst) return 0;
    const size_t m = n_in < n ? n_in : n;
    if (m) memmove(dst, in, m * sizeof(S));
    std::fill(dst + m, dst + n, S{});
    run_plan(f, dst, dst);
    if (dst == buf) return n;
    std::copy(dst, dst + cap, buf);
    return cap;
}

template <class S> size_t execute_outofplace(fft *f, const S *in, size_t n_in, S *out, size_t cap) {
    const size_t n = f->n;
    // A short input needs a writable array of n samples for zero padding, so it takes the in-place
    // path, which returns the same counts.
    if (n_in < n) return execute_inplace(f, in, n_in, out, cap);
    if (cap >= n) {
        run_plan(f, in, out);
        return n;
    }
    S *s = scratch<S>(f);
    if (!s) return 0;
    run_plan(f, in, s);
    std::copy(s, s + cap, out);
    return cap;
}

template <class I> size_t execute_int_form(fft *f, const I *in, size_t n_in, qv_cf32 *out,
                                           size_t cap, float scale) {
    const size_t n = f->n;
    // Example: n=8, n_in=3 scales 3 pairs into dst and zero-fills 5. A full input reads only its
    // first n pairs through the integer entry.
    qv_cf32 *dst = cap >= n ? out : scratch<qv_cf32>(f);
    if (!dst) return 0;
    if (n_in < n) {
        // A short input is converted and zero-padded first; the transform of
        // the converted values is the same one the integer path runs.
        for (size_t k = 0; k < n_in; ++k) dst[k] = {(float)in[2 * k] * scale, (float)in[2 * k + 1] * scale};
        std::fill(dst + n_in, dst + n, qv_cf32{});
        pocketfft_execute_1d_cf32(f->sgl, dst, dst);
    } else if constexpr (std::is_same_v<I, int16_t>) {
        pocketfft_execute_1d_ci16(f->sgl, in, dst);
    } else {
        pocketfft_execute_1d_ci8(f->sgl, in, dst);
    }
    if (dst == out) return n;
    std::copy(dst, dst + cap, out);
    return cap;
}

}  // namespace

// The third argument is ignored. sgl is built only after dbl succeeds, and on failure fft_destroy
// can handle null plans and the still-null scratch.
QV_API fft *fft_create(size_t n, int sign, int) noexcept {
    if (n == 0) return nullptr;
    auto *f = new (std::nothrow) fft();
    if (!f) return nullptr;
    f->n = n;
    f->sign = sign;
    f->dbl = pocketfft_plan_1d(n, sign);
    f->sgl = f->dbl ? pocketfft_plan_1d(n, sign) : nullptr;
    if (!f->sgl) {
        fft_destroy(f);
        return nullptr;
    }
    return f;
}

QV_API void fft_destroy(fft *f) noexcept {
    if (!f) return;
    pocketfft_destroy_plan(f->dbl);
    pocketfft_destroy_plan(f->sgl);
    free(f->scratch);
    delete f;
}

// The scratch outlives calls, but each use writes all n entries before reading any, so nothing
// from one call reaches the next.
QV_API void fft_reset(fft *) noexcept {}

QV_API size_t fft_execute_cf64(fft *f, const qv_cf64 *in, size_t n_in, qv_cf64 *out, size_t cap) noexcept {
    return execute_outofplace(f, in, n_in, out, cap);
}
QV_API size_t fft_execute_cf32(fft *f, const qv_cf32 *in, size_t n_in, qv_cf32 *out, size_t cap) noexcept {
    return execute_outofplace(f, in, n_in, out, cap);
}
QV_API size_t fft_execute_inplace_cf64(fft *f, const qv_cf64 *in, size_t n_in, qv_cf64 *buf,
                                       size_t cap) noexcept {
    return execute_inplace(f, in, n_in, buf, cap);
}
QV_API size_t fft_execute_inplace_cf32(fft *f, const qv_cf32 *in, size_t n_in, qv_cf32 *buf,
                                       size_t cap) noexcept {
    return execute_inplace(f, in, n_in, buf, cap);
}
QV_API size_t fft_execute_ci16(fft *f, const int16_t *in, size_t n_in, qv_cf32 *out, size_t cap) noexcept {
    return execute_int_form(f, in, n_in, out, cap, 3.0517578125e-05f);
}
QV_API size_t fft_execute_ci8(fft *f, const int8_t *in, size_t n_in, qv_cf32 *out, size_t cap) noexcept {
    return execute_int_form(f, in, n_in, out, cap, 0.0078125f);
}

// Every form needs a capacity of n to receive the whole transform.
QV_API size_t fft_execute_cf64_max_out(const fft *f) noexcept { return f->n; }
QV_API size_t fft_execute_cf32_max_out(const fft *f) noexcept { return f->n; }
QV_API size_t fft_execute_inplace_cf64_max_out(const fft *f) noexcept { return f->n; }
QV_API size_t fft_execute_inplace_cf32_max_out(const fft *f) noexcept { return f->n; }
QV_API size_t fft_execute_ci16_max_out(const fft *f) noexcept { return f->n; }
QV_API size_t fft_execute_ci8_max_out(const fft *f) noexcept { return f->n; }
