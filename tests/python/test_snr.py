import math

import numpy as np
import pytest
from scipy import stats

from tessora import snr

DB = 10.0 / math.log(10.0)


def bpsk(rng, n, esn0_db, amp=1.0):
    bits = rng.integers(0, 2, n, dtype=np.uint8)
    sigma = amp / math.sqrt(2.0 * 10 ** (esn0_db / 10))
    noise = rng.normal(0, sigma, (2, n))
    z = (amp * (1 - 2.0 * bits) + noise[0]) + 1j * noise[1]
    return z.astype(np.complex64), bits


def qpsk(rng, n, esn0_db, amp=1.0):
    sym = amp * np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n)))
    sigma = amp / math.sqrt(2.0 * 10 ** (esn0_db / 10))
    noise = rng.normal(0, sigma, (2, n))
    return (sym + noise[0] + 1j * noise[1]).astype(np.complex64)


def ref_data_aided(z, bits):
    n = min(len(z), len(bits))
    if n == 0:
        return math.nan
    s = 1.0 - 2.0 * (bits[:n] & 1)
    re = z.real[:n].astype(np.float64) * s
    a = re.mean()
    r = np.mean((re - a) ** 2 + z.imag[:n].astype(np.float64) ** 2)
    return 10 * math.log10(a * a / r) if r > 0 else math.nan


def ref_m2m4(x):
    if len(x) == 0:
        return math.nan
    p = x.real.astype(np.float64) ** 2 + x.imag.astype(np.float64) ** 2
    m2, m4 = p.mean(), (p * p).mean()
    if m2 <= 0:
        return math.nan
    s = math.sqrt(max(2 * m2 * m2 - m4, 0.0))
    return math.inf if m2 <= s else 10 * math.log10(s / (m2 - s))


def crb_sd_db(esn0_db, n):
    """Cramer-Rao bound on the spread of a data-aided Es/N0 estimate, in dB."""
    rho = 10 ** (esn0_db / 10)
    return DB * math.sqrt((2 * rho + rho * rho) / n) / rho


def m2m4_sd_db(esn0_db, n):
    """Delta-method spread of the M2M4 estimate in dB for a constant-modulus
    signal in circular Gaussian noise, from the moments of |x|^2, which is a
    scaled non-central chi-square of two degrees of freedom."""
    s_pow, n_pow = 10 ** (esn0_db / 10), 1.0
    dist = stats.ncx2(df=2, nc=2 * s_pow / n_pow)
    mom = [(n_pow / 2) ** k * dist.moment(k) for k in range(5)]
    cov = np.array([[mom[2] - mom[1] ** 2, mom[3] - mom[1] * mom[2]],
                    [mom[3] - mom[1] * mom[2], mom[4] - mom[2] ** 2]]) / n

    def g(m2, m4):
        s = math.sqrt(2 * m2 * m2 - m4)
        return s / (m2 - s)

    m2, m4 = mom[1], mom[2]
    h2, h4 = 1e-6 * m2, 1e-6 * m4
    grad = np.array([(g(m2 + h2, m4) - g(m2 - h2, m4)) / (2 * h2),
                     (g(m2, m4 + h4) - g(m2, m4 - h4)) / (2 * h4)])
    return DB * math.sqrt(grad @ cov @ grad) / g(m2, m4)


def check_spread(estimates, true_db, sd_pred):
    """The mean lies within four standard errors (plus the second-order bias of
    the logarithm) and the spread matches the predicted one."""
    est = np.asarray(estimates)
    trials = len(est)
    assert np.all(np.isfinite(est))
    assert abs(est.mean() - true_db) < 4 * sd_pred / math.sqrt(trials) + sd_pred ** 2
    assert 0.8 < est.std(ddof=1) / sd_pred < 1.25


@pytest.mark.parametrize("esn0_db", [3.0, 10.0, 20.0])
def test_data_aided_reaches_the_cramer_rao_bound(esn0_db):
    rng = np.random.default_rng(int(esn0_db * 10))
    n, trials = 1000, 200
    est = []
    for _ in range(trials):
        z, bits = bpsk(rng, n, esn0_db, amp=0.37)
        est.append(snr.snr_data_aided_db(z, bits))
    check_spread(est, esn0_db, crb_sd_db(esn0_db, n))


@pytest.mark.parametrize("mod", ["bpsk", "qpsk"])
@pytest.mark.parametrize("esn0_db", [5.0, 12.0])
def test_m2m4_mean_and_spread(mod, esn0_db):
    rng = np.random.default_rng(int(esn0_db) + (mod == "qpsk") * 100)
    n, trials = 2000, 200
    est = []
    for _ in range(trials):
        x = bpsk(rng, n, esn0_db, amp=2.5)[0] if mod == "bpsk" else qpsk(rng, n, esn0_db, 2.5)
        est.append(snr.snr_m2m4_db(x))
    check_spread(est, esn0_db, m2m4_sd_db(esn0_db, n))


