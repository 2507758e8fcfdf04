"""Tracking building blocks: loop filter (core and LoopFilter), moving average,
phase NCO, Farrow interpolator, root-raised-cosine design and spreading."""

import ctypes as C
import math
import re

import numpy as np
import pytest
import scipy.signal

from conftest import load_cores
from tessora import track

P = C.c_void_p
F32P = np.ctypeslib.ndpointer(np.float32, flags="C")
F64P = np.ctypeslib.ndpointer(np.float64, flags="C")
C64P = np.ctypeslib.ndpointer(np.complex64, flags="C")
U32P = np.ctypeslib.ndpointer(np.uint32, flags="C")
U8P = np.ctypeslib.ndpointer(np.uint8, flags="C")
BUF = C.c_char_p
SZ = C.c_size_t

SIGS = {
    "loop_filter_create": (P, [C.c_double, C.c_double, C.c_double]),
    "loop_filter_destroy": (None, [P]),
    "loop_filter_wn": (C.c_double, [C.c_double, C.c_double]),
    "boxcar_create": (P, [SZ, C.c_double]),
    "boxcar_init": (None, [P, SZ, C.c_double]),
    "boxcar_destroy": (None, [P]),
    "boxcar_reset": (None, [P]),
    "boxcar_steps": (None, [P, C64P, C64P, SZ]),
    "boxcar_state_bytes": (SZ, [P]),
    "boxcar_get_state": (None, [P, C.c_void_p]),
    "boxcar_set_state": (C.c_int, [P, C.c_char_p]),
    "nco_create": (P, [C.c_double, C.c_uint32]),
    "nco_destroy": (None, [P]),
    "nco_reset": (None, [P]),
    "nco_set_norm_freq": (None, [P, C.c_double]),
    "nco_get_phase": (C.c_uint32, [P]),
    "nco_set_phase": (None, [P, C.c_uint32]),
    "nco_get_phase_inc": (C.c_uint32, [P]),
    "nco_steps_u32": (SZ, [P, SZ, U32P, SZ]),
    "nco_steps_u32_scaled": (SZ, [P, SZ, U32P, SZ]),
    "nco_steps_u32_ovf": (SZ, [P, SZ, U32P, U8P, SZ]),
    "nco_steps_u32_ctrl": (SZ, [P, F64P, SZ, U32P, SZ]),
    "nco_steps_u32_scaled_ctrl": (SZ, [P, F64P, SZ, U32P, SZ]),
    "nco_steps_u32_ovf_ctrl": (SZ, [P, F64P, SZ, U32P, U8P, SZ]),
    "nco_get_state": (C.c_int, [P, C.c_void_p]),
    "nco_set_state": (C.c_int, [P, C.c_char_p]),
    "farrow_create": (P, [C.c_int32]),
    "farrow_destroy": (None, [P]),
    "farrow_reset": (None, [P]),
    "farrow_delay": (SZ, [P, C64P, SZ, C64P, SZ, C.c_double]),
    "farrow_delay_max_out": (SZ, [P, SZ]),
    "farrow_get_group_delay": (C.c_int, []),
    "farrow_get_state": (C.c_int, [P, C.c_void_p]),
    "farrow_set_state": (C.c_int, [P, C.c_char_p]),
    "wfm_rrc_taps": (None, [C.c_int, C.c_int, C.c_double, F32P]),
    "wfm_polyphase_bank": (None, [F32P, SZ, SZ, SZ, F32P]),
    "wfm_rrc_polyphase_bank": (None, [C.c_int, C.c_uint32, C.c_double, F32P]),
    "wfm_dsss_spread": (None, [C64P, SZ, U8P, SZ, C64P]),
    "wfm_cont_dsss_chips": (SZ, [U8P, SZ, U8P, SZ, SZ, U8P, C.c_double]),
}
NCO_MAX = ["nco_steps_u32_max_out", "nco_steps_u32_scaled_max_out", "nco_steps_u32_ovf_max_out",
           "nco_steps_u32_ctrl_max_out", "nco_steps_u32_scaled_ctrl_max_out",
           "nco_steps_u32_ovf_ctrl_max_out"]
SIGS.update({name: (SZ, [P, SZ]) for name in NCO_MAX})


@pytest.fixture(scope="module")
def lib():
    return load_cores("track", SIGS)


def get_blob(lib, prefix, obj, size):
    buf = C.create_string_buffer(size)
    getattr(lib, prefix + "_get_state")(obj, buf)
    return buf.raw


