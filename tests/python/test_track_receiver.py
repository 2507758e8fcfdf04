"""M-PSK, real-IF M-PSK and BPSK receivers of module track.

The links are generated here from first principles: Gray-mapped PSK symbols,
root-raised-cosine pulses evaluated at each sample's own time (so a timing
offset and a clock offset are exact), a carrier offset and white noise at a
given Es/N0. Bit error rates are compared with the closed forms.
"""

import re

import numpy as np
import pytest
from conftest import assert_lock_released_during
from scipy.special import erfc

from tessora import track
from tessora.telemetry import Telemetry

INVALID = ("MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out "
           "on the real-input MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even "
           "in [2, 8], 0 <= rrc_beta <= 1, rrc_span >= 1, num_phases a power of two >= 2, "
           "bn >= 0, zeta > 0, 0 < bn_agc_ratio < 1)")
BITS = {2: 1, 4: 2, 8: 3}


# ---- the link --------------------------------------------------------------

def rrc(t, beta):
    """Root-raised-cosine pulse at t symbols (unit energy per symbol)."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    sing = np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9
    reg = ~(zero | sing)
    tr = t[reg]
    out[reg] = ((np.sin(np.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(np.pi * tr * (1 + beta)))
                / (np.pi * tr * (1 - (4 * beta * tr) ** 2)))
    out[zero] = 1 + beta * (4 / np.pi - 1)
    out[sing] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                     + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
    return out


def psk(m, n, rng):
    """Symbol indices and symbols: index k at phase 2 pi k / m (+ pi/4 for QPSK)."""
    k = rng.integers(0, m, n)
    return k, np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))


def gray_bits(k, m):
    """Gray code of each index, least significant bit first."""
    g = k ^ (k >> 1)
    return ((g[:, None] >> np.arange(BITS[m])) & 1).astype(np.uint8)


def link(a, sps, rng, esn0_db=10.0, tau=0.4, ppm=0.0, freq=0.0, beta=0.35, span=8, phase=0.3):
    """Sample n taken at (n (1 + ppm 1e-6) - tau) / sps symbols: a timing offset of
    tau samples and a transmit clock off by ppm. Unit symbol energy, then noise
    at Es/N0 and a carrier at freq cycles per sample."""
    n = int((len(a) - 2 * span) * sps / (1 + ppm * 1e-6))
    t = (np.arange(n) * (1 + ppm * 1e-6) - tau) / sps + span
    k0 = np.floor(t).astype(int)
    y = np.zeros(n, complex)
    for d in range(-span, span + 1):
        k = k0 + d
        ok = (k >= 0) & (k < len(a))
        y[ok] += a[k[ok]] * rrc(t[ok] - k[ok], beta)
    y /= np.sqrt(sps)
    if esn0_db is not None:
        sigma = np.sqrt(10 ** (-esn0_db / 10) / 2)
        y += sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return y * np.exp(1j * (2 * np.pi * freq * np.arange(n) + phase))


def theory_ber(m, esn0_db):
    es = 10 ** (esn0_db / 10)
    q = lambda v: 0.5 * erfc(v / np.sqrt(2))
    if m == 2:
        return q(np.sqrt(2 * es))
    if m == 4:
        return q(np.sqrt(es))
    return 2 * q(np.sqrt(2 * es) * np.sin(np.pi / m)) / 3     # Gray 8-PSK, nearest neighbours


def bit_errors(m, sent_k, bits, skip=2000):
    """Aligns the received symbols with the sent ones (delay and the carrier's
    m-fold phase ambiguity) and counts bit errors after the first `skip`."""
    nb = BITS[m]
    g = (bits[:len(bits) // nb * nb].reshape(-1, nb).astype(np.int64) << np.arange(nb)).sum(1)
    idx = g.copy()
    shift = g >> 1
    while shift.any():
        idx ^= shift
        shift >>= 1
    zr, zs = np.exp(2j * np.pi * idx / m), np.exp(2j * np.pi * sent_k / m)
    seg = zr[skip:skip + 2000]
    lag, c = max(((lag, np.vdot(zs[skip + lag:skip + lag + len(seg)], seg))
                  for lag in range(-100, 100)), key=lambda p: abs(p[1]))
    rot = int(np.round(np.angle(c) / (2 * np.pi / m))) % m
    n = min(len(idx) - skip, len(sent_k) - skip - lag)
    got = gray_bits((idx[skip:skip + n] - rot) % m, m)
    want = gray_bits(sent_k[skip + lag:skip + lag + n], m)
    return int(np.count_nonzero(got != want)), got.size


def demap(symbols, m):
    """The receiver's demapper, written out: nearest phase index, Gray, LSB first."""
    u = m * 0.15915494309189535 * (np.angle(symbols.astype(np.complex128))
                                   - (np.pi / 4 if m == 4 else 0.0))
    k = np.trunc(u + np.copysign(0.49999999999999994, u)).astype(np.int64)
    return gray_bits(k & (m - 1), m).ravel()


