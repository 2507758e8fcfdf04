"""Windows, spectral helpers and capture-planning functions: the exported cores
through ctypes against scipy.signal.windows and closed forms, and the planning
functions' Python face."""

import ctypes as C
import math
import re

import numpy as np
import pytest
from scipy.signal import windows

from conftest import load_cores
from tessora import measure

F, D, Z, P, U64, VOID = C.c_float, C.c_double, C.c_size_t, C.c_void_p, C.c_uint64, None


class Peak(C.Structure):
    _fields_ = [("freq", C.c_float), ("level", C.c_float)]


SIGS = {
    "hann_window": (VOID, [P, Z]),
    "blackman_harris_window": (VOID, [P, Z]),
    "kaiser_window": (VOID, [P, Z, F]),
    "kaiser_enbw": (F, [P, Z]),
    "kaiser_beta_for_sidelobe": (D, [D]),
    "magnitude_db_cf32": (VOID, [P, Z, P, F, F]),
    "magnitude_db_cf64": (VOID, [P, Z, P, D, F]),
    "find_peaks_f32": (Z, [P, Z, Z, C.POINTER(Peak), F]),
    "obw_from_power": (D, [P, Z, D, D]),
    "noise_floor_db": (D, [P, Z]),
    "measure_min_samples": (U64, [D, D, U64, D, C.c_int]),
    "measure_rec_nfft": (U64, [U64, U64]),
    "measure_proc_gain": (D, [U64]),
    "qv_coherent_freq": (D, [D, D, U64]),
}


@pytest.fixture(scope="module")
def lib():
    return load_cores("measure", SIGS)


def window(lib, kind, n, beta=None):
    w = np.full(n + 1, -7.0, np.float32)        # one guard element past the end
    if kind == "kaiser":
        lib.kaiser_window(w.ctypes.data, n, beta)
    else:
        getattr(lib, f"{kind}_window")(w.ctypes.data, n)
    assert w[n] == -7.0
    return w[:n]


def scipy_window(kind, n, beta=None):
    if kind == "hann":
        return windows.hann(n, sym=True)
    if kind == "blackman_harris":
        return windows.blackmanharris(n, sym=True)
    return windows.kaiser(n, float(np.float32(beta)), sym=True)


WINDOWS = [("hann", None), ("blackman_harris", None), ("kaiser", 0.0), ("kaiser", 8.6),
           ("kaiser", 15.7)]


@pytest.mark.parametrize("kind,beta", WINDOWS)
@pytest.mark.parametrize("n", [1, 2, 3, 5, 64, 1023, 4096])
def test_windows_match_scipy_and_are_symmetric(lib, kind, beta, n):
    w = window(lib, kind, n, beta)
    np.testing.assert_allclose(w, scipy_window(kind, n, beta), rtol=0, atol=2e-7)
    # symmetric to one float32 ulp of the larger coefficient
    ulp = np.spacing(np.maximum(np.abs(w), np.abs(w[::-1])))
    assert np.all(np.abs(w - w[::-1]) <= ulp)


def test_window_end_values(lib):
    assert window(lib, "hann", 0).size == 0
    for kind, beta in WINDOWS:
        assert window(lib, kind, 1, beta)[0] == 1.0
    assert list(window(lib, "hann", 2)) == [0.0, 0.0]
    assert list(window(lib, "hann", 5)) == [0.0, 0.5, 1.0, 0.5, 0.0]
    assert np.all(window(lib, "blackman_harris", 2) == np.float32(6.0e-5))
    beta = np.float32(5.0)
    ends = window(lib, "kaiser", 2, beta)
    assert np.all(ends == np.float32(1.0 / np.i0(np.float64(beta))))


def bh_enbw_closed_form(n):
    """ENBW of the symmetric 4-term Blackman-Harris window from the sums of
    cos(m*theta_i) over i = 0..n-1 (n when m is a multiple of n-1, else 1)."""
    a = [0.35875, -0.48829, 0.14128, -0.01168]
    s = lambda m: n if m % (n - 1) == 0 else 1
    sum_w = sum(a[k] * s(k) for k in range(4))
    sum_w2 = sum(a[j] * a[k] * 0.5 * (s(j - k) + s(j + k)) for j in range(4) for k in range(4))
    return n * sum_w2 / sum_w ** 2


