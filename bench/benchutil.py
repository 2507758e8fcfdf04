"""Timing helpers shared by the benchmarks in this folder, and the ctypes face
of the measure module's psd core (imported as `from benchutil import ...`: a
benchmark run as a script has bench/ on its path)."""

import ctypes as C
import math
import shutil
import socket
import subprocess
import time

import numpy as np


def best_seconds(fn, reps=7, *, warmup=True, number=1, after=None):
    """Best wall time of one call of fn: the fastest of reps rounds of `number`
    calls each, divided by `number`. warmup makes one untimed call first
    (scratch buffers, plans, caches); after, when given, runs untimed after
    every round."""
    if warmup:
        fn()
    best = math.inf
    for _ in range(reps):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, time.perf_counter() - t0)
        if after is not None:
            after()
    return best / number


def copy_seconds(nbytes, reps=7):
    """Best time of one np.copyto of nbytes between two fresh buffers."""
    src = np.ones(nbytes, np.uint8)
    dst = np.empty_like(src)
    return best_seconds(lambda: np.copyto(dst, src), reps)


def copy_bandwidth(nbytes, reps=7):
    """The machine's memory-copy bandwidth: bytes one np.copyto of nbytes
    moves per second (each byte read once and written once)."""
    return nbytes / copy_seconds(nbytes, reps)


def start_nats(store=None, jetstream=False):
    """A nats-server on 127.0.0.1 at a free port (with JetStream when asked,
    its store in the folder store when given): (its process, its URL), or
    (None, None) when nats-server is not installed. The caller stops it."""
    exe = shutil.which("nats-server")
    if not exe:
        return None, None
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    args = [exe, "-a", "127.0.0.1", "-p", str(port)]
    args += ["-js"] if jetstream else []
    args += ["-sd", str(store)] if store is not None else []
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.02)
    return proc, f"nats://127.0.0.1:{port}"


def psd_lib(path):
    """The psd core exported by the measure module at path, through ctypes."""
    lib = C.CDLL(path)
    P, Z = C.c_void_p, C.c_size_t
    lib.psd_create.restype = P
    lib.psd_create.argtypes = [Z, C.c_uint32, Z, C.c_uint64, C.c_uint32, C.c_double, C.c_float,
                               C.c_double, C.c_double]
    lib.psd_destroy.argtypes = [P]
    lib.psd_reset.argtypes = [P]
    for accumulate in (lib.psd_accumulate, lib.psd_accumulate_real):
        accumulate.restype = C.c_uint64
        accumulate.argtypes = [P, P, Z]
    for power in (lib.psd_power_twosided, lib.psd_power_onesided):
        power.restype = Z
        power.argtypes = [P, Z, P, Z]
    lib.kaiser_window.argtypes = [P, Z, C.c_float]
    return lib