# ---- end to end ------------------------------------------------------------

# m, carrier offset (cycles/sample), clock offset (ppm), lock threshold. The
# 8-PSK lock metric, the average of cos(8 phi), sits near 0.17 at 10 dB, so
# that link declares lock against a lower threshold.
LINKS = [(2, 3e-4, 50, 0.0), (4, 3e-4, -50, 0.0), (8, 1e-4, 50, 0.1)]


@pytest.mark.parametrize("m, freq, ppm, lock_thresh", LINKS, ids=["bpsk", "qpsk", "8psk"])
def test_link_ber_within_theory_plus_1_5_db(m, freq, ppm, lock_thresh):
    rng = np.random.default_rng(7)
    k, a = psk(m, 30000, rng)
    x = link(a, 8, rng, ppm=ppm, freq=freq).astype(np.complex64)
    rx = track.MpskReceiver(m=m, sps=8.0, pulse="rrc", lock_thresh=lock_thresh)
    bits = rx.bits(x)
    errors, total = bit_errors(m, k, bits)
    assert total > 25000 * BITS[m]
    assert errors / total <= theory_ber(m, 10.0 - 1.5)
    assert rx.locked == 1 and 0 <= rx.lock_time < 2000
    assert abs(rx.norm_freq - freq) < 5e-5, "tracked carrier within 5e-5 cycles/sample"
    assert abs(rx.timing_rate - 8 / (1 + ppm * 1e-6)) < 0.01


def test_bpsk_receiver_in_hz_matches_the_link():
    rng = np.random.default_rng(8)
    k, a = psk(2, 12000, rng)
    fs, rs, fc = 8e6, 1e6, 2e3
    x = link(a, 8, rng, ppm=-50, freq=fc / fs).astype(np.complex64)
    rx = track.BpskReceiver(fs, rs, carrier_freq_hz=0.0, pulse="rrc")
    assert (rx.m, rx.sps, rx.m_out) == (2, 8.0, 8)
    errors, total = bit_errors(2, k, rx.bits(x))
    assert errors / total <= theory_ber(2, 8.5)
    assert rx.locked == 1
    assert abs(rx.norm_freq * fs - fc) < 5e-5 * fs


def test_real_if_receiver():
    rng = np.random.default_rng(9)
    k, a = psk(4, 9000, rng)
    f_if, offset = 0.2, 5e-5
    base = link(a, 32, rng, esn0_db=None, ppm=50, freq=offset)
    # real noise of the complex link's per-component deviation: after the
    # down-conversion (x sqrt(2) e^-jwn) its in-band density is the link's
    sigma = np.sqrt(10 ** (-10.0 / 10) / 2)
    x = (np.sqrt(2) * np.real(base * np.exp(2j * np.pi * f_if * np.arange(len(base))))
         + sigma * rng.standard_normal(len(base))).astype(np.float32)
    rx = track.MpskReceiverR(m=4, pulse="rrc", init_norm_freq=f_if)
    assert (rx.sps, rx.m_out) == (32.0, 8)
    errors, total = bit_errors(4, k, rx.bits(x), skip=1500)
    assert errors / total <= theory_ber(4, 8.5)
    assert rx.locked == 1
    assert abs(rx.norm_freq - (f_if + offset)) < 5e-5
    with pytest.raises(TypeError):
        rx.steps(np.ones(8, np.complex64))          # a real IF is float32


