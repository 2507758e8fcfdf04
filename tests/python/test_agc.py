import gc
import math
import re
import struct

import numpy as np
import pytest

from tessora import agc
from tessora.telemetry import Telemetry


# --- an independent reference of the block form, written from the loop's definition ---

def amp_from_db(x):
    if math.isnan(x) or x < -6159.073711285056:
        return 0.0
    if x > 6159.073711285056:
        return 2.0 ** 1023
    m = x * 0.16609640474436813
    e = math.floor(m)
    t = (m - e) * 0.6931471805599453
    p = ((((t * 0.041666666666666664 + 0.16666666666666666) * t + 0.5) * t + 1) * t + 1)
    return p * (0.0 if e <= -1023 else math.ldexp(1.0, e))


def db_from_power(v):
    w = v + 1e-30
    m, e = math.frexp(w)          # w = m * 2**e with m in [0.5, 1)
    m, e = m * 2, e - 1
    s = (m - 1) / (m + 1)
    return ((s * s * 0.3333333333333333 + 1) * (s * 2.885390081777927) + e) * 3.010299956639812


def level(p_avg):
    if 0 <= p_avg <= 2.0 ** 257:
        return db_from_power(p_avg)
    return -300.00004019312837 if p_avg < 0 else 773.6470888564317


def coef(r, k):
    if k == 1:
        return r
    if r <= 0:
        return 0.0
    if r >= 1:
        return 1.0
    return -math.expm1(k * math.log1p(-r))


def reference_steps(x, ref_db=0.0, loop_bw=0.0025, alpha=0.05, decim=8, clip_db=120.0):
    f32 = np.float32
    gain_db, p_avg, g_prev = 0.0, math.exp(ref_db * 0.1 * 2.302585092994046), 1.0
    clip = f32(amp_from_db(clip_db))
    y = np.empty_like(x)
    for start in range(0, len(x), decim):
        chunk = x[start:start + decim]
        k = len(chunk)
        g_new = amp_from_db(gain_db)
        s = f32(0)
        for i in range(1, k + 1):
            g = f32(i * ((g_new - g_prev) * (1.0 / k)) + g_prev)
            re, im = g * chunk[i - 1].real, g * chunk[i - 1].imag
            s = f32(s + re * re)
            s = f32(s + im * im)
            y[start + i - 1] = complex(np.clip(re, -clip, clip), np.clip(im, -clip, clip))
        p = float(s) * (1.0 / k)
        a = coef(alpha, k)
        p_avg = p if a >= 1 else (p - p_avg) * a + p_avg
        gain_db = (ref_db - level(p_avg)) * coef(4 * loop_bw, k) + gain_db
        g_prev = g_new
    return y, gain_db


def test_fresh_object_defaults():
    g = agc.AGC()
    assert (g.ref_db, g.loop_bw, g.alpha) == (0.0, 0.0025, 0.05)
    assert (g.decim, g.clip_db, g.gain_update_period) == (8, 120.0, 1)
    assert g.gain_db == 0.0 and g.applied_gain_db == 0.0


def test_first_steps():
    g = agc.AGC()
    assert g.step(1 + 0j) == 1 + 0j and g.gain_db == 0.0
    g = agc.AGC()
    assert g.step(4 + 0j) == 4 + 0j
    # The detector moves to 1 + 0.05 * 15; the loop answers with 4 * bw times the level error.
    assert g.gain_db == pytest.approx(-0.01 * 10 * math.log10(1.75), abs=1e-4)
    assert g.gain_db == pytest.approx(-0.024276, abs=1e-6)


@pytest.mark.parametrize("n,decim", [(37, 8), (10, 8), (64, 1), (5, 16), (23, 3)])
def test_block_form_matches_reference(n, decim):
    rng = np.random.default_rng(n * 31 + decim)
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 3).astype(np.complex64)
    g = agc.AGC(loop_bw=0.01, alpha=0.2)
    g.decim = decim
    y = g.steps(x)
    want, gain = reference_steps(x, loop_bw=0.01, alpha=0.2, decim=decim)
    # The chunk's power sum may be accumulated in any order; everything else is
    # fixed, so the outputs agree to float32 rounding.
    np.testing.assert_allclose(y, want, rtol=2e-6, atol=1e-7)
    assert g.gain_db == pytest.approx(gain, rel=1e-6, abs=1e-9)


def test_block_form_levels_to_reference():
    g = agc.AGC()
    g.steps(np.full(1000, 4, np.complex64))
    assert g.gain_db == pytest.approx(-12.0, abs=0.05)
    y = g.steps(np.full(8, 4, np.complex64))
    np.testing.assert_allclose(np.abs(y) ** 2, 1.0, rtol=0.02)


