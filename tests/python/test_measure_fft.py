"""The exported FFT backend wrapper and fft object, through ctypes, against numpy.fft."""

import ctypes as C

import numpy as np
import pytest

from conftest import load_cores

P, Z, I, VOID = C.c_void_p, C.c_size_t, C.c_int, None

SIGS = {
    "pocketfft_plan_1d": (P, [Z, I]),
    "pocketfft_plan_2d": (P, [Z, Z, I]),
    "pocketfft_destroy_plan": (VOID, [P]),
    "pocketfft_execute_1d": (VOID, [P, P, P]),
    "pocketfft_execute_1d_cf32": (VOID, [P, P, P]),
    "pocketfft_execute_1d_ci16": (VOID, [P, P, P]),
    "pocketfft_execute_1d_ci8": (VOID, [P, P, P]),
    "pocketfft_execute_2d": (VOID, [P, P, P]),
    "pocketfft_execute_2d_cf32": (VOID, [P, P, P]),
    "fft_create": (P, [Z, I, I]),
    "fft_destroy": (VOID, [P]),
    "fft_reset": (VOID, [P]),
    **{f"fft_execute_{form}": (Z, [P, P, Z, P, Z])
       for form in ("cf64", "cf32", "inplace_cf64", "inplace_cf32", "ci16", "ci8")},
    **{f"fft_execute_{form}_max_out": (Z, [P])
       for form in ("cf64", "cf32", "inplace_cf64", "inplace_cf32", "ci16", "ci8")},
}

QUALIFYING = [16, 48, 80, 240, 1024, 4096]      # single-precision backend
OTHER = [1, 7, 8, 24, 100, 112, 1000]           # widened to double


@pytest.fixture(scope="module")
def lib():
    return load_cores("measure", SIGS)


def ptr(a):
    return a.ctypes.data


def rand_c(rng, shape, dtype):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def reference(x, sign, axes=None):
    """numpy's transform in complex128 with the wrapper's unscaled convention."""
    x = np.asarray(x, np.complex128)
    if axes is None:
        return np.fft.fft(x) if sign < 0 else np.fft.ifft(x) * x.size
    return np.fft.fft2(x) if sign < 0 else np.fft.ifft2(x) * x.size


def rel_err(got, ref):
    return np.linalg.norm(got - ref) / max(np.linalg.norm(ref), 1e-300)


class Plan:
    def __init__(self, lib, *shape, sign=-1):
        self.lib = lib
        self.h = (lib.pocketfft_plan_1d(shape[0], sign) if len(shape) == 1
                  else lib.pocketfft_plan_2d(shape[0], shape[1], sign))
        assert self.h

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.lib.pocketfft_destroy_plan(self.h)


def run(lib, fn, x, *shape, sign=-1, out_dtype=None):
    out = np.empty(shape, out_dtype or (np.complex128 if x.dtype == np.complex128 else np.complex64))
    with Plan(lib, *shape, sign=sign) as p:
        getattr(lib, fn)(p.h, ptr(x), ptr(out))
    return out


@pytest.mark.parametrize("sign", [-1, 0, 1])
@pytest.mark.parametrize("n", QUALIFYING + OTHER)
def test_1d_forms_match_numpy(lib, n, sign):
    rng = np.random.default_rng(n)
    x64 = rand_c(rng, n, np.complex128)
    x32 = x64.astype(np.complex64)
    assert rel_err(run(lib, "pocketfft_execute_1d", x64, n, sign=sign), reference(x64, sign)) < 1e-13
    assert rel_err(run(lib, "pocketfft_execute_1d_cf32", x32, n, sign=sign),
                   reference(x32, sign)) < 2e-6


@pytest.mark.parametrize("n", OTHER)
def test_other_lengths_run_in_double_precision(lib, n):
    """Widened to double and rounded back: every bin within about one float32 ulp."""
    rng = np.random.default_rng(3)
    x = rand_c(rng, n, np.complex64)
    ref = reference(x, -1)
    got = run(lib, "pocketfft_execute_1d_cf32", x, n)
    tol = np.spacing(np.abs(ref).astype(np.float32)) + 1e-12 * np.abs(ref).max()
    assert np.all(np.abs(got.real - ref.real) <= tol)
    assert np.all(np.abs(got.imag - ref.imag) <= tol)


