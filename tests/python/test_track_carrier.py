"""Carrier loops of module track: Costas, CarrierMpsk and CarrierNda."""

import ctypes as C
import math
import re

import numpy as np
import pytest

from conftest import load_cores
from tessora import track
from tessora.telemetry import Telemetry

TWO_PI = 6.283185307179586


@pytest.fixture(scope="module")
def lut():
    lib = load_cores("track", {})
    track.Costas()                      # the first loop fills the table
    return np.ctypeslib.as_array((C.c_float * 65536).in_dll(lib, "lo_sin_lut")).copy()


def inc(f):
    """Frequency-to-increment rule: trunc(frac(f) 2^32), 0 for NaN/inf/whole."""
    if not math.isfinite(f):
        return 0
    frac = f - math.floor(f)
    v = frac * 4294967296.0
    if not v > 0:
        return 0
    return 0xFFFFFFFF if frac >= 1.0 else int(v)


def derotate(x, phases, lut):
    i = (phases >> 16).astype(np.int64)
    sn = lut[i]
    cs = lut[(i + 0x4000) & 0xFFFF]
    re = x.real * cs + x.imag * sn
    im = x.imag * cs - x.real * sn
    return re.astype(np.float32), im.astype(np.float32)


def psk(rng, m, nsym, sps, offset, f, esno_db=None, phase0=0.3):
    """M-PSK symbols (45-degree offset for m = 4), held sps samples, rotated by
    a carrier of f cycles per sample, with complex noise at Es/N0."""
    k = rng.integers(0, m, nsym)
    pts = np.exp(1j * (2 * np.pi * k / m + offset))
    x = np.repeat(pts, sps) * np.exp(1j * (2 * np.pi * f * np.arange(nsym * sps) + phase0))
    if esno_db is not None:
        sigma = math.sqrt(sps / 10 ** (esno_db / 10) / 2)  # per-sample noise, per component
        x = x + sigma * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return x.astype(np.complex64), pts


def split_run(obj, x, cuts):
    parts = [obj.steps(np.ascontiguousarray(x[a:b])) for a, b in zip([0, *cuts], [*cuts, len(x)])]
    return np.concatenate(parts)


# ---------------------------------------------------------------------------
# Frozen loops (bn = 0) against the de-rotation computed in numpy

@pytest.mark.parametrize("kind", ["costas", "mpsk2", "mpsk4", "mpsk8"])
def test_frozen_dump_loops_match_numpy(lut, kind):
    rng = np.random.default_rng(7)
    tsamps, f0, nsym = 8, 0.0123, 300
    x = (rng.standard_normal(tsamps * nsym) + 1j * rng.standard_normal(tsamps * nsym)).astype(np.complex64)
    if kind == "costas":
        loop = track.Costas(bn=0.0, init_norm_freq=f0, tsamps=tsamps)
    else:
        loop = track.CarrierMpsk(bn=0.0, init_norm_freq=f0, tsamps=tsamps, m=int(kind[-1]))
    y = loop.steps(x)
    # The first symbol runs at inc(f0); every dump resets the increment from the
    # integrator, f0 * 2 pi * T / T / 2 pi, and nudges the phase by nothing.
    steps = np.full(x.size, inc(f0), np.uint64)
    steps[tsamps:] = inc(f0 * TWO_PI * tsamps / tsamps / TWO_PI)
    phases = (np.concatenate([[0], np.cumsum(steps)[:-1]]) % 2 ** 32).astype(np.uint32)
    re, im = derotate(x, phases, lut)
    acc_re = np.cumsum(re.reshape(nsym, tsamps), axis=1, dtype=np.float32)[:, -1]
    acc_im = np.cumsum(im.reshape(nsym, tsamps), axis=1, dtype=np.float32)[:, -1]
    assert np.array_equal(y.real, acc_re / np.float32(tsamps))
    assert np.array_equal(y.imag, acc_im / np.float32(tsamps))


def test_frozen_nda_matches_numpy(lut):
    rng = np.random.default_rng(8)
    x = (rng.standard_normal(5000) + 1j * rng.standard_normal(5000)).astype(np.complex64)
    loop = track.CarrierNda(bn=0.0, init_norm_freq=-0.0377, sps=8, n=2, m=4)
    y = loop.steps(x)
    phases = ((np.arange(x.size, dtype=np.uint64) * inc(-0.0377)) % 2 ** 32).astype(np.uint32)
    re, im = derotate(x, phases, lut)
    assert np.array_equal(y.real, re) and np.array_equal(y.imag, im)
    assert loop.norm_freq == -0.0377


