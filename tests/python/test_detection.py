"""Module detection: statistics against scipy, LockDet against a reference
detector, SyncFinder against a brute-force search."""

import decimal
import math
import re
import threading
import time

import numpy as np
import pytest
from conftest import assert_lock_released_during
from marcum_reference import marcum_q_reference
from scipy import stats

from tessora import detection as det

NAN = math.nan


# --------------------------------------------------------------------------
# Statistics


@pytest.mark.parametrize("m", [1, 2, 5, 16])
@pytest.mark.parametrize("a", [0.0, 0.3, 2.0, 9.0, 40.0])
@pytest.mark.parametrize("b", [0.05, 1.0, 4.0, 11.0, 44.0])
def test_marcum_q_matches_ncx2(m, a, b):
    # Q_m(a, b) is the survival function of a non-central chi-square with 2m
    # degrees of freedom and non-centrality a^2, evaluated at b^2.
    want = stats.chi2.sf(b * b, 2 * m) if a == 0 else stats.ncx2.sf(b * b, 2 * m, a * a)
    assert det.marcum_q(m, a, b) == pytest.approx(want, rel=1e-9, abs=1e-15)


def test_marcum_q_closed_forms_and_edges():
    assert det.marcum_q(1, 0, 1) == pytest.approx(math.exp(-0.5), rel=1e-14)
    assert det.marcum_q(2, 0, 2) == pytest.approx(3 * math.exp(-2), rel=1e-14)
    assert det.marcum_q(1, 2, 1) == pytest.approx(0.91811, abs=1e-5)
    for b in (0.0, -1.0, -math.inf):
        assert det.marcum_q(3, 1.5, b) == 1.0
    assert det.marcum_q(1, 200.0, 10.0) == 1.0
    # Nothing lies beyond an infinite threshold, nor beyond one whose square
    # overflows.
    for b in (math.inf, 1e160, 1e300):
        assert det.marcum_q(1, 0.0, b) == 0.0 and det.marcum_q(3, 2.0, b) == 0.0


@pytest.mark.parametrize("m, a, b", [
    (66, 129.74913019590457, 160.09578989639135),  # Q 1.2e-196, was 0
    (2, 6738.193947978185, 6763.41089135819),      # Q 1.3e-140, was 1e-156
    (3, 21311.47073795135, 21327.76903794791),     # Q 5.1e-60, was 27 % low
    (1, 1.9158904305951414, 38.38163184608773),    # Q 8.7e-291, from a subnormal first central tail
    (645957374, 79836.4, 87589.48809),              # Q 2.4e-295, was 1e-300
    (2137997078, 99090.1, 118740.8749),             # Q 1.5e-96, was 90 % low
])
def test_marcum_q_keeps_its_digits_in_the_deep_tail(m, a, b):
    assert det.marcum_q(m, a, b) == pytest.approx(float(marcum_q_reference(m, a, b)), rel=1e-12,
                                                  abs=0)


def test_marcum_q_matches_a_high_precision_sum_from_centre_to_deep_tail():
    # Thresholds from 6 spreads of R below its centre to 40 above, where Q
    # falls below the smallest double.
    rng = np.random.default_rng(48)
    n = 40
    ms = np.exp(rng.uniform(0, math.log(1e4), n)).astype(int).tolist()
    as_ = np.exp(rng.uniform(math.log(0.1), math.log(300), n)).tolist()
    ts = rng.uniform(-6, 40, n).tolist()
    for m, a, t in zip(ms, as_, ts):
        centre = math.sqrt(a * a + 2 * m)
        b = centre + t * math.sqrt(a * a + m) / centre
        want = marcum_q_reference(m, a, b)
        got = det.marcum_q(m, a, b)
        if want > 1e-300:
            assert got == pytest.approx(float(want), rel=1e-9, abs=0), (m, a, b)
        else:
            assert 0 <= got <= 1e-300, (m, a, b)


def rice_q(m, a, b):
    """Q_m(a, b) = P(R > b) by integrating the density of R, with the
    exponentially scaled Bessel function so that nothing overflows."""
    from scipy import integrate, special
    ive = {1: special.i0e, 2: special.i1e}[m]

    def pdf(t):
        return t * (t / a) ** (m - 1) * math.exp(-0.5 * (t - a) ** 2) * ive(a * t)

    lo, hi = max(b, a - 40.0), a + 40.0
    return integrate.quad(pdf, lo, hi, points=[a] if lo < a < hi else None, limit=400,
                          epsabs=0, epsrel=1e-12)[0]


def phic(x):
    return 0.5 * math.erfc(x / math.sqrt(2))


@pytest.mark.parametrize("m, a, b, rel", [
    # The mode index a^2 / 2 passes 2^31 near a = 65536.
    (1, 70000.0, 69997.0, 1e-10),
    (1, 65535.0, 65536.0, 1e-5),    # just below: the Poisson walk, whose rounding grows as a^2
    (1, 65536.0, 65536.0, 1e-10),
    (2, 1e5, 1e5 + 3.0, 1e-10),
    (1, 3e5, 3e5 + 30.0, 1e-9),     # Q near 5e-198
    (2, 1e7, 1e7 - 2.0, 1e-10),
    # b close to a: the incomplete gamma at the Poisson mode needs ~9 sqrt(a) terms.
    (1, 300.0, 300.0, 1e-9),
    (1, 1000.0, 1000.5, 1e-9),
    (2, 20000.0, 20000.0, 1e-6),
])
def test_marcum_q_large_arguments_match_the_rice_integral(m, a, b, rel):
    assert det.marcum_q(m, a, b) == pytest.approx(rice_q(m, a, b), rel=rel, abs=0)