# ---------------------------------------------------------------------------
# Loop filter

def test_loop_filter_gains_and_first_update():
    f = track.LoopFilter(bn=0.02, zeta=0.707, t=1.0)
    assert f.kp == pytest.approx(0.0519250, rel=1e-5)
    assert f.ki == pytest.approx(0.00138494, rel=1e-5)
    assert round(f.step(1.0), 6) == 0.05331
    assert round(f.integ, 6) == 0.001385
    for _ in range(9):
        f.step(1.0)
    assert f.integ == pytest.approx(0.0138494, rel=1e-5)
    kp, ki = f.kp, f.ki
    f.reset()
    assert f.integ == 0.0 and (f.kp, f.ki) == (kp, ki)


def test_loop_filter_gain_rule_closed_form(lib):
    for bn, zeta, t in [(0.02, 0.707, 1.0), (0.05, 0.5, 4.0), (1e-4, 2.0, 64.0)]:
        f = track.LoopFilter(bn, zeta, t)
        wn = 8 * zeta * bn / (4 * zeta ** 2 + 1)
        assert lib.loop_filter_wn(bn, zeta) == pytest.approx(wn, rel=1e-15)
        th = wn * t
        d = 4 * (zeta * th + 1) + th ** 2
        assert f.kp == pytest.approx(8 * zeta * th / d, rel=1e-14)
        assert f.ki == pytest.approx(4 * th ** 2 / d, rel=1e-14)
        assert (f.bn, f.zeta, f.t) == (bn, zeta, t)


@pytest.mark.parametrize("bn,zeta", [(0.002, 0.5), (0.005, 0.707), (0.01, 0.707), (0.02, 1.0)])
def test_loop_filter_is_the_textbook_design_of_its_noise_bandwidth(bn, zeta):
    """Gains against the usual discrete PI design (theta = Bn T / (zeta + 1/(4 zeta)),
    K1 = 4 zeta theta / D, K2 = 4 theta^2 / D, D = 1 + 2 zeta theta + theta^2), and
    the noise bandwidth of the phase loop they close around an accumulating
    oscillator, integrated from its frequency response: bn within 2 %."""
    f = track.LoopFilter(bn, zeta, 1.0)
    theta = bn / (zeta + 1 / (4 * zeta))
    d = 1 + 2 * zeta * theta + theta ** 2
    assert f.kp == pytest.approx(4 * zeta * theta / d, rel=1e-12)
    assert f.ki == pytest.approx(4 * theta ** 2 / d, rel=1e-12)
    # open loop (kp + ki / (1 - z^-1)) z^-1 / (1 - z^-1); closed loop L / (1 + L)
    num = np.polymul([f.kp + f.ki, -f.kp], [0.0, 1.0])
    den = np.polyadd(np.polymul([1.0, -1.0], [1.0, -1.0]), num)
    w, h = scipy.signal.freqz(num, den, worN=1 << 16)
    measured = np.sum((np.abs(h[1:]) ** 2 + np.abs(h[:-1]) ** 2) / 2 * np.diff(w)) / (2 * np.pi)
    assert measured == pytest.approx(bn, rel=0.02)


def test_loop_filter_configure_keeps_integrator():
    f = track.LoopFilter(bn=0.01)
    f.step(1.0)
    integ = f.integ
    f.configure(0.05, 0.707, 1.0)
    assert f.integ == integ
    assert f.kp == pytest.approx(0.124728, rel=1e-5)
    f.configure(-1, 0.7, 1)      # not validated
    assert f.bn == -1
    f.configure(0.0, 0.707, 1.0)
    assert f.kp == 0.0 and f.ki == 0.0


def test_loop_filter_steps_match_lfilter():
    # integ[n] = integ[n-1] + ki x[n]; y[n] = kp x[n] + integ[n]:
    # Y/X = ((kp + ki) - kp z^-1) / (1 - z^-1), started from integ0.
    rng = np.random.default_rng(1)
    x = rng.standard_normal(5000)
    f = track.LoopFilter(bn=0.03, zeta=0.8, t=2.0)
    f.integ = 0.25
    kp, ki = f.kp, f.ki
    y = f.steps(x)
    zi = scipy.signal.lfiltic([kp + ki, -kp], [1.0, -1.0], y=[0.25], x=[0.0])
    ref, _ = scipy.signal.lfilter([kp + ki, -kp], [1.0, -1.0], x, zi=zi)
    np.testing.assert_allclose(y, ref, rtol=1e-9, atol=1e-12)
    assert f.integ == pytest.approx(0.25 + ki * x.sum(), rel=1e-9)


