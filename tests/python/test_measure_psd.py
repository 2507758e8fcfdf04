"""The trace accumulator and the power-spectrum core, through ctypes, against
numpy periodograms, scipy.signal.welch and Parseval."""

import ctypes as C
import math
import struct

import numpy as np
import pytest
import scipy.signal

from conftest import load_cores

P, Z, U32, U64, D, F, VOID = (C.c_void_p, C.c_size_t, C.c_uint32, C.c_uint64, C.c_double,
                              C.c_float, None)
READOUT = (Z, [P, Z, P, Z])

SIGS = {
    "acc_trace_create": (P, [Z, U32, D]),
    "acc_trace_destroy": (VOID, [P]),
    "acc_trace_reset": (VOID, [P]),
    "acc_trace_accumulate": (VOID, [P, P, Z]),
    "acc_trace_value": READOUT,
    "acc_trace_value_max_out": (Z, [P]),
    "acc_trace_state_bytes": (Z, [P]),
    "acc_trace_get_state": (VOID, [P, P]),
    "acc_trace_set_state": (C.c_int, [P, P]),
    "psd_create": (P, [Z, U32, Z, U64, U32, D, F, D, D]),
    "psd_destroy": (VOID, [P]),
    "psd_reset": (VOID, [P]),
    "psd_accumulate": (U64, [P, P, Z]),
    "psd_accumulate_real": (U64, [P, P, Z]),
    "psd_power_twosided": READOUT,
    "psd_power_onesided": READOUT,
    "psd_psd_db": READOUT,
    "psd_psd_dbhz": READOUT,
    "psd_power_twosided_max_out": (Z, [P]),
    "psd_power_onesided_max_out": (Z, [P]),
    "psd_psd_db_max_out": (Z, [P]),
    "psd_band_power": (Z, [P, P, Z, P, Z]),
    "psd_band_power_max_out": (Z, [P]),
    "psd_total_band_power": (D, [P, P, Z]),
    "psd_occupied_bw": (D, [P, D]),
    "psd_noise_floor": (D, [P]),
    "psd_snr": (D, [P, D, D]),
    "psd_sfdr": (D, [P, D]),
    "psd_state_bytes": (Z, [P]),
    "psd_get_state": (VOID, [P, P]),
    "psd_set_state": (C.c_int, [P, P]),
    "kaiser_window": (VOID, [P, Z, F]),
    "hann_window": (VOID, [P, Z]),
}

HANN, KAISER, BH = 0, 1, 2


@pytest.fixture(scope="module")
def lib():
    return load_cores("measure", SIGS)


class Psd:
    """One psd core, freed at the end of the test."""

    def __init__(self, lib, n, window=HANN, pad=1, bits=0, mode=0, fs=1.0, beta=0.0,
                 full_scale=1.0, alpha=0.0):
        self.lib = lib
        self.p = lib.psd_create(n, window, pad, bits, mode, fs, beta, full_scale, alpha)
        assert self.p, "psd_create refused"
        self.nfft = lib.psd_power_twosided_max_out(self.p)

    def take(self, x):
        x = np.ascontiguousarray(x)
        fn = self.lib.psd_accumulate if x.dtype == np.complex64 else self.lib.psd_accumulate_real
        return fn(self.p, x.ctypes.data, x.size)

    def read(self, name, cap=None):
        cap = self.nfft + 1 if cap is None else cap
        out = np.full(max(cap, 1), np.nan, np.float32)
        got = getattr(self.lib, name)(self.p, cap, out.ctypes.data, cap)
        return out[:got]

    def bands(self, edges, cap=None):
        e = np.asarray(edges, np.float64)
        cap = e.size if cap is None else cap
        out = np.full(max(cap, 1), np.nan, np.float32)
        got = self.lib.psd_band_power(self.p, e.ctypes.data, e.size, out.ctypes.data, cap)
        return out[:got]

    def total(self, edges):
        e = np.asarray(edges, np.float64)
        return self.lib.psd_total_band_power(self.p, e.ctypes.data, e.size)

    def state(self):
        buf = np.zeros(self.lib.psd_state_bytes(self.p), np.uint8)
        self.lib.psd_get_state(self.p, buf.ctypes.data)
        return buf.tobytes()

    def set_state(self, blob):
        buf = np.frombuffer(blob, np.uint8).copy()
        return self.lib.psd_set_state(self.p, buf.ctypes.data)

    def close(self):
        self.lib.psd_destroy(self.p)