@pytest.mark.parametrize("m", [1, 7, 10**6, 2**31 - 1])
def test_marcum_q_tends_to_the_normal_tail(m):
    # R = |a + noise| in 2m dimensions; for a large beside sqrt(m) its excess
    # over sqrt(a^2 + 2m - 1) is normal to within O(1 / a):
    # Q_m(a, b) -> Phic(sqrt(b^2 - 2m + 1) - a).
    nu = 2 * m - 1
    for a in (1e10, 1e14):
        for d in (-7.5, -2.0, 0.0, 1.0, 8.0):
            b = a + nu / (2 * a) + d
            h = (b - a) - nu / (b + math.sqrt(b * b - nu))
            assert det.marcum_q(m, a, b) == pytest.approx(phic(h), rel=1e-8)
    for a in (1e100, 1.7e308):
        assert det.marcum_q(m, a, a) == 0.5
        assert det.marcum_q(m, a, math.nextafter(a, math.inf)) == 0.0
        assert det.marcum_q(m, a, math.nextafter(a, 0)) == 1.0


@pytest.mark.parametrize("m", [1, 4, 10**4, 10**8, 2**31 - 1])
@pytest.mark.parametrize("a", [65536.0, 2e5, 1e9])
def test_marcum_q_is_a_tail_probability_for_any_finite_arguments(m, a):
    # Across the threshold that the law of R straddles: within [0, 1], finite
    # and falling as b grows.
    nu = 2 * m - 1
    centre = math.sqrt(a * a + nu + 1)
    spread = math.sqrt(4 * a * a + 2 * nu) / (2 * centre)
    bs = centre + spread * np.linspace(-60, 60, 241)
    q = np.array([det.marcum_q(m, a, float(b)) for b in bs])
    assert np.isfinite(q).all() and (q >= 0).all() and (q <= 1).all()
    assert (np.diff(q) <= 1e-12).all()
    assert q[0] == 1.0 and q[-1] == 0.0


def test_marcum_q_stays_a_probability_where_the_sum_overshoots():
    # The rounding of the Poisson sum carried it past 1: by up to 1.7e-13 for
    # 162 of these 20,000 small arguments, by up to 2e-6 at large orders below
    # the law's centre.
    rng = np.random.default_rng(5)
    n = 20_000
    m = rng.integers(1, 9, n)
    a = rng.uniform(0, 20, n)
    b = rng.uniform(0.1, 25, n)
    q = np.array([det.marcum_q(int(mi), float(ai), float(bi)) for mi, ai, bi in zip(m, a, b)])
    assert ((q >= 0) & (q <= 1)).all()
    np.testing.assert_allclose(q, stats.ncx2.sf(b * b, 2 * m, a * a), rtol=1e-9, atol=1e-12)
    assert det.marcum_q(6, 17.095713706246386, 9.47312767298031) == 1.0
    for m, a in ((166_639, 65_523.0), (10**4, 6e4), (10**6, 100.0)):
        centre = math.sqrt(a * a + 2 * m)
        spread = math.sqrt(a * a + m) / centre
        q = [det.marcum_q(m, a, centre + spread * t) for t in np.linspace(-12, 0, 25)]
        assert min(q) >= 0.4 and max(q) <= 1.0


def test_marcum_q_nan_and_large_counts():
    assert math.isnan(det.marcum_q(1, NAN, 2.0))
    assert math.isnan(det.marcum_q(1, 7e4, NAN))
    # The order plus the Poisson walk pass 2^31: the indices are 64-bit.
    assert det.marcum_q(2**31 - 1, 3.0, 2.0) == pytest.approx(1.0, abs=1e-12)
    n = 10**5
    assert det.marcum_q(n, 0.0, math.sqrt(2 * n)) == pytest.approx(
        stats.chi2.sf(2 * n, 2 * n), rel=1e-9)


def test_statistics_hold_the_interpreter_lock():
    # A search of 2 million dwells that never reaches pd_min: a call of half a
    # second, long beside any wait of its thread to start it on a loaded
    # machine. No other thread runs while it does.
    with pytest.raises(pytest.fail.Exception, match="stood still"):
        assert_lock_released_during(lambda: det.det_dwell(1e-6, 0.9, 1e-6, 2_000_000), tries=1)


@pytest.mark.parametrize("snr, dwell", [(50.0, 10**6), (1e3, 2**31 - 1)])
def test_detection_probabilities_defined_at_large_snr(snr, dwell):
    # The threshold sits near the signal amplitude sqrt(2 dwell) snr, beyond
    # 65536: Pd is the normal tail of the offset.
    a = math.sqrt(2.0 * dwell) * snr
    for off in (-3.0, 0.0, 2.0):
        want = det.marcum_q(1, a, a + off)
        assert want == pytest.approx(phic(off), rel=1e-4)
        assert det.det_pd(snr, dwell, a + off) == want
        assert det.det_pd_power(snr * snr, dwell, (a + off) ** 2 / 2) == pytest.approx(want, rel=1e-9)
        assert det.det_pd_noncoherent(snr, dwell, 1, a + off) == want


def test_noncoherent_look_count_with_many_looks():
    # Pd(n) near 0.9 needs the central tail at its mode to ~9 sqrt(n) terms.
    def pd(n):
        return stats.ncx2.sf(stats.chi2.isf(1e-3, 2 * n), 2 * n, 2 * 16 * n * 0.05 ** 2)

    n = det.det_n_noncoh(0.05, 16, 0.9, 1e-3, 10**6)
    assert pd(n - 1) < 0.9 <= pd(n)
    # Pd of 2**31 - 1 looks at this SNR stays near Pfa: no count reaches 0.9.
    assert det.det_n_noncoh(0.001, 1, 0.9, 1e-3, 2**31 - 1) == -1