def test_loop_filter_step_equals_steps_and_out_forms():
    rng = np.random.default_rng(2)
    x = rng.standard_normal(257)
    a, b, c = (track.LoopFilter(0.02) for _ in range(3))
    one = np.array([a.step(v) for v in x])
    block = b.steps(x)
    assert np.array_equal(one, block)
    inplace = x.copy()
    assert c.steps(inplace, out=inplace) is inplace
    assert np.array_equal(inplace, block)
    assert a.integ == b.integ == c.integ
    d = track.LoopFilter(0.02)
    shifted = np.concatenate([x, [0.0]])
    res = d.steps(shifted[1:], out=shifted[:-1])     # overlapping, not identical
    assert np.array_equal(res, track.LoopFilter(0.02).steps(x[1:].tolist() + [0.0]))
    with pytest.raises(ValueError, match=re.escape("out length 3 != input length 5")):
        d.steps(np.ones(5), out=np.zeros(3))
    with pytest.raises(TypeError, match=re.escape(
            "out must be a writable, C-contiguous ndarray of the output dtype")):
        d.steps(np.ones(5), out=np.zeros(5, np.float32))
    assert d.steps(np.ones((2, 3))).shape == (6,)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_loop_filter_takes_a_non_finite_error_as_none(bad):
    """Mend: one NaN or infinite error left the integrator, and every control
    after it, non-finite until reset. It now counts as no error: the control
    for it is the integrator, which keeps its value."""
    rng = np.random.default_rng(6)
    x = rng.standard_normal(64)
    f = track.LoopFilter(0.02)
    f.steps(x[:10])
    integ = f.integ
    assert f.step(bad) == integ and f.integ == integ
    y = x.copy()
    y[20] = bad
    zeroed = x.copy()
    zeroed[20] = 0.0
    assert np.array_equal(track.LoopFilter(0.02).steps(y), track.LoopFilter(0.02).steps(zeroed))


@pytest.mark.parametrize("args", [(-1.0, 0.7, 1.0), (0.01, 0.0, 1.0), (0.01, 0.7, 0.0),
                                  (math.nan, 0.7, 1.0), (0.01, math.inf, 1.0),
                                  (0.01, 0.7, math.nan)])
def test_loop_filter_refuses_bad_parameters(lib, args):
    with pytest.raises(ValueError, match=re.escape(
            "bn must be >= 0, zeta > 0 and t > 0, and all three finite")):
        track.LoopFilter(*args)
    assert lib.loop_filter_create(*args) is None
    f = track.LoopFilter(0.0)
    assert f.kp == 0.0 and f.ki == 0.0


def test_loop_filter_blob_layout_and_refusals():
    f = track.LoopFilter(bn=0.02, zeta=0.707, t=3.0)
    f.step(0.5)
    blob = f.get_state()
    assert blob[:8] == b"LPFL\x01\x00\x01\x00" and int.from_bytes(blob[8:16], "little") == 64
    assert np.frombuffer(blob[16:], np.float64).tolist() == [f.kp, f.ki, f.integ, 0.02, 0.707, 3.0]
    g = track.LoopFilter(bn=0.1, zeta=1.0, t=1.0)
    g.set_state(blob)           # the gains travel too
    assert (g.kp, g.ki, g.integ, g.bn, g.zeta, g.t) == (f.kp, f.ki, f.integ, 0.02, 0.707, 3.0)
    for pos, val in [(0, ord("X")), (4, 2), (6, 0), (8, 63)]:
        bad = bytearray(blob)
        bad[pos] = val
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            g.set_state(bytes(bad))
    assert g.get_state() == blob


# ---------------------------------------------------------------------------
# Moving average

def boxcar_ref(x, window, gain):
    """The moving average computed in float32 as a sum over the window."""
    xp = np.concatenate([np.zeros(window - 1, np.complex64), x])
    re = np.lib.stride_tricks.sliding_window_view(xp.real.astype(np.float64), window).sum(1)
    im = np.lib.stride_tricks.sliding_window_view(xp.imag.astype(np.float64), window).sum(1)
    return (re + 1j * im) * (gain / window)


