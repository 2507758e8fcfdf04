"""Q_m(a, b) to about 14 digits, independent of tessora: the Poisson mixture
of central tails, its first term from mpmath and its walk in 64-bit-mantissa
long doubles. The tests and bench/accuracy_marcum_q.py share it."""

import mpmath as mp
import numpy as np

def marcum_q_reference(m, a, b):
    """Q_m(a, b) = sum_k e^-u u^k / k! Q(m + k, v), u = a^2 / 2, v = b^2 / 2,
    Q the regularised upper incomplete gamma function, for whole m >= 1 and
    a, b >= 0 (an mpmath number).

    The terms are log-concave in k (a Poisson weight times a Poisson
    distribution function), so the sum is taken upward from a term e^50 below
    the one near their peak until they have fallen 1e20 below the sum: each
    step adds to the central tail, nothing cancels. mpmath (30 digits) gives
    the first term; the walk, about 20 times the spread of the terms long
    (a / 2 for small m), runs as running products and sums of long doubles,
    whose roundings over a million steps stay below 1e-13. Raises mpmath's
    NoConvergence where its incomplete gamma gives up (orders near 2^31 at
    some arguments).
    """
    mp.mp.dps = 30
    u, v = mp.mpf(a) ** 2 / 2, mp.mpf(b) ** 2 / 2
    if b <= 0:
        return mp.mpf(1)
    if a == 0:
        return mp.gammainc(m, v, mp.inf, regularized=True)

    def log_w(k):
        return k * mp.log(u) - u - mp.loggamma(k + 1)

    def log_q(k):
        return mp.log(mp.gammainc(m + k, v, mp.inf, regularized=True))

    # w_k t_k (t_k the Poisson probability of m + k at v) peaks where
    # (k + 1)(k + 1 + m) = u v, with about this spread.
    kp = 2 * u * v / (mp.sqrt(mp.mpf(m) ** 2 + 4 * u * v) + m)
    peak = max(0, int(kp - 0.5))
    spread = int(mp.sqrt(kp * (kp + m) / (2 * kp + m))) + 1
    top = log_w(peak) + log_q(peak)
    for reach in (10 * spread, 16 * spread, 32 * spread, 64 * spread, peak):
        k = max(0, peak - reach)
        # mpmath's incomplete gamma gives up over some stretches of its
        # arguments; the start need only lie far enough down.
        for _ in range(8):
            try:
                lw, lq = log_w(k), log_q(k)
                break
            except mp.libmp.NoConvergence:
                k = max(0, k - spread)
        else:
            lw, lq = log_w(k), log_q(k)
        if top - lw - lq > 50:
            break
    lt = (m + k) * mp.log(v) - v - mp.loggamma(m + k + 1)

    ld = np.longdouble
    U, V = ld(mp.nstr(u, 25)), ld(mp.nstr(v, 25))
    # w, q, t at index k, scaled by the first term's w and q
    w, q, t = ld(1), ld(1), ld(mp.nstr(mp.exp(lt - lq), 25))
    s = last = w * q
    chunk = 256
    while True:
        ks = np.arange(k + 1, k + 1 + chunk, dtype=ld)
        ws = w * np.cumprod(U / ks)
        ts = t * np.cumprod(V / (ks + m))
        qs = q + np.cumsum(np.concatenate(([t], ts[:-1])))
        terms = ws * qs
        sums = s + np.cumsum(terms)
        falling = terms < np.concatenate(([last], terms[:-1]))
        done = np.flatnonzero(falling & (terms < ld(1e-20) * sums))
        if done.size:
            total = mp.mpf(np.format_float_scientific(sums[done[0]], unique=True))
            return total * mp.exp(lw + lq)
        k += chunk
        chunk = min(2 * chunk, 1 << 16)
        w, q, t, s, last = ws[-1], qs[-1], ts[-1], sums[-1], terms[-1]
