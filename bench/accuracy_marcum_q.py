"""Accuracy of detection.marcum_q against independent high-precision values,
region by region, run by hand. Needs mpmath (scripts/setup installs it):

    PYTHONPATH=build/dev/stage python3 bench/accuracy_marcum_q.py [processes [rows.tsv]]

10,350 points drawn at random (seeded) in six regions of (m, a), each with a
threshold b from 10 spreads of R below the centre of its law to 40 above, so
that Q runs from 1 through the deep tail to below the smallest double. About
an hour of one core.

Two references:
- the Poisson mixture of central tails, its first term from mpmath and its
  walk in long doubles (tests/python/marcum_reference.py), to about 14 digits,
  below a = 65536 and up to about 2e5 beyond, wherever mpmath's incomplete
  gamma answers;
- elsewhere (most points from a = 65536, a few orders near 2^31) a
  quadrature at 40 digits: R^2 = (a + Z)^2 + W, Z standard normal
  and W chi-square with 2m - 1 degrees of freedom, and P(|a + Z| > s)
  integrated over s = sqrt(b^2 - W). It agrees with the sum to 1e-13 or
  better down to Q = 1e-30 (the last line of each region says how closely,
  on every 50th point); below, it is off by up to 2e-6 at small orders and
  by far more where b^2 lies beyond the chi-square's bulk, so there the
  figures count only points checked against the sum, and the quadrature's
  are given apart.

Reported per region: the largest absolute error; the largest relative error in
three bands of Q (from 1e-3, 1e-30 to 1e-3, the deep tail 1e-300 to 1e-30),
and the largest result and absolute error below 1e-300, where a double keeps
fewer digits; the largest result; the largest relative error (Q >= 1e-300)
per decade of a and of m.
"""

import math
import sys
from multiprocessing import Pool
from pathlib import Path

import mpmath as mp
import numpy as np

from tessora import detection as det

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from marcum_reference import marcum_q_reference  # noqa: E402

DPS = 40
M_MAX = 2**31 - 1
# (region, points, m range, a range); 0 in the a range means a = 0 exactly.
REGIONS = [
    ("a = 0", 850, (1, M_MAX), (0, 0)),
    ("walk, a 1e-3 .. 300, m 1 .. 1e4", 4700, (1, 10**4), (1e-3, 300)),
    ("walk, a 300 .. 65000, m 1 .. 1e4", 1800, (1, 10**4), (300, 65000)),
    ("walk, a 65000 .. 65536, m 1 .. 1e4", 300, (1, 10**4), (65000, 65535.999)),
    ("walk, m 1e4 .. 2^31-1, a 1e-3 .. 65536", 2000, (10**4, M_MAX), (1e-3, 65535.999)),
    ("a 65536 .. 1e7 (normal expansion), m 1 .. 2^31-1", 700, (1, M_MAX), (65536, 1e7)),
]
CHECK_EVERY = 50


def points():
    """(region, m, a, b) for every point, the same on every run."""
    rng = np.random.default_rng(14)
    out = []
    for name, n, (m_lo, m_hi), (a_lo, a_hi) in REGIONS:
        ms = np.exp(rng.uniform(math.log(m_lo), math.log(m_hi + 1), n)).astype(np.int64)
        ms = np.minimum(ms, m_hi)
        if a_hi == 0:
            as_ = np.zeros(n)
        else:
            as_ = np.exp(rng.uniform(math.log(a_lo), math.log(a_hi), n))
        ts = rng.uniform(-10, 40, n)
        for m, a, t in zip(ms.tolist(), as_.tolist(), ts.tolist()):
            c, sp = centre_spread(m, a)
            b = c + t * sp
            if b > 0:
                out.append((name, m, a, b))
    return out


def centre_spread(m, a):
    """Median and spread of R, to place thresholds across its law."""
    c = math.sqrt(a * a + 2 * m)
    return c, math.sqrt(a * a + m) / c


def quadrature_reference(m, a, b):
    """Q_m(a, b) for m >= 1, a >= 0: 20 significant digits or better down to
    Q = 1e-30, about 9 below."""
    mp.mp.dps = DPS
    a, b = mp.mpf(a), mp.mpf(b)
    if b <= 0:
        return mp.mpf(1)
    B = b * b
    nu = mp.mpf(2 * m - 1)
    sd = mp.sqrt(2 * nu)
    # W beyond these bounds weighs less than 1e-60 against any result kept.
    w_lo = max(mp.mpf(0), nu - 40 * sd)
    w_hi = nu + 40 * sd + 300
    if B <= w_lo:
        return mp.mpf(1)
    log_norm = (nu / 2) * mp.log(2) + mp.loggamma(nu / 2)

    def f(s):
        w = B - s * s
        if w <= 0:
            return mp.mpf(0)
        g = (mp.erfc((s - a) / mp.sqrt(2)) + mp.erfc((s + a) / mp.sqrt(2))) / 2
        return pdf(w) * g * 2 * s

    def log_pdf(w):
        return (nu / 2 - 1) * mp.log(w) - w / 2 - log_norm

    def pdf(w):
        return mp.exp(log_pdf(w))

    # W > b^2: R > b whatever Z is
    tail_w = mp.quad(pdf, refined([B, w_hi], log_pdf)) if B < w_hi else 0
    s_lo = mp.sqrt(max(mp.mpf(0), B - w_hi))
    s_hi = mp.sqrt(B - w_lo)
    pts = {s_lo, s_hi}
    # where P(|a + Z| > s) turns over, and around the peak of W's density
    for t in range(-16, 17):
        pts.add(a + t)
    s_peak = mp.sqrt(max(B - nu, mp.mpf(0)))
    s_sd = sd / (2 * max(s_peak, mp.mpf(1)))
    for k in range(-45, 46, 3):
        pts.add(s_peak + k * s_sd)
    for i in range(1, 32):
        pts.add(s_lo + (s_hi - s_lo) * i / 32)
    pts = sorted(p for p in pts if s_lo <= p <= s_hi)
    return tail_w + mp.quad(f, pts)