def test_thresholds_match_scipy():
    for pfa in (0.5, 1e-3, 1e-6, 1e-12):
        assert det.det_threshold(pfa) == pytest.approx(math.sqrt(stats.chi2.isf(pfa, 2)), rel=1e-12)
        assert det.det_threshold_power(pfa) == pytest.approx(stats.expon.isf(pfa), rel=1e-12)
        for n in (2, 4, 10, 50):
            assert det.det_threshold_noncoherent(pfa, n) == pytest.approx(
                math.sqrt(stats.chi2.isf(pfa, 2 * n)), rel=1e-9)
        assert det.det_threshold_noncoherent(pfa, 1) == det.det_threshold(pfa)
    assert det.det_threshold(1e-6) == pytest.approx(5.2565, abs=5e-5)
    assert det.det_threshold_noncoherent(1e-3, 4) == pytest.approx(5.111, abs=5e-4)
    assert det.det_threshold_power(1e-6) == pytest.approx(13.816, abs=5e-4)


@pytest.mark.parametrize("snr,dwell", [(0.0, 8), (0.3, 64), (1.613, 8), (0.05, 1000), (2.0, 3)])
def test_detection_probabilities_match_ncx2(snr, dwell):
    eta = det.det_threshold(1e-3)
    want = stats.ncx2.sf(eta ** 2, 2, 2 * dwell * snr ** 2) if snr else 1e-3
    assert det.det_pd(snr, dwell, eta) == pytest.approx(want, rel=1e-9)
    pt = det.det_threshold_power(1e-3)
    assert det.det_pd_power(snr ** 2, dwell, pt) == pytest.approx(want, rel=1e-9)
    for n in (1, 4, 9):
        t = det.det_threshold_noncoherent(1e-3, n)
        nc = 2 * dwell * n * snr ** 2
        want_nc = stats.ncx2.sf(t * t, 2 * n, nc) if nc else stats.chi2.sf(t * t, 2 * n)
        assert det.det_pd_noncoherent(snr, dwell, n, t) == pytest.approx(want_nc, rel=1e-8)


def test_examples_at_their_stated_precision():
    eta6 = det.det_threshold(1e-6)
    assert det.det_pd(1.613, 8, eta6) == pytest.approx(0.9, abs=5e-3)
    assert det.det_pd(0, 8, eta6) == pytest.approx(1e-6, rel=1e-9)
    assert det.det_dwell(0.5, 0.9, 1e-6, 256) == 84
    assert det.det_dwell_power(0.25, 0.9, 1e-6, 256) == 84
    snr = det.det_snr(8, 0.9, 1e-6)
    assert snr == pytest.approx(1.613, abs=5e-4)
    assert abs(det.det_pd(snr, 8, eta6) - 0.9) < 1e-9
    assert det.det_snr_power(8, 0.9, 1e-6) == pytest.approx(2.6017, abs=5e-5)
    t4 = det.det_threshold_noncoherent(1e-3, 4)
    assert det.det_pd_noncoherent(0.3, 16, 4, t4) == pytest.approx(0.19, abs=5e-3)
    assert det.det_n_noncoh(2.0, 16, 0.9, 1e-3, 64) == 1
    assert det.det_pd_power(2.6017, 8, det.det_threshold_power(1e-6)) == pytest.approx(0.9, abs=5e-4)
    eta3 = det.det_threshold(1e-3)
    assert det.det_pd(0.3, 64, eta3) == pytest.approx(0.4285, abs=5e-5)
    assert det.det_pd_cfar(0.3, 64, eta3, 128, 0, 0) == pytest.approx(0.4068, abs=5e-5)
    assert det.det_pd_cfar(0.3, 64, eta3, 128, 40, 4) == pytest.approx(0.3299, abs=5e-5)
    assert det.det_pd_cfar(0.3, 64, eta3, 1e12, 0, 0) == pytest.approx(0.4285, abs=5e-5)


def scipy_first(pred, limit):
    return next((n for n in range(1, limit + 1) if pred(n)), -1)


@pytest.mark.parametrize("snr,pd_min,pfa,limit", [
    (0.5, 0.9, 1e-6, 256), (0.2, 0.5, 1e-3, 400), (3.0, 0.99, 1e-4, 10), (0.1, 0.9, 1e-6, 20)])
def test_dwell_searches_match_scipy(snr, pd_min, pfa, limit):
    eta2 = stats.chi2.isf(pfa, 2)
    want = scipy_first(lambda d: stats.ncx2.sf(eta2, 2, 2 * d * snr ** 2) >= pd_min, limit)
    assert det.det_dwell(snr, pd_min, pfa, limit) == want
    assert det.det_dwell_power(snr ** 2, pd_min, pfa, limit) == want


@pytest.mark.parametrize("snr,n_coh,pd_min,pfa,limit", [
    (0.3, 16, 0.9, 1e-3, 64), (0.2, 8, 0.5, 1e-4, 100), (0.05, 4, 0.9, 1e-3, 8)])
def test_noncoherent_look_count_matches_scipy(snr, n_coh, pd_min, pfa, limit):
    def pd(n):
        return stats.ncx2.sf(stats.chi2.isf(pfa, 2 * n), 2 * n, 2 * n_coh * n * snr ** 2)
    assert det.det_n_noncoh(snr, n_coh, pd_min, pfa, limit) == scipy_first(
        lambda n: pd(n) >= pd_min - 1e-9, limit)