@pytest.mark.parametrize("n", [1, 5, 15, 16, 17, 100, 1001])
def test_block_estimates_match_reference(n):
    rng = np.random.default_rng(n)
    z, bits = bpsk(rng, n, 8.0)
    bits = bits | (rng.integers(0, 2, n, dtype=np.uint8) << 3)  # only bit 0 counts
    assert snr.snr_data_aided_db(z, bits) == pytest.approx(ref_data_aided(z, bits), rel=1e-12,
                                                           nan_ok=True)
    assert snr.snr_m2m4_db(z) == pytest.approx(ref_m2m4(z), rel=1e-12)


def lane_sum(terms, lanes):
    """Interleaved partial sums folded in lane order, then the tail in order."""
    nb = len(terms) - len(terms) % lanes
    acc = np.zeros(lanes)
    for row in terms[:nb].reshape(-1, lanes):
        acc = acc + row
    total = acc[0]
    for v in list(acc[1:]) + list(terms[nb:]):
        total = total + v
    return total


@pytest.mark.parametrize("n", [3, 16, 29, 44, 203])
def test_sums_are_exact_in_their_lane_order(n):
    """Block results are reproducible to the bit: sixteen partial sums for the
    data-aided pairs, four for the M2M4 moments, no fused multiply-adds."""
    rng = np.random.default_rng(100 + n)
    z, bits = bpsk(rng, n, 6.0)
    re = (z.real * np.where(bits & 1, np.float32(-1), np.float32(1))).astype(np.float64)
    im = z.imag.astype(np.float64)
    a = lane_sum(re, 16) / n
    r = lane_sum((re - a) * (re - a) + im * im, 16) / n
    assert snr.snr_data_aided_db(z, bits) == 10 * math.log10(a * a / r)
    p = z.real.astype(np.float64) ** 2 + im * im
    m2, m4 = lane_sum(p, 4) / n, lane_sum(p * p, 4) / n
    s = math.sqrt(max(2.0 * m2 * m2 - m4, 0.0))
    assert snr.snr_m2m4_db(z) == 10 * math.log10(s / (m2 - s))


def test_seventeen_db_example():
    rng = np.random.default_rng(17)
    z, bits = bpsk(rng, 2000, 10 * math.log10(50))
    assert snr.snr_data_aided_db(z, bits) == pytest.approx(17.0, abs=0.3)
    assert snr.snr_m2m4_db(z) == pytest.approx(17.0, abs=0.6)


def test_degenerate_blocks():
    empty = np.zeros(0, np.complex64)
    assert math.isnan(snr.snr_data_aided_db(empty, np.zeros(0, np.uint8)))
    assert math.isnan(snr.snr_m2m4_db(empty))
    clean = np.array([1, -1, -1, 1, 1], np.complex64)
    bits = np.array([0, 1, 1, 0, 0], np.uint8)
    assert math.isnan(snr.snr_data_aided_db(clean, bits))
    assert snr.snr_m2m4_db(clean) == math.inf
    assert math.isnan(snr.snr_m2m4_db(np.zeros(8, np.complex64)))
    assert math.isnan(snr.snr_m2m4_db(np.array([1, np.nan, 1], np.complex64)))


@pytest.mark.parametrize("bad", [complex(np.nan, 0), complex(np.inf, 0), complex(0, np.nan),
                                 complex(1, np.inf), complex(1, -np.inf)])
def test_non_finite_symbols_give_no_estimate(bad):
    z = np.array([1.1 + 0.1j, -0.9 - 0.2j, bad, 0.8 + 0.1j, -1.2 + 0.3j, 1.0 - 0.1j],
                 np.complex64)
    bits = np.array([0, 1, 0, 0, 1, 0], np.uint8)
    assert math.isnan(snr.snr_data_aided_db(z, bits))
    assert math.isnan(snr.snr_m2m4_db(z))
    # Only the windows that hold the bad symbol lose their estimate.
    held = np.abs(np.arange(6) - 2) <= 1
    assert np.array_equal(np.isnan(snr.snr_data_aided_db_series(z, bits, 3)), held)
    assert np.array_equal(np.isnan(snr.snr_m2m4_db_series(z, 3)), held)


def test_pure_noise_gives_a_very_low_m2m4_estimate():
    rng = np.random.default_rng(5)
    lows = []
    for _ in range(20):
        w = (rng.normal(size=4000) + 1j * rng.normal(size=4000)) / math.sqrt(2)
        lows.append(snr.snr_m2m4_db(w.astype(np.complex64)))
    assert all(v < -3 for v in lows)
    assert -math.inf in lows