@pytest.mark.parametrize("n", [240, 1024, 4096])
def test_qualifying_lengths_run_in_single_precision(lib, n):
    """The single-precision backend rounds inside the transform: some bins miss
    the correctly rounded double-precision result."""
    rng = np.random.default_rng(3)
    x = rand_c(rng, n, np.complex64)
    ref = reference(x, -1)
    got = run(lib, "pocketfft_execute_1d_cf32", x, n)
    assert np.any(got != ref.astype(np.complex64))
    assert rel_err(got, ref) < 2e-6


@pytest.mark.parametrize("n", [1024, 1000])
def test_forward_then_backward_gives_n_times_input(lib, n):
    rng = np.random.default_rng(5)
    x = rand_c(rng, n, np.complex64)
    y = run(lib, "pocketfft_execute_1d_cf32", x, n, sign=-1)
    z = run(lib, "pocketfft_execute_1d_cf32", y, n, sign=1)
    np.testing.assert_allclose(z, n * x, atol=1e-4 * n)
    x64 = x.astype(np.complex128)
    z64 = run(lib, "pocketfft_execute_1d", run(lib, "pocketfft_execute_1d", x64, n), n, sign=1)
    np.testing.assert_allclose(z64, n * x64, atol=1e-12 * n)


@pytest.mark.parametrize("n", [1024, 240, 1000, 100])
def test_integer_forms_scale_to_unit(lib, n):
    dc16 = np.tile(np.array([16384, 0], np.int16), n)
    dc8 = np.tile(np.array([64, 0], np.int8), n)
    want = np.zeros(n, np.complex64)
    want[0] = 0.5 * n
    for fn, x in (("pocketfft_execute_1d_ci16", dc16), ("pocketfft_execute_1d_ci8", dc8)):
        got = run(lib, fn, x, n, out_dtype=np.complex64)
        np.testing.assert_allclose(got, want, atol=1e-6 * n)
    rng = np.random.default_rng(n)
    raw = rng.integers(-32768, 32768, 2 * n, dtype=np.int16)
    unit = (raw.astype(np.float32) / 32768).view(np.complex64)
    got = run(lib, "pocketfft_execute_1d_ci16", raw, n, out_dtype=np.complex64)
    # The integer form is the complex-float form of the scaled values, bit for bit.
    np.testing.assert_array_equal(got, run(lib, "pocketfft_execute_1d_cf32", unit, n))
    raw8 = rng.integers(-128, 128, 2 * n, dtype=np.int8)
    unit8 = (raw8.astype(np.float32) / 128).view(np.complex64)
    got8 = run(lib, "pocketfft_execute_1d_ci8", raw8, n, out_dtype=np.complex64)
    np.testing.assert_array_equal(got8, run(lib, "pocketfft_execute_1d_cf32", unit8, n))


SHAPES_2D = [(16, 32), (48, 64), (32, 48), (8, 16), (16, 8), (12, 10), (5, 7), (1, 16), (16, 1)]


@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("shape", SHAPES_2D)
def test_2d_forms_match_numpy(lib, shape, sign):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    x64 = rand_c(rng, shape, np.complex128)
    x32 = x64.astype(np.complex64)
    ref = reference(x64, sign, axes=2)
    assert rel_err(run(lib, "pocketfft_execute_2d", x64, *shape, sign=sign), ref) < 1e-13
    assert rel_err(run(lib, "pocketfft_execute_2d_cf32", x32, *shape, sign=sign),
                   reference(x32, sign, axes=2)) < 2e-6


@pytest.mark.parametrize("shape", [(16, 32), (12, 16), (12, 10), (48, 48)])
def test_2d_impulse_gives_all_ones(lib, shape):
    for dtype, fn in ((np.complex128, "pocketfft_execute_2d"),
                      (np.complex64, "pocketfft_execute_2d_cf32")):
        x = np.zeros(shape, dtype)
        x[0, 0] = 1
        np.testing.assert_array_equal(run(lib, fn, x, *shape), np.ones(shape, dtype))