@pytest.mark.parametrize("dwell,pd_min,pfa", [(1, 0.5, 1e-2), (8, 0.9, 1e-6), (100, 0.99, 1e-9)])
def test_det_snr_inverts_det_pd(dwell, pd_min, pfa):
    snr = det.det_snr(dwell, pd_min, pfa)
    eta2 = stats.chi2.isf(pfa, 2)
    assert stats.ncx2.sf(eta2, 2, 2 * dwell * snr ** 2) == pytest.approx(pd_min, abs=1e-9)
    assert det.det_snr_power(dwell, pd_min, pfa) == pytest.approx(snr ** 2, rel=1e-15)
    # At or below the threshold's own Pfa no signal is needed.
    assert det.det_snr(dwell, pfa / 2, pfa) < 1e-9


def test_q_inv_matches_norm_isf_down_to_tiny_tails():
    ps = np.concatenate([np.logspace(-300, -1, 120), [0.25, 0.5, 0.75, 0.99, 1 - 1e-12],
                         [5.6e-17, 1e-17, 1e-100, 1e-308, 5e-324]])
    got = np.array([det.det_q_inv(p) for p in ps])
    want = stats.norm.isf(ps)
    assert np.all(np.isfinite(got))
    # Near p = 1 erfc(x) - 2p cancels near 2, which limits the upper end.
    fine = (ps > 1e-300) & (ps <= 0.99)
    np.testing.assert_allclose(got[fine], want[fine], rtol=1e-12, atol=1e-12)
    normal = (ps >= 1e-308) & (ps <= 0.99)
    np.testing.assert_allclose(got[normal], want[normal], rtol=1e-9)
    # A subnormal p carries few significant bits of its own.
    np.testing.assert_allclose(got, want, rtol=1e-5)
    assert det.det_q_inv(0.5) == 0.0
    assert det.det_q_inv(5e-6) == pytest.approx(4.4172, abs=5e-5)


@pytest.mark.parametrize("mean,var,pd,pfa", [
    (0.4, 0.5, 0.99, 1e-5), (0.8, 0.5, 0.99, 1e-5), (0.1, 2.0, 0.9, 1e-3),
    (0.4, 0.5, 0.99, 1e-20), (0.4, 0.5, 0.99, 1e-200), (50.0, 1.0, 0.6, 0.4)])
def test_gaussian_sizing_matches_norm(mean, var, pd, pfa):
    gap = stats.norm.isf(pfa) - stats.norm.isf(pd)
    assert det.det_dwell_gauss(mean, var, pd, pfa) == max(1, math.ceil(var * (gap / mean) ** 2))
    assert det.det_threshold_gauss(mean, pd, pfa) == pytest.approx(
        mean * stats.norm.isf(pfa) / gap, rel=1e-11)


def test_gaussian_sizing_examples_and_saturation():
    assert det.det_dwell_gauss(0.4, 0.5, 0.99, 1e-5) == 136
    assert det.det_dwell_gauss(0.8, 0.5, 0.99, 1e-5) == 34
    assert det.det_threshold_gauss(0.4, 0.99, 1e-5) == pytest.approx(0.2588, abs=5e-5)
    assert det.det_threshold_gauss(0.8, 0.99, 1e-5) == pytest.approx(0.5176, abs=5e-5)
    assert det.det_dwell_gauss(1e-9, 1.0, 0.99, 1e-5) == 2147483647


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 64, 501])
@pytest.mark.parametrize("pfa", [0.3, 1e-3, 1e-7])
def test_threshold_f_matches_f_isf(n, pfa):
    # F(1, 1) is a squared Cauchy variable: P(F > g) = (2/pi) atan(1/sqrt(g)).
    want = 1 / math.tan(pfa * math.pi / 2) ** 2 if n == 1 else stats.f.isf(pfa, n, n)
    assert det.det_threshold_f(pfa, n) == pytest.approx(want, rel=1e-9)


def test_threshold_f_examples():
    assert det.det_threshold_f(1e-3, 2) == pytest.approx(999.0, rel=1e-12)
    assert det.det_threshold_f(1e-3, 4) == pytest.approx(53.4358, abs=5e-5)
    assert det.det_threshold_f(1e-3, 64) == pytest.approx(2.1931, abs=5e-5)


def test_averaging_and_verification():
    assert det.det_ema_alpha(0, 0) == 1.0
    assert det.det_ema_alpha(20, 10) == 1.0
    assert 1 / det.det_ema_alpha(0, 20) == pytest.approx(50.5, rel=1e-12)
    assert 1 / det.det_ema_alpha(10, 30) == pytest.approx(50.5, rel=1e-12)
    assert math.isnan(det.det_ema_alpha(NAN, 0))
    for p_look, p_target, want in [(1e-3, 1e-6, 2), (1e-3, 1e-9, 3), (0.5, 1e-3, 10),
                                   (1e-3, 0.5, 1), (1.0, 0.5, 2147483647), (0.0, 0.5, 1),
                                   (1 - 1e-15, 1e-300, 2147483647)]:
        assert det.det_verify_count(p_look, p_target) == want
    for p in (0.1, 0.5, 0.9, 0.999):
        for n in (1, 2, 8, 40):
            # Mean waiting time for a run of n successes.
            assert det.det_verify_delay(p, n) == pytest.approx((1 - p ** n) / (p ** n * (1 - p)),
                                                               rel=1e-12)
    assert det.det_verify_delay(1.0, 8) == 8.0
    assert det.det_verify_delay(0.5, 2) == 6.0
    assert det.det_verify_delay(0.9, 8) == pytest.approx(13.2, abs=0.05)
    assert det.det_verify_delay(0.0, 3) == math.inf
    assert det.det_verify_delay(0.5, -4) == det.det_verify_delay(0.5, 1)