# ---------------------------------------------------------------------------
# Pull-in and lock

def test_costas_pulls_in_bpsk():
    rng = np.random.default_rng(0)
    x, _ = psk(rng, 2, 4000, 16, 0.0, 0.003)
    c = track.Costas(bn=0.05, zeta=0.707, tsamps=16)
    y = c.steps(x)
    assert len(y) == 4000
    assert round(c.norm_freq, 4) == 0.003 and c.lock_metric > 0.9 and c.locked
    c.reset()
    assert (c.norm_freq, c.lock_metric, c.locked) == (0.0, 0.0, False)
    first = c.steps(x)
    c.reset()
    assert np.array_equal(c.steps(x), first)


@pytest.mark.parametrize("m,f,esno_db", [(2, 0.002, 10.0), (4, 0.002, 14.0), (8, -0.0015, 20.0)])
def test_mpsk_pulls_in_with_noise(m, f, esno_db):
    rng = np.random.default_rng(m)
    offset = np.pi / 4 if m == 4 else 0.0
    x, pts = psk(rng, m, 6000, 16, offset, f, esno_db)
    loop = track.CarrierMpsk(bn=0.04, zeta=0.707, tsamps=16, bn_fll=0.02, m=m)
    y1 = loop.steps(x[:16 * 3000])
    assert len(y1) == 3000 and loop.lock_metric > 0.9
    loop.configure(0.004, 0.707)             # narrow for tracking, estimate kept
    loop.bn_fll = 0.0
    y = loop.steps(x[16 * 3000:])
    assert loop.norm_freq == pytest.approx(f, abs=2e-5)
    assert loop.lock_metric > 0.9
    # After pull-in every symbol sits on the constellation, all turned by one
    # of the m ambiguous rotations.
    r = y[-500:] / pts[-500:]
    err = np.angle(r * np.conj(np.mean(r)))
    assert np.mean(np.abs(err) < np.pi / m) > 0.99


def test_mpsk_documented_qpsk_pull_in():
    rng = np.random.default_rng(1)
    x, _ = psk(rng, 4, 400, 16, np.pi / 4, 0.002, phase0=0.0)
    loop = track.CarrierMpsk(bn=0.04, zeta=0.707, tsamps=16, bn_fll=0.02, m=4)
    assert len(loop.steps(x)) == 400
    assert round(loop.norm_freq, 4) == 0.002 and round(loop.lock_metric, 2) == 1.0
    loop.reset()
    assert loop.norm_freq == 0.0


@pytest.mark.parametrize("m,n,esno_db", [(2, 2, 16.0), (4, 4, 20.0), (8, 4, 25.0)])
def test_nda_pulls_in(m, n, esno_db):
    rng = np.random.default_rng(10 + m)
    offset = np.pi / 4 if m == 4 else 0.0
    x, _ = psk(rng, m, 16000, 8, offset, 0.001, esno_db)
    loop = track.CarrierNda(bn=0.01, zeta=0.707, sps=8, n=n, m=m)
    assert len(loop.steps(x[:8 * 8000])) == 8 * 8000
    loop.bn = 0.001                           # narrow for tracking, estimate kept
    loop.steps(x[8 * 8000:])
    assert loop.norm_freq == pytest.approx(0.001, abs=2e-5)
    assert loop.lock > 0.5 and loop.locked


