"""Symbol-timing throughput on 2^22 complex64 samples of raised-cosine QPSK at
4 samples per symbol (clock offset 1e-4), against liquid-dsp's polyphase
synchroniser symsync_crcf (root-raised-cosine bank, 32 arms, one output per
symbol, loop bandwidth 0.01) in the same run, plus the fraction of the
machine's memory-copy bandwidth (np.copyto of the same bytes).

SymbolSync interpolates an already matched-filtered stream; symsync_crcf also
filters, so it is run at its shortest (m = 1) and at a common length (m = 3).
RateSync filters too (matched bank of 1024 arms, span 8), so it is the like
for like comparison with the longer liquid filter.

Run by hand after a build:
    PYTHONPATH=build/dev/stage python3 bench/bench_symsync.py
"""
import ctypes
import ctypes.util

import numpy as np

from tessora import track

from benchutil import best_seconds, copy_seconds

N = 1 << 22
REPS = 5
SPS = 4


def qpsk_rc(n, sps, offset):
    rng = np.random.default_rng(1)
    nsym = int(n / (sps * (1 + offset))) + 20
    a = np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, nsym)))
    period = sps * (1 + offset)
    k = np.arange(n)[:, None]
    j = np.floor(k / period).astype(int) + np.arange(-6, 7)[None, :]
    j = np.clip(j, 0, nsym - 1)
    t = (k - j * period) / period
    beta = 0.35
    den = 1 - (2 * beta * t) ** 2
    p = np.sinc(t) * np.cos(np.pi * beta * t) / np.where(np.abs(den) < 1e-10, 1.0, den)
    p = np.where(np.abs(den) < 1e-10, np.pi / 4 * np.sinc(1 / (2 * beta)), p)
    return (a[j] * p).sum(axis=1).astype(np.complex64)


def load_liquid():
    path = ctypes.util.find_library("liquid")
    if not path:
        return None
    lib = ctypes.CDLL(path)
    vp, u = ctypes.c_void_p, ctypes.c_uint
    lib.symsync_crcf_create_rnyquist.restype = vp
    lib.symsync_crcf_create_rnyquist.argtypes = [ctypes.c_int, u, u, ctypes.c_float, u]
    lib.symsync_crcf_set_lf_bw.argtypes = [vp, ctypes.c_float]
    lib.symsync_crcf_set_output_rate.argtypes = [vp, u]
    lib.symsync_crcf_reset.argtypes = [vp]
    lib.symsync_crcf_execute.argtypes = [vp, vp, u, vp, ctypes.POINTER(u)]
    lib.symsync_crcf_destroy.argtypes = [vp]
    return lib


def rrc_type(lib):
    """liquid's enum value of its root-raised-cosine filter type."""
    fn = lib.liquid_getopt_str2firfilt
    fn.restype = ctypes.c_int
    fn.argtypes = [ctypes.c_char_p]
    return fn(b"rrcos")


def main():
    x = qpsk_rc(N, SPS, 1e-4)
    out = np.empty(N, np.complex64)
    copy_s = copy_seconds(x.nbytes, REPS)
    print(f"memcpy (np.copyto, {x.nbytes >> 20} MiB): {N / copy_s / 1e6:9.1f} Ms/s")

    rows = []
    for order in ("cubic", "linear"):
        for ted in ("gardner", "dttl"):
            s = track.SymbolSync(sps=SPS, bn=0.01, order=order, ted=ted)
            t = best_seconds(lambda s=s: s.steps(x, out=out), REPS)
            rows.append((f"SymbolSync {order} {ted}", N / t))
    r = track.RateSync(sps=float(SPS), pulse="rrc", beta=0.35, span=8, m=2)
    rows.append(("RateSync rrc span 8 m 2", N / best_seconds(lambda: r.steps(x, out=out), REPS)))

    lib = load_liquid()
    liquid = {}
    if lib is not None:
        ftype = rrc_type(lib)
        for m in (1, 3):
            q = lib.symsync_crcf_create_rnyquist(ftype, SPS, m, ctypes.c_float(0.35), 32)
            lib.symsync_crcf_set_lf_bw(q, ctypes.c_float(0.01))
            lib.symsync_crcf_set_output_rate(q, 1)
            ny = ctypes.c_uint(0)
            buf = np.empty(N, np.complex64)

            def run(q=q, ny=ny, buf=buf):
                lib.symsync_crcf_execute(q, x.ctypes.data, N, buf.ctypes.data, ctypes.byref(ny))

            liquid[m] = N / best_seconds(run, REPS)
            lib.symsync_crcf_destroy(q)
        for m, v in liquid.items():
            print(f"liquid symsync_crcf rrc m={m} 32 arms: {v / 1e6:9.1f} Ms/s")
    else:
        print("liquid-dsp not found: ratios against it skipped")

    print(f"{'tessora':32s} {'Ms/s':>9s} {'x liquid m=1':>13s} {'x liquid m=3':>13s} {'copy frac':>10s}")
    for name, v in rows:
        r1 = f"{v / liquid[1]:13.2f}" if 1 in liquid else f"{'-':>13s}"
        r3 = f"{v / liquid[3]:13.2f}" if 3 in liquid else f"{'-':>13s}"
        print(f"{name:32s} {v / 1e6:9.1f} {r1} {r3} {v * copy_s / N:10.3f}")


if __name__ == "__main__":
    main()