def test_cell_and_cn0_conversions():
    assert det.det_pfa_cell(1e-3, 1.0) == 0.001
    assert det.det_pfa_cell(1e-3, 1000.0) * 1e6 == pytest.approx(1.0005, abs=5e-7)
    with decimal.localcontext() as ctx:
        ctx.prec = 50
        for pfa, n in [(1e-3, 1000.0), (1e-9, 3.0), (0.5, 1e6), (1e-15, 7.5)]:
            # Sidak: every cell clean with probability (1 - p)^n = 1 - pfa.
            want = 1 - (1 - decimal.Decimal(pfa)) ** (1 / decimal.Decimal(n))
            assert det.det_pfa_cell(pfa, n) == pytest.approx(float(want), rel=1e-13)
    assert det.det_pfa_cell(1e-3, math.inf) == 0.0
    assert det.det_cn0_to_snr(60, 1e6) == pytest.approx(1.0, rel=1e-14)
    assert det.det_snr_to_cn0(1.0, 1e6) == pytest.approx(60.0, rel=1e-14)
    for cn0, fs in [(35.0, 2e6), (45.5, 1e3)]:
        assert det.det_snr_to_cn0(det.det_cn0_to_snr(cn0, fs), fs) == pytest.approx(cn0, rel=1e-13)


def test_cfar_against_monte_carlo():
    rng = np.random.default_rng(11)
    snr, dwell, k = 0.3, 64, 24
    eta = det.det_threshold(1e-3)
    trials = 200_000
    amp = math.sqrt(2 * dwell) * snr
    # Normalised envelopes: unit-variance noise per quadrature.
    r = np.abs(amp + rng.standard_normal(trials) + 1j * rng.standard_normal(trials))
    ref = np.abs(rng.standard_normal((trials, k - 1)) + 1j * rng.standard_normal((trials, k - 1)))
    t = eta * math.sqrt(2 / math.pi)
    gate = (k - 1) * t / (k - t)
    pd_mc = np.mean(r > gate * ref.mean(axis=1))
    assert det.det_pd_cfar(snr, dwell, eta, k, 0, 0) == pytest.approx(pd_mc, abs=0.01)
    # Too few cells for the gate: the plain detector.
    assert det.det_pd_cfar(snr, dwell, eta, 2.0, 0, 0) == det.det_pd(snr, dwell, eta)
    assert det.det_pd_cfar(snr, dwell, eta, NAN, 0, 0) == det.det_pd(snr, dwell, eta)
    # Infinitely many reference cells: the noise is known, the fixed-threshold detector.
    assert det.det_pd_cfar(snr, dwell, eta, math.inf, 0, 0) == det.det_pd(snr, dwell, eta)
    assert det.det_pd_cfar(snr, dwell, eta, 1e12, 0, 0) == pytest.approx(0.4285, abs=1e-4)


@pytest.mark.parametrize("call", [
    lambda: det.det_threshold(0), lambda: det.det_threshold(1), lambda: det.det_threshold(NAN),
    lambda: det.det_snr(8, 0.9, 0), lambda: det.det_snr(8, NAN, 1e-3),
    lambda: det.det_threshold_noncoherent(1.5, 4), lambda: det.det_q_inv(0),
    lambda: det.det_q_inv(1), lambda: det.det_q_inv(NAN),
    lambda: det.det_threshold_gauss(0, 0.9, 1e-3), lambda: det.det_threshold_gauss(1, 1e-3, 0.9),
    lambda: det.det_verify_delay(1.5, 2), lambda: det.det_verify_delay(NAN, 2),
    lambda: det.det_threshold_f(1e-3, 0), lambda: det.det_threshold_f(1.0, 4),
    lambda: det.det_threshold_power(-1), lambda: det.det_snr_power(8, 1.0, 1e-3),
    lambda: det.det_pfa_cell(1e-3, 0.5), lambda: det.det_pfa_cell(NAN, 10),
    lambda: det.det_pd(0.5, -3, 2.0),
])
def test_invalid_float_results_are_nan(call):
    assert math.isnan(call())


@pytest.mark.parametrize("call", [
    lambda: det.det_dwell(0.5, 0.9, 1e-6, 0), lambda: det.det_dwell(0.5, 1.0, 1e-6, 10),
    lambda: det.det_dwell(0.01, 0.9, 1e-6, 5), lambda: det.det_dwell_power(0.5, 0.9, NAN, 10),
    lambda: det.det_dwell_gauss(0.4, 0.5, 1e-5, 0.99), lambda: det.det_dwell_gauss(0.4, 0, 0.9, 1e-3),
    lambda: det.det_verify_count(1.1, 1e-3), lambda: det.det_verify_count(0.5, 0),
    lambda: det.det_verify_count(NAN, 0.5), lambda: det.det_n_noncoh(0.3, 16, 0.9, 0, 64),
    lambda: det.det_n_noncoh(0.01, 4, 0.9, 1e-3, 4),
])
def test_invalid_int_results_are_minus_one(call):
    assert call() == -1