def test_boxcar_ramp_and_window_one(lib):
    b = lib.boxcar_create(4, 1.0)
    out = np.zeros(6, np.complex64)
    lib.boxcar_steps(b, np.ones(6, np.complex64), out, 6)
    assert out.real.tolist() == [0.25, 0.5, 0.75, 1.0, 1.0, 1.0]
    lib.boxcar_destroy(b)
    b = lib.boxcar_create(1, 0.3)
    x = np.array([1 + 2j, -3 + 0.5j], np.complex64)
    lib.boxcar_steps(b, x, out, 2)
    assert np.array_equal(out[:2].real, x.real * np.float32(0.3))
    assert np.array_equal(out[:2].imag, x.imag * np.float32(0.3))
    lib.boxcar_destroy(b)
    assert lib.boxcar_create(0, 1.0) is None and lib.boxcar_create(65, 1.0) is None


def test_boxcar_init_clamps_window(lib):
    b = lib.boxcar_create(8, 1.0)
    for asked, window in [(0, 1), (100, 64), (17, 17)]:
        lib.boxcar_init(b, asked, 2.0)
        blob = get_blob(lib, "boxcar", b, 576)
        assert int.from_bytes(blob[16:24], "little") == window
        assert np.frombuffer(blob[48:52], np.float32)[0] == np.float32(2.0 / window)
    lib.boxcar_destroy(b)


@pytest.mark.parametrize("window", [1, 5, 64])
def test_boxcar_matches_numpy_over_random_splits(lib, window):
    rng = np.random.default_rng(window)
    x = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)).astype(np.complex64)
    whole = np.zeros_like(x)
    b = lib.boxcar_create(window, 1.5)
    lib.boxcar_steps(b, x, whole, len(x))
    np.testing.assert_allclose(whole, boxcar_ref(x, window, 1.5), atol=2e-4)
    lib.boxcar_reset(b)
    parts = np.zeros_like(x)
    cuts = np.sort(rng.choice(np.arange(1, len(x)), 20, replace=False))
    for lo, hi in zip(np.r_[0, cuts], np.r_[cuts, len(x)]):
        seg = np.ascontiguousarray(x[lo:hi])
        out = np.zeros_like(seg)
        lib.boxcar_steps(b, seg, out, len(seg))
        parts[lo:hi] = out
    assert np.array_equal(parts, whole)
    lib.boxcar_destroy(b)


def test_boxcar_recovers_from_non_finite_input(lib):
    b = lib.boxcar_create(4, 1.0)
    x = np.ones(16, np.complex64)
    x[3] = complex(np.nan, np.inf)
    x[4] = complex(np.inf, -np.inf)
    out = np.zeros_like(x)
    lib.boxcar_steps(b, x, out, len(x))
    assert not np.isfinite(out[3:8]).any()
    assert np.array_equal(out[8:], np.ones(8, np.complex64)), "the sum must not stay poisoned"
    lib.boxcar_destroy(b)


@pytest.mark.parametrize("bad", [[1e8], [-1e30j], [complex(3e38, 3e38)], [1e30, 1e8], [1e30, 1e4, 1e8]],
                         ids=str)
@pytest.mark.parametrize("window", [2, 5, 64])
def test_boxcar_forgets_a_huge_sample_once_it_has_left(lib, window, bad):
    # The float32 sum absorbs the window's other samples while the huge one
    # is in it; after it has left, the average is that of the window again.
    rng = np.random.default_rng(window)
    x = (rng.standard_normal(400) + 1j * rng.standard_normal(400)).astype(np.complex64)
    x[100:100 + len(bad)] = bad
    out = np.zeros_like(x)
    b = lib.boxcar_create(window, 1.0)
    lib.boxcar_steps(b, x, out, len(x))
    lib.boxcar_destroy(b)
    after = 100 + len(bad) + window - 1
    np.testing.assert_allclose(out[after:], boxcar_ref(x, window, 1.0)[after:], atol=1e-5)


def test_boxcar_blob_round_trip_and_refusals(lib):
    b = lib.boxcar_create(6, 2.0)
    x = (np.arange(10) * (1 + 1j)).astype(np.complex64)
    out = np.zeros_like(x)
    lib.boxcar_steps(b, x, out, 10)
    assert lib.boxcar_state_bytes(b) == 576
    blob = get_blob(lib, "boxcar", b, 576)
    assert blob[:8] == b"BOXC\x01\x00\x01\x00" and blob[572:] == b"\0" * 4
    assert int.from_bytes(blob[24:32], "little") == 4          # idx after 10 inputs
    other = lib.boxcar_create(3, 1.0)
    assert lib.boxcar_set_state(other, blob) == 0
    a, c = np.zeros_like(x), np.zeros_like(x)
    lib.boxcar_steps(b, x, a, 10)
    lib.boxcar_steps(other, x, c, 10)
    assert np.array_equal(a, c)
    before = get_blob(lib, "boxcar", other, 576)
    for off, value in [(16, 0), (16, 65), (24, 6), (24, 1 << 40), (0, ord("b"))]:
        bad = bytearray(blob)
        bad[off:off + 8] = value.to_bytes(8, "little") if off else bytes([value]) + blob[1:8]
        assert lib.boxcar_set_state(other, bytes(bad)) == -4
    assert get_blob(lib, "boxcar", other, 576) == before
    lib.boxcar_destroy(b)
    lib.boxcar_destroy(other)


