"""Down-conversion stages reached through their exported C functions:
oscillator, halfband decimators, CIC, droop compensator, FIR, Kaiser helpers.
Oracles: scipy.signal, closed forms and naive references written here."""

import ctypes

import numpy as np
import pytest
import scipy.signal

from conftest import load_cores

c_void_p, c_size_t, c_double, c_float, c_int, c_uint = (
    ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double, ctypes.c_float, ctypes.c_int,
    ctypes.c_uint)

SIGS = {
    "lo_create": (c_void_p, [c_double]),
    "lo_destroy": (None, [c_void_p]),
    "lo_get_phase": (ctypes.c_uint32, [c_void_p]),
    "lo_set_phase": (None, [c_void_p, ctypes.c_uint32]),
    "lo_get_phase_inc": (ctypes.c_uint32, [c_void_p]),
    "lo_steps": (c_size_t, [c_void_p, c_size_t, c_void_p, c_size_t]),
    "lo_state_bytes": (c_size_t, [c_void_p]),
    "lo_get_state": (None, [c_void_p, c_void_p]),
    "lo_set_state": (c_int, [c_void_p, c_void_p]),
    "hbdecim_create": (c_void_p, [c_size_t, c_void_p]),
    "hbdecim_destroy": (None, [c_void_p]),
    "hbdecim_reset": (None, [c_void_p]),
    "hbdecim_execute": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
    "hbdecim_dc_gain": (c_double, [c_void_p]),
    "hbdecim_state_bytes": (c_size_t, [c_void_p]),
    "hbdecim_get_state": (None, [c_void_p, c_void_p]),
    "hbdecim_set_state": (c_int, [c_void_p, c_void_p]),
    "hbdecim_r2c_create": (c_void_p, [c_size_t, c_void_p]),
    "hbdecim_r2c_destroy": (None, [c_void_p]),
    "hbdecim_r2c_reset": (None, [c_void_p]),
    "hbdecim_r2c_execute": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
    "hbdecim_r2c_state_bytes": (c_size_t, [c_void_p]),
    "hbdecim_r2c_get_state": (None, [c_void_p, c_void_p]),
    "hbdecim_r2c_set_state": (c_int, [c_void_p, c_void_p]),
    "cic_create": (c_void_p, [c_uint]),
    "cic_destroy": (None, [c_void_p]),
    "cic_reset": (None, [c_void_p]),
    "cic_decimate": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
    "cic_state_bytes": (c_size_t, [c_void_p]),
    "cic_get_state": (None, [c_void_p, c_void_p]),
    "cic_set_state": (c_int, [c_void_p, c_void_p]),
    "ciccompmf": (None, [c_void_p, c_uint, c_uint, c_uint]),
    "fir_create": (c_void_p, [c_void_p, c_size_t]),
    "fir_create_real": (c_void_p, [c_void_p, c_size_t]),
    "fir_destroy": (None, [c_void_p]),
    "fir_reset": (None, [c_void_p]),
    "fir_execute": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p]),
    "fir_state_bytes": (c_size_t, [c_void_p]),
    "fir_get_state": (None, [c_void_p, c_void_p]),
    "fir_set_state": (c_int, [c_void_p, c_void_p]),
    "kaiser_beta": (c_double, [c_double]),
    "kaiser_num_taps": (c_uint, [c_int, c_double, c_double, c_double]),
}


@pytest.fixture(scope="module")
def lib():
    return load_cores("ddc", SIGS)


def ptr(a):
    return a.ctypes.data_as(c_void_p)


