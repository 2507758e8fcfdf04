"""AGC.steps against liquid-dsp's agc_crcf_execute_block on the same block.

Run by hand after `scripts/setup --bench` and an install of tessora:
    python3 bench/bench_agc.py
"""

import ctypes as C
import ctypes.util

import numpy as np

from tessora import agc
from tessora.telemetry import Telemetry

from benchutil import best_seconds

N = 1 << 22
REPEATS = 5


def liquid_agc():
    path = ctypes.util.find_library("liquid")
    if path is None:
        raise SystemExit("liquid-dsp not installed: scripts/setup --bench")
    lib = C.CDLL(path)
    lib.agc_crcf_create.restype = C.c_void_p
    lib.agc_crcf_set_bandwidth.argtypes = [C.c_void_p, C.c_float]
    lib.agc_crcf_execute_block.argtypes = [C.c_void_p, C.c_void_p, C.c_uint, C.c_void_p]
    lib.agc_crcf_destroy.argtypes = [C.c_void_p]
    q = lib.agc_crcf_create()
    lib.agc_crcf_set_bandwidth(q, 0.0025)
    return lib, q


def main():
    rng = np.random.default_rng(0)
    x = ((rng.standard_normal(N) + 1j * rng.standard_normal(N)) * 0.1).astype(np.complex64)
    y = np.empty_like(x)

    lib, q = liquid_agc()
    t_liquid = best_seconds(lambda: lib.agc_crcf_execute_block(q, x.ctypes.data, N, y.ctypes.data),
                            REPEATS, warmup=False)
    lib.agc_crcf_destroy(q)

    g = agc.AGC()
    t_ours = best_seconds(lambda: g.steps(x, out=y), REPEATS, warmup=False)

    tlm = Telemetry(1 << 21)  # one run's records; pages stay resident
    h = agc.AGC()
    h.set_telemetry(tlm, "agc", 1)

    # The consumer drains between runs, outside the timed producer work.
    t_tlm = best_seconds(lambda: h.steps(x, out=y), REPEATS, warmup=False, after=tlm.read)

    ns = lambda t: t / N * 1e9
    print(f"liquid agc_crcf_execute_block: {ns(t_liquid):6.2f} ns/sample")
    print(f"tessora AGC.steps (decim 8):   {ns(t_ours):6.2f} ns/sample  "
          f"ratio vs liquid {t_liquid / t_ours:5.2f}x")
    print(f"  with telemetry at decim 1:   {ns(t_tlm):6.2f} ns/sample  "
          f"overhead {100 * (t_tlm / t_ours - 1):+5.1f} %")


if __name__ == "__main__":
    main()
