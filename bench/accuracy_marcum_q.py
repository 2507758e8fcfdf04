"""Accuracy of detection.marcum_q against a 40-digit reference, region by
region, run by hand. Needs mpmath, which the project does not install:

    python -m pip install mpmath
    PYTHONPATH=build/dev/stage python3 bench/accuracy_marcum_q.py [processes [rows.tsv]]

The reference takes the law of R = |a + noise| in 2m dimensions apart as
R^2 = (a + Z)^2 + W, Z standard normal and W chi-square with 2m - 1 degrees of
freedom, and integrates P(|a + Z| > s) over s = sqrt(b^2 - W) with mpmath's
quadrature. Where m <= 1e4 and a <= 300, the Poisson-weighted sum of
mpmath's incomplete gammas, summed in full, checks the reference itself (the
last column: their largest relative difference).

The reference agrees with that sum to 1e-12 or better down to Q = 1e-30
and to about 1e-6 below (where the quadrature, refined, moves by 3e-9 at
most). Reported per region: the largest absolute error, the largest relative
error in three bands of Q, the largest result, and the largest relative error
per order m and per a.
"""

import math
import sys
from multiprocessing import Pool

import mpmath as mp

from tessora import detection as det

DPS = 40


def reference(m, a, b):
    """Q_m(a, b) to 20 significant digits or better, for m >= 1, a >= 0."""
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


def poisson_reference(m, a, b):
    """The same by the Poisson-weighted sum of Q(m + k, b^2/2), in full."""
    mp.mp.dps = DPS
    u, v = mp.mpf(a) ** 2 / 2, mp.mpf(b) ** 2 / 2
    k0 = int(u)
    w0 = mp.exp(k0 * mp.log(u) - mp.loggamma(k0 + 1) - u) if u > 0 else mp.mpf(1)
    q0 = mp.gammainc(m + k0, v, mp.inf, regularized=True)
    s = w0 * q0
    w, q, k = w0, q0, k0
    while True:  # upward: Q(n + 1, v) = Q(n, v) + v^n e^-v / n!
        q += mp.exp((m + k) * mp.log(v) - v - mp.loggamma(m + k + 1))
        k += 1
        w *= u / k
        s += w * q
        if k > u and w < mp.mpf(10) ** -60 * s:
            break
    w, q, k = w0, q0, k0
    while k > 0:
        w *= k / u
        k -= 1
        q -= mp.exp((m + k) * mp.log(v) - v - mp.loggamma(m + k + 1))
        s += w * q
        if w < mp.mpf(10) ** -60 * s:
            break
    return s


def centre_spread(m, a):
    """Median and spread of R, to place thresholds across its law."""
    c = math.sqrt(a * a + 2 * m)
    return c, math.sqrt(a * a + m) / c


# (region, m values, a values, threshold offsets in spreads of R)
OFFSETS = [-9, -6, -4, -2, -1, 0, 0.5, 1, 2, 3, 4, 6, 8, 10, 12, 14, 16]
REGIONS = [
    ("a >= 65536 (normal expansion)", [1, 100, 10**4, 166_639, 10**6, 10**8, 2**31 - 1],
     [65536.0, 7e4, 3e5, 1e7], OFFSETS),
    ("walk, a 1e3 .. 65535", [1, 100, 10**4, 166_639, 10**6, 10**8],
     [1e3, 1e4, 3e4, 6e4, 65523.0, 65535.0], OFFSETS),
    ("walk, a 0.5 .. 300, m up to 1e4", [1, 2, 8, 64, 10**4],
     [0.5, 3.0, 20.0, 100.0, 300.0], OFFSETS),
    ("walk, a 0.5 .. 300, m 1e6 .. 2^31-1", [10**6, 10**8, 2**31 - 1],
     [0.5, 100.0, 300.0], OFFSETS),
    ("a = 0, m up to 1e6", [1, 8, 10**4, 10**6], [0.0], OFFSETS),
    ("a = 0, m 1e8 .. 2^31-1", [10**8, 2**31 - 1], [0.0], OFFSETS),
]


def one(args):
    region, m, a, t = args
    c, sp = centre_spread(m, a)
    b = c + t * sp
    if b <= 0:
        return None
    ref = reference(m, a, b)
    got = det.marcum_q(m, a, b)
    check = None
    if a <= 300 and m <= 10**4:
        check = float(abs(poisson_reference(m, a, b) - ref) / ref) if ref > 0 else 0.0
    return region, m, a, b, got, ref, check


def summary(rows):
    """Per region: the largest absolute error, the largest relative error in
    three bands of Q, the largest result above 1, then per order m and per a
    the largest relative error where Q >= 1e-30."""
    bands = (("Q >= 1e-3", 1e-3, 2), ("1e-30 <= Q < 1e-3", 1e-30, 1e-3), ("Q < 1e-30", 0, 1e-30))
    for name, *_ in REGIONS:
        mine = [(m, a, mp.mpf(got), ref, chk) for reg, m, a, _, got, ref, chk in rows if reg == name]
        errs = [(float(abs(g - r)), float(abs(g - r) / r) if r > 0 else 0.0, m, a, float(r))
                for m, a, g, r, _ in mine]
        worst = max(errs)
        print(f"{name}: {len(mine)} points")
        print(f"  absolute error up to {worst[0]:.1e} (m {worst[2]}, a {worst[3]:g}, Q {worst[4]:.2g})")
        for label, lo, hi in bands:
            band = [e for e in errs if lo <= e[4] < hi and e[4] > 0]
            if band:
                w = max(band, key=lambda e: e[1])
                print(f"  {label:18s} relative error up to {w[1]:.1e} (m {w[2]}, a {w[3]:g}, "
                      f"Q {w[4]:.2g})")
        over = max(float(g) for _, _, g, _, _ in mine) - 1.0
        print(f"  largest result: 1 + {over:.1e}" if over > 0 else "  no result above 1")
        checks = [c for *_, c in mine if c is not None]
        if checks:
            print(f"  reference against the Poisson sum: {max(checks):.1e} (Q >= 1e-30: "
                  f"{max([c for m, a, g, r, c in mine if c is not None and r >= 1e-30]):.1e})")
        for key, label in ((0, "m"), (1, "a")):
            vals = sorted(set(e[2 + key] for e in errs))
            if len(vals) > 1:
                parts = []
                for v in vals:
                    band = [e[1] for e in errs if e[2 + key] == v and e[4] >= 1e-30]
                    parts.append(f"{v:g} {max(band):.0e}")
                print(f"  by {label} (Q >= 1e-30): " + ", ".join(parts))


def main():
    procs = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    rows_path = sys.argv[2] if len(sys.argv) > 2 else None
    jobs = [(name, m, a, t) for name, ms, as_, ts in REGIONS for m in ms for a in as_ for t in ts]
    with Pool(procs) as pool:
        rows = [r for r in pool.imap_unordered(one, jobs, chunksize=2) if r is not None]
    if rows_path:
        with open(rows_path, "w") as f:
            for region, m, a, b, got, ref, check in rows:
                f.write(f"{region}\t{m}\t{a!r}\t{b!r}\t{got!r}\t{mp.nstr(ref, 25)}\t{check}\n")
    print(f"marcum_q against the reference, {len(rows)} points")
    summary(rows)


if __name__ == "__main__":
    main()