def test_step_loop_is_first_order_with_alpha_one():
    # With alpha 1 the detector is the instantaneous power, so the dB error
    # decays by exactly (1 - 4 bw) per sample: e_n = e_0 (1 - 4 bw)^n.
    bw = 0.01
    g = agc.AGC(ref_db=0.0, loop_bw=bw, alpha=1.0)
    target = 20.0  # input at -20 dB amplitude needs +20 dB
    for n in range(1, 200):
        g.step(0.1 + 0j)
        assert g.gain_db == pytest.approx(target - target * (1 - 4 * bw) ** n, abs=0.02)


def test_steps_at_decim_one_tracks_a_loop_of_step():
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(500) + 1j * rng.standard_normal(500)).astype(np.complex64)
    a, b = agc.AGC(loop_bw=0.005), agc.AGC(loop_bw=0.005)
    a.decim = 1
    ya = a.steps(x)
    yb = np.array([b.step(complex(v)) for v in x], np.complex64)
    # Same loop; only the power sum's precision differs (float32 vs double).
    np.testing.assert_allclose(ya, yb, rtol=1e-5, atol=1e-6)
    assert a.gain_db == pytest.approx(b.gain_db, abs=1e-6)


def test_clip_db_zero_clamps_components_to_unity():
    g = agc.AGC()
    g.clip_db = 0.0
    y = g.steps(np.array([3 - 5j, -2 + 0.5j] * 8, np.complex64))
    assert np.all(np.abs(y.real) <= 1.0) and np.all(np.abs(y.imag) <= 1.0)
    assert y[0] == 1 - 1j
    g.step(9 + 9j)  # the step form takes the new clamp at its next update
    assert g.step(9 - 9j) == 1 - 1j


@pytest.mark.parametrize("db", [-6159.073711285056, -6159.073711285055, -7000.0, math.nan])
def test_gain_and_clamp_vanish_at_the_bottom_of_the_db_range(db):
    # At the lowest in-range value the scaled exponent rounds just below -1023:
    # the amplitude is still (almost) zero there, never an infinity.
    g = agc.AGC()
    g.clip_db = db
    assert np.all(g.steps(np.full(8, 3 - 2j, np.complex64)) == 0)
    g.step(1 + 1j)                       # the step form takes the clamp at its update
    assert g.step(3 - 2j) == 0
    h = agc.AGC()
    blob = bytearray(h.get_state())
    blob[64:72] = struct.pack("<d", db)  # gain_db
    h.set_state(bytes(blob))
    assert h.step(3 - 2j) == 0
    assert h.applied_gain_db == -6153.053111371775


def test_non_finite_input_keeps_the_loop_finite():
    g = agc.AGC()
    x = np.array([np.nan, np.inf, -np.inf, 1e30] * 4, np.complex64)
    y = g.steps(x)
    clip = np.float32(999451.5)
    assert np.all(np.abs(y.real) <= clip)
    assert y[0].real == -clip            # NaN comes out as -clip
    assert math.isfinite(g.gain_db)
    s = g.step(complex(float("nan"), 0))
    assert s.real == -clip and math.isfinite(g.gain_db)
    g.steps(np.ones(64, np.complex64))
    assert math.isfinite(g.gain_db)


def test_steps_conversions_and_out():
    g = agc.AGC()
    y = g.steps([1 + 1j, 2, 3j])
    assert y.dtype == np.complex64 and y.shape == (3,)
    with pytest.raises(TypeError):
        g.steps(np.ones(4, np.complex128))
    x = np.ones((2, 3), np.complex64)
    assert g.steps(x, out=x) is x
    with pytest.raises(ValueError, match=re.escape("out length 7 != input length 6")):
        g.steps(x, out=np.zeros(7, np.complex64))


def test_steps_with_out_overlapping_x_at_an_offset():
    rng = np.random.default_rng(5)
    x = (rng.standard_normal(64) + 1j * rng.standard_normal(64)).astype(np.complex64) * 4
    expected = agc.AGC().steps(x)
    for shift in (1, -1, 7):
        buf = np.zeros(80, np.complex64)
        lo = 8
        buf[lo:lo + 64] = x
        out = buf[lo + shift:lo + shift + 64]
        assert agc.AGC().steps(buf[lo:lo + 64], out=out) is out
        np.testing.assert_array_equal(out, expected)
    inplace = x.copy()
    agc.AGC().steps(inplace, out=inplace)
    np.testing.assert_array_equal(inplace, expected)


def test_telemetry_records_one_pair_per_update():
    tlm = Telemetry(64)
    g = agc.AGC()
    g.set_telemetry(tlm, "rx")
    g.decim = 8
    g.steps(np.full(10, 4, np.complex64))  # chunks of 8 and 2
    recs = tlm.read()
    assert tlm.probes == ["rx.gain_db", "rx.level_db"]
    assert list(recs["id"]) == [0, 1, 0, 1]
    assert recs["value"][2] == np.float32(g.gain_db)
    g.set_telemetry(tlm, "rx", 3)
    for _ in range(7):
        g.step(1 + 0j)
    assert list(tlm.read()["id"]) == [0, 1, 0, 1, 0, 1]  # events 1, 4 and 7
    assert g.set_telemetry(None, "rx") is None
    g.step(1 + 0j)
    assert len(tlm.read()) == 0


