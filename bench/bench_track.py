"""Tracking building blocks and carrier loops against named peers, in one run:
  - LoopFilter.steps on 10^6 errors vs scipy.signal.lfilter with the same filter
  - the Farrow interpolator (farrow_delay, 2^22 samples) vs a numpy copy of the
    same data: the fraction of the machine's memory-copy bandwidth
  - CarrierMpsk.steps on 10^6 QPSK samples vs liquid-dsp's chain (nco_crcf
    mix down, decision-directed phase detector, nco_crcf_pll_step), compiled
    here as one C loop
  - wfm_rrc_taps vs liquid_firdes_rrcos (agreement, not speed)
Run by hand after a developer build:
    PYTHONPATH=build/dev/stage python3 bench/bench_track.py"""

import ctypes as C
import pathlib
import subprocess
import tempfile

import numpy as np
import scipy.signal

from tessora import track

from benchutil import best_seconds, copy_seconds

ROOT = pathlib.Path(__file__).resolve().parent.parent
REPS = 7

LIQUID_CHAIN = r"""
#include <complex.h>
#include <liquid/liquid.h>
/* One QPSK carrier-recovery step per sample: mix down, decide, phase error,
   PLL update, advance. */
void liquid_chain(const float complex *x, unsigned n, float complex *y, float bw) {
    nco_crcf q = nco_crcf_create(LIQUID_NCO);
    nco_crcf_pll_set_bandwidth(q, bw);
    for (unsigned i = 0; i < n; i++) {
        float complex v;
        nco_crcf_mix_down(q, x[i], &v);
        float complex d = (crealf(v) > 0 ? 1.0f : -1.0f) + _Complex_I * (cimagf(v) > 0 ? 1.0f : -1.0f);
        nco_crcf_pll_step(q, cargf(v * conjf(d)));
        nco_crcf_step(q);
        y[i] = v;
    }
    nco_crcf_destroy(q);
}
"""


def build_liquid(tmp):
    src = pathlib.Path(tmp) / "chain.c"
    src.write_text(LIQUID_CHAIN)
    so = pathlib.Path(tmp) / "chain.so"
    subprocess.run(["cc", "-O3", "-march=native", "-shared", "-fPIC", str(src), "-lliquid", "-lm",
                    "-o", str(so)], check=True)
    lib = C.CDLL(str(so))
    lib.liquid_chain.argtypes = [C.c_void_p, C.c_uint, C.c_void_p, C.c_float]
    return lib


def main():
    rng = np.random.default_rng(0)
    core = C.CDLL(track.__file__)

    # Loop filter --------------------------------------------------------------
    e = rng.standard_normal(1_000_000)
    lf = track.LoopFilter(bn=0.02)
    out = np.empty_like(e)
    t_ours = best_seconds(lambda: lf.steps(e, out=out), REPS)
    b, a = [lf.kp + lf.ki, -lf.kp], [1.0, -1.0]
    t_scipy = best_seconds(lambda: scipy.signal.lfilter(b, a, e), REPS)
    t_copy_e = copy_seconds(e.nbytes, REPS)
    print(f"LoopFilter.steps 1e6:  {t_ours * 1e3:7.2f} ms   scipy.signal.lfilter {t_scipy * 1e3:7.2f} ms"
          f"   ratio {t_scipy / t_ours:5.1f}x   {t_copy_e / t_ours:5.2f} of the copy bandwidth"
          f"   ({t_ours / e.size * 1e9:.2f} ns per update: one float64 add latency, the"
          f" recurrence being sequential)")

    # Farrow --------------------------------------------------------------------
    n = 1 << 22
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    y = np.empty_like(x)
    core.farrow_create.restype = C.c_void_p
    core.farrow_create.argtypes = [C.c_int32]
    core.farrow_delay.restype = C.c_size_t
    core.farrow_delay.argtypes = [C.c_void_p, C.c_void_p, C.c_size_t, C.c_void_p, C.c_size_t,
                                  C.c_double]
    t_copy = copy_seconds(x.nbytes, REPS)
    gbs = 2 * x.nbytes / t_copy / 1e9
    print(f"np.copyto 2^22 cf32:   {t_copy * 1e3:7.2f} ms   ({gbs:.1f} GB/s read+write)")
    for order, name in [(0, "linear"), (1, "parabolic"), (2, "cubic")]:
        f = core.farrow_create(order)
        t = best_seconds(lambda: core.farrow_delay(f, x.ctypes.data, n, y.ctypes.data, n, 0.37),
                         REPS)
        print(f"farrow_delay {name:9s}: {t * 1e3:7.2f} ms   {n / t / 1e6:7.0f} Msample/s   "
              f"{t_copy / t:5.2f} of the copy bandwidth")

    # Carrier loop --------------------------------------------------------------
    nq = 1_000_000
    sym = np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, nq)))
    q = (sym * np.exp(2j * np.pi * 0.001 * np.arange(nq))).astype(np.complex64)
    with tempfile.TemporaryDirectory() as tmp:
        liq = build_liquid(tmp)
        qy = np.empty_like(q)
        t_liq = best_seconds(lambda: liq.liquid_chain(q.ctypes.data, nq, qy.ctypes.data, 0.02),
                             REPS)
    for tsamps in (1, 16):
        loop = track.CarrierMpsk(bn=0.02, tsamps=tsamps, m=4)
        qo = np.empty_like(q)
        t = best_seconds(lambda: loop.steps(q, out=qo), REPS)
        print(f"CarrierMpsk.steps 1e6 QPSK, tsamps {tsamps:2d}: {t * 1e3:7.2f} ms   liquid chain "
              f"{t_liq * 1e3:7.2f} ms   ratio {t_liq / t:5.1f}x   "
              f"{t_copy / (t * x.nbytes / q.nbytes):5.2f} of the copy bandwidth")

    # RRC agreement ---------------------------------------------------------------
    lib = C.CDLL("libliquid.so")
    lib.liquid_firdes_rrcos.argtypes = [C.c_uint, C.c_uint, C.c_float, C.c_float,
                                        C.POINTER(C.c_float)]
    core.wfm_rrc_taps.argtypes = [C.c_int, C.c_int, C.c_double, C.c_void_p]
    worst = 0.0
    for sps, span, beta in [(2, 4, 0.35), (4, 8, 0.22), (8, 6, 0.5)]:
        ours = np.empty(2 * sps * span + 1, np.float32)
        core.wfm_rrc_taps(sps, span, beta, ours.ctypes.data)
        theirs = (C.c_float * ours.size)()
        lib.liquid_firdes_rrcos(sps, span, C.c_float(beta), C.c_float(0.0), theirs)
        t = np.array(theirs, np.float64)
        t /= np.sqrt(np.sum(t ** 2))
        worst = max(worst, float(np.max(np.abs(ours - t))))
    print(f"wfm_rrc_taps vs liquid_firdes_rrcos (unit energy): max |difference| {worst:.2e}")


if __name__ == "__main__":
    main()