# ---------------------------------------------------------------------------
# NCO

def test_nco_quarter_turn(lib):
    o = lib.nco_create(0.25, 0)
    assert lib.nco_get_phase_inc(o) == 0x40000000
    out = np.zeros(5, np.uint32)
    wrap = np.zeros(5, np.uint8)
    assert lib.nco_steps_u32(o, 5, out, 5) == 5
    assert out.tolist() == [0, 0x40000000, 0x80000000, 0xC0000000, 0]
    lib.nco_reset(o)
    lib.nco_steps_u32_ovf(o, 5, out, wrap, 5)
    assert wrap.tolist() == [0, 0, 0, 1, 0]
    lib.nco_destroy(o)
    o = lib.nco_create(0.25, 4)
    lib.nco_steps_u32_scaled(o, 5, out, 5)
    assert out.tolist() == [0, 1, 2, 3, 0]
    assert lib.nco_steps_u32(o, 10, out, 4) == 4
    assert all(getattr(lib, name)(o, 10) == 65536 for name in NCO_MAX)
    lib.nco_destroy(o)


def test_nco_phases_match_uint32_sums(lib):
    rng = np.random.default_rng(3)
    f0 = 0.123456789
    ctrl = rng.uniform(-0.7, 0.7, 1000)
    ctrl[::97] = [np.nan, np.inf, -np.inf, 0.0, -1e-300, 3.0, -2.5, 0.5, 1e-20, -0.25, 7.75][:len(ctrl[::97])]
    o = lib.nco_create(f0, 0)
    lib.nco_set_phase(o, 0xDEADBEEF)
    out = np.zeros(1000, np.uint32)
    lib.nco_steps_u32_ctrl(o, ctrl, 1000, out, 1000)

    def inc(f):
        if not np.isfinite(f):
            return 0
        v = (f - math.floor(f)) * 2.0 ** 32
        return 0 if v <= 0 else (0xFFFFFFFF if f - math.floor(f) >= 1.0 else int(v))

    steps = np.array([inc(f0) + inc(c) for c in ctrl], np.uint64)
    ref = (0xDEADBEEF + np.concatenate([[0], np.cumsum(steps)[:-1]])) % 2 ** 32
    assert out.tolist() == ref.astype(np.uint32).tolist()
    assert lib.nco_get_phase(o) == int((0xDEADBEEF + steps.sum()) % 2 ** 32)
    assert lib.nco_get_phase_inc(o) == inc(f0)
    lib.nco_destroy(o)
    o = lib.nco_create(0.0, 1000)
    sc = np.zeros(1000, np.uint32)
    lib.nco_steps_u32_scaled_ctrl(o, ctrl, 1000, sc, 1000)
    phases = (np.concatenate([[0], np.cumsum([inc(c) for c in ctrl])[:-1]]) % 2 ** 32)
    assert sc.tolist() == [(int(p) * 1000) >> 32 for p in phases]
    lib.nco_destroy(o)


def test_nco_signed_wrap_flags(lib):
    o = lib.nco_create(0.0, 0)
    out = np.zeros(5, np.uint32)
    wrap = np.zeros(5, np.uint8)
    lib.nco_steps_u32_ovf_ctrl(o, np.full(5, -0.25), 5, out, wrap, 5)
    assert out.tolist() == [0, 0xC0000000, 0x80000000, 0x40000000, 0]
    assert wrap.tolist() == [1, 0, 0, 0, 1]
    lib.nco_steps_u32_ovf_ctrl(o, np.full(5, 1.25), 5, out, wrap, 5)
    assert wrap.tolist() == [1] * 5
    lib.nco_steps_u32_ovf_ctrl(o, np.array([np.nan, 0.0, -1.0, 1.0, 0.1]), 5, out, wrap, 5)
    assert wrap.tolist() == [0, 0, 1, 1, 0]
    assert lib.nco_get_phase_inc(o) == 0
    lib.nco_destroy(o)