def misaligned(n, dtype):
    """An array of n elements at an address 8 bytes past a 16-byte boundary."""
    item = np.dtype(dtype).itemsize
    raw = np.zeros(n * item + 64, np.uint8)
    off = (8 - raw.ctypes.data) % 16
    a = raw[off:off + n * item].view(dtype)
    assert a.ctypes.data % 16 == 8
    return a


@pytest.mark.parametrize("n", [1024, 240, 1000, 7])
def test_misaligned_and_in_place_arrays_give_the_aligned_bits(lib, n):
    rng = np.random.default_rng(9)
    for dtype, fn in ((np.complex64, "pocketfft_execute_1d_cf32"),
                      (np.complex128, "pocketfft_execute_1d")):
        x = rand_c(rng, n, dtype)
        with Plan(lib, n) as p:
            want = np.empty(n, dtype)
            getattr(lib, fn)(p.h, ptr(x), ptr(want))
            for in_odd, out_odd in ((True, False), (False, True), (True, True)):
                xi = misaligned(n, dtype) if in_odd else np.empty(n, dtype)
                xi[:] = x
                out = misaligned(n, dtype) if out_odd else np.empty(n, dtype)
                getattr(lib, fn)(p.h, ptr(xi), ptr(out))
                np.testing.assert_array_equal(out, want)
                np.testing.assert_array_equal(xi, x)       # input left alone
            for buf in (x.copy(), misaligned(n, dtype)):
                buf[:] = x
                getattr(lib, fn)(p.h, ptr(buf), ptr(buf))
                np.testing.assert_array_equal(buf, want)
    with Plan(lib, 16, 48) as p:
        x = rand_c(rng, (16, 48), np.complex64)
        want = np.empty_like(x)
        lib.pocketfft_execute_2d_cf32(p.h, ptr(x), ptr(want))
        xi, out = misaligned(x.size, np.complex64), misaligned(x.size, np.complex64)
        xi[:] = x.ravel()
        lib.pocketfft_execute_2d_cf32(p.h, ptr(xi), ptr(out))
        np.testing.assert_array_equal(out, want.ravel())
        lib.pocketfft_execute_2d_cf32(p.h, ptr(xi), ptr(xi))
        np.testing.assert_array_equal(xi, want.ravel())


def test_plans_refuse_zero_sizes(lib):
    assert not lib.pocketfft_plan_1d(0, -1)
    assert not lib.pocketfft_plan_2d(0, 16, -1)
    assert not lib.pocketfft_plan_2d(16, 0, -1)
    assert not lib.pocketfft_plan_2d(1 << 40, 1 << 40, -1)     # size overflows
    lib.pocketfft_destroy_plan(None)


# ---------------------------------------------------------------------------
# The fft object.

