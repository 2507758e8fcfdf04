"""Symbol timing: SymbolSync (interpolating synchroniser) and RateSync (timing
loop steering a matched rate converter)."""

import ctypes
import re
import struct

import numpy as np
import pytest

from conftest import load_cores
from tessora import track
from tessora.telemetry import Telemetry

c_double, c_int, c_size_t, c_void_p = ctypes.c_double, ctypes.c_int, ctypes.c_size_t, ctypes.c_void_p


@pytest.fixture(scope="module")
def cores():
    return load_cores("track", {
        "symsync_s_curve": (c_double, [c_int, c_int, c_size_t, c_double, c_double]),
        "symsync_ted_slope": (c_double, [c_int, c_int, c_size_t, c_double]),
        "ratesync_create": (c_void_p, [c_int, c_size_t, c_size_t, c_size_t, c_int, c_double,
                                       c_double, c_double, c_double]),
        "ratesync_destroy": (None, [c_void_p]),
        "ratesync_steps": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t]),
        "farrow_create": (c_void_p, [ctypes.c_int32]),
        "farrow_destroy": (None, [c_void_p]),
        "farrow_delay": (c_size_t, [c_void_p, c_void_p, c_size_t, c_void_p, c_size_t, c_double]),
    })


# ---------------------------------------------------------------------------
# Waveforms generated here: pulses evaluated in closed form at the sample
# instants of a receiver whose clock differs from the transmitter's.

def raised_cosine(t, beta):
    t = np.asarray(t, float)
    den = 1.0 - (2.0 * beta * t) ** 2
    sing = np.abs(den) < 1e-10
    safe = np.where(sing, 1.0, den)
    out = np.sinc(t) * np.cos(np.pi * beta * t) / safe
    return np.where(sing, np.pi / 4 * np.sinc(1.0 / (2.0 * beta)), out)


def root_raised_cosine(t, beta):
    t = np.asarray(t, float)
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    sing = np.abs(np.abs(t) - 1.0 / (4.0 * beta)) < 1e-9
    rest = ~(zero | sing)
    out[zero] = 1.0 + beta * (4.0 / np.pi - 1.0)
    a = np.pi / (4.0 * beta)
    out[sing] = beta / np.sqrt(2.0) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
    tr = t[rest]
    out[rest] = (np.sin(np.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(np.pi * tr * (1 + beta))) \
        / (np.pi * tr * (1 - (4 * beta * tr) ** 2))
    return out


def modulated(symbols, period, pulse, t0=0.37, span=10):
    """sum_j a_j p((k - j*period - t0) / period) at the samples k."""
    n = int((len(symbols) - span) * period)
    k = np.arange(n)[:, None]
    j = np.floor((k - t0) / period).astype(int) + np.arange(-span, span + 1)[None, :]
    valid = (j >= 0) & (j < len(symbols))
    a = np.where(valid, symbols[np.clip(j, 0, len(symbols) - 1)], 0)
    return (a * pulse((k - j * period - t0) / period)).sum(axis=1).astype(np.complex64)


def psk_symbols(n, m, seed):
    rng = np.random.default_rng(seed)
    if m == 2:
        return (2.0 * rng.integers(0, 2, n) - 1).astype(complex)
    return np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n)))


# ---------------------------------------------------------------------------
# SymbolSync: interpolation on the timing NCO's own strobes