@pytest.fixture(scope="module")
def qpsk():
    rng = np.random.default_rng(11)
    k, a = psk(4, 2500, rng)
    return link(a, 8, rng, ppm=50, freq=2e-4).astype(np.complex64)


def test_agc_makes_the_bits_level_invariant(qpsk):
    # The AGC (bandwidth 0.05 of the loops') takes a few hundred symbols to
    # cover 26 dB; from then on the bits are the same.
    runs, gains = [], []
    for scale in (1.0, 0.05):
        rx = track.MpskReceiver(m=4, pulse="rrc")
        runs.append(rx.bits((qpsk * scale).astype(np.complex64)))
        gains.append(rx.agc_gain_db)
        assert rx.locked == 1
    assert len(runs[0]) == len(runs[1])
    assert np.array_equal(runs[0][1200:], runs[1][1200:])
    assert gains[1] - gains[0] == pytest.approx(-20 * np.log10(0.05), abs=0.5)


def test_bits_are_the_demapped_symbols_gray_lsb_first(qpsk):
    for m in (2, 4, 8):
        a, b = track.MpskReceiver(m=m, pulse="rrc"), track.MpskReceiver(m=m, pulse="rrc")
        symbols = a.steps(qpsk)
        assert np.array_equal(b.bits(qpsk), demap(symbols, m))


def test_differential_bits_difference_consecutive_indices(qpsk):
    a = track.MpskReceiver(m=4, pulse="rrc")
    b = track.MpskReceiver(m=4, pulse="rrc", differential=1)
    u = 4 * 0.15915494309189535 * (np.angle(a.steps(qpsk).astype(np.complex128)) - np.pi / 4)
    idx = np.trunc(u + np.copysign(0.49999999999999994, u)).astype(np.int64) & 3
    d = (idx - np.concatenate([[0], idx[:-1]])) % 4      # the first against index 0
    assert np.array_equal(b.bits(qpsk), gray_bits(d, 4).ravel())