def test_telemetry_refusals():
    tlm = Telemetry(16)
    g = agc.AGC()
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        g.set_telemetry(tlm, "agc", 0)
    with pytest.raises(ValueError):
        g.set_telemetry(object.__new__(type("NoCapsule", (), {"_capsule": 5})), "agc")
    with pytest.raises(AttributeError):
        g.set_telemetry(object(), "agc")
    # Cut to 31 bytes, both names would be "ppp...p." and share one probe.
    with pytest.raises(ValueError, match="limited to 31 bytes"):
        g.set_telemetry(tlm._capsule, "p" * 30)
    assert tlm.probes == []  # nothing registers before a refusal


def test_attached_object_keeps_its_context_alive():
    g = agc.AGC()
    tlm = Telemetry(8)
    g.set_telemetry(tlm, "agc")
    cap = tlm._capsule
    del tlm
    gc.collect()
    g.steps(np.ones(256, np.complex64))  # writes into the context: must still be mapped
    assert cap is not None
    g.destroy()


def test_blob_fields_and_restore():
    g = agc.AGC(ref_db=-3.0, loop_bw=0.01, alpha=0.5)
    g.decim = 4
    g.gain_update_period = 2
    for _ in range(3):
        g.step(2 + 1j)
    blob = g.get_state()
    tag, ver, one, zero, length = struct.unpack_from("<4sHBBQ", blob)
    assert (tag, ver, one, zero, length) == (b"AGC ", 3, 1, 0, 120)
    ref_db, bw, alpha, decim, clip_db, period, gain_db, p_avg, g_last, count = \
        struct.unpack_from("<dddQdQdddQ", blob, 16)
    assert (ref_db, bw, alpha, decim, clip_db, period) == (-3.0, 0.01, 0.5, 4, 120.0, 2)
    assert gain_db == g.gain_db and count == 1
    assert struct.unpack_from("<f", blob, 96)[0] == np.float32(999451.5)
    assert blob[100:] == bytes(20)

    h = agc.AGC()
    h.set_state(blob)
    assert (h.ref_db, h.decim, h.gain_update_period) == (-3.0, 4, 2)
    x = np.arange(20, dtype=np.float32).astype(np.complex64)
    assert [h.step(v) for v in x] == [g.step(v) for v in x]

    for bad in (blob[:8] + struct.pack("<Q", 121) + blob[16:], b"AGCX" + blob[4:]):
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            h.set_state(bad)
    loose = bytearray(blob)
    loose[7] = 9
    loose[100:] = b"\x01" * 20
    h.set_state(bytes(loose))
    assert h.get_state()[100:104] == b"\x01" * 4


def test_setters_wrap_and_refuse_wrong_types():
    g = agc.AGC()
    g.decim = -1
    assert g.decim == 2 ** 64 - 1
    with pytest.raises(TypeError):
        g.decim = 1.5
    with pytest.raises(TypeError):
        g.ref_db = "x"
    with pytest.raises(TypeError):
        del g.ref_db
    g.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        g.ref_db = 1.0


@pytest.mark.parametrize("args,want", [
    ((0.0, 0.05, 10.0, 0.5), 0),
    ((0.0025, 0.0, 10.0, 0.5), 0),
    ((0.0025, 1.5, 10.0, 0.5), 0),
    ((0.0025, 0.05, 10.0, 0.0), 0),
    ((0.0025, 0.05, math.inf, 0.5), 0),
    ((0.0025, 0.05, math.nan, 0.5), 0),
    ((0.0025, 0.05, 0.4, 0.5), 1),
])
def test_settling_refusals(args, want):
    assert agc.settling_samples(*args) == want


def test_settling_time_follows_the_loop_time_constant():
    # A loud input (negative error) settles at about the loop's time constant;
    # quiet inputs are slower, never faster.
    fast = agc.settling_samples(0.0025, 1.0, -10.0, 0.5)
    tau = 1 / (4 * 0.0025)
    assert fast == pytest.approx(tau * math.log(10.0 / 0.5), rel=0.05)
    slow = agc.settling_samples(0.0025, 0.05, 10.0, 0.5)
    assert slow > agc.settling_samples(0.0025, 0.05, -10.0, 0.5) > 0
    assert agc.settling_samples(loop_bw=0.0025, alpha=0.05, gain_err_db=10.0, tol_db=0.5) == slow


def test_reinitialising_replaces_the_core():
    tlm = Telemetry(16)
    g = agc.AGC()
    g.set_telemetry(tlm, "rx")
    g.steps(np.full(64, 4, np.complex64))
    tlm.read()
    g.__init__(ref_db=-6.0)
    assert (g.ref_db, g.gain_db, g.decim) == (-6.0, 0.0, 8)
    g.steps(np.full(16, 4, np.complex64))
    assert len(tlm.read()) == 0          # the new core starts detached