class Obj:
    """Owns one core object of a prefix family (hbdecim, cic, fir, lo, ...)."""

    def __init__(self, lib, prefix, handle):
        assert handle, f"{prefix} creation failed"
        self.lib, self.prefix, self.h = lib, prefix, handle

    def __getattr__(self, op):
        name = f"{self.prefix}_{op}"
        if name not in SIGS:  # an undeclared signature would truncate the handle
            raise AttributeError(name)
        fn = getattr(self.lib, name)
        return lambda *a: fn(self.h, *a)

    def close(self):
        if self.h:
            getattr(self.lib, f"{self.prefix}_destroy")(self.h)
            self.h = None

    def blob(self):
        b = np.zeros(self.state_bytes(), np.uint8)
        self.get_state(ptr(b))
        return b

    def load(self, b):
        return self.set_state(ptr(np.ascontiguousarray(b, np.uint8)))


@pytest.fixture
def make(lib):
    made = []

    def factory(prefix, *args):
        o = Obj(lib, prefix, getattr(lib, f"{prefix}_create")(*args))
        made.append(o)
        return o

    yield factory
    for o in made:
        o.close()


def cnoise(n, seed, scale=1.0):
    r = np.random.default_rng(seed)
    return (scale * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


def splits(n, seed, pieces=12):
    r = np.random.default_rng(seed)
    cuts = np.sort(r.integers(0, n + 1, pieces))
    return [0, *cuts.tolist(), n]


# ------------------------------------------------------------------ oscillator

@pytest.mark.parametrize("f, inc", [
    (0.25, 0x40000000), (-0.25, 0xC0000000), (0.1, 0x19999999), (-0.1, 0xE6666666),
    (1.0, 0), (-1e-20, 0xFFFFFFFF), (1e-12, 0), (0.0, 0), (7.75, 0xC0000000),
    (float("nan"), 0), (float("inf"), 0), (float("-inf"), 0)])
def test_frequency_to_increment(make, f, inc):
    assert make("lo", f).get_phase_inc() == inc


def test_sine_table_within_one_ulp_of_exact_sine(lib, make):
    make("lo", 0.0)
    table = np.ctypeslib.as_array((c_float * 65536).in_dll(lib, "lo_sin_lut"))
    assert c_int.in_dll(lib, "lut_ready").value == 1
    k = np.float32(2 * np.pi / 65536)
    arg = np.arange(65536, dtype=np.float32) * k  # float32 product
    exact = np.sin(arg.astype(np.float64)).astype(np.float32)
    exact[0] = 0.0
    ulps = np.abs(table.view(np.int32).astype(np.int64) - exact.view(np.int32))
    assert ulps.max() <= 1
    assert table[0] == 0.0 and table[16384] == 1.0
    assert -8.75e-8 < table[32768] < -8.73e-8


def test_oscillator_samples_follow_index_rule(lib, make):
    table = np.ctypeslib.as_array((c_float * 65536).in_dll(lib, "lo_sin_lut"))
    o = make("lo", 0.123456)
    o.set_phase(0x12345678)
    out = np.zeros(5000, np.complex64)
    assert o.steps(3000, ptr(out), 5000) == 3000
    assert o.steps(5000, ptr(out[3000:]), 2000) == 2000
    inc = int(0.123456 * 2**32)
    assert o.get_phase_inc() == inc
    p = (0x12345678 + inc * np.arange(5000, dtype=np.uint64)) % 2**32
    i = (p >> 16).astype(np.int64)
    want = table[(i + 16384) & 0xFFFF] + 1j * table[i]
    np.testing.assert_array_equal(out, want.astype(np.complex64))
    assert o.get_phase() == (0x12345678 + 5000 * inc) % 2**32


def test_oscillator_blob(make):
    a, b = make("lo", 0.3), make("lo", 0.7)
    a.set_phase(0xCAFEF00D)
    blob = a.blob()
    assert bytes(blob[:16]) == b"LO__\x01\x00\x01\x00" + (20).to_bytes(8, "little")
    for off, val in [(8, 21), (4, 2), (6, 0), (0, ord("X"))]:
        bad = blob.copy()
        bad[off] = val
        assert b.load(bad) == -4
    assert b.get_phase() == 0
    assert b.load(blob) == 0 and b.get_phase() == 0xCAFEF00D
    assert b.get_phase_inc() == int(0.7 * 2**32)


# ------------------------------------------------------------------ halfband

HB = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104,
               -0.020174624398350716, 0.035798925906419754, -0.06086637079715729,
               0.10411340743303299, -0.19753780961036682, 0.6316009163856506],
              np.float32)