@pytest.fixture
def make_psd(lib):
    made = []

    def make(*args, **kw):
        p = Psd(lib, *args, **kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def window(lib, kind, n, beta=0.0):
    w = np.zeros(n, np.float32)
    if kind == HANN:
        lib.hann_window(w.ctypes.data, n)
    else:
        lib.kaiser_window(w.ctypes.data, n, beta)
    return w


def periodograms(x, w, nfft):
    """Shifted per-frame bin powers |FFT(x w)|^2 / sum(w)^2 in float64."""
    n = w.size
    frames = x[: (x.size // n) * n].reshape(-1, n).astype(np.complex128) * w
    spectrum = np.fft.fft(frames, nfft, axis=1)
    return np.fft.fftshift(np.abs(spectrum) ** 2, axes=1) / np.sum(w, dtype=np.float64) ** 2


def noise(rng, size, complex_=True, scale=1.0):
    if complex_:
        return (scale * (rng.standard_normal(size) + 1j * rng.standard_normal(size))
                ).astype(np.complex64)
    return (scale * rng.standard_normal(size)).astype(np.float32)


# ---------------------------------------------------------------------------
# Creation


@pytest.mark.parametrize("args", [
    dict(n=1), dict(fs=0.0), dict(fs=-1.0), dict(fs=math.nan), dict(fs=math.inf),
    dict(window=3), dict(mode=4), dict(bits=0, full_scale=0.0), dict(full_scale=math.nan),
    dict(full_scale=math.inf), dict(window=KAISER, beta=math.nan),
    dict(window=KAISER, beta=math.inf), dict(window=KAISER, beta=1e30),
    # a window that sums to zero would make every read-out NaN
    dict(n=2, window=HANN),
    # sizes whose arithmetic would wrap: refused before anything is allocated
    dict(n=2**63, pad=4), dict(n=2**62 + 1, pad=2), dict(n=2**40, pad=2**30),
    dict(n=2**64 - 1), dict(n=2**59 + 1),
], ids=repr)
def test_create_refusals(lib, args):
    a = dict(n=64, window=HANN, pad=1, bits=0, mode=0, fs=1.0, beta=0.0, full_scale=1.0,
             alpha=0.0)
    a.update(args)
    assert not lib.psd_create(*a.values())


@pytest.mark.parametrize("n, pad, nfft", [(1000, 2, 2048), (1024, 0, 1024), (1024, 1, 1024),
                                          (2, 1, 2), (3, 1, 4), (100, 3, 512)])
def test_transform_length_is_the_power_of_two_covering_n_pad(make_psd, n, pad, nfft):
    p = make_psd(n, pad=pad, window=BH)
    assert p.nfft == nfft
    assert p.lib.psd_power_onesided_max_out(p.p) == nfft // 2 + 1


def test_bits_set_the_reference_whatever_full_scale(make_psd):
    x = (2048 * np.exp(2j * np.pi * 5 / 64 * np.arange(64))).astype(np.complex64)
    p = make_psd(64, bits=12, full_scale=7.0)
    p.take(x)
    assert p.read("psd_psd_db")[32 + 5] == pytest.approx(0.0, abs=1e-4)


# ---------------------------------------------------------------------------
# Framing and the four trace modes


def test_whole_frames_only_and_nothing_carried(make_psd):
    rng = np.random.default_rng(0)
    p = make_psd(100, pad=2)
    x = noise(rng, 250)
    assert p.take(x) == 2
    before = p.read("psd_power_twosided")
    assert p.take(x[:50]) == 0
    assert np.array_equal(p.read("psd_power_twosided"), before)
    ref = make_psd(100, pad=2)
    ref.take(x[:200])
    assert np.array_equal(ref.read("psd_power_twosided"), before)


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("real", [False, True])
def test_trace_modes_against_per_frame_periodograms(lib, make_psd, mode, real):
    rng = np.random.default_rng(mode)
    n, pad, frames, alpha = 100, 3, 7, 0.3
    x = noise(rng, n * frames + 13, complex_=not real)
    p = make_psd(n, window=HANN, pad=pad, mode=mode, alpha=alpha)
    assert p.take(x) == frames
    per = periodograms(x, window(lib, HANN, n).astype(np.float64), p.nfft)
    if mode == 0:
        want = per.mean(axis=0)
    elif mode == 1:
        want = per[0]
        for f in per[1:]:
            want = want + (f - want) * alpha
    elif mode == 2:
        want = per.max(axis=0)
    else:
        want = per.min(axis=0)
    got = p.read("psd_power_twosided")
    assert got.shape == (p.nfft,)
    np.testing.assert_allclose(got, want, rtol=2e-4, atol=1e-6 * want.max())


def test_exponential_with_alpha_one_keeps_the_last_frame(lib, make_psd):
    rng = np.random.default_rng(3)
    x = noise(rng, 64 * 5)
    p = make_psd(64, mode=1, alpha=1.0)
    p.take(x)
    last = make_psd(64)
    last.take(x[-64:])
    assert np.array_equal(p.read("psd_power_twosided"), last.read("psd_power_twosided"))


def test_trace_accumulator_short_frame_value_and_reset(lib):
    t = lib.acc_trace_create(4, 2, 0.0)
    try:
        out = np.zeros(4, np.float32)
        assert lib.acc_trace_value(t, 4, out.ctypes.data, 4) == 0
        short = np.array([9, 9, 9], np.float32)
        lib.acc_trace_accumulate(t, short.ctypes.data, 3)
        assert lib.acc_trace_value(t, 4, out.ctypes.data, 4) == 0
        for frame in ([1, 5, 2, 0], [3, 4, 2, -1]):
            f = np.array(frame, np.float32)
            lib.acc_trace_accumulate(t, f.ctypes.data, 4)
        assert lib.acc_trace_value(t, 0, out.ctypes.data, 3) == 3
        assert out[:3].tolist() == [3, 5, 2]
        assert lib.acc_trace_value_max_out(t) == 4
        lib.acc_trace_reset(t)
        assert lib.acc_trace_value(t, 4, out.ctypes.data, 4) == 0
    finally:
        lib.acc_trace_destroy(t)
    assert not lib.acc_trace_create(0, 0, 0.0)
    assert not lib.acc_trace_create(4, 4, 0.0)
    assert not lib.acc_trace_create(2**62, 0, 0.0)
    lib.acc_trace_destroy(None)


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_restored_frame_count_at_its_limit_keeps_the_trace(lib, mode):
    """A blob may carry any frame count: one more frame after the largest
    must neither empty the trace (the count wrapping to 0) nor divide by 0."""
    t = lib.acc_trace_create(4, mode, 0.5)
    try:
        ones = np.ones(4, np.float32)
        lib.acc_trace_accumulate(t, ones.ctypes.data, 4)
        blob = np.zeros(lib.acc_trace_state_bytes(t), np.uint8)
        lib.acc_trace_get_state(t, blob.ctypes.data)
        blob[16:24] = np.frombuffer(struct.pack("<Q", 2**64 - 1), np.uint8)
        assert lib.acc_trace_set_state(t, blob.ctypes.data) == 0
        lib.acc_trace_accumulate(t, ones.ctypes.data, 4)
        out = np.zeros(4, np.float32)
        assert lib.acc_trace_value(t, 4, out.ctypes.data, 4) == 4
        assert out.tolist() == [1.0] * 4
    finally:
        lib.acc_trace_destroy(t)


# ---------------------------------------------------------------------------
# Read-outs


def test_tone_reads_full_scale_in_every_form(make_psd):
    """A complex exponential of amplitude ref at bin +5, Hann, pad 1."""
    n, ref = 256, 3.0
    x = (ref * np.exp(2j * np.pi * 5 / n * np.arange(2 * n))).astype(np.complex64)
    p = make_psd(n, full_scale=ref, fs=1000.0)
    p.take(x)
    h = n // 2
    assert p.read("psd_psd_db")[h + 5] == pytest.approx(0.0, abs=1e-4)
    assert p.read("psd_power_twosided")[h + 5] == pytest.approx(ref ** 2, rel=1e-5)
    enbw_hz = 1000.0 * 1.5 * n / (n - 1) / n  # Hann of n points, in Hz (close to 1.5 bins)
    dbhz = p.read("psd_psd_dbhz")[h + 5]
    assert dbhz == pytest.approx(-10 * math.log10(enbw_hz), abs=0.01)


def test_real_sine_folds_onto_one_side(make_psd):
    n, ref = 256, 1.0
    x = (ref * np.sin(2 * np.pi * 5 / n * np.arange(n)) + 0.25).astype(np.float32)
    p = make_psd(n)
    p.take(x)
    one = p.read("psd_power_onesided")
    two = p.read("psd_power_twosided")
    h = n // 2
    assert one.size == h + 1
    assert one[5] == pytest.approx(ref ** 2 / 2, rel=1e-3)
    assert one[0] == two[h], "DC is not doubled"
    assert one[h] == two[0], "the -fs/2 bin is not doubled"
    np.testing.assert_allclose(one[1:h], two[h + 1:] + two[h - 1:0:-1], rtol=1e-6, atol=1e-12)
    assert p.read("psd_power_onesided", cap=7).tolist() == one[:7].tolist()


def test_readouts_before_the_first_frame_are_empty(make_psd):
    p = make_psd(64)
    for name in ("psd_power_twosided", "psd_power_onesided", "psd_psd_db", "psd_psd_dbhz"):
        assert p.read(name).size == 0
    assert p.bands([0.0, 0.1]).size == 0
    assert p.total([0.0, 0.1]) == -200.0
    assert p.lib.psd_snr(p.p, -0.5, 0.5) == 0.0
    assert p.lib.psd_sfdr(p.p, -300.0) == 0.0
    assert p.lib.psd_noise_floor(p.p) == 0.0
    assert p.lib.psd_occupied_bw(p.p, 0.99) == 0.0


def test_parseval_on_white_noise(make_psd):
    """Integrated power over the whole band equals the windowed time-domain power."""
    rng = np.random.default_rng(7)
    n, ref, fs = 1000, 2.0, 48000.0
    x = noise(rng, 5 * n, scale=0.3)
    for kind in (HANN, KAISER, BH):
        p = make_psd(n, window=kind, pad=2, fs=fs, beta=9.0, full_scale=ref)
        p.take(x)
        w = window(p.lib, kind, n, 9.0) if kind != BH else None
        total = p.total([-fs / 2, fs / 2])
        if w is not None:
            frames = x.reshape(-1, n).astype(np.complex128) * w
            want = np.mean(np.sum(np.abs(frames) ** 2, axis=1)) / (ref ** 2 * np.sum(
                w.astype(np.float64) ** 2))
            assert total == pytest.approx(10 * math.log10(want), abs=1e-4)
        # white noise: the expected power 2 * 0.3^2 within its sampling error
        assert total == pytest.approx(10 * math.log10(2 * 0.09 / ref ** 2), abs=0.15)


def test_spectrum_against_scipy_welch(lib):
    """ToneMeasure.spectrum_dbfs is welch with the same Kaiser window, nfft and scaling."""
    from tessora import measure
    rng = np.random.default_rng(11)
    n = 1000
    t = measure.ToneMeasure(n=n, fs=1.0)
    k = np.arange(6 * n)
    x = (0.5 * np.cos(2 * np.pi * 0.123 * k) + 1e-3 * rng.standard_normal(k.size)
         ).astype(np.float32)
    got = t.spectrum_dbfs(x)
    w = window(lib, KAISER, n, np.float32(t.beta)).astype(np.float64)
    _, pxx = scipy.signal.welch(x.astype(np.float64), fs=1.0, window=w, nperseg=n, noverlap=0,
                                nfft=t.nfft, detrend=False, return_onesided=False,
                                scaling="spectrum")
    want = 10 * np.log10(np.fft.fftshift(pxx) + 1e-30)
    assert got.shape == (t.nfft,)
    np.testing.assert_allclose(got, want, atol=2e-3)


def test_band_power_edges_in_either_order_and_off_the_spectrum(make_psd):
    rng = np.random.default_rng(5)
    fs = 1000.0
    p = make_psd(128, pad=2, fs=fs)
    p.take(noise(rng, 128 * 4))
    fwd, rev = p.bands([-100.0, 200.0, 900.0, 800.0]), p.bands([200.0, -100.0, 800.0, 900.0])
    assert fwd.tolist() == rev.tolist()
    assert fwd[1] == -200.0, "a band above fs/2 misses the spectrum"
    assert p.bands([1.0, 2.0, 3.0, 4.0], cap=1).size == 1
    # overlapping bands count twice in the total
    one = p.total([-100.0, 200.0])
    assert p.total([-100.0, 200.0, -100.0, 200.0]) == pytest.approx(one + 10 * math.log10(2))
    assert p.total([1.0]) == -200.0


def test_band_edges_nan_or_huge_are_clamped(make_psd):
    rng = np.random.default_rng(6)
    fs = 1000.0
    p = make_psd(128, pad=2, fs=fs)
    p.take(noise(rng, 128 * 4))
    whole = p.bands([-fs / 2, fs / 2])[0]
    got = p.bands([-1e308, 1e308, -math.inf, math.inf, math.nan, 100.0, 0.0, math.nan,
                   1e300, math.inf, -math.inf, -1e300])
    assert got.tolist() == [whole, whole, -200.0, -200.0, -200.0, -200.0]
    assert p.total([math.nan, math.nan, -math.inf, math.inf]) == pytest.approx(whole, abs=1e-5)
    assert p.lib.psd_snr(p.p, math.nan, 0.0) == 0.0
    assert math.isfinite(p.lib.psd_snr(p.p, -math.inf, math.inf))


def test_noise_floor_snr_sfdr_and_occupied_bandwidth(make_psd):
    n, fs = 512, 1.0
    k = np.arange(4 * n)
    x = (np.exp(2j * np.pi * 64 / n * k) + 0.01 * np.exp(-2j * np.pi * 100 / n * k)).astype(
        np.complex64)
    p = make_psd(n, window=BH, fs=fs)
    p.take(x)
    levels = p.read("psd_psd_db")
    floor = p.lib.psd_noise_floor(p.p)
    assert floor == pytest.approx(float(np.median(levels.astype(np.float64))))
    assert p.lib.psd_snr(p.p, 0.2, 0.0) == pytest.approx(float(levels.max()) - floor)
    assert p.lib.psd_sfdr(p.p, -150.0) == pytest.approx(40.0, abs=0.05)
    assert p.lib.psd_sfdr(p.p, 10.0) == 0.0, "fewer than two peaks above the threshold"
    # all power in one place: occupied bandwidth a few bins wide, centred on nothing else
    obw = p.lib.psd_occupied_bw(p.p, 0.5)
    assert 0 < obw <= 4 * fs / n


# ---------------------------------------------------------------------------
# State blobs


def test_state_round_trip_reproduces_every_readout(make_psd):
    rng = np.random.default_rng(9)
    a = make_psd(100, window=KAISER, pad=2, beta=6.0, mode=2)
    a.take(noise(rng, 300))
    blob = a.state()
    assert len(blob) == 16 + 24 + 8 * a.nfft
    assert blob[:4] == b"PSD " and blob[16:20] == b"ATRC"
    assert struct.unpack_from("<HBBQ", blob, 4) == (1, 1, 0, len(blob))
    assert struct.unpack_from("<HBBQQ", blob, 20) == (1, 1, 0, 24 + 8 * a.nfft, 3)
    b = make_psd(100, window=KAISER, pad=2, beta=6.0, mode=2)
    assert b.set_state(blob) == 0
    for name in ("psd_power_twosided", "psd_psd_db", "psd_power_onesided"):
        assert np.array_equal(a.read(name), b.read(name))
    x = noise(rng, 100)
    a.take(x), b.take(x)
    assert np.array_equal(a.read("psd_power_twosided"), b.read("psd_power_twosided"))


def test_occupied_bandwidth_of_the_whole_power_starts_at_the_first_bin_holding_any(make_psd):
    """All power in one bin: fraction 1 gives one bin, as every fraction does."""
    p = make_psd(64, fs=64.0)
    p.take(np.zeros(64, np.complex64))
    blob = bytearray(p.state())
    trace = np.zeros(p.nfft)
    trace[40] = 3.0
    blob[40:] = trace.tobytes()
    assert p.set_state(bytes(blob)) == 0
    for fraction in (0.5, 0.99, 1.0):
        assert p.lib.psd_occupied_bw(p.p, fraction) == 1.0
    trace[50] = 1.0
    blob[40:] = trace.tobytes()
    assert p.set_state(bytes(blob)) == 0
    assert p.lib.psd_occupied_bw(p.p, 1.0) == 11.0


def test_state_refusals_leave_the_spectrum_unchanged(make_psd):
    rng = np.random.default_rng(10)
    a = make_psd(100, pad=2)
    a.take(noise(rng, 200))
    blob = a.state()
    other = make_psd(100, pad=4)
    other.take(noise(rng, 100))
    kept = other.state()
    assert other.set_state(blob + bytes(other.lib.psd_state_bytes(other.p) - len(blob))) == -4
    bad = [b"XSD " + blob[4:], blob[:4] + b"\x02" + blob[5:], blob[:6] + b"\x00" + blob[7:],
           blob[:16] + b"ATRX" + blob[20:], blob[:24] + struct.pack("<Q", 999) + blob[32:],
           blob[:22] + b"\x00" + blob[23:]]
    target = make_psd(100, pad=2)
    target.take(noise(rng, 100))
    before = target.state()
    for blob_bad in bad:
        assert target.set_state(blob_bad) == -4
        assert target.state() == before
    assert other.state() == kept