def test_data_aided_is_invariant_to_sign_and_scale():
    rng = np.random.default_rng(9)
    z, bits = bpsk(rng, 777, 6.0)
    base = snr.snr_data_aided_db(z, bits)
    assert snr.snr_data_aided_db(-z, bits) == base
    assert snr.snr_data_aided_db(z * np.float32(4.0), bits) == base
    assert snr.snr_data_aided_db(z * np.float32(0.3), bits) == pytest.approx(base, rel=1e-9)


def test_unequal_lengths_use_the_paired_prefix():
    rng = np.random.default_rng(2)
    z, bits = bpsk(rng, 300, 7.0)
    expect = snr.snr_data_aided_db(z[:200], bits[:200])
    assert snr.snr_data_aided_db(z, bits[:200]) == expect
    assert snr.snr_data_aided_db(z[:200], bits) == expect


def windows_of(i, window, count):
    h = (window % 2 ** 64) // 2
    return max(i - h, 0), min(i + h + 1, count)


@pytest.mark.parametrize("window", [0, 1, 2, 4, 7, 30, 120, -1])
def test_series_entries_are_block_estimates_of_their_windows(window):
    rng = np.random.default_rng(abs(window) + 1)
    n, n_bits = 60, 45
    z, bits = bpsk(rng, n, 9.0)
    da = snr.snr_data_aided_db_series(z, bits[:n_bits], window)
    mm = snr.snr_m2m4_db_series(z, window)
    assert da.dtype == np.float64 and da.shape == (n,)
    assert mm.dtype == np.float64 and mm.shape == (n,)
    for i in range(n):
        lo, hi = windows_of(i, window, n)
        assert mm[i] == snr.snr_m2m4_db(z[lo:hi]) or (np.isnan(mm[i]) and window < 2)
        if i < n_bits:
            lo, hi = windows_of(i, window, n_bits)
            want = snr.snr_data_aided_db(z[lo:hi], bits[lo:hi])
            assert da[i] == want or (math.isnan(da[i]) and math.isnan(want))
        else:
            assert math.isnan(da[i])


def test_series_window_sizes():
    z = np.array([1, -1, 1j, -1j, 1], np.complex64) * np.float32(2)
    # One sample: a noiseless constant-modulus block.
    assert np.all(snr.snr_m2m4_db_series(z, 0) == math.inf)
    assert np.all(snr.snr_m2m4_db_series(z, 1) == math.inf)
    rng = np.random.default_rng(4)
    x = qpsk(rng, 40, 4.0)
    whole = snr.snr_m2m4_db(x)
    assert np.all(snr.snr_m2m4_db_series(x, 80) == whole)
    assert np.all(snr.snr_m2m4_db_series(x, 2 ** 64 - 1) == whole)
    five = snr.snr_m2m4_db_series(x, 4)
    assert five[10] == snr.snr_m2m4_db(x[8:13])
    assert five[0] == snr.snr_m2m4_db(x[0:3]) and five[39] == snr.snr_m2m4_db(x[37:40])


def test_series_of_empty_input_and_of_missing_bits():
    assert snr.snr_m2m4_db_series(np.zeros(0, np.complex64), 5).shape == (0,)
    out = snr.snr_data_aided_db_series(np.zeros(0, np.complex64), np.zeros(3, np.uint8), 5)
    assert out.shape == (0,) and out.dtype == np.float64
    out = snr.snr_data_aided_db_series(np.ones(4, np.complex64), np.zeros(0, np.uint8), 5)
    assert out.shape == (4,) and np.all(np.isnan(out))


def test_argument_conversion():
    rng = np.random.default_rng(3)
    z, bits = bpsk(rng, 64, 8.0)
    base = snr.snr_data_aided_db(z, bits)
    # Keywords, lists, other shapes taken flat, booleans as sign bits.
    assert snr.snr_data_aided_db(soft=z, sign_bits=bits) == base
    assert snr.snr_data_aided_db(z.reshape(8, 8), bits.reshape(4, 16)) == base
    assert snr.snr_data_aided_db(list(z), bits.astype(bool)) == base
    assert snr.snr_data_aided_db(np.repeat(z, 2)[::2], np.repeat(bits, 3)[::3]) == base
    assert snr.snr_m2m4_db(x=z) == snr.snr_m2m4_db(z)
    assert np.array_equal(snr.snr_m2m4_db_series(x=z, window=3), snr.snr_m2m4_db_series(z, 3))
    assert np.array_equal(snr.snr_data_aided_db_series(soft=z, sign_bits=bits, window=3),
                          snr.snr_data_aided_db_series(z, bits, 3), equal_nan=True)
    # Unsafe casts are refused by numpy; missing arguments by the parser.
    with pytest.raises(TypeError):
        snr.snr_data_aided_db(z, bits.astype(np.int64))
    with pytest.raises(TypeError):
        snr.snr_m2m4_db()
    with pytest.raises(TypeError):
        snr.snr_m2m4_db_series(z)
    with pytest.raises(TypeError):
        snr.snr_m2m4_db_series(z, 2.5)