@pytest.mark.parametrize("cls, dtype, kw", [
    (track.MpskReceiver, np.complex64, dict(m=4, pulse="rrc")),
    (track.MpskReceiverR, np.float32, dict(m=8, sps=20.0, init_norm_freq=0.1)),
], ids=["complex", "real"])
def test_block_splits_state_round_trip_and_reset(qpsk, cls, dtype, kw):
    x = qpsk.real.astype(np.float32) if dtype == np.float32 else qpsk
    whole = cls(**kw).steps(x)
    rx = cls(**kw)
    rng = np.random.default_rng(3)
    cuts = np.sort(rng.integers(0, len(x), 12))
    parts = [rx.steps(p) for p in np.split(x, cuts)]
    assert np.array_equal(np.concatenate(parts), whole)

    head, tail = x[:len(x) // 2], x[len(x) // 2:]
    rx = cls(**kw)
    first = rx.steps(head)
    blob = rx.get_state()
    rest = rx.steps(tail)
    other = cls(**kw)
    other.set_state(blob)
    assert other.get_state() == blob
    assert np.array_equal(other.steps(tail), rest)
    assert np.array_equal(np.concatenate([first, rest]), whole)

    rx.reset()
    assert rx.lock_time == -1 and rx.locked == 0 and rx.lock == 0.0
    assert np.array_equal(rx.steps(x), whole)


def test_steps_and_bits_interleave_on_one_state(qpsk):
    head, tail = qpsk[:9000], qpsk[9000:]
    ref = track.MpskReceiver(m=4, pulse="rrc")
    symbols = np.concatenate([ref.steps(head), ref.steps(tail)])
    rx = track.MpskReceiver(m=4, pulse="rrc")
    n_head = len(rx.steps(head))
    assert np.array_equal(rx.bits(tail), demap(symbols[n_head:], 4))


def test_state_refusals_leave_the_receiver_unchanged(qpsk):
    rx = track.MpskReceiver(m=4, pulse="rrc")
    rx.steps(qpsk[:5000])
    blob = rx.get_state()
    assert blob[:4] == b"MPSK" and blob[4:6] == (6).to_bytes(2, "little")
    loops = len(blob) - 360
    assert blob[loops:loops + 4] == b"MRXL"
    bad = [
        blob[:loops] + b"XRXL" + blob[loops + 4:],                      # bundle header
        blob[:loops + 56] + (4).to_bytes(8, "little") + blob[loops + 64:],   # diff_prev >= m
        blob[:loops + 80] + b"XSLP" + blob[loops + 84:],                # nested timing blob
        blob[:loops + 296] + b"XPFL" + blob[loops + 300:],              # nested carrier filter
        blob[:16] + b"XDC_" + blob[20:],                               # front end
        # symbol counts at or near the signed range of lock_time, the index taken from them
        blob[:loops + 40] + (1 << 63).to_bytes(8, "little") + blob[loops + 48:],
        blob[:loops + 40] + ((1 << 63) - 1).to_bytes(8, "little") + blob[loops + 48:],
    ]
    rx.steps(qpsk[5000:6000])
    now = rx.get_state()
    for b in bad:
        with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
            rx.set_state(b)
        assert rx.get_state() == now
    real = track.MpskReceiverR(m=4)
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        real.set_state(b"MPSK" + real.get_state()[4:])
    assert real.get_state()[:6] == b"MPSR" + (2).to_bytes(2, "little")


# ---- construction ----------------------------------------------------------

def test_defaults_of_the_complex_face():
    rx = track.MpskReceiver()
    assert (rx.m, rx.sps, rx.m_out, rx.num_phases) == (4, 8.0, 8, 64)
    assert rx.zeta == 0.7071067811865476
    assert rx.lock_thresh == 0.4999 and rx.lock_drop_thresh == 0.8 * 0.4999
    assert rx.bn_agc_ratio == 0.05
    assert rx.sync_lock_thresh == 0.311 and rx.sync_lock_drop_thresh == 0.311
    assert rx.lock_time == -1 and rx.locked == 0 and isinstance(rx.locked, int)
    assert rx.norm_freq == 0.0 and rx.agc_gain_db == 0.0 and rx.clipped == 0
    assert rx.steps_max_out() == 0 and rx.bits_max_out() == 0


@pytest.mark.parametrize("sps, complex_m_out, real_m_out", [
    (1.9, None, None), (2.0, 2, None), (3.9, 2, None), (4.0, 4, None), (4.5, 4, 2),
    (6.0, 6, 2), (8.0, 8, 2), (8.5, 8, 4), (12.0, 8, 4), (16.0, 8, 6), (16.5, 8, 8),
    (32.0, 8, 8),
])
def test_derived_outputs_per_symbol(sps, complex_m_out, real_m_out):
    for cls, want in ((track.MpskReceiver, complex_m_out), (track.MpskReceiverR, real_m_out)):
        if want is None:
            with pytest.raises(ValueError, match=re.escape(INVALID)):
                cls(sps=sps)
        else:
            assert cls(sps=sps).m_out == want


@pytest.mark.parametrize("kw", [
    dict(m=3), dict(m=16), dict(sps=1.5), dict(sps=7.9, m_out=8), dict(m_out=3),
    dict(m_out=10), dict(num_phases=1), dict(num_phases=48), dict(rrc_beta=1.5),
    dict(rrc_span=0), dict(bn_carrier=-0.01), dict(bn_timing=-1.0), dict(zeta=-1.0),
    dict(bn_agc_ratio=1.0), dict(sps=float("nan")), dict(bn_carrier=float("nan")),
    dict(bn_carrier=float("inf")), dict(zeta=float("inf")), dict(init_norm_freq=float("inf")),
    dict(lock_thresh=float("nan")),
    # banks whose size would overflow: a huge oversampling or arm count
    dict(sps=1e300), dict(sps=1e12), dict(num_phases=1 << 62), dict(num_phases=1 << 40),
    dict(num_phases=-2),
], ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()))
def test_refused_parameters(kw):
    with pytest.raises(ValueError, match=re.escape(INVALID)):
        track.MpskReceiver(**kw)