def shipped_branch():
    """The 19 branch taps from their definition: Kaiser-windowed sinc."""
    o = 2 * np.arange(18) - 17.0
    w = np.i0(5.65326 * np.sqrt(1 - (o / 18) ** 2)) / np.i0(5.65326)
    return np.append(np.sinc(o / 2) * w, 0.0).astype(np.float32)


def full_rate(b):
    n = len(b)
    h = np.zeros(2 * n + 1)
    h[n] = 0.5
    if n % 2:
        h[2:2 * n - 1:2] = 0.5 * b[:n - 1].astype(np.float64)
    else:
        h[1:2 * n:2] = 0.5 * b.astype(np.float64)
    return h


def hb_run(obj, x, cap=None):
    out = np.zeros(cap if cap is not None else len(x) // 2 + 2, np.complex64)
    m = obj.execute(ptr(x), len(x), ptr(out), len(out))
    return out[:m]


def test_shipped_branch_table():
    b = shipped_branch()
    np.testing.assert_array_equal(b[:9], HB)
    np.testing.assert_array_equal(b[9:18], HB[::-1])
    h = full_rate(b)
    assert np.count_nonzero(h) == 19 and h[19] == 0.5
    assert abs(h.sum() - 1.00028) < 1e-5


def test_halfband_impulse_gives_full_rate_taps(make):
    b = shipped_branch()
    q = make("hbdecim", 19, ptr(b))
    h = np.zeros(40)
    for t0 in (0, 1):  # impulse on the first or second input of a pair
        q.reset()
        x = np.zeros(80, np.complex64)
        x[t0] = 1.0
        y = hb_run(q, x)
        d = 2 * np.arange(len(y)) + 1 - t0
        keep = d < 40
        h[d[keep]] = y.real[keep]
        assert not np.any(y.imag)
    np.testing.assert_allclose(h[:37], full_rate(b)[:37], rtol=0, atol=1e-9)
    assert q.dc_gain() == pytest.approx(0.5 + b[:9].astype(np.float64).sum(), abs=1e-15)


def hbdecim_float32(b, x):
    """The complex decimator's arithmetic as written, pair by pair vectorised
    over outputs: float32 sum over k ascending, centre term added last."""
    f32 = np.float32
    n, h = len(b), len(b) // 2
    g = (f32(0.5) * b).astype(f32)
    m = len(x) // 2
    pad = np.concatenate([np.zeros(2 * n, np.complex64), x[:2 * m]])
    A, B = pad[0::2], pad[1::2]  # A_d of output k is A[n + k - d]
    out = []
    for comp in (np.real, np.imag):
        a, bb = comp(A).astype(f32), comp(B).astype(f32)
        acc = np.zeros(m, f32)
        S, C = (a, bb) if n % 2 == 0 else (bb, a)
        off = 0 if n % 2 == 0 else 1
        for k in range(h):
            d1, d2 = k + off, n - 1 - k
            acc = acc + g[k] * (S[n - d1:n - d1 + m] + S[n - d2:n - d2 + m])
        out.append(acc + f32(0.5) * C[n - h:n - h + m])
    return out[0] + 1j * out[1]


@pytest.mark.parametrize("n", [1, 2, 5, 8, 19])
def test_halfband_arithmetic_bit_exact(make, n):
    b = shipped_branch()[:n] if n == 19 else np.random.default_rng(n).standard_normal(n).astype(
        np.float32)
    q = make("hbdecim", n, ptr(b))
    x = cnoise(999, n)
    np.testing.assert_array_equal(hb_run(q, x), hbdecim_float32(b, x).astype(np.complex64))


@pytest.mark.parametrize("f", [0.0, 0.05, 0.11, 0.2, 0.23, 0.3, 0.4, -0.17])
def test_halfband_tone_response_matches_freqz(make, f):
    b = shipped_branch()
    q = make("hbdecim", 19, ptr(b))
    t = np.arange(4000)
    x = np.exp(2j * np.pi * f * t).astype(np.complex64)
    y = hb_run(q, x)[40:]
    # A full-rate tone comes out at the newer sample of each pair.
    ref = np.exp(2j * np.pi * f * (2 * np.arange(40, 40 + len(y)) + 1))
    _, H = scipy.signal.freqz(full_rate(b), worN=[2 * np.pi * f])
    np.testing.assert_allclose(y, H[0] * ref, atol=3e-6)


@pytest.mark.parametrize("kind", ["hbdecim", "hbdecim_r2c"])
def test_halfband_splits_are_bit_identical(make, kind):
    x = cnoise(5001, 1)
    if kind == "hbdecim_r2c":
        x = np.ascontiguousarray(x.real)
    q = make(kind, 19, ptr(shipped_branch()))
    whole = hb_run(q, x)
    for seed in range(4):
        q.reset()
        # single-sample calls first, then random pieces
        cuts = [0, 1, 2, 3, *[c for c in splits(len(x), seed, pieces=30) if c > 3]]
        parts = [hb_run(q, np.ascontiguousarray(x[a:b])) for a, b in zip(cuts, cuts[1:])]
        np.testing.assert_array_equal(np.concatenate(parts), whole)


def test_halfband_r2c_equals_shift_filter_decimate(make):
    b = shipped_branch()
    q = make("hbdecim_r2c", 19, ptr(b))
    r = np.random.default_rng(3)
    x = r.standard_normal(3001).astype(np.float32)
    cuts = splits(len(x), 7, pieces=25)
    y = np.concatenate([hb_run(q, np.ascontiguousarray(x[a:c])) for a, c in zip(cuts, cuts[1:])])
    t = np.arange(len(x))
    shifted = x * np.exp(-0.5j * np.pi * t)
    ref = 2 * scipy.signal.lfilter(full_rate(b), 1.0, shifted)[1::2]
    assert len(y) == 1500
    np.testing.assert_allclose(y, ref, atol=2e-5)


def test_halfband_r2c_quarter_rate_cosine(make):
    q = make("hbdecim_r2c", 19, ptr(shipped_branch()))
    x = np.tile(np.array([1, 0, -1, 0], np.float32), 50)
    y = hb_run(q, x)
    assert not np.any(y[:9])
    np.testing.assert_array_equal(y[9:], np.ones(len(y) - 9, np.complex64))


@pytest.mark.parametrize("kind", ["hbdecim", "hbdecim_r2c"])
def test_halfband_blob_mid_stream(make, kind):
    b = shipped_branch()
    a, c = make(kind, 19, ptr(b)), make(kind, 19, ptr(b))
    x = cnoise(3001, 5) if kind == "hbdecim" else np.random.default_rng(5).standard_normal(
        3001).astype(np.float32)
    hb_run(a, x[:777])  # odd count: an input is held, the r2c sign is 1
    blob = a.blob()
    assert len(blob) == (1068 if kind == "hbdecim" else 556)
    assert c.load(blob) == 0
    np.testing.assert_array_equal(hb_run(a, x[777:]), hb_run(c, x[777:]))
    before = c.blob()
    bad = blob.copy()
    bad[8] += 1
    assert c.load(bad) == -4
    bad = blob.copy()
    bad[16:24] = np.frombuffer((32).to_bytes(8, "little"), np.uint8)  # idx_a past the ring
    assert c.load(bad) == -4
    np.testing.assert_array_equal(c.blob(), before)


# ------------------------------------------------------------------ CIC

class Cic:
    """Integer oracle of the 4-stage CIC loop, from reset, in numpy int64."""

    @staticmethod
    def codes(v):
        v = v.astype(np.float32)
        hi, lo, nan = v > np.float32(32767 / 16384), v < -2, np.isnan(v)
        mid = ~(hi | lo | nan)
        code = np.full(v.shape, 32768, np.int64)
        code[hi] = 65535
        code[lo] = 0
        code[mid] = np.trunc(v[mid] * np.float32(16384)).astype(np.int64) + 32768
        return code

    @classmethod
    def run(cls, x, R):
        shift = 4 * int(np.log2(R))
        out = []
        for comp in (x.real, x.imag):
            acc = cls.codes(comp)
            with np.errstate(over="ignore"):
                for _ in range(4):
                    acc = np.cumsum(acc, dtype=np.int64)
                v = acc[R - 1::R]
                for _ in range(4):
                    v = v - np.concatenate([[0], v[:-1]])
            u = (v.view(np.uint64) >> np.uint64(shift)) & np.uint64(0xFFFF)
            out.append((u.astype(np.float32) - np.float32(32768)) * np.float32(2 ** -14))
        return out[0] + 1j * out[1]


def cic_run(q, x, cap=None):
    out = np.zeros(cap if cap is not None else len(x) + 1, np.complex64)
    m = q.decimate(ptr(x), len(x), ptr(out), len(out))
    return out[:m]


def cic_flags(q):
    b = q.blob()
    return int.from_bytes(b[144:148].tobytes(), "little"), int(b[148])


@pytest.mark.parametrize("R", [2, 8, 64, 2048])
def test_cic_bit_exact_against_integer_oracle(make, R):
    n = 40 * R + 37
    x = cnoise(n, R, scale=0.8)
    # out-of-range, boundary and non-finite components
    special = np.array([2.5, -2.5, -2.0, 32767 / 16384, 1.9999391, np.nan, np.inf, -np.inf],
                       np.float32)
    idx = np.random.default_rng(R).integers(0, n, 40)
    x.real[idx[:20]] = special[np.arange(20) % 8]
    x.imag[idx[20:]] = special[np.arange(20) % 8]
    q = make("cic", R)
    cuts = splits(n, R, pieces=15)
    y = np.concatenate([cic_run(q, x[a:b]) for a, b in zip(cuts, cuts[1:])])
    want = Cic.run(x, R)
    assert len(y) == n // R
    np.testing.assert_array_equal(y.view(np.uint32), want.astype(np.complex64).view(np.uint32))
    assert cic_flags(q) == (n % R, 1)
    q.reset()
    assert cic_flags(q) == (0, 0)


@pytest.mark.parametrize("R", [0, 1, 3, 4096, 12])
def test_cic_refuses_decimation(lib, R):
    assert not lib.cic_create(R)


def test_cic_droop_matches_closed_form(make):
    R = 16
    for f_out in (0.0, 0.05, 0.12, 0.2, 0.3):
        f = f_out / R  # cycles per input sample
        q = make("cic", R)
        x = (0.5 * np.exp(2j * np.pi * f * np.arange(400 * R))).astype(np.complex64)
        y = cic_run(q, x)[8:]
        ref = np.exp(2j * np.pi * f * (R * np.arange(8, 8 + len(y)) + R - 1))
        # least-squares complex gain of the tone
        g = np.vdot(ref, y) / np.vdot(ref, ref)
        droop = 1.0 if f == 0 else abs(np.sin(np.pi * f * R) / (R * np.sin(np.pi * f))) ** 4
        assert abs(g) == pytest.approx(0.5 * droop, abs=2e-4)
        assert np.std(y - g * ref) < 2e-4  # quantised to 2^-14


def test_cic_blob_mid_stream_and_phase_check(make):
    x = cnoise(3000, 9, 0.6)
    a, b = make("cic", 32), make("cic", 32)
    cic_run(a, x[:1001])
    blob = a.blob()
    assert len(blob) == 149 and bytes(blob[:6]) == b"CIC_\x02\x00"
    assert b.load(blob) == 0
    np.testing.assert_array_equal(cic_run(a, x[1001:]), cic_run(b, x[1001:]))
    bad = blob.copy()
    bad[144:148] = np.frombuffer((32).to_bytes(4, "little"), np.uint8)
    before = b.blob()
    assert b.load(bad) == -4
    np.testing.assert_array_equal(b.blob(), before)


# ------------------------------------------------------------------ compensator

def design(lib, N, R, ntaps):
    h = np.full(ntaps + 1, 99.0)
    lib.ciccompmf(ptr(h), N, R, ntaps)
    assert h[-1] == 99.0
    return h[:-1]


def test_compensator_examples(lib):
    np.testing.assert_array_equal(design(lib, 4, 8, 2), [0.5, 0.5])
    np.testing.assert_allclose(design(lib, 4, 8, 3), [-0.1640625, 1.328125, -0.1640625],
                               rtol=1e-15)
    np.testing.assert_allclose(
        design(lib, 4, 8, 7),
        [-0.004569, 0.055935, -0.346678, 1.590625, -0.346678, 0.055935, -0.004569], atol=1e-6)
    assert design(lib, 4, 8, 1).tolist() == [1.0]
    for nt in (0, 20, 21, 40):
        assert not np.any(design(lib, 4, 8, nt))


@pytest.mark.parametrize("nt", range(2, 20))
def test_compensator_matches_taylor_targets(lib, nt):
    """The response's even-order Taylor coefficients at DC equal those of the
    inverse CIC response, as far as the tap count allows."""
    h = design(lib, 4, 32, nt)
    assert np.allclose(h, h[::-1], rtol=0, atol=1e-12)
    w = np.linspace(0, 0.25, 6)
    _, H = scipy.signal.freqz(h, worN=w)
    R = 32
    inv = np.ones_like(w)
    nz = w > 0
    inv[nz] = (R * np.sin(w[nz] / (2 * R)) / np.sin(w[nz] / 2)) ** 4
    # flat to high order: the residual shrinks quickly with the tap count
    err = np.abs(np.abs(H) - inv)
    assert err[0] < 1e-9
    assert err[1] < (3e-3 if nt < 4 else 1e-4)


def test_compensated_cic_within_point_six_percent(lib):
    h = design(lib, 4, 8, 7)
    f = np.linspace(1e-6, 0.2, 200)  # cycles per output sample
    _, H = scipy.signal.freqz(h, worN=2 * np.pi * f)
    cic = np.abs(np.sin(np.pi * f) / (8 * np.sin(np.pi * f / 8))) ** 4
    assert np.max(np.abs(np.abs(H) * cic - 1)) < 0.006


# ------------------------------------------------------------------ FIR

def fir_float32(taps, x):
    """out[i] = sum over j ascending of tap[j] x[i - j], every step in float32."""
    f32 = np.float32
    xp = np.concatenate([np.zeros(len(taps) - 1, np.complex64), x])
    xr, xi = xp.real.astype(f32), xp.imag.astype(f32)
    re = np.zeros(len(x), f32)
    im = np.zeros(len(x), f32)
    for j, t in enumerate(taps):
        sr = xr[len(taps) - 1 - j:len(xp) - j]
        si = xi[len(taps) - 1 - j:len(xp) - j]
        if np.iscomplexobj(taps):
            tr, ti = f32(t.real), f32(t.imag)
            re = re + (tr * sr - ti * si)
            im = im + (tr * si + ti * sr)
        else:
            re = re + f32(t) * sr
            im = im + f32(t) * si
    return re + 1j * im


def fir_make(lib, taps):
    taps = np.ascontiguousarray(taps)
    create = lib.fir_create_real if taps.dtype == np.float32 else lib.fir_create
    return Obj(lib, "fir", create(ptr(taps), len(taps)))


def fir_run(q, x, out=None):
    out = np.zeros_like(x) if out is None else out
    assert q.execute(ptr(x), len(x), ptr(out)) == len(x)
    return out


@pytest.mark.parametrize("real, n", [(True, 1), (True, 7), (True, 33), (False, 1), (False, 5),
                                     (False, 18)])
def test_fir_splits_against_lfilter(lib, real, n):
    r = np.random.default_rng(n)
    taps = (r.standard_normal(n).astype(np.float32) if real else
            (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(np.complex64))
    x = cnoise(2000, n)
    a, b = fir_make(lib, taps), fir_make(lib, taps)
    try:
        whole = fir_run(a, x)
        np.testing.assert_array_equal(whole, fir_float32(taps, x).astype(np.complex64))
        np.testing.assert_allclose(whole, scipy.signal.lfilter(taps.astype(np.complex128), 1.0,
                                                               x.astype(np.complex128)),
                                   rtol=0, atol=2e-5 * np.sqrt(n))
        cuts = splits(len(x), n, pieces=20)
        buf = x.copy()  # in place, piece by piece
        for s, e in zip(cuts, cuts[1:]):
            if e > s:
                fir_run(b, buf[s:e], buf[s:e])
        np.testing.assert_array_equal(buf, whole)
        # blob mid-stream continues identically
        blob = a.blob()
        assert len(blob) == 16 + 8 * (n - 1)
        b.reset()
        assert b.load(blob) == 0
        np.testing.assert_array_equal(fir_run(a, x[:321]), fir_run(b, x[:321]))
        bad = blob.copy()
        bad[8] ^= 8
        assert b.load(bad) == -4
    finally:
        a.close()
        b.close()


def test_fir_refusals(lib):
    t = np.ones(3, np.float32)
    assert not lib.fir_create_real(None, 3)
    assert not lib.fir_create_real(ptr(t), 0)
    assert not lib.fir_create(None, 3)


# ------------------------------------------------------------------ Kaiser

@pytest.mark.parametrize("a", [0.0, 10.0, 20.999, 21.0, 30.0, 49.99, 50.0, 50.01, 60.0, 120.0])
def test_kaiser_beta_against_scipy(lib, a):
    assert lib.kaiser_beta(a) == pytest.approx(scipy.signal.kaiser_beta(a), rel=1e-15, abs=0)


@pytest.mark.parametrize("P, A, f1, f2, want", [
    (32, 60.0, 0.45, 0.5, None), (1, 80.0, 0.2, 0.3, None), (4096, 60.0, 0.4, 0.6, None),
    (7, 45.0, 0.1, 0.1003, None), (1, 6.0, 0.0, 0.1, None), (4, 6.0, 0.0, 0.4, None),
    (0, 60.0, 0.1, 0.2, 0), (-1, 60.0, 0.1, 0.2, 0),
    (1, 60.0, 0.2, 0.2, 0), (1, 60.0, 0.3, 0.2, 0), (1, float("nan"), 0.1, 0.2, 0),
    (1, 60.0, float("-inf"), 0.2, 0), (1, 60.0, 0.1, float("inf"), 0),
    (1, 1e300, 0.0, 1e-300, 0), (1, 1e30, 0.0, 1.0, 0), (1, 1e12, 0.0, 1.0, 0),
    (1, -1e6, 0.0, 1.0, 0)])
def test_kaiser_num_taps(lib, P, A, f1, f2, want):
    if want is None:
        L = int(1 + P * (A - 8) * 0.06965205386953845 / (f2 - f1))
        want = (L | 1) // P + 1
    assert lib.kaiser_num_taps(P, A, f1, f2) == want