def test_statistics_argument_conventions():
    assert det.det_pd(snr=0.3, dwell=64, threshold=3.0) == det.det_pd(0.3, 64, 3.0)
    assert det.marcum_q(1, 2, 1) == det.marcum_q(1, 2.0, 1.0)
    with pytest.raises(TypeError):
        det.det_pd(0.3, 64)
    with pytest.raises(TypeError):
        det.det_pd(0.3, 64.0, 3.0)
    with pytest.raises(OverflowError):
        det.det_pd(0.3, 2**31, 3.0)


# --------------------------------------------------------------------------
# LockDet


class RefLockDet:
    """The detector straight from its definition."""

    def __init__(self, up, down, n_up, n_down):
        self.up, self.down = up, down
        self.n_up, self.n_down = max(n_up, 1), max(n_down, 1)
        self.cnt, self.locked = 0, 0

    def step(self, x):
        if not self.locked:
            if x > self.up:          # False for NaN
                self.cnt += 1
                if self.cnt >= self.n_up:
                    self.locked, self.cnt = 1, 0
            else:
                self.cnt = 0
        else:
            if math.isnan(x):
                x = -math.inf
            if x < self.down:
                self.cnt += 1
                if self.cnt >= self.n_down:
                    self.locked, self.cnt = 0, 0
            else:
                self.cnt = 0
        return self.locked


@pytest.mark.parametrize("up,down,n_up,n_down", [
    (1.5, 1.2, 2, 3), (0.0, 0.0, 1, 1), (0.5, 0.8, 4, 2), (0.2, -math.inf, 3, 5),
    (NAN, 0.0, 2, 2), (0.0, NAN, 2, 2)])
def test_lockdet_matches_reference_over_block_splits(up, down, n_up, n_down):
    rng = np.random.default_rng(5)
    x = rng.normal(0.5, 1.0, 3000)
    x[rng.integers(0, x.size, 60)] = NAN
    x[rng.integers(0, x.size, 20)] = math.inf
    x[rng.integers(0, x.size, 20)] = -math.inf
    x[rng.integers(0, x.size, 20)] = up
    x[rng.integers(0, x.size, 20)] = down
    ref = RefLockDet(up, down, n_up, n_down)
    want = np.array([ref.step(v) for v in x], dtype=np.int32)

    whole = det.LockDet(up, down, n_up, n_down)
    np.testing.assert_array_equal(whole.steps(x), want)
    split = det.LockDet(up, down, n_up, n_down)
    got, i = [], 0
    while i < x.size:
        n = int(rng.choice([0, 1, 7, 64, 1023]))
        got.append(split.steps(x[i:i + n]))
        i += n
    np.testing.assert_array_equal(np.concatenate(got), want)
    single = det.LockDet(up, down, n_up, n_down)
    np.testing.assert_array_equal([single.step(v) for v in x], want)
    for d in (whole, split, single):
        assert (d.cnt, d.locked) == (ref.cnt, bool(ref.locked))
    assert whole.get_state() == split.get_state() == single.get_state()


def test_lockdet_worked_example_and_edges():
    d = det.LockDet(up_thresh=1.5, down_thresh=1.2, n_up=2, n_down=3)
    assert [d.step(v) for v in (2.0, 2.0, 1.3, 1.0, 1.0, 1.0)] == [0, 1, 1, 1, 1, 0]
    # Equal to the declare level is a miss, equal to the drop level a hit.
    d = det.LockDet(1.0, 0.5, 1, 1)
    assert d.step(1.0) == 0 and d.step(1.0000001) == 1 and d.step(0.5) == 1 and d.step(0.49) == 0
    # NaN clears a half-built run while unlocked.
    d = det.LockDet(0.0, 0.0, 2, 2)
    assert [d.step(v) for v in (1, NAN, 1, 1)] == [0, 0, 0, 1]
    # configure keeps the lock and clears the run; reset clears both.
    d.step(-1)
    assert (d.cnt, d.locked) == (1, True)
    d.configure(0.0, 0.0, 3, 3)
    assert (d.cnt, d.locked, d.n_up) == (0, True, 3)
    d.step(-1)
    d.reset()
    assert (d.cnt, d.locked) == (0, False)
    # A threshold set through the property leaves the run in flight.
    d.step(1)
    d.up_thresh = 5.0
    assert d.cnt == 1 and d.up_thresh == 5.0
    with pytest.raises(TypeError):
        del d.up_thresh


@pytest.mark.parametrize("given,stored", [(0, 1), (2**32 + 3, 3), (-1, 2**32 - 1), (2**64, 1)])
def test_lockdet_counts_wrap_modulo_2_32(given, stored):
    d = det.LockDet(n_up=given, n_down=given)
    assert (d.n_up, d.n_down) == (stored, stored)
    d.configure(1.0, 1.0, given, 7)
    assert (d.n_up, d.n_down) == (stored, 7)


def test_lockdet_steps_out_policy():
    d = det.LockDet(0.0, 0.0, 1, 1)
    empty = d.steps(np.zeros(0))
    assert empty.dtype == np.int32 and empty.shape == (0,)
    x = np.array([[1.0, -1.0], [1.0, 1.0]])
    out = np.full(4, 7, dtype=np.int32)
    assert d.steps(x, out=out) is out
    np.testing.assert_array_equal(out, [1, 0, 1, 1])
    for bad in (np.zeros(4, np.float64), np.zeros(8, np.int32)[::2], np.zeros(4, np.int64)):
        with pytest.raises(TypeError, match=re.escape(
                "out must be a writable, C-contiguous ndarray of the output dtype")):
            d.steps(x, out=bad)
    ro = np.zeros(4, np.int32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match="writable"):
        d.steps(x, out=ro)
    with pytest.raises(ValueError, match=re.escape("out length 5 != input length 4")):
        d.steps(x, out=np.zeros(5, np.int32))
    with pytest.raises(TypeError):
        d.steps(np.zeros(3, np.complex128))