def test_real_face_and_bpsk_refusals():
    for m_out in (0, 2):                     # sps must exceed 2 m_out strictly
        with pytest.raises(ValueError, match=re.escape(INVALID)):
            track.MpskReceiverR(sps=4.0, m_out=m_out)
    assert track.MpskReceiverR(sps=4.5, m_out=2).m_out == 2
    assert track.MpskReceiverR(sps=16).m_out == 6
    for fc in (4e6, -4e6, float("nan")):
        with pytest.raises(ValueError, match=re.escape(INVALID)):
            track.BpskReceiver(8e6, 1e6, carrier_freq_hz=fc)
    for fs, rs in ((0.0, 1e6), (8e6, 0.0), (8e6, -1.0)):
        with pytest.raises(ValueError, match=re.escape(INVALID)):
            track.BpskReceiver(fs, rs)
    with pytest.raises(TypeError):
        track.BpskReceiver(8e6)


def test_pulse_word_is_exact():
    for cls in (track.MpskReceiver, track.MpskReceiverR):
        with pytest.raises(ValueError, match=re.escape(
                "pulse must be one of \"iandd\", \"rrc\", got 'RRC'")):
            cls(pulse="RRC")
    with pytest.raises(ValueError, match=re.escape("got 'x'")):
        track.BpskReceiver(8e6, 1e6, pulse="x")


def test_failed_reinit_leaves_the_object_destroyed():
    rx = track.MpskReceiver()
    with pytest.raises(ValueError):
        rx.__init__(m=5)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        rx.steps(np.ones(4, np.complex64))
    rx.__init__(m=2)
    assert rx.m == 2


def test_agc_needs_a_loop_bandwidth():
    rx = track.MpskReceiver(bn_carrier=0.0, agc=1)
    rx.steps(np.ones(4096, np.complex64) * 3)
    assert rx.agc_gain_db == 0.0
    with_agc = track.MpskReceiver(agc=1)
    with_agc.steps(np.ones(4096, np.complex64) * 3)
    assert with_agc.agc_gain_db != 0.0


# ---- bounds (the bit bound covers every symbol) ------------------------------

def test_bits_bound_covers_eight_psk_at_two_samples_per_symbol():
    rng = np.random.default_rng(4)
    k, a = psk(8, 3000, rng)
    x = link(a, 2.0, rng, esn0_db=None, tau=0.0).astype(np.complex64)
    rx = track.MpskReceiver(m=8, sps=2.0, pulse="rrc")
    assert rx.m_out == 2 and rx.bits_max_out(len(x)) == 3 * len(x)
    symbols = track.MpskReceiver(m=8, sps=2.0, pulse="rrc").steps(x)
    bits = rx.bits(x)
    assert len(bits) == 3 * len(symbols) > len(x), "no bit dropped"
    assert np.array_equal(bits, demap(symbols, 8))
    with pytest.raises(ValueError, match=re.escape(
            f"out has {len(x)} elements, need >= {3 * len(x)}")):
        track.MpskReceiver(m=8, sps=2.0).bits(x, out=np.zeros(len(x), np.uint8))
    out = np.zeros(3 * len(x) + 5, np.uint8)
    got = track.MpskReceiver(m=8, sps=2.0, pulse="rrc").bits(x, out=out)
    assert got.base is out and np.array_equal(got, bits)


def test_out_views_and_sizes(qpsk):
    rx = track.MpskReceiver(m=4, pulse="rrc")
    out = np.zeros(len(qpsk), np.complex64)
    got = rx.steps(qpsk, out=out)
    assert got.base is out and np.shares_memory(got, out) and 0 < len(got) < len(qpsk)
    assert np.array_equal(got, track.MpskReceiver(m=4, pulse="rrc").steps(qpsk))
    with pytest.raises(ValueError, match=re.escape("out has 3 elements, need >= 4")):
        rx.steps(np.ones(4, np.complex64), out=np.zeros(3, np.complex64))
    with pytest.raises(TypeError, match=re.escape(
            "out must be a writable, C-contiguous ndarray of the output dtype")):
        rx.steps(np.ones(4, np.complex64), out=np.zeros(4, np.float32))
    assert len(rx.steps(np.zeros(0, np.complex64))) == 0
    # an out overlapping x gives what separate buffers give
    a, b = track.MpskReceiver(m=4, pulse="rrc"), track.MpskReceiver(m=4, pulse="rrc")
    buf = qpsk.copy()
    assert np.array_equal(a.steps(buf, out=buf), b.steps(qpsk))


