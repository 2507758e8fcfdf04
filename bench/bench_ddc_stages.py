"""Down-conversion stages against named peers, in one run:
  - complex halfband decimator vs liquid-dsp resamp2_crcf_decim_execute (m = 9)
  - oscillator mix vs liquid-dsp nco_crcf_mix_block_down
  - CIC decimator vs the numpy int64 implementation of the same loop
Run by hand after a developer build:  python3 bench/bench_ddc_stages.py
(TESSORA_BUILD selects the build directory, default build/dev.)"""

import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from benchutil import best_seconds

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ["lo_core.cpp", "halfband_core.cpp"]
FLAGS = ["-std=c++20", "-O3", "-march=native", "-fno-fast-math", "-ffp-contract=off",
         "-fno-strict-aliasing", "-fno-math-errno"]


def run_native():
    with tempfile.TemporaryDirectory() as tmp:
        exe = pathlib.Path(tmp) / "bench_ddc_stages"
        cmd = ["g++", *FLAGS, f"-I{ROOT / 'src'}", str(ROOT / "bench" / "bench_ddc_stages.cpp"),
               *[str(ROOT / "src" / "ddc" / s) for s in SOURCES], "-lliquid", "-lm", "-o", str(exe)]
        subprocess.run(cmd, check=True)
        subprocess.run([str(exe)], check=True)


def cic_numpy(x, R):
    """The CIC loop in numpy int64 (quantise, four cumulative sums, decimate,
    four differences, shift)."""
    shift = 4 * int(np.log2(R))
    out = []
    for comp in (x.real, x.imag):
        hi, lo, nan = comp > np.float32(32767 / 16384), comp < -2, np.isnan(comp)
        code = np.trunc(np.where(hi | lo | nan, 0, comp) * np.float32(16384)).astype(np.int64)
        code += 32768
        code[hi], code[lo], code[nan] = 65535, 0, 32768
        for _ in range(4):
            code = np.cumsum(code)
        v = code[R - 1::R]
        for _ in range(4):
            v = np.diff(v, prepend=0)
        u = (v.view(np.uint64) >> np.uint64(shift)) & np.uint64(0xFFFF)
        out.append((u.astype(np.float32) - np.float32(32768)) * np.float32(2 ** -14))
    return out[0] + 1j * out[1]


def run_cic():
    build = ROOT / os.environ.get("TESSORA_BUILD", "build/dev") / "stage" / "tessora"
    found = sorted(build.glob("ddc.*.so"))
    if not found:
        sys.exit(f"no ddc module under {build}")
    lib = ctypes.CDLL(str(found[0]))
    lib.cic_create.restype = ctypes.c_void_p
    lib.cic_create.argtypes = [ctypes.c_uint]
    lib.cic_reset.argtypes = [ctypes.c_void_p]
    lib.cic_destroy.argtypes = [ctypes.c_void_p]
    lib.cic_decimate.restype = ctypes.c_size_t
    lib.cic_decimate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                 ctypes.c_void_p, ctypes.c_size_t]
    n = 1 << 22
    r = np.random.default_rng(0)
    x = (0.5 * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)
    for R in (8, 64):
        q = lib.cic_create(R)
        out = np.zeros(n // R + 1, np.complex64)

        def ours():
            lib.cic_reset(q)
            return lib.cic_decimate(q, x.ctypes.data, n, out.ctypes.data, len(out))

        m = ours()
        assert np.array_equal(out[:m], cic_numpy(x, R).astype(np.complex64))
        t_ours = best_seconds(ours, 5, warmup=False)
        t_np = best_seconds(lambda: cic_numpy(x, R), 5, warmup=False)
        print(f"{'CIC R=%d (per input)' % R:34s} tessora {1e9 * t_ours / n:7.3f} ns/sample   "
              f"{'numpy int64 oracle':30s} {1e9 * t_np / n:7.3f} ns/sample   "
              f"ratio {t_np / t_ours:5.2f}x")
        lib.cic_destroy(q)


if __name__ == "__main__":
    run_native()
    run_cic()