def test_lockdet_state_restores_configuration():
    a = det.LockDet(3.0, -2.0, 4, 6)
    a.step(5.0)
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 48
    assert blob[:4] == b"LKDT"
    b = det.LockDet()
    b.set_state(blob)
    assert (b.up_thresh, b.down_thresh, b.n_up, b.n_down, b.cnt, b.locked) == (
        3.0, -2.0, 4, 6, 1, False)
    assert b.get_state() == blob


@pytest.mark.parametrize("offset,value", [
    (0, b"LKDX"), (4, b"\x02\x00"), (6, b"\x00"), (8, b"\x2f"),
    (32, b"\x00\x00\x00\x00"), (36, b"\x00\x00\x00\x00"), (44, b"\x02\x00\x00\x00"),
    (44, b"\xff\xff\xff\xff")])
def test_lockdet_refuses_bad_blobs_unchanged(offset, value):
    blob = bytearray(det.LockDet(3.0, -2.0, 4, 6).get_state())
    blob[offset:offset + len(value)] = value
    d = det.LockDet(1.0, 0.0, 2, 2)
    d.step(2.0)
    before = d.get_state()
    with pytest.raises(ValueError, match=re.escape("set_state rejected the blob")):
        d.set_state(bytes(blob))
    assert d.get_state() == before


# --------------------------------------------------------------------------
# SyncFinder


def brute_find(marker, bits, t):
    marker = np.asarray(marker, np.uint8) & 1
    bits = np.asarray(bits, np.uint8) & 1
    nb = marker.size
    for i in range(bits.size - nb + 1):
        d = int(np.count_nonzero(bits[i:i + nb] != marker))
        e = min(d, nb - d)
        if e <= t:
            return (1, i, int(nb - d < d), e)
    return (0, 0, 0, 0)