# ---- frequency, lock, telemetry --------------------------------------------

def test_set_norm_freq_recentres_and_clears_the_estimate(qpsk):
    rx = track.MpskReceiver(m=4, pulse="rrc")
    rx.steps(qpsk)
    assert abs(rx.norm_freq - 2e-4) < 5e-5
    rx.norm_freq = 0.01
    assert rx.norm_freq == 0.01
    real = track.MpskReceiverR(init_norm_freq=0.2)
    real.norm_freq = 0.15
    assert real.norm_freq == 0.15


def test_lock_time_holds_its_first_index(qpsk):
    rx = track.MpskReceiver(m=4, pulse="rrc")
    rx.steps(qpsk[:200])
    assert rx.lock_time == -1 and rx.locked == 0
    rx.steps(qpsk[200:])
    first = rx.lock_time
    assert rx.locked == 1 and first >= 0
    rx.steps(np.zeros(20000, np.complex64))        # the carrier disappears: lock drops
    assert rx.locked == 0 and rx.lock_time == first


NAMES = ["lock", "car.e", "car.freq", "car.nco", "car.locked", "sym.i", "sym.q", "sync.e",
         "sync.ctrl", "sync.rate", "sync.lock", "sync.locked", "sync.mu"]


@pytest.mark.parametrize("agc", [1, 0])
def test_telemetry_probes_and_records(qpsk, agc):
    tlm = Telemetry(1 << 16)
    rx = track.MpskReceiver(m=4, pulse="rrc", agc=agc)
    rx.set_telemetry(tlm, "q")
    names = ["q." + n for n in NAMES] + (["q.agc.gain_db", "q.agc.level_db"] if agc else [])
    assert tlm.probes == names
    symbols = rx.steps(qpsk[:4000])
    series = tlm.read_by_probe()
    assert all(len(series["q." + n][1]) == len(symbols) for n in NAMES)
    assert np.array_equal(series["q.sym.i"][1], symbols.real)
    assert np.array_equal(series["q.sym.q"][1], symbols.imag)
    if agc:
        assert len(series["q.agc.gain_db"][1]) == 4000 // 8
    rx.set_telemetry(None, "q")
    rx.steps(qpsk[4000:6000])
    assert len(tlm.read()) == 0
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        rx.set_telemetry(tlm, "q", decim=0)
    with pytest.raises(TypeError):
        rx.set_telemetry(tlm)


def test_an_attached_context_lives_as_long_as_the_receiver_needs_it(qpsk):
    # The receiver holds the context it writes into, also when a later attach
    # fails half way (the AGC keeps the context it had: a context whose probe
    # table cannot take the AGC's two probes refuses the front end).
    import gc
    rx = track.MpskReceiver(m=4, pulse="rrc")
    rx.set_telemetry(Telemetry(1 << 12), "a")
    gc.collect()
    rx.steps(qpsk[:3000])
    full = Telemetry(1 << 12)
    fillers = [track.MpskReceiver() for _ in range(4)]
    for i, f in enumerate(fillers):
        f.set_telemetry(full, f"f{i}")
    assert len(full.probes) == 60
    with pytest.raises(ValueError, match=re.escape("set_telemetry failed (rc=-4)")):
        rx.set_telemetry(full, "b")
    del full, fillers
    gc.collect()
    assert len(rx.steps(qpsk[3000:6000])) > 300
    rx.set_telemetry(None, "a")
    rx.steps(qpsk[6000:7000])


def test_prefix_must_leave_every_name_whole():
    tlm = Telemetry(64)
    rx = track.MpskReceiver()
    with pytest.raises(ValueError, match=re.escape(
            f"probe name '{'p' * 19}.agc.level_db' would be 32 bytes; names are limited to 31 "
            "bytes, which leaves 18 for the prefix")):
        rx.set_telemetry(tlm, "p" * 19)              # cut names would share probes
    assert tlm.probes == []
    rx.set_telemetry(tlm, "p" * 18)
    probes = tlm.probes
    assert len(probes) == len(set(probes)) == 15
    assert max(len(p) for p in probes) == 31 and "p" * 18 + ".agc.level_db" in probes