def test_nco_blob_restores_only_the_phase(lib):
    a = lib.nco_create(0.1, 7)
    lib.nco_set_phase(a, 12345)
    blob = get_blob(lib, "nco", a, 20)
    assert blob[:16] == b"NCO_\x01\x00\x01\x00" + (20).to_bytes(8, "little")
    b = lib.nco_create(0.3, 0)
    assert lib.nco_set_state(b, blob) == 0
    assert lib.nco_get_phase(b) == 12345 and lib.nco_get_phase_inc(b) == lib.nco_get_phase_inc(lib.nco_create(0.3, 0))
    for bad in [b"NCO " + blob[4:], blob[:4] + b"\x02" + blob[5:]]:
        assert lib.nco_set_state(b, bad) == -4
    lib.nco_set_norm_freq(b, -0.25)
    assert lib.nco_get_phase_inc(b) == 0xC0000000 and lib.nco_get_phase(b) == 12345
    lib.nco_destroy(a)
    lib.nco_destroy(b)


# ---------------------------------------------------------------------------
# Farrow interpolator

def farrow_run(lib, order, x, mu, splits=()):
    f = lib.farrow_create(order)
    x = np.asarray(x, np.complex64)
    out = np.zeros_like(x)
    edges = [0, *splits, len(x)]
    for lo, hi in zip(edges, edges[1:]):
        seg = np.ascontiguousarray(x[lo:hi])
        o = np.zeros_like(seg)
        assert lib.farrow_delay(f, seg, len(seg), o, len(seg), mu) == len(seg)
        out[lo:hi] = o
    lib.farrow_destroy(f)
    return out


def test_farrow_documented_values(lib):
    assert lib.farrow_get_group_delay() == 2
    cub = farrow_run(lib, 2, [0, 1, 2, 3], 0.3)
    assert cub[3].real == pytest.approx(1.3, abs=1e-6)
    par = farrow_run(lib, 1, [0, 1, 4, 9], 0.5)
    assert par.real.tolist() == [0, -0.125, 0.125, 2.0]
    lin = farrow_run(lib, 0, [1, 2, 3, 4], 1.0)
    assert lin.real.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("order", [0, 1, 2, 7, -1])
def test_farrow_mu_zero_is_a_two_sample_delay(lib, order):
    rng = np.random.default_rng(5)
    x = (rng.standard_normal(50) + 1j * rng.standard_normal(50)).astype(np.complex64)
    out = farrow_run(lib, order, x, 0.0)
    assert np.array_equal(out, np.r_[0, 0, x[:-2]].astype(np.complex64))


@pytest.mark.parametrize("mu", [0.0, 0.25, 0.5, 0.9, 1.0])
def test_farrow_cubic_reproduces_cubics(lib, mu):
    n = np.arange(40, dtype=np.float64)
    poly = lambda t: 0.001 * t ** 3 - 0.02 * t ** 2 + 0.3 * t - 1.0   # noqa: E731
    x = (poly(n) + 1j * poly(n[::-1])).astype(np.complex64)
    out = farrow_run(lib, 2, x, mu)
    # output i sits between inputs i-2 and i-1
    t = n[3:] - 2 + np.float32(mu)
    ref = poly(t) + 1j * poly(39 - t)
    np.testing.assert_allclose(out[3:], ref, atol=2e-4)


@pytest.mark.parametrize("mu", [0.1, 0.37, 0.5, 0.83, 1.0])
def test_farrow_orders_against_their_interpolating_polynomials(lib, mu):
    """On random data, in float64: the cubic is the Lagrange polynomial through
    y0..y3 at -1, 0, 1, 2; the linear order the chord y1-y2; the parabolic order
    the alpha = 0.5 piecewise parabola y1 + mu (y2 - y1) + 0.5 ((y0 + y3) - (y1 + y2)) mu (mu - 1)."""
    rng = np.random.default_rng(11)
    x = (rng.standard_normal(2000) + 1j * rng.standard_normal(2000)).astype(np.complex64)
    m = float(np.float32(mu))
    y0, y1, y2, y3 = (x[k:len(x) - 3 + k].astype(np.complex128) for k in range(4))
    lagrange = (-m * (m - 1) * (m - 2) / 6 * y0 + (m + 1) * (m - 1) * (m - 2) / 2 * y1
                - (m + 1) * m * (m - 2) / 2 * y2 + (m + 1) * m * (m - 1) / 6 * y3)
    parabola = y1 + m * (y2 - y1) + 0.5 * ((y0 + y3) - (y1 + y2)) * m * (m - 1)
    for order, ref in ((0, y1 + m * (y2 - y1)), (1, parabola), (2, lagrange)):
        out = farrow_run(lib, order, x, mu)[3:]
        np.testing.assert_allclose(out, ref, rtol=0, atol=2e-6)