class Fft:
    def __init__(self, lib, n, sign=-1):
        self.lib, self.n = lib, n
        self.h = lib.fft_create(n, sign, 1)
        assert self.h

    def __call__(self, form, x, out, n_in=None, cap=None):
        fn = getattr(self.lib, f"fft_execute_{form}")
        n_in = (x.size // 2 if form in ("ci16", "ci8") else x.size) if n_in is None else n_in
        return fn(self.h, ptr(x), n_in, ptr(out), out.size if cap is None else cap)

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.lib.fft_destroy(self.h)


def test_fft_create_refuses_zero_and_length_one_is_identity(lib):
    assert not lib.fft_create(0, -1, 1)
    lib.fft_destroy(None)
    with Fft(lib, 1) as f:
        out = np.zeros(1, np.complex64)
        assert f("cf32", np.array([3 - 2j], np.complex64), out) == 1
        assert out[0] == 3 - 2j
        lib.fft_reset(f.h)


@pytest.mark.parametrize("n", [1024, 1000])
def test_fft_forms_and_bounds(lib, n):
    rng = np.random.default_rng(11)
    x64 = rand_c(rng, n, np.complex128)
    x32 = x64.astype(np.complex64)
    with Fft(lib, n) as f:
        for form in ("cf64", "cf32", "inplace_cf64", "inplace_cf32", "ci16", "ci8"):
            assert getattr(lib, f"fft_execute_{form}_max_out")(f.h) == n
        o64, o32 = np.empty(n, np.complex128), np.empty(n, np.complex64)
        assert f("cf64", x64, o64) == n
        assert rel_err(o64, reference(x64, -1)) < 1e-13
        assert f("cf32", x32, o32) == n
        assert rel_err(o32, reference(x32, -1)) < 2e-6
        # in-place forms give the same bits as the out-of-place ones
        b64, b32 = np.empty(n, np.complex128), np.empty(n, np.complex64)
        assert f("inplace_cf64", x64, b64) == n and np.array_equal(b64, o64)
        assert f("inplace_cf32", x32, b32) == n and np.array_equal(b32, o32)
        b32[:] = x32
        assert f("inplace_cf32", b32, b32) == n and np.array_equal(b32, o32)


@pytest.mark.parametrize("form", ["cf64", "cf32", "inplace_cf64", "inplace_cf32", "ci16", "ci8"])
def test_short_capacity_keeps_the_first_bins_of_the_full_transform(lib, form):
    n = 256
    rng = np.random.default_rng(13)
    if form in ("ci16", "ci8"):
        dt = np.int16 if form == "ci16" else np.int8
        info = np.iinfo(dt)
        x = rng.integers(info.min, info.max + 1, 2 * n, dtype=dt)
        out_dt = np.complex64
    else:
        out_dt = np.complex128 if form.endswith("64") else np.complex64
        x = rand_c(rng, n, out_dt)
    with Fft(lib, n) as f:
        full = np.empty(n, out_dt)
        assert f(form, x, full) == n
        for cap in (n // 2, 1, n - 1):
            out = np.full(n, 7 + 7j, out_dt)
            assert f(form, x, out, cap=cap) == cap
            np.testing.assert_array_equal(out[:cap], full[:cap])
            assert np.all(out[cap:] == 7 + 7j)
        out = np.full(n, 7 + 7j, out_dt)
        assert f(form, x, out, cap=0) == 0
        assert np.all(out == 7 + 7j)


def test_fft_sign_zero_and_positive_are_backward(lib):
    n = 240
    rng = np.random.default_rng(17)
    x = rand_c(rng, n, np.complex64)
    outs = []
    for sign in (0, 1, 7):
        with Fft(lib, n, sign) as f:
            out = np.empty(n, np.complex64)
            f("cf32", x, out)
            outs.append(out)
    assert rel_err(outs[0], reference(x, 1)) < 2e-6
    np.testing.assert_array_equal(outs[0], outs[1])
    np.testing.assert_array_equal(outs[0], outs[2])


def test_fft_integer_forms(lib):
    n = 1024
    with Fft(lib, n) as f:
        for x in (np.tile(np.array([16384, 0], np.int16), n), np.tile(np.array([64, 0], np.int8), n)):
            out = np.empty(n, np.complex64)
            assert f("ci16" if x.dtype == np.int16 else "ci8", x, out) == n
            assert out[0] == 0.5 * n
            np.testing.assert_allclose(out[1:], 0, atol=1e-3)


def test_fft_inplace_takes_at_most_n_inputs_and_zero_pads_short_ones(lib):
    n = 64
    rng = np.random.default_rng(19)
    x = rand_c(rng, 2 * n, np.complex128)
    with Fft(lib, n) as f:
        buf = np.full(2 * n, 5 + 5j)
        assert f("inplace_cf64", x, buf, n_in=2 * n) == n
        np.testing.assert_allclose(buf[:n], np.fft.fft(x[:n]), atol=1e-12)
        assert np.all(buf[n:] == 5 + 5j)
        for form, dt in (("inplace_cf64", np.complex128), ("cf64", np.complex128),
                         ("cf32", np.complex64), ("inplace_cf32", np.complex64)):
            xs = x[:10].astype(dt)
            out = np.full(n, 9 + 9j, dt)
            assert f(form, xs, out) == n
            ref = np.fft.fft(np.concatenate([xs, np.zeros(n - 10, dt)]).astype(np.complex128))
            assert rel_err(out, ref) < (1e-13 if dt == np.complex128 else 2e-6)
        raw = rng.integers(-32768, 32768, 20, dtype=np.int16)     # 10 pairs
        padded = np.zeros(2 * n, np.int16)
        padded[:20] = raw
        a, b = np.empty(n, np.complex64), np.empty(n, np.complex64)
        assert f("ci16", raw, a) == n and f("ci16", padded, b) == n
        np.testing.assert_array_equal(a, b)