def refined(pts, log_f, step=3, depth=12):
    """pts with every interval split until log_f changes by at most step
    across it (the quadrature's pieces then hold no steep exponential), or
    depth halvings."""
    out = [pts[0]]
    for lo, hi in zip(pts, pts[1:]):
        stack = [(lo, hi, 0)]
        while stack:
            x0, x1, d = stack.pop()
            if d < depth and abs(log_f(x1) - log_f(x0)) > step:
                mid = (x0 + x1) / 2
                stack += [(mid, x1, d + 1), (x0, mid, d + 1)]
            else:
                out.append(x1)
    return out


def sum_is_short(m, a, b):
    """Whether the 30-digit sum walks few enough terms (the spread of its
    terms, as in marcum_reference, below 100,000: every a below 65536 and
    up to about 2e5 beyond)."""
    u, v = a * a / 2, b * b / 2
    kp = 2 * u * v / (math.sqrt(m * m + 4 * u * v) + m)
    return kp * (kp + m) / (2 * kp + m) < 100000**2


def one(args):
    i, (region, m, a, b) = args
    ref = by_sum = None
    if sum_is_short(m, a, b):
        try:
            ref = by_sum = marcum_q_reference(m, a, b)
        except mp.libmp.NoConvergence:
            pass
    agree = None
    if ref is None or i % CHECK_EVERY == 0:
        by_quad = quadrature_reference(m, a, b)
        if ref is None:
            ref = by_quad
        elif by_sum >= 1e-30:
            agree = float(abs(by_quad - by_sum) / by_sum)
    got = det.marcum_q(m, a, b)
    return region, m, a, b, got, ref, by_sum is not None, agree


def worst(errs, key):
    return max(errs, key=key) if errs else None


def summary(rows):
    bands = (("Q >= 1e-3", 1e-3, 2), ("1e-30 <= Q < 1e-3", 1e-30, 1e-3),
             ("1e-300 <= Q < 1e-30", 1e-300, 1e-30))
    for name, *_ in REGIONS:
        mine = [r for r in rows if r[0] == name]
        errs, quad_tail = [], []
        for _, m, a, b, got, ref, by_sum, _ in mine:
            g = mp.mpf(got)
            e = (float(abs(g - ref)), float(abs(g - ref) / ref) if ref > 0 else 0.0,
                 m, a, float(ref), got)
            # Below 1e-30 only the sum is a reference.
            (errs if by_sum or ref >= 1e-30 else quad_tail).append(e)
        n_sum = sum(1 for r in mine if r[6])
        print(f"{name}: {len(mine)} points ({n_sum} by the sum, "
              f"{len(mine) - n_sum} by quadrature)")
        w = worst(errs, lambda e: e[0])
        print(f"  absolute error up to {w[0]:.1e} (m {w[2]}, a {w[3]:g}, Q {w[4]:.2g})")
        for label, lo, hi in bands:
            band = [e for e in errs if lo <= e[4] < hi]
            w = worst(band, lambda e: e[1])
            if w:
                print(f"  {label:20s} relative error up to {w[1]:.1e} (m {w[2]}, a {w[3]:g}, "
                      f"Q {w[4]:.2g}; {len(band)} points)")
        low = [e for e in errs if e[4] < 1e-300]
        if low:
            w = worst(low, lambda e: e[0])
            print(f"  {'Q < 1e-300':20s} {len(low)} points, results up to "
                  f"{max(e[5] for e in low):.1e}, absolute error up to {w[0]:.1e}")
        if quad_tail:
            worst_q = max([e[1] for e in quad_tail if e[4] >= 1e-300], default=0.0)
            print(f"  Q < 1e-30 against the quadrature only: {len(quad_tail)} points, relative "
                  f"difference up to {worst_q:.1e} where Q >= 1e-300, the quadrature's own error")
        over = max(e[5] for e in errs) - 1.0
        print(f"  largest result: 1 + {over:.1e}" if over > 0 else "  no result above 1")
        for idx, label in ((3, "a"), (2, "m")):
            decades = {}
            for e in errs:
                if e[4] >= 1e-300 and e[idx] > 0:
                    d = math.floor(math.log10(e[idx]))
                    decades[d] = max(decades.get(d, 0.0), e[1])
            if len(decades) > 1:
                print(f"  by decade of {label} (Q >= 1e-300): " +
                      ", ".join(f"1e{d} {v:.0e}" for d, v in sorted(decades.items())))
        checks = [r[7] for r in mine if r[7] is not None]
        if checks:
            print(f"  sum and quadrature agree to {max(checks):.1e} on {len(checks)} points "
                  f"with Q >= 1e-30")


def main():
    procs = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    rows_path = sys.argv[2] if len(sys.argv) > 2 else None
    jobs = list(enumerate(points()))
    with Pool(procs) as pool:
        rows = list(pool.imap_unordered(one, jobs, chunksize=4))
    if rows_path:
        with open(rows_path, "w") as f:
            for region, m, a, b, got, ref, by_sum, _ in rows:
                f.write(f"{region}\t{m}\t{a!r}\t{b!r}\t{got!r}\t{mp.nstr(ref, 25)}\t"
                        f"{'sum' if by_sum else 'quadrature'}\n")
    print(f"marcum_q against the references, {len(rows)} points")
    summary(rows)


if __name__ == "__main__":
    main()