def scalar_farrow(x, mu, order):
    """Reference: the interpolator written out per sample in float32."""
    f = np.float32
    mu = f(mu)
    h = [f(0)] * 4
    out = []
    for v in x:
        h = h[1:] + [f(v)]
        y0, y1, y2, y3 = h
        if order == 0:
            out.append((y2 - y1) * mu + y1)
        elif order == 1:
            a = f(0.5) * ((y0 + y3) - (y1 + y2))
            out.append(y1 + mu * ((y2 - y1) + a * (f(-1) + mu)))
        else:
            s = f(0.16666667)
            F = ((f(6) * y2 + f(-2) * y0) - (y3 + f(3) * y1)) * s
            G = f(0.5) * ((y2 + y0) - (y1 + y1))
            R = (y3 - f(3) * y2) + (f(3) * y1 - y0)
            out.append(y1 + mu * (F + mu * (G + R * (mu * s))))
    return np.array(out, np.float32)


@pytest.mark.parametrize("order", [0, 1, 2])
def test_farrow_bit_exact_over_splits_and_in_place(lib, order):
    rng = np.random.default_rng(order)
    x = (rng.standard_normal(1031) + 1j * rng.standard_normal(1031)).astype(np.complex64)
    mu = 0.3721
    whole = farrow_run(lib, order, x, mu)
    assert np.array_equal(whole.real, scalar_farrow(x.real, mu, order))
    assert np.array_equal(whole.imag, scalar_farrow(x.imag, mu, order))
    assert np.array_equal(farrow_run(lib, order, x, mu, splits=(1, 3, 4, 11, 500, 1023)), whole)
    f = lib.farrow_create(order)
    buf = x.copy()
    lib.farrow_delay(f, buf, len(buf), buf, len(buf), mu)
    assert np.array_equal(buf, whole)
    lib.farrow_destroy(f)


def test_farrow_cap_reset_and_blob(lib):
    f = lib.farrow_create(1)
    x = np.arange(1, 11, dtype=np.complex64)
    out = np.zeros(10, np.complex64)
    assert lib.farrow_delay(f, x, 10, out, 6, 0.5) == 6
    assert lib.farrow_delay_max_out(f, 10) == 0
    blob = get_blob(lib, "farrow", f, 52)
    assert blob[:16] == b"FRRW\x01\x00\x01\x00" + (52).to_bytes(8, "little")
    assert np.frombuffer(blob[16:48], np.complex64).tolist() == [3, 4, 5, 6]
    assert int.from_bytes(blob[48:], "little") == 1
    g = lib.farrow_create(0)
    assert lib.farrow_set_state(g, blob) == 0
    assert get_blob(lib, "farrow", g, 52) == blob
    assert lib.farrow_set_state(g, b"FRRX" + blob[4:]) == -4
    lib.farrow_reset(g)
    assert get_blob(lib, "farrow", g, 52)[16:48] == b"\0" * 32
    lib.farrow_destroy(f)
    lib.farrow_destroy(g)


# ---------------------------------------------------------------------------
# Waveform helpers