@pytest.mark.parametrize("n", [16, 255, 4096])
def test_enbw_closed_forms(lib, n):
    rect = np.ones(n, np.float32)
    assert lib.kaiser_enbw(rect.ctypes.data, n) == pytest.approx(1.0, rel=1e-7)
    hann = window(lib, "hann", n)
    assert lib.kaiser_enbw(hann.ctypes.data, n) == pytest.approx(1.5 * n / (n - 1), rel=1e-6)
    bh = window(lib, "blackman_harris", n)
    assert lib.kaiser_enbw(bh.ctypes.data, n) == pytest.approx(bh_enbw_closed_form(n), rel=1e-6)
    assert math.isnan(lib.kaiser_enbw(rect.ctypes.data, 0))


def test_kaiser_beta_for_sidelobe(lib):
    beta = lib.kaiser_beta_for_sidelobe
    assert beta(13.26) == 0.0 and beta(-5.0) == 0.0
    assert beta(60.0) == pytest.approx(0.76609 * 46.74 ** 0.4 + 0.09834 * 46.74, rel=1e-15)
    assert beta(120.0) == pytest.approx(0.12438 * 126.3, rel=1e-15)
    assert beta(60.0000001) == pytest.approx(0.12438 * 66.3000001, rel=1e-12)


def test_magnitude_db_forms(lib):
    x = np.array([3 + 4j, 0, 1e-9, -2j, 1], np.complex128)
    out = np.empty(5, np.float32)
    lib.magnitude_db_cf64(x.ctypes.data, 5, out.ctypes.data, 1e-6, 1.5)
    want = 20 * np.log10(np.maximum(1e-6, np.abs(x))) + 1.5
    np.testing.assert_allclose(out, want, rtol=1e-6)
    x32 = x.astype(np.complex64)
    lib.magnitude_db_cf32(x32.ctypes.data, 5, out.ctypes.data, 1e-6, 1.5)
    np.testing.assert_allclose(out, want, rtol=1e-5)
    assert out[0] == np.float32(20 * np.log10(np.float32(5))) + np.float32(1.5)


def peaks(lib, v, max_peaks=16, threshold=-np.inf):
    v = np.asarray(v, np.float32)
    out = (Peak * max(max_peaks, 1))()
    k = lib.find_peaks_f32(v.ctypes.data, v.size, max_peaks, out, threshold)
    return [(out[i].freq, out[i].level) for i in range(k)]


def test_find_peaks_rules(lib):
    assert peaks(lib, [0, 1, 0], threshold=0) == [(0.0, 1.0)]
    assert peaks(lib, [0, 1]) == [] and peaks(lib, [0, 1, 0], max_peaks=0) == []
    # plateau: strict rise, non-strict fall, so only the left of two equal bins
    got = peaks(lib, [0, 2, 2, 0, 0])
    assert len(got) == 1 and got[0][0] == pytest.approx((1 - 2 + 0.5) / 5)
    # equal to the threshold: rejected
    assert peaks(lib, [0, 1, 0, 3, 0], threshold=1) == [(pytest.approx((3 - 2) / 5), 3.0)]
    # strongest first, cut to max_peaks
    v = [0, 1, 0, 5, 0, 3, 0, 4, 0]
    assert [lvl for _, lvl in peaks(lib, v)] == [5, 4, 3, 1]
    assert [lvl for _, lvl in peaks(lib, v, max_peaks=2)] == [5, 4]