@pytest.mark.parametrize("nbits", [1, 5, 32, 64, 65, 150])
def test_find_matches_brute_force(nbits):
    rng = np.random.default_rng(nbits)
    marker = rng.integers(0, 4, nbits).astype(np.uint8)       # bit 1 must be ignored
    f = det.SyncFinder(marker)
    for _ in range(8):
        bits = rng.integers(0, 256, int(rng.integers(0, 3 * nbits + 700))).astype(np.uint8)
        errs = int(rng.integers(0, nbits // 6 + 1))
        if bits.size >= nbits:
            at = int(rng.integers(0, bits.size - nbits + 1))
            bits[at:at + nbits] = (marker & 1) ^ rng.integers(0, 2) | 0x20
            bits[at + rng.choice(nbits, errs, replace=False)] ^= 1
        for t in (0, errs, nbits // 4):
            assert tuple(f.find(bits, max_errors=t)) == brute_find(marker, bits, t)


def test_find_examples():
    f = det.SyncFinder([1, 0, 1, 1, 0, 0, 1, 0])
    stream = [0] * 20 + [0, 1, 0, 0, 1, 1, 0, 1]
    hit = f.find(stream, max_errors=1)
    assert tuple(hit) == (1, 20, 1, 0)
    assert (hit.found, hit.offset, hit.inverted, hit.errors) == (1, 20, 1, 0)
    assert type(hit).__name__ == "SyncHit" and det.SyncHit is type(hit)
    assert "tessora.detection.SyncHit" in repr(hit)
    assert tuple(f.find([1, 0, 1])) == (0, 0, 0, 0)
    assert tuple(f.find(np.zeros(0, np.uint8))) == (0, 0, 0, 0)
    assert tuple(f.find([1, 1, 1, 1, 1, 1, 1, 1], max_errors=3)) == (0, 0, 0, 0)
    # Half wrong: the tie reports the marker.
    assert tuple(f.find([1, 0, 1, 1, 1, 1, 0, 1], max_errors=4)) == (1, 0, 0, 4)
    # Only bit 0 of marker and stream bytes counts.
    g = det.SyncFinder(np.array([2, 3, 2, 3], np.uint8))
    assert g.nbits == 4
    assert tuple(g.find(np.array([5, 4, 6, 1, 0, 1], np.uint8))) == (1, 2, 0, 0)
    assert tuple(g.find(np.array([5, 4, 6, 1, 0, 1], np.uint8), 1)) == (1, 1, 1, 1)
    # The first offset within tolerance wins over a later exact match.
    assert tuple(f.find([1, 0, 1, 1, 0, 0, 1, 1] + [1, 0, 1, 1, 0, 0, 1, 0], max_errors=1)) == (
        1, 0, 0, 1)
    # max_errors takes the low 32 bits: -1 tolerates everything.
    assert tuple(f.find([0] * 8, max_errors=-1)) == (1, 0, 0, 4)
    assert tuple(f.find([1, 0, 1, 1, 0, 0, 1, 0], max_errors=2**32)) == (1, 0, 0, 0)


def test_pfa_and_max_errors_for():
    rng = np.random.default_rng(3)
    f = det.SyncFinder(rng.integers(0, 2, 32).astype(np.uint8))
    assert round(f.pfa(0) * 2**32) == 2
    assert round(f.pfa(1) * 2**32) == 66
    assert f.pfa(32) == 1.0
    for t in range(0, 17):
        assert f.pfa(t) == pytest.approx(min(1.0, 2 * stats.binom.cdf(t, 32, 0.5)), rel=1e-12)
    assert f.max_errors_for(96, 1e-3) == 3
    assert f.max_errors_for(100000, 1e-3) == 0
    assert f.max_errors_for(100000, 1e-30) == -1
    assert f.max_errors_for(0, 1e-3) == 32
    for window, pfa in [(96, 1e-3), (5000, 1e-6), (10**7, 0.5)]:
        def frame_pfa(p):
            return 1.0 if p == 1 else -math.expm1(window * math.log1p(-p))
        ok = [t for t in range(33) if frame_pfa(f.pfa(t)) <= pfa]
        assert f.max_errors_for(window, pfa) == (max(ok) if ok else -1)
    assert f.max_errors_for(96, NAN) == -1
    assert f.max_errors_for(window_bits=-1, pfa=1.0) == 32     # modulo 2^64


def test_syncfinder_errors():
    msg = "SyncFinder: the marker must be a non-empty array of 0/1 bits, one per element"
    with pytest.raises(ValueError, match=re.escape(msg)):
        det.SyncFinder(np.zeros(0, np.uint8))
    with pytest.raises(ValueError, match=re.escape(msg)):
        det.SyncFinder(marker=[])
    with pytest.raises(TypeError):
        det.SyncFinder(np.array([1.0, 0.0]))        # no unsafe cast to uint8
    f = det.SyncFinder([1, 0])
    with pytest.raises(TypeError):
        f.find(np.zeros(4, np.int64))
    # A failed re-initialisation leaves the object without a core.
    with pytest.raises(ValueError, match=re.escape(msg)):
        f.__init__([])
    for call in (lambda: f.find([1, 0]), lambda: f.pfa(0), lambda: f.max_errors_for(1, 0.1),
                 lambda: f.nbits, lambda: f.find()):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


def test_find_survives_destroy_from_another_thread():
    rng = np.random.default_rng(9)
    marker = rng.integers(0, 2, 64).astype(np.uint8)
    bits = np.zeros(40_000_000, np.uint8)        # no hit: the search runs to the end
    for _ in range(3):
        f = det.SyncFinder(marker)
        started = threading.Event()
        results = []

        def run():
            started.set()
            results.append(f.find(bits))

        t = threading.Thread(target=run)
        t.start()
        started.wait()
        time.sleep(0.002)
        f.destroy()                              # while the search runs
        with pytest.raises(RuntimeError, match="^destroyed$"):
            f.nbits
        t.join()
        assert len(results) == 1 and tuple(results[0]) == (0, 0, 0, 0)
        with pytest.raises(RuntimeError, match="^destroyed$"):
            f.find(bits)


def test_concurrent_finds_on_one_finder():
    rng = np.random.default_rng(4)
    marker = rng.integers(0, 2, 48).astype(np.uint8)
    f = det.SyncFinder(marker)
    streams = []
    for k in range(6):
        s = rng.integers(0, 2, 2_000_000).astype(np.uint8)
        s[100_000 * (k + 1):100_000 * (k + 1) + 48] = marker ^ (k & 1)
        streams.append(s)
    results = [None] * 6

    def run(k):
        results[k] = f.find(streams[k], max_errors=2)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, r in enumerate(results):
        assert tuple(r) == brute_find_fast(marker, streams[k], 2)


def brute_find_fast(marker, bits, t):
    """brute_find with numpy windows, for long streams."""
    w = np.lib.stride_tricks.sliding_window_view(bits & 1, marker.size)
    d = np.count_nonzero(w != marker, axis=1)
    e = np.minimum(d, marker.size - d)
    idx = np.flatnonzero(e <= t)
    if idx.size == 0:
        return (0, 0, 0, 0)
    i = int(idx[0])
    return (1, i, int(marker.size - d[i] < d[i]), int(e[i]))


def test_find_every_marker_length_at_every_offset_in_a_word():
    # Markers of 1-64 bits planted at each bit offset within a 64-bit word,
    # either polarity, with and without an error: the packed and vector
    # searches test offsets by word and by groups of lanes.
    rng = np.random.default_rng(64)
    for nbits in range(1, 65):
        marker = rng.integers(0, 2, nbits).astype(np.uint8)
        f = det.SyncFinder(marker)
        background = rng.integers(0, 2, 64 * 5).astype(np.uint8)
        for o in range(64):
            bits = background.copy()
            at = 128 + o
            bits[at:at + nbits] = marker ^ (o & 1)
            if nbits > 3 and o % 3 == 0:
                bits[at + o % nbits] ^= 1
            for t in (0, 1, nbits // 4):
                assert tuple(f.find(bits, t)) == brute_find_fast(marker, bits, t), (nbits, o, t)


def test_module_surface():
    names = ["marcum_q", "det_threshold", "det_pd", "det_dwell", "det_snr",
             "det_threshold_noncoherent", "det_q_inv", "det_dwell_gauss", "det_threshold_gauss",
             "det_ema_alpha", "det_verify_count", "det_verify_delay", "det_threshold_f",
             "det_pd_noncoherent", "det_n_noncoh", "det_threshold_power", "det_pd_power",
             "det_dwell_power", "det_snr_power", "det_pfa_cell", "det_cn0_to_snr",
             "det_snr_to_cn0", "det_pd_cfar"]
    for n in names:
        assert callable(getattr(det, n))
    assert det.__doc__
    assert det.LockDet.__name__ == "LockDet" and det.LockDet.__module__ == "detection"
    assert det.SyncFinder.__module__ == "detection"
    assert det.LockDet.__doc__ == "LockDet type."
    assert det.LockDet.cnt.__doc__.startswith("Running consecutive-look verify counter")