def test_nda_documented_carrier():
    rng = np.random.default_rng(3)
    n = 40000
    x = (np.exp(2j * np.pi * 0.001 * np.arange(n))
         + 0.05 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    loop = track.CarrierNda(bn=0.01, zeta=0.707, sps=8, n=4, m=4)
    assert len(loop.steps(x)) == n
    assert round(loop.norm_freq, 4) == 0.001 and loop.lock > 0.95 and loop.locked
    loop.configure_lock(0.9, 0.8, 2, 2)
    assert loop.locked, "a held lock survives configure_lock"
    loop.reset()
    assert (loop.norm_freq, loop.lock, loop.locked) == (0.0, 0.0, False)


def test_costas_configure_and_lock_settings():
    c = track.Costas(init_norm_freq=0.01, tsamps=4)
    c.configure(0.02, 1.0)
    assert c.bn == 0.02 and c.norm_freq == 0.01
    c.steps(np.ones(4 * 100, np.complex64) * np.exp(2j * np.pi * 0.01 * np.arange(400)).astype(np.complex64))
    assert c.locked
    c.configure_lock(0.99, 0.98, 1, 1000)
    assert c.locked
    c.bn = 0.07
    assert c.bn == 0.07
    c.bn_fll = 0.01
    assert c.bn_fll == 0.01
    c.norm_freq = 0.2
    assert c.norm_freq == 0.2 and not c.locked


def test_mpsk_decisions_and_bpsk_error_matches_costas():
    for m, points in [(4, [45, 135, 225, 315]), (2, [0, 180]), (8, list(range(0, 360, 45)))]:
        for deg in points:
            for jitter in (-10, 0, 10):
                loop = track.CarrierMpsk(bn=0.0, tsamps=1, m=m)
                p = np.exp(1j * np.deg2rad(deg + jitter))
                loop.steps(np.array([p], np.complex64))
                assert loop.last_error == pytest.approx(math.sin(np.deg2rad(jitter)), abs=1e-6)
    rng = np.random.default_rng(4)
    for z in (rng.standard_normal(20) + 1j * rng.standard_normal(20)).astype(np.complex64):
        a = track.CarrierMpsk(bn=0.0, tsamps=1, m=2)
        b = track.Costas(bn=0.0, tsamps=1)
        a.steps(np.array([z]))
        b.steps(np.array([z]))
        assert a.last_error == pytest.approx(np.sign(z.real) * z.imag / abs(z), rel=1e-5)
        assert a.last_error == pytest.approx(b.last_error, rel=1e-5)


def test_fll_term_only_when_enabled():
    rng = np.random.default_rng(5)
    x, _ = psk(rng, 2, 50, 16, 0.0, 0.004)
    plain = track.Costas(bn=0.05, tsamps=16)
    zero = track.Costas(bn=0.05, tsamps=16, bn_fll=0.0)
    assisted = track.Costas(bn=0.05, tsamps=16, bn_fll=0.05)
    a, b = plain.steps(x[:16]), assisted.steps(x[:16])
    assert np.array_equal(a, b) and plain.norm_freq == assisted.norm_freq   # first dump: no previous
    assert np.array_equal(plain.steps(x[16:]), zero.steps(x)[1:])
    assisted.steps(x[16:32])
    plain2 = track.Costas(bn=0.05, tsamps=16)
    plain2.steps(x[:32])
    assert assisted.norm_freq != plain2.norm_freq


# ---------------------------------------------------------------------------
# Blocks, counts and output buffers

@pytest.mark.parametrize("make", [
    lambda: track.Costas(bn=0.05, tsamps=7, bn_fll=0.01),
    lambda: track.CarrierMpsk(bn=0.05, tsamps=5, bn_fll=0.02, m=8),
    lambda: track.CarrierNda(bn=0.02, sps=16, n=4, m=2),
], ids=["costas", "mpsk", "nda"])
def test_block_splits_equal_one_call(make):
    rng = np.random.default_rng(6)
    x, _ = psk(rng, 4, 700, 5, np.pi / 4, 0.003, 15.0)
    whole_obj, split_obj = make(), make()
    whole = whole_obj.steps(x)
    cuts = sorted(rng.choice(np.arange(1, x.size), 40, replace=False).tolist())
    assert np.array_equal(split_run(split_obj, x, [1, 2, 3] + [c for c in cuts if c > 3]), whole)
    assert whole_obj.get_state() == split_obj.get_state()


def test_symbol_counts_and_out_buffers():
    c = track.Costas(tsamps=64)
    out = np.zeros(640, np.complex64)
    res = c.steps(np.ones(640, np.complex64), out=out)
    assert len(res) == 10 and np.shares_memory(res, out) and res.base is out
    assert c.steps_max_out() == 0
    with pytest.raises(ValueError, match=re.escape("out has 3 elements, need >= 5")):
        c.steps(np.ones(5, np.complex64), out=np.zeros(3, np.complex64))
    m = track.CarrierMpsk(tsamps=16)
    counts = [len(m.steps(np.ones(n, np.complex64))) for n in (5, 10, 1, 40, 16)]
    assert counts == [0, 0, 1, 2, 1]              # floor((pending + n) / tsamps)
    assert len(track.CarrierMpsk(tsamps=0).steps(np.ones(9, np.complex64))) == 9
    assert len(track.Costas(tsamps=0).steps(np.ones(9, np.complex64))) == 9
    assert len(track.Costas(tsamps=4).steps(np.ones(3, np.complex64))) == 0
    nda = track.CarrierNda()
    x = np.arange(12, dtype=np.complex64).reshape(3, 4)
    assert nda.steps(x).shape == (12,)
    inplace = np.ones(8, np.complex64)
    res = track.CarrierNda(bn=0.0).steps(inplace, out=inplace)
    assert np.allclose(res, 1.0)


def test_refused_parameters():
    for kw in [dict(sps=10, n=4), dict(m=3), dict(n=0), dict(sps=260, n=4), dict(sps=0)]:
        with pytest.raises(MemoryError, match=re.escape("carrier_nda_create returned NULL")):
            track.CarrierNda(**kw)
    nda = track.CarrierNda(sps=256, n=4)
    assert (nda.sps, nda.n, nda.m) == (256, 4, 4)
    for m in (0, 3, 6, 16):
        with pytest.raises(MemoryError, match=re.escape("carrier_mpsk_create returned NULL")):
            track.CarrierMpsk(m=m)
    assert track.CarrierMpsk(m=8).m == 8


# ---------------------------------------------------------------------------
# Non-finite input

def test_non_finite_samples_do_not_stop_the_loops():
    rng = np.random.default_rng(9)
    x, _ = psk(rng, 2, 3000, 8, 0.0, 0.002)
    bad = x.copy()
    bad[800:803] = [complex(np.nan, 0), complex(np.inf, -np.inf), complex(1e38, 1e38)]
    for make in (lambda: track.Costas(bn=0.05, tsamps=8, bn_fll=0.01),
                 lambda: track.CarrierMpsk(bn=0.05, tsamps=8, bn_fll=0.01, m=2),
                 lambda: track.CarrierNda(bn=0.01, sps=8, n=2, m=2)):
        loop = make()
        y = loop.steps(bad)
        assert np.isfinite(loop.norm_freq) and np.isfinite(loop.last_error)
        assert loop.norm_freq == pytest.approx(0.002, abs=1e-5)
        assert np.isfinite(y[-100:]).all()
        blob = loop.get_state()
        assert np.isfinite(np.frombuffer(blob[32:80], np.float64)).all()


SPIKE_AT = 20000


@pytest.fixture(scope="module")
def nda_qpsk_and_clean_run():
    rng = np.random.default_rng(39)
    x, _ = psk(rng, 4, 10000, 8, np.pi / 4, 0.0013, esno_db=20.0)
    loop = track.CarrierNda(0.01, 0.707, 0.0, 8, 4, 4)
    loop.steps(x[:SPIKE_AT])
    assert loop.locked
    loop.steps(x[SPIKE_AT:])
    return x, loop.lock


@pytest.mark.parametrize("bad", [
    [1e8], [-1e8j], [1e30], [complex(3e38, -3e38)], [1e4 + 1e4j],
    [1e30, 1e8],                        # the smaller one absorbed by the larger
    [complex(np.nan, 0)], [complex(0, np.inf)], [complex(np.inf, -np.inf)],
], ids=str)
def test_nda_recovers_from_one_bad_sample(nda_qpsk_and_clean_run, bad):
    """While a huge sample sits in the float32 sum of the moving-average arm
    the window's other samples are absorbed into its rounding; once it has
    left, that rounding must not stay behind as an offset (the loop then lost
    lock for good). A bad burst costs a bounded transient, as NaN does."""
    x, clean_lock = nda_qpsk_and_clean_run
    x = x.copy()
    x[SPIKE_AT:SPIKE_AT + len(bad)] = bad
    loop = track.CarrierNda(0.01, 0.707, 0.0, 8, 4, 4)
    y = loop.steps(x)
    assert np.isfinite(y[SPIKE_AT + 8:]).all()
    assert loop.locked and loop.lock == pytest.approx(clean_lock, abs=0.05)
    assert loop.norm_freq == pytest.approx(0.0013, abs=2e-5)


def test_huge_finite_prompts_do_not_stop_the_frequency_assist():
    """Samples large enough that successive prompts overflow the assist's
    cross product (finite in float32, |x| ~ 1e25) used to leave NaN in the
    integrator, and the loop never tracked again."""
    rng = np.random.default_rng(4)
    x, _ = psk(rng, 2, 3000, 8, 0.0, 0.002)
    for big in (1e25, 1e30, 3e38):
        bad = x.copy()
        bad[800:880] *= big
        for make in (lambda: track.Costas(bn=0.05, tsamps=8, bn_fll=0.01),
                     lambda: track.CarrierMpsk(bn=0.05, tsamps=8, bn_fll=0.01, m=2)):
            loop = make()
            loop.steps(bad)
            assert loop.norm_freq == pytest.approx(0.002, abs=1e-5)
            assert loop.lock_metric == pytest.approx(1.0, abs=0.01)


def test_nan_dumps_coast_and_leave_no_phase_step():
    c = track.Costas(bn=0.05, tsamps=1)
    c.steps(np.array([complex(np.nan, np.nan)] * 3, np.complex64))
    assert c.norm_freq == 0.0
    c.steps(np.ones(5, np.complex64))
    assert c.norm_freq == 0.0 and c.last_error == 0.0


@pytest.mark.parametrize("bn", [math.nan, math.inf, -math.inf])
def test_non_finite_gains_give_no_phase_step(bn):
    """Gains are not validated: a NaN proportional term (an infinite bandwidth
    gives NaN gains too) turns into no phase nudge and no increment, by the
    frequency-to-increment rule, so the oscillator stays at phase 0."""
    x = np.exp(1j * np.linspace(0, 3, 64)).astype(np.complex64)
    for loop in (track.Costas(tsamps=1), track.CarrierMpsk(tsamps=1, m=2),
                 track.CarrierNda(sps=8, n=4)):
        loop.bn = bn
        assert np.array_equal(loop.steps(x), x)


# ---------------------------------------------------------------------------
# Telemetry

def test_telemetry_records_per_event():
    tlm = Telemetry(4096)
    c = track.Costas(tsamps=8)
    c.set_telemetry(tlm, "car")
    c.steps(np.ones(8 * 5, np.complex64))
    assert tlm.probes[:4] == ["car.lock", "car.e", "car.freq", "car.locked"]
    recs = tlm.read()
    assert recs["id"].tolist() == [0, 1, 2, 3] * 5
    assert recs["value"][3::4].tolist() == [0.0] * 5
    assert recs["value"][-4] == np.float32(c.lock_metric)
    nda = track.CarrierNda(sps=8, n=4)
    nda.set_telemetry(tlm, "nda", decim=3)
    nda.steps(np.ones(9, np.complex64))
    recs = tlm.read()
    assert len(recs) == 4 * 3 and recs["value"][-2] == np.float32(nda.norm_freq)
    assert nda.set_telemetry(None, "sync") is None
    nda.steps(np.ones(9, np.complex64))
    assert len(tlm.read()) == 0
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        c.set_telemetry(tlm, "car", 0)
    m = track.CarrierMpsk()
    assert not hasattr(m, "set_telemetry")


@pytest.mark.parametrize("make", [lambda: track.Costas(tsamps=1), lambda: track.CarrierNda()],
                         ids=["costas", "nda"])
def test_failed_attachment_keeps_the_old_one(make):
    from tessora import agc
    old, full = Telemetry(1024), Telemetry(1024)
    fillers = [track.Costas() for _ in range(15)] + [agc.AGC()]
    for i, f in enumerate(fillers):
        f.set_telemetry(full, f"fill{i}")       # 62 of the 64 probe slots
    loop = make()
    loop.set_telemetry(old, "car")
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        loop.set_telemetry(full, "late")        # two probes fit, the third does not
    assert len(full.probes) == 62               # and neither stays registered
    loop.steps(np.ones(2, np.complex64))
    assert len(old.read()) == 8 and len(full.read()) == 0


def test_telemetry_attachment_keeps_the_context_alive():
    c = track.Costas(tsamps=2)
    tlm = Telemetry(64)
    c.set_telemetry(tlm, "car")
    capsule = tlm._capsule
    tlm.close()
    del tlm
    c.steps(np.ones(64, np.complex64))      # still writes into a live context
    c.destroy()
    assert capsule is not None


# ---------------------------------------------------------------------------
# State blobs

def layout(blob, tag, version, size):
    assert blob[:4] == tag and int.from_bytes(blob[4:6], "little") == version
    assert blob[6:8] == b"\x01\x00" and int.from_bytes(blob[8:16], "little") == size


@pytest.mark.parametrize("make,tag,version,size", [
    (lambda: track.Costas(bn=0.05, tsamps=7, bn_fll=0.01), b"CSTS", 3, 232),
    (lambda: track.CarrierMpsk(bn=0.05, tsamps=5, bn_fll=0.02, m=8), b"CMPK", 1, 192),
    (lambda: track.CarrierNda(bn=0.02, sps=16, n=4, m=2), b"CNDA", 5, 768),
], ids=["costas", "mpsk", "nda"])
def test_blob_restores_bit_identical_continuation(make, tag, version, size):
    rng = np.random.default_rng(11)
    x, _ = psk(rng, 2, 400, 5, 0.0, 0.003, 12.0)
    a = make()
    a.steps(x[:1003])
    blob = a.get_state()
    layout(blob, tag, version, size)
    b = make()
    b.set_state(blob)
    assert np.array_equal(a.steps(x[1003:]), b.steps(x[1003:]))
    for bad in (b"XXXX" + blob[4:], blob[:4] + bytes([version + 1]) + blob[5:]):
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            b.set_state(bad)


def test_blob_field_offsets():
    c = track.Costas(bn=0.05, zeta=0.8, init_norm_freq=0.01, tsamps=7, bn_fll=0.02)
    c.steps(np.ones(10, np.complex64))
    tlm = Telemetry(64)
    c.set_telemetry(tlm, "car")
    blob = c.get_state()
    u64 = lambda off: int.from_bytes(blob[off:off + 8], "little")    # noqa: E731
    f64 = lambda off: np.frombuffer(blob[off:off + 8], np.float64)[0]  # noqa: E731
    assert u64(80) == 7 and f64(88) == 0.01 and f64(96) == 0.05 and f64(104) == 0.8
    assert f64(112) == 0.02 and f64(120) == 0.08 and u64(136) == 3
    assert f64(160) == c.lock_metric and f64(200) == c.last_error
    assert blob[208:] == b"\0" * 24
    nda = track.CarrierNda(sps=16, n=2, m=8)
    nb = nda.get_state()
    assert int.from_bytes(nb[80:88], "little") == 16 and nb[88:92] == (8).to_bytes(4, "little")
    assert int.from_bytes(nb[96:104], "little") == 8 and int.from_bytes(nb[128:136], "little") == 8
    mb = track.CarrierMpsk(m=2, tsamps=3).get_state()
    assert mb[128:132] == (2).to_bytes(4, "little") and int.from_bytes(mb[80:88], "little") == 3


def patched(blob, off, value, width=8):
    return blob[:off] + value.to_bytes(width, "little", signed=value < 0) + blob[off + width:]


def test_blobs_with_out_of_range_fields_are_refused():
    nda = track.CarrierNda(sps=16, n=4)
    nda.steps(np.ones(7, np.complex64))
    blob = nda.get_state()
    for off, value, width in [(128, 0, 8), (128, 65, 8), (136, 4, 8), (136, 1 << 40, 8),
                              (88, 3, 4), (728, 0, 4), (740, 2, 4)]:
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            nda.set_state(patched(blob, off, value, width))
    assert nda.get_state() == blob
    nda.set_state(patched(patched(blob, 128, 64, 8), 136, 63, 8))   # a full ring is fine
    nda.steps(np.ones(200, np.complex64))
    c = track.Costas(tsamps=8)
    cb = c.get_state()
    for off, value in [(80, 0), (136, 8), (136, 1 << 62)]:
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            c.set_state(patched(cb, off, value))
    m = track.CarrierMpsk(tsamps=8)
    mb = m.get_state()
    for off, value, width in [(80, 0, 8), (144, 8, 8), (128, 6, 4), (128, 0, 4)]:
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            m.set_state(patched(mb, off, value, width))