def rrc_closed_form(sps, span, beta):
    t = (np.arange(2 * span * sps + 1) - span * sps) / sps
    h = np.empty_like(t)
    for i, ti in enumerate(t):
        if abs(ti) < 1e-9:
            h[i] = 1 - beta + 4 * beta / np.pi
        elif beta > 0 and abs(abs(ti) - 1 / (4 * beta)) < 1e-9:
            h[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                        + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            h[i] = (np.sin(np.pi * ti * (1 - beta)) + 4 * beta * ti * np.cos(np.pi * ti * (1 + beta))) \
                / (np.pi * ti * (1 - (4 * beta * ti) ** 2))
    return h / np.sqrt(np.sum(h ** 2))


@pytest.mark.parametrize("sps,span,beta", [(4, 2, 0.35), (4, 1, 0.25), (2, 2, 0.0), (8, 6, 1.0),
                                           (3, 5, 0.5)])
def test_rrc_taps_closed_form(lib, sps, span, beta):
    out = np.zeros(2 * span * sps + 1, np.float32)
    lib.wfm_rrc_taps(sps, span, beta, out)
    np.testing.assert_allclose(out, rrc_closed_form(sps, span, beta), atol=2e-7)
    assert np.array_equal(out, out[::-1])
    assert np.sum(out.astype(np.float64) ** 2) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("sps,span,beta", [(4, 1, 0.25), (4, 2, 0.25), (8, 3, 0.125), (2, 4, 0.5),
                                           (12, 2, 0.75), (4, 2, 0.35)])
def test_rrc_singular_points_are_the_limits_of_the_general_formula(lib, sps, span, beta):
    """At t = 0 and t = +-1/(4 beta) the general expression is 0/0; the taps
    there must be its two-sided limit (here the mean of the values a hair
    either side), not a special-case constant that could be mistyped."""
    def general(t):
        return ((np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta)))
                / (np.pi * t * (1 - (4 * beta * t) ** 2)))
    n = 2 * span * sps + 1
    t = (np.arange(n) - span * sps) / sps
    singular = (np.abs(t) < 1e-9) | (np.abs(np.abs(t) - 0.25 / beta) < 1e-9)
    assert singular.any()
    eps = 1e-5
    h = np.where(singular, (general(t + eps) + general(t - eps)) / 2,
                 general(np.where(singular, 0.1234, t)))
    h /= np.sqrt(np.sum(h ** 2))
    out = np.zeros(n, np.float32)
    lib.wfm_rrc_taps(sps, span, beta, out)
    np.testing.assert_allclose(out, h, rtol=0, atol=1e-7)


def test_rrc_documented_values(lib):
    a = np.zeros(17, np.float32)
    lib.wfm_rrc_taps(4, 2, 0.35, a)
    assert round(float(a[8]), 6) == 0.548743 and round(float(a[0]), 6) == 0.028608
    b = np.zeros(9, np.float32)
    lib.wfm_rrc_taps(4, 1, 0.25, b)
    assert round(float(b[0]), 6) == -0.032888
    c = np.zeros(9, np.float32)
    lib.wfm_rrc_taps(2, 2, 0.0, c)
    assert round(float(c[4]), 6) == 0.725356
    assert np.abs(c[[0, 2, 6, 8]]).max() < 1e-7


def test_polyphase_banks(lib):
    bank = np.full(6, 9, np.float32)
    lib.wfm_rrc_polyphase_bank(2, 1, 0.5, bank)
    np.testing.assert_allclose(bank, [-0.106529, 1.141179, -0.106529, 0.580953, 0.580953, 0],
                               atol=1e-6)
    taps = np.arange(1, 8, dtype=np.float32)
    out = np.full(9, 9, np.float32)
    lib.wfm_polyphase_bank(taps, 7, 3, 3, out)
    assert out.tolist() == [1, 4, 7, 2, 5, 0, 3, 6, 0]
    lib.wfm_polyphase_bank(taps, 7, 0, 3, out)
    assert out.tolist() == [1, 4, 7, 2, 5, 0, 3, 6, 0]


def test_dsss_spread_and_continuous_chips(lib):
    sym = np.array([1, 2j], np.complex64)
    out = np.zeros(6, np.complex64)
    lib.wfm_dsss_spread(sym, 2, np.array([0, 1, 3], np.uint8), 3, out)
    assert out.tolist() == [1, -1, -1, 2j, -2j, -2j]
    assert np.signbit(out.real[4])           # +0 became -0
    code = np.array([0, 1, 1, 0], np.uint8)
    data = np.array([1, 0], np.uint8)
    chips = np.full(8, 7, np.uint8)
    assert lib.wfm_cont_dsss_chips(code, 4, data, 2, 8, chips, 2.0) == 8
    assert chips.tolist() == [1, 0, 1, 0, 1, 0, 1, 0]
    chips[:] = 7
    for cps, clen in [(0.0, 4), (math.nan, 4), (-1.0, 4), (2.0, 0), (5e-324, 4)]:
        assert lib.wfm_cont_dsss_chips(code, clen, data, 2, 8, chips, cps) == 0
    assert chips.tolist() == [7] * 8
    # a rate so high that the data index passes 2^64: still defined
    assert lib.wfm_cont_dsss_chips(code, 4, np.array([0, 1, 1], np.uint8), 3, 8, chips, 1e-300) == 8
    assert set(chips.tolist()) <= {0, 1}