def test_find_peaks_parabolic_vertex(lib):
    n = 16
    i = np.arange(n)
    got = peaks(lib, -((i - 5.3) ** 2))
    assert got[0][0] == pytest.approx((5.3 - n // 2) / n, abs=1e-6)
    assert got[0][1] == pytest.approx(0.0, abs=1e-5)
    # Bins next to not-a-number are no peaks; an infinite peak refines to NaN
    # and sorts after every number.
    v = np.array([0, 1, np.nan, 2, 0, np.inf, np.inf, 0, 3, 0], np.float32)
    got = peaks(lib, v)
    assert len(got) == 2 and got[0] == (pytest.approx(0.3), 3.0) and math.isnan(got[1][1])


def obw(lib, p, span, fraction):
    p = np.asarray(p, np.float64)
    return lib.obw_from_power(p.ctypes.data, p.size, span, fraction)


def obw_reference(p, span, fraction):
    c = np.cumsum(p)
    lo, hi = 0.5 * (1 - fraction) * c[-1], 0.5 * (1 + fraction) * c[-1]
    lower = int(np.argmax(c >= lo))
    upper = int(np.argmax(c >= hi)) if np.any(c >= hi) else len(p) - 1
    return (upper - lower + 1) * span / len(p)


def test_occupied_bandwidth(lib):
    for fraction in (1.0, 0.99, 0.5, 1e-3):
        one = np.zeros(64)
        one[20] = 2.5
        assert obw(lib, one, 64e3, fraction) == 1e3          # all power in one bin
    x = np.exp(-0.5 * ((np.arange(256) - 100) / 9.0) ** 2)
    for fraction in (0.99, 0.9, 0.5):
        assert obw(lib, x, 1.0, fraction) == obw_reference(x, 1.0, fraction)
    band = np.zeros(32)
    band[10:15] = 1.0
    assert obw(lib, band, 32.0, 1.0) == 5.0
    assert obw(lib, [], 1.0, 0.99) == 0.0 and obw(lib, np.zeros(8), 1.0, 0.99) == 0.0


def median(lib, v):
    v = np.asarray(v, np.float32)
    return lib.noise_floor_db(v.ctypes.data, v.size)


def test_noise_floor_is_the_median(lib):
    assert median(lib, [3, 1, 2, 4]) == 2.5
    assert median(lib, [5]) == 5.0 and median(lib, []) == 0.0
    rng = np.random.default_rng(2)
    for n in (7, 1000, 1001):
        v = rng.normal(-80, 10, n).astype(np.float32)
        assert median(lib, v) == np.median(v.astype(np.float64))
    assert not math.isnan(median(lib, [np.nan, 1, 2, 3, 4]))    # NaN sorts last


# ---------------------------------------------------------------------------
# Planning functions, through the module.

def scipy_min_samples(fs, rbw, bits, dr, complex_input):
    if rbw <= 0:
        rbw = (fs if complex_input else fs / 2) / 1000
    target = dr if dr > 0 else (6.02 * bits + 13.76 if bits > 0 else 120.0)
    if target > 60:
        beta = 0.12438 * (target + 6.3)
    elif target > 13.26:
        beta = 0.76609 * (target - 13.26) ** 0.4 + 0.09834 * (target - 13.26)
    else:
        beta = 0.0
    w = windows.kaiser(1024, float(np.float32(beta))).astype(np.float32).astype(np.float64)
    enbw = np.float32(1024 * np.sum(w * w) / np.sum(w) ** 2)
    return math.ceil(float(enbw) * fs / rbw)


@pytest.mark.parametrize("args", [(1e6, 100.0, 0, 0.0, 1), (1e6, 0.0, 0, 0.0, 1),
                                  (1e6, 0.0, 0, 0.0, 0), (48e3, 3.0, 16, 0.0, 0),
                                  (2.5e9, 1e4, 12, 0.0, 1), (1.0, 1e-3, 0, 40.0, 0),
                                  (1.0, 1e-3, 0, 10.0, 0)])
def test_min_samples_against_scipy_kaiser(args):
    assert measure.measure_min_samples(*args) == scipy_min_samples(*args)


def test_min_samples_bad_values_are_neutral(lib):
    inf, nan = math.inf, math.nan
    for fs, rbw in ((0.0, 1.0), (-1.0, 1.0), (nan, 1.0), (inf, 1.0), (1e6, nan), (1e6, inf),
                    (1e6, -inf), (1e300, 1e-300)):
        assert measure.measure_min_samples(fs, rbw, 0, 0.0, 1) == 0
        assert lib.measure_min_samples(fs, rbw, 0, 0.0, 1) == 0
    assert measure.measure_min_samples(1.0, 1e-3, 0, inf, 1) == 0


def test_rec_nfft_and_proc_gain():
    assert measure.measure_rec_nfft(1000, 2) == 2048
    assert measure.measure_rec_nfft(1024, 0) == 1024
    assert measure.measure_rec_nfft(0, 4) == 1 and measure.measure_rec_nfft(1, 1) == 1
    assert measure.measure_rec_nfft(n=3, pad=1) == 4
    assert measure.measure_rec_nfft(1 << 63, 1) == 1 << 63
    # no 64-bit power of two covers these: neutral 0, promptly
    assert measure.measure_rec_nfft((1 << 63) + 1, 1) == 0
    assert measure.measure_rec_nfft(1 << 40, 1 << 40) == 0
    assert measure.measure_rec_nfft(-1, -1) == 0                 # wraps to 2^64 - 1
    assert measure.measure_proc_gain(1024) == pytest.approx(27.0927, abs=1e-4)
    assert measure.measure_proc_gain(nfft=2) == 0.0


def brute_coherent_j(fs, f_target, n):
    j0 = math.floor(abs(f_target / fs * n) + 0.5) * (1 if f_target >= 0 else -1)
    j0 = min(max(j0, 1), n - 1)
    for k in range(n):
        if j0 + k < n and math.gcd(j0 + k, n) == 1:
            return j0 + k
        if j0 - k > 0 and math.gcd(j0 - k, n) == 1:
            return j0 - k
    return j0


def test_coherent_freq_picks_the_nearest_coprime_bin():
    assert measure.qv_coherent_freq(1e6, 123456, 4096) == 1e6 * 507 / 4096
    assert measure.qv_coherent_freq(1e6, 0.0, 4096) == 1e6 * 1 / 4096
    assert measure.qv_coherent_freq(fs=1e6, f_target=2e6, N=4096) == 1e6 * 4095 / 4096
    rng = np.random.default_rng(4)
    for _ in range(300):
        n = int(rng.integers(2, 5000))
        fs = float(rng.uniform(1.0, 1e7))
        ft = float(rng.uniform(-0.1, 1.1)) * fs
        got = measure.qv_coherent_freq(fs, ft, n)
        j = brute_coherent_j(fs, ft, n)
        assert got == fs * j / n
        assert math.gcd(j, n) == 1
    # N = 30, J0 = 15: 13 and 17 are the nearest coprime bins; the upper one wins.
    assert measure.qv_coherent_freq(30.0, 15.0, 30) == 17.0
    # The search runs from the rounded bin, not from the target: 99.6 rounds to
    # bin 100, whose coprime neighbours 99 and 101 tie, so 101 though 99 is nearer.
    assert measure.qv_coherent_freq(1000.0, 99.6, 1000) == 101.0


def test_coherent_freq_bad_values_are_neutral():
    for fs, ft, n in ((0.0, 1.0, 64), (-1.0, 1.0, 64), (math.nan, 1.0, 64), (math.inf, 1.0, 64),
                      (1.0, 0.1, 1), (1.0, 0.1, 0), (1.0, math.nan, 64)):
        assert measure.qv_coherent_freq(fs, ft, n) == 0.0
    assert measure.qv_coherent_freq(1.0, math.inf, 64) == 63 / 64


def test_planning_functions_parse_like_python():
    with pytest.raises(TypeError):
        measure.measure_rec_nfft(1000)
    with pytest.raises(TypeError):
        measure.measure_min_samples(1e6, 100.0, 0, 0.0)
    with pytest.raises(TypeError):
        measure.qv_coherent_freq("1e6", 1.0, 64)
    assert measure.measure_min_samples(fs=1e6, target_rbw=100.0, bits=0, dynamic_range_db=0.0,
                                       complex_input=1) > 0