def strobes(n, sps, inc=None):
    """(sample count, mu) of every on-time strobe of a frozen loop over n inputs."""
    inc = int(2**32 // sps) if inc is None else inc
    phase, out = 0, []
    for k in range(1, n + 1):
        new = phase + inc
        if new >= 2**32:
            out.append((k, np.float32(1.0 - (new - 2**32) / inc)))
        phase = new % 2**32
    return out


@pytest.mark.parametrize("order,sps,poly", [
    ("cubic", 3, [0.002, -0.05, 0.3, -1.0]),
    ("cubic", 5, [-0.001, 0.02, 0.5, 2.0]),
    ("parabolic", 3, [0.0, 0.0, 0.25, -3.0]),
    ("linear", 7, [0.0, 0.0, -0.125, 1.0]),
])
def test_frozen_loop_interpolates_polynomials_exactly_at_its_strobes(order, sps, poly):
    # bn = 0: no loop gain, so the NCO runs at 2^32/sps and the strobe
    # positions follow from integer arithmetic alone. The Farrow structure of
    # each order reproduces polynomials up to its degree.
    n = 240
    t = np.arange(n, dtype=float)
    x = (np.polyval(poly, t) + 1j * np.polyval(poly, (n - t) / 4)).astype(np.complex64)
    s = track.SymbolSync(sps=sps, bn=0.0, order=order)
    y = s.steps(x)
    st = strobes(n, sps)[1:]  # the first strobe primes the detector
    assert len(y) == len(st)
    pos = np.array([k - 3 + float(mu) for k, mu in st])
    want = np.polyval(poly, pos) + 1j * np.polyval(poly, (n - pos) / 4)
    np.testing.assert_allclose(y, want, rtol=2e-6, atol=2e-5)
    assert s.rate == sps and s.timing_error != 0.0


@pytest.mark.parametrize("order", ["linear", "parabolic", "cubic"])
@pytest.mark.parametrize("sps", [3, 5])
def test_interpolants_are_the_farrow_interpolators_to_the_bit(cores, order, sps):
    rng = np.random.default_rng(sps)
    n = 120
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    y = track.SymbolSync(sps=sps, bn=0.0, order=order).steps(x)
    code = {"linear": 0, "parabolic": 1, "cubic": 2}[order]
    want = []
    for k, mu in strobes(n, sps)[1:]:
        f = cores.farrow_create(code)
        out = np.empty(k, np.complex64)
        cores.farrow_delay(f, x.ctypes.data, k, out.ctypes.data, k, float(mu))
        cores.farrow_destroy(f)
        want.append(out[-1])
    assert y.tobytes() == np.array(want, np.complex64).tobytes()


def test_square_wave_gives_one_symbol_per_wrap_but_the_first():
    s = track.SymbolSync(sps=4, bn=0.02, zeta=0.707)
    x = np.repeat(np.array([1, -1, 1, -1], np.complex64), 128)
    y = s.steps(x)
    assert len(y) == 127
    assert set(np.sign(y.real)) == {-1.0, 1.0}
    assert abs(s.rate - 4.0) < 0.01


def test_sps_one_never_strobes_and_two_strobes_every_other_sample():
    x = np.exp(1j * np.arange(64)).astype(np.complex64)
    assert len(track.SymbolSync(sps=1).steps(x)) == 0
    assert len(track.SymbolSync(sps=0).steps(x)) == 0
    assert len(track.SymbolSync(sps=2, bn=0.0).steps(x)) == 31


@pytest.mark.parametrize("ted", ["gardner", "dttl"])
@pytest.mark.parametrize("m", [2, 4])
@pytest.mark.parametrize("offset", [100e-6, -100e-6, 1e-3, -1e-3])
def test_symbol_sync_tracks_a_clock_offset(ted, m, offset):
    sps, nsym = 4, 30000
    period = sps * (1.0 + offset)
    a = psk_symbols(nsym, m, seed=7)
    x = modulated(a, period, lambda t: raised_cosine(t, 0.35))
    s = track.SymbolSync(sps=sps, bn=0.01, ted=ted)
    y = s.steps(x)
    # One symbol per true period (the first strobe primes the detector): at
    # 100 ppm the nominal clock would be 3 symbols off.
    assert abs(len(y) + 1 - len(x) / period) <= 1.5
    # The smoothed rate carries the loop's jitter.
    assert abs(s.rate / sps - 1.0 - offset) < 1e-3
    # Settled on the eye's centre: every symbol near its constellation point.
    tail = y[-1000:]
    ideal = np.sign(tail.real) + 1j * np.sign(tail.imag) * (m == 4)
    if m == 4:
        ideal /= np.sqrt(2)
    evm = np.sqrt(np.mean(np.abs(tail - ideal) ** 2))
    assert evm < 0.05
    assert s.locked


def test_lock_statistic_stays_low_on_noise_and_declares_on_a_clean_eye():
    rng = np.random.default_rng(3)
    noise = ((rng.standard_normal(40000) + 1j * rng.standard_normal(40000)) / np.sqrt(2))
    s = track.SymbolSync(sps=4)
    s.steps(noise.astype(np.complex64))
    assert not s.locked
    assert abs(s.lock_stat) < 0.2       # the look has mean 0 on noise
    x = modulated(psk_symbols(4000, 4, seed=1), 4.0, lambda t: raised_cosine(t, 0.35))
    s.steps(x)
    assert s.locked and s.lock_stat > 0.4


def test_lock_configuration():
    s = track.SymbolSync()
    blob = s.get_state()
    avgs, = struct.unpack_from("<Q", blob, 224)
    up, down = struct.unpack_from("<dd", blob, 240)
    assert avgs == 133 and round(up, 6) == round(down, 6) == 0.310985
    with pytest.raises(ValueError, match=re.escape("configure_lock failed (rc=-4)")):
        s.configure_lock(rolloff=0.35, esno_min_db=10.0, pfa=0.9, pd=0.9)
    assert s.get_state() == blob
    s.configure_lock_raw(0, 0.2, 0.1, 0, 0)
    blob = s.get_state()
    assert struct.unpack_from("<Q", blob, 224) == (1,)
    assert struct.unpack_from("<ddII", blob, 240) == (0.2, 0.1, 1, 1)
    # A held lock survives new settings; only the verify run and block go.
    x = modulated(psk_symbols(1000, 2, seed=2), 4.0, lambda t: raised_cosine(t, 0.35))
    s = track.SymbolSync()
    s.steps(x)
    assert s.locked
    s.configure_lock_raw(64, 0.9, 0.8, 2, 4)
    assert s.locked


def test_reset_returns_to_the_start():
    x = modulated(psk_symbols(800, 4, seed=4), 4.002, lambda t: raised_cosine(t, 0.35))
    s = track.SymbolSync(sps=4)
    first = s.steps(x)
    s.reset()
    assert s.rate == 4.0 and s.timing_error == 0.0 and not s.locked
    assert struct.unpack_from("<I", s.get_state(), 16) == (0,)
    np.testing.assert_array_equal(s.steps(x), first)


@pytest.mark.parametrize("make", [
    lambda: track.SymbolSync(sps=4, ted="dttl"),
    lambda: track.SymbolSync(sps=5, order="parabolic"),
    lambda: track.RateSync(sps=4.0),
    lambda: track.RateSync(sps=6.5, pulse="iandd", m=4, ted="dttl"),
], ids=["symsync-dttl", "symsync-parabolic", "ratesync-rrc", "ratesync-iandd-dttl"])
def test_block_splits_state_round_trip_and_threads_agree(make):
    x = modulated(psk_symbols(1500, 4, seed=5), 4.0 * 1.0007, lambda t: root_raised_cosine(t, 0.35))
    whole = make().steps(x)
    rng = np.random.default_rng(0)
    cuts = np.sort(rng.choice(np.arange(1, len(x)), 40, replace=False))
    split = make()
    parts = [split.steps(p) for p in np.split(x, cuts)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    # A blob taken mid-stream continues identically in another object.
    a = make()
    head = a.steps(x[:2501])
    b = make()
    b.steps(x[:77])
    b.set_state(a.get_state())
    np.testing.assert_array_equal(np.concatenate([head, b.steps(x[2501:])]), whole)
    # out= takes the symbols in place and returns a view of it.
    out = np.full(len(x) + 3, 9, np.complex64)
    got = make().steps(x, out=out)
    assert got.base is out and np.array_equal(got, whole) and np.shares_memory(got, out)
    # x itself as out.
    xc = x.copy()
    got = make().steps(xc, out=xc)
    np.testing.assert_array_equal(got, whole)


def test_out_too_small_is_refused():
    s = track.SymbolSync()
    with pytest.raises(ValueError, match=re.escape("out has 5 elements, need >= 6")):
        s.steps(np.ones(6, np.complex64), out=np.zeros(5, np.complex64))
    assert s.steps_max_out() == 0 and track.RateSync().steps_max_out() == 0


def test_symbol_sync_state_blob_refusals():
    s = track.SymbolSync()
    s.steps(np.ones(100, np.complex64))
    blob = bytearray(s.get_state())
    assert blob[:8] == b"SYNC\x05\x00\x01\x00" and len(blob) == 304
    assert blob[272:] == bytes(32)

    def patched(off, fmt, v):
        b = bytearray(blob)
        struct.pack_into(fmt, b, off, v)
        return bytes(b)

    for bad in (patched(4, "<H", 4), patched(6, "B", 0), patched(8, "<I", 303),
                patched(224, "<Q", 0),        # avgs 0
                patched(216, "<Q", 133),      # a block already past its end
                patched(144, "<i", 2),        # have_prev not 0/1
                patched(128, "<Q", 0),        # sps 0
                patched(268, "<i", 5),        # lock flag not 0/1
                patched(256, "<I", 0)):       # n_up 0
        with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
            s.set_state(bad)
    assert s.get_state() == bytes(blob)


def test_restore_keeps_the_targets_telemetry():
    tlm = Telemetry(4096)
    a, b = track.SymbolSync(), track.SymbolSync()
    b.set_telemetry(tlm, "rx")
    x = np.tile(np.array([1, 1, 1, 1, -1, -1, -1, -1], np.complex64), 40)
    a.steps(x)
    b.set_state(a.get_state())
    n = len(b.steps(x))
    assert n > 0 and len(tlm.read()) == 5 * n


def test_symbol_sync_telemetry_probes():
    tlm = Telemetry(4096)
    s = track.SymbolSync(sps=4)
    assert s.set_telemetry(tlm, "sync") is None
    assert tlm.probes == ["sync.e", "sync.freq", "sync.rate", "sync.lock", "sync.locked"]
    x = np.repeat(np.array([1, -1] * 8, np.complex64), 8)
    y = s.steps(x)
    rec = tlm.read()
    assert len(rec) == 5 * len(y)
    assert list(rec["id"][:5]) == [0, 1, 2, 3, 4]
    assert rec["value"][-3] == np.float32(s.rate)
    with pytest.raises(ValueError, match="limited to 31 bytes"):
        s.set_telemetry(tlm._capsule, "p" * 30)      # cut names would share one probe
    assert len(tlm.probes) == 5
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        s.set_telemetry(tlm, "sync", 0)
    assert s.set_telemetry(None, "sync") is None
    s.steps(x)
    assert len(tlm.read()) == 0


def test_words_are_checked():
    with pytest.raises(ValueError, match=re.escape(
            "order must be one of \"linear\", \"parabolic\", \"cubic\", got 'quintic'")):
        track.SymbolSync(order="quintic")
    with pytest.raises(ValueError, match=re.escape(
            "ted must be one of \"gardner\", \"dttl\", got 'mueller'")):
        track.SymbolSync(ted="mueller")
    with pytest.raises(ValueError, match=re.escape(
            "pulse must be one of \"iandd\", \"rrc\", got 'gauss'")):
        track.RateSync(pulse="gauss")
    with pytest.raises(ValueError, match=re.escape(
            "ted must be one of \"gardner\", \"dttl\", got 'x'")):
        track.RateSync(ted="x")


def test_bn_property_retunes():
    s = track.SymbolSync(bn=0.01)
    s.bn = 0.05
    assert s.bn == 0.05
    blob = s.get_state()
    assert round(struct.unpack_from("<d", blob, 80)[0], 6) == 0.124728  # kp at bn 0.05
    r = track.RateSync(bn=0.01)
    r.bn = -1.0
    assert r.bn == 0.01
    r.configure(-1, 0.7)
    assert r.bn == 0.01
    r.configure(0.02, 0.5)
    assert r.bn == 0.02


# ---------------------------------------------------------------------------
# Mends

def test_a_nan_sample_does_not_stop_the_loop():
    x = modulated(psk_symbols(3000, 4, seed=8), 4.0 * 1.0005, lambda t: raised_cosine(t, 0.35))
    x[4000] = np.nan
    x[4001] = complex(np.inf, 0)
    s = track.SymbolSync(sps=4)
    y = s.steps(x)
    assert np.isfinite(s.timing_error) and np.isfinite(s.rate)
    assert abs(s.rate / 4.0 - 1.0005) < 1.5e-4
    assert abs(len(y) - len(x) / (4.0 * 1.0005)) <= 2
    assert np.isfinite(y[-1500:]).all() and s.locked
    r = track.RateSync(sps=4.0)
    y = r.steps(x)
    assert np.isfinite(r.ctrl) and abs(r.rate / 4.0 - 1.0005) < 2e-4
    assert abs(len(y) + 18 - len(x) / (4.0 * 1.0005)) <= 2
    assert np.isfinite(y[-1000:]).all() and r.locked


def test_a_fast_clock_at_two_samples_per_symbol_skips_no_transition_strobe():
    # An increment of 0.5625 turn per sample: some samples cross half a turn
    # and wrap, others wrap and cross half a turn. The Gardner error of each
    # symbol must use the transition sample of that very symbol. The loop is
    # frozen (bn 0) at that increment through the blob, and the input is a
    # ramp, so each interpolant is the ramp at the strobe's position.
    inc = 0x90000000
    s = track.SymbolSync(sps=2, bn=0.0, order="linear")
    blob = bytearray(s.get_state())
    struct.pack_into("<I", blob, 20, inc)
    struct.pack_into("<I", blob, 136, inc)   # the nominal increment
    s.set_state(bytes(blob))
    n = 200
    ramp = lambda p: 0.01 * p + 0.5  # noqa: E731
    x = ramp(np.arange(n)).astype(np.complex64)
    got = []
    for k in range(n):
        if len(s.steps(x[k:k + 1])):
            got.append(s.timing_error)
    # Oracle: unwrapped phase, strobes at every crossing of a half turn.
    phase, mid, prev, power, want = 0, None, None, 1.0, []
    for k in range(1, n + 1):
        new = phase + inc
        for cross in sorted(c for c in (2**31, 2**32, 2**32 + 2**31) if phase < c <= new):
            mu = np.float32(1.0 - (new - cross) / inc)
            value = np.float32(ramp(k - 3 + float(mu)))
            if cross == 2**32:
                if prev is not None:
                    power += 0.01 * (float(value) ** 2 - power)
                    want.append(float(np.float32((value - prev) * mid)) / (power + 1e-6))
                prev = value
            else:
                mid = value
        phase = new % 2**32
    assert len(got) == len(want) > 50
    # The first symbol's predecessor came from the zero history, not the ramp.
    np.testing.assert_allclose(got[1:], want[1:], rtol=1e-4)


@pytest.mark.parametrize("kw", [
    dict(sps=1e12), dict(num_phases=2**40), dict(num_phases=2**62, sps=64.0),
    dict(span=2**40), dict(sps=float("inf")), dict(bn=float("inf")),
])
def test_rate_sync_refuses_banks_too_large_to_build(kw):
    with pytest.raises(ValueError, match=re.escape("RateSync: invalid parameter")):
        track.RateSync(**kw)


# ---------------------------------------------------------------------------
# RateSync

RATESYNC_REFUSED = ("RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, "
                    "m even in [2, 8], num_phases a power of two >= 2, bn >= 0, zeta > 0)")


@pytest.mark.parametrize("kw", [
    dict(sps=3.0, m=4), dict(m=3), dict(m=0), dict(m=10, sps=16.0), dict(span=0),
    dict(num_phases=0), dict(num_phases=1), dict(num_phases=768), dict(beta=-0.1),
    dict(beta=1.5), dict(bn=-0.01), dict(zeta=0.0), dict(sps=float("nan")),
    dict(beta=float("nan")), dict(bn=float("nan")), dict(zeta=float("nan")), dict(m=-2),
])
def test_rate_sync_refusals(kw):
    with pytest.raises(ValueError, match=re.escape(RATESYNC_REFUSED)):
        track.RateSync(**kw)


def test_rate_sync_locks_on_nrz():
    rng = np.random.default_rng(11)
    x = np.repeat(0.25 * (2.0 * rng.integers(0, 2, 3000) - 1), 8).astype(np.complex64)
    r = track.RateSync(sps=8.0, pulse="iandd", m=4, bn=0.01)
    y = r.steps(x)
    assert abs(len(y) - 3000) <= 2
    assert abs(r.rate - 8.0) < 1e-3
    assert r.lock_stat > 0.55 and r.locked and not r.clipped
    r.configure_lock_raw(64, 0.5, 0.4, 2, 4)
    assert not r.locked and r.lock_stat == 0.0
    r.reset()
    assert r.ctrl == 0.0 and not r.locked and r.rate == 8.0
    np.testing.assert_array_equal(r.steps(x), y)


@pytest.mark.parametrize("ted", ["gardner", "dttl"])
@pytest.mark.parametrize("offset", [100e-6, -1e-3, 1e-3])
def test_rate_sync_tracks_a_clock_offset_on_rrc_qpsk(ted, offset):
    sps, nsym = 4.0, 30000
    period = sps * (1.0 + offset)
    x = modulated(psk_symbols(nsym, 4, seed=9), period, lambda t: root_raised_cosine(t, 0.35))
    r = track.RateSync(sps=sps, ted=ted)
    y = r.steps(x)
    # One symbol per true period, less the matched filter's 2 * span + 1
    # symbols of fill and the priming strobe: at 100 ppm the nominal clock
    # would be 3 symbols off.
    assert abs(len(y) + 18 - len(x) / period) <= 1.5
    assert abs(r.rate / sps - 1.0 - offset) < 2e-4
    tail = y[-1000:]
    ideal = (np.sign(tail.real) + 1j * np.sign(tail.imag)) / np.sqrt(2)
    gain = np.mean(np.abs(tail)) / np.mean(np.abs(ideal))
    assert np.sqrt(np.mean(np.abs(tail / gain - ideal) ** 2)) < 0.08
    assert r.locked


def test_rate_sync_state_blob():
    r = track.RateSync()
    x = modulated(psk_symbols(300, 4, seed=1), 4.0, lambda t: root_raised_cosine(t, 0.35))
    r.steps(x)
    blob = r.get_state()
    assert blob[:8] == b"RATS\x02\x00\x01\x00" and len(blob) == r.state_bytes()
    loop = len(blob) - 216
    assert blob[16:20] == b"RCVT" and blob[loop:loop + 4] == b"RSLP"
    assert blob[loop + 152:loop + 156] == b"LPFL"

    def patched(off, fmt, v):
        b = bytearray(blob)
        struct.pack_into(fmt, b, off, v)
        return bytes(b)

    for bad in (patched(16, "4s", b"XXXX"),           # nested converter header
                patched(loop + 152, "4s", b"LPFX"),   # nested loop-filter header
                patched(loop, "4s", b"RSLQ"),
                patched(loop + 80, "<Q", 3),          # ring_fill beyond m/2 + 1
                patched(loop + 88, "<Q", 133),        # block past its end
                patched(loop + 148, "<I", 7)):        # lock flag
        other = track.RateSync()
        other.steps(x[:100])
        before = other.get_state()
        with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
            other.set_state(bad)
        assert other.get_state() == before, "a refused blob changes nothing"


def test_rate_sync_telemetry_probes():
    tlm = Telemetry(1 << 14)
    r = track.RateSync()
    r.set_telemetry(tlm, "ts")
    assert tlm.probes == ["ts.e", "ts.ctrl", "ts.rate", "ts.lock", "ts.locked", "ts.mu"]
    x = modulated(psk_symbols(300, 4, seed=1), 4.0, lambda t: root_raised_cosine(t, 0.35))
    y = r.steps(x)
    rec = tlm.read()
    assert len(rec) == 6 * len(y)
    assert list(rec["id"][-6:]) == [0, 1, 2, 3, 4, 5]
    assert rec["value"][-5] == np.float32(r.ctrl)
    assert 0.0 <= rec["value"][-1] < 1.0


def test_rate_sync_capacity_stops_consuming(cores):
    x = modulated(psk_symbols(200, 4, seed=1), 4.0, lambda t: root_raised_cosine(t, 0.35))
    whole = track.RateSync().steps(x)
    s = cores.ratesync_create(1, 8, 2, 1024, 0, 4.0, 0.35, 0.01, 0.707)
    try:
        out = np.zeros(8, np.complex64)
        assert cores.ratesync_steps(s, x.ctypes.data, len(x), out.ctypes.data, 0) == 0
        assert cores.ratesync_steps(s, x.ctypes.data, len(x), out.ctypes.data, 3) == 3
        np.testing.assert_array_equal(out[:3], whole[:3])
    finally:
        cores.ratesync_destroy(s)


# ---------------------------------------------------------------------------
# S-curves

def test_detector_slopes(cores):
    slope = cores.symsync_ted_slope
    assert round(slope(0, 0, 8, 0.35), 4) == 1.4997
    assert round(slope(1, 0, 8, 0.35), 4) == 2.0
    assert round(slope(0, 1, 8, 0.35), 5) == 1.07802
    assert round(slope(1, 1, 8, 0.35), 5) == 2.61711


def test_s_curve_against_the_raised_cosine(cores):
    beta, span = 0.35, 8
    for tau in (-0.3, -0.05, 0.0, 0.12, 0.4):
        i = np.arange(-span - 2, span + 3)
        p = lambda v: raised_cosine(v, beta)  # noqa: E731
        want = np.sum(p(tau - i - 0.5) * (p(tau - i) - p(tau - i - 1)))
        assert cores.symsync_s_curve(0, 1, span, beta, tau) == pytest.approx(want, abs=1e-12)
        assert cores.symsync_s_curve(1, 1, span, beta, tau) == pytest.approx(
            p(tau - 0.5) - p(tau + 0.5), abs=1e-12)
    assert cores.symsync_s_curve(0, 1, 2**63, beta, 0.1) == 0.0  # a negative count: no terms


def test_rate_sync_is_not_wound_up_by_a_hot_stretch():
    # Outputs 40 dB above the ones the loop is tuned for give detector values
    # 10^4 times too large; the loop must come back once the level is normal
    # (it used to stop producing symbols for good).
    rng = np.random.default_rng(12)
    x = np.repeat(0.25 * (2.0 * rng.integers(0, 2, 6000) - 1), 8).astype(np.complex64)
    x[:8000] *= 100
    r = track.RateSync(sps=8.0, pulse="iandd", m=4, bn=0.01)
    r.steps(x[:24000])
    assert abs(len(r.steps(x[24000:])) - 3000) <= 2
    assert abs(r.rate - 8.0) < 1e-3 and r.locked


@pytest.mark.parametrize("offset", [0, 1])
def test_one_huge_spike_does_not_wind_up_the_synchroniser(offset):
    """A single sample 60 dB above the signal gives one enormous detector
    output; integrated, it left the rate stuck far from the symbol rate."""
    rng = np.random.default_rng(7)

    def nrz(n_sym):
        return np.repeat(rng.integers(0, 2, n_sym) * 2 - 1, 16).astype(np.complex64)

    s = track.SymbolSync(sps=16)
    s.steps(nrz(4000))
    hit = nrz(4000)
    hit[16000 % hit.size + offset] *= 1e3
    s.steps(hit)
    counts = [len(s.steps(nrz(4000))) for _ in range(3)]
    assert counts[-1] == 4000, counts
    assert abs(s.rate - 16) < 0.01