def test_module_track_holds_every_type_in_order():
    names = [n for n, v in vars(track).items() if isinstance(v, type)]
    assert names == ["LoopFilter", "Costas", "Dll", "SymbolSync", "RateSync", "CarrierMpsk",
                     "CarrierNda", "MpskReceiver", "BpskReceiver", "MpskReceiverR"]
    assert all(repr(getattr(track, n)) == f"<class 'track.{n}'>" for n in names)
    assert track.__doc__ and "tracking" in track.__doc__


@pytest.mark.parametrize("make, x", [
    (lambda: track.MpskReceiver(), np.ones(1 << 20, np.complex64)),
    (lambda: track.BpskReceiver(8e6, 1e6), np.ones(1 << 20, np.complex64)),
    (lambda: track.MpskReceiverR(), np.ones(1 << 20, np.float32)),
], ids=["MpskReceiver", "BpskReceiver", "MpskReceiverR"])
@pytest.mark.parametrize("method", ["steps", "bits"])
def test_block_calls_release_the_interpreter_lock(make, x, method):
    rx = make()
    assert_lock_released_during(lambda: getattr(rx, method)(x))


@pytest.mark.parametrize("value", [np.inf, -np.inf, 3e38, complex(0, -np.inf)])
def test_an_infinite_sample_without_agc_leaves_the_carrier_loop_tracking(qpsk, value):
    # One strobe of infinite power used to make the lock average and the
    # carrier integrator NaN until reset.
    bad = qpsk.copy()
    bad[3000] = value
    rx = track.MpskReceiver(m=4, pulse="rrc", agc=0)
    rx.steps(bad)
    assert np.isfinite(rx.lock) and rx.locked == 1
    assert abs(rx.norm_freq - 2e-4) < 5e-5


def test_non_finite_input_gives_bits_and_the_receiver_recovers(qpsk):
    bad = qpsk.copy()
    bad[3000:3100] = np.nan
    bad[5000] = np.inf
    bad[5001] = complex(-np.inf, np.inf)
    rx = track.MpskReceiver(m=4, pulse="rrc")
    bits = rx.bits(bad)
    assert bits.dtype == np.uint8 and set(np.unique(bits)) <= {0, 1}
    rx.reset()
    assert np.array_equal(rx.bits(qpsk), track.MpskReceiver(m=4, pulse="rrc").bits(qpsk))


# ---- the timing loop cannot wind up ----------------------------------------

def test_hot_input_or_a_nan_burst_through_the_agc_leaves_the_timing_loop_tracking():
    # 26 dB above the AGC's starting level, and a NaN burst that throws the AGC
    # far off: until the AGC is back the detector sees outputs far from its
    # range, which must not wind the timing loop up until the converter stops
    # producing outputs (it used to, for good: no symbol after a few hundred).
    rng = np.random.default_rng(12)
    k, a = psk(4, 11000, rng)
    x = link(a, 8, rng, ppm=50, freq=2e-4).astype(np.complex64)
    hot = track.MpskReceiver(m=4, pulse="rrc")
    counts = [len(hot.steps(p)) for p in np.split(x[:40000] * 20, 4)]
    assert all(abs(c - 1250) < 20 for c in counts), counts
    assert hot.locked == 1 and abs(hot.timing_rate - 8 / (1 + 50e-6)) < 0.01

    burst = x.copy()
    burst[3000:3100] = np.nan
    rx = track.MpskReceiver(m=4, pulse="rrc")
    rx.steps(burst[:70000])
    tail = rx.steps(burst[70000:])
    assert abs(len(tail) - len(burst[70000:]) / 8) < 10
    assert rx.locked == 1 and abs(rx.timing_rate - 8 / (1 + 50e-6)) < 0.01
    errors, total = bit_errors(4, k[70000 // 8 - 50:], demap(tail, 4), skip=200)
    assert errors / total <= theory_ber(4, 8.5)
