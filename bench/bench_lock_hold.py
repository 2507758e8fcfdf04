"""How long one call keeps other Python threads waiting, run by hand:

    PYTHONPATH=build/dev/stage python3 bench/bench_lock_hold.py

A second thread reads the clock in a loop while the main thread makes the
call; the longest gap between two of its readings is the time the call held
the interpreter lock without a break (a call that releases it leaves gaps of
about the interpreter's switch interval, 5 ms, whatever its length). Each
figure is the median of five runs, next to the call's own duration measured
alone (the fastest of five).
"""

import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

from tessora import agc, coding, ddc, delay, detection, iqreader, iqwriter, measure, snr, track

N = 1 << 23  # about one second of IQ at 8 MS/s


def held_ms(fn):
    """The longest stretch another thread waited while fn ran, in ms."""
    stop = threading.Event()
    worst = [0.0]
    started = threading.Event()

    def tick():
        last = time.perf_counter()
        started.set()
        while not stop.is_set():
            now = time.perf_counter()
            worst[0] = max(worst[0], now - last)
            last = now

    t = threading.Thread(target=tick)
    t.start()
    started.wait()
    time.sleep(0.02)
    worst[0] = 0.0
    fn()
    time.sleep(0.02)  # lets the ticker take its reading after the call
    stop.set()
    t.join()
    return worst[0] * 1e3


def alone_ms(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1e3


def row(name, fn, runs=5):
    fn()  # warm-up: plans, tables, page faults
    held = statistics.median(held_ms(fn) for _ in range(runs))
    took = min(alone_ms(fn) for _ in range(runs))
    print(f"  {name:58s} {held:8.1f} {took:8.1f}")


def main():
    rng = np.random.default_rng(1)
    iq = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    real = rng.standard_normal(N).astype(np.float32)
    err = rng.standard_normal(N)
    bits = rng.integers(0, 2, N, dtype=np.uint8)
    soft = (1 - 2 * rng.integers(0, 2, 1 << 21)).astype(np.float32)
    signs = rng.integers(0, 2, N, dtype=np.uint8)

    print(f"{'call':60s} {'held ms':>8s} {'call ms':>8s}")
    print("keep the lock")
    a = agc.AGC()
    row("AGC().steps, 2^23 complex64", lambda: a.steps(iq))
    v = coding.Viterbi([0o171, 0o133], 7)
    row("Viterbi(k=7, rate 1/2).decode, 2^21 soft values", lambda: v.decode(soft))
    e = coding.ConvEncoder([0o171, 0o133], 7)
    row("ConvEncoder(k=7, rate 1/2).encode, 2^20 bits", lambda: e.encode(bits[: 1 << 20]))
    il = coding.Interleaver(64, 128)
    row("Interleaver(64, 128).interleave, 2^23 bits", lambda: il.interleave(bits))
    row("snr_m2m4_db, 2^23 complex64", lambda: snr.snr_m2m4_db(iq))
    row("snr_data_aided_db_series, 2^20 symbols, window 64",
        lambda: snr.snr_data_aided_db_series(iq[: 1 << 20], signs[: 1 << 20], 64))
    d = delay.DelayCf64(1 << 20)
    row("DelayCf64(2^20).ptr(), the whole window", lambda: d.ptr())
    lf = track.LoopFilter(0.01, 0.707, 1.0)
    row("LoopFilter.steps, 2^23 float64", lambda: lf.steps(err))
    ld = detection.LockDet()
    row("LockDet.steps, 2^23 float64", lambda: ld.steps(err))
    row("det_threshold_noncoherent(1e-6, 10**6)",
        lambda: detection.det_threshold_noncoherent(1e-6, 10**6))
    # a linear search: 208,137 evaluations of det_pd
    row("det_dwell(0.01, 0.9, 1e-6, 10**6)", lambda: detection.det_dwell(0.01, 0.9, 1e-6, 10**6))
    tm = measure.ToneMeasure(8192, 1.0)
    row("ToneMeasure(8192).time_stats, 2^23 float32", lambda: tm.time_stats(real))
    row("ToneMeasure(8192).spectrum_dbfs, 2^23 float32", lambda: tm.spectrum_dbfs(real))
    dc = ddc.DDC(0.1, 0.25)
    one = complex(iq[0])
    row("DDC.execute_ctrl_push, one sample", lambda: dc.execute_ctrl_push(one, 0.0, 0.0))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "c.raw")
        with iqwriter.Writer(path, 1e6, sample_type="ci16", sidecar=False) as w:
            row("Writer(ci16).write, 2^23 complex64", lambda: w.write(iq))
        r = iqreader.Reader(path, "ci16")

        def read_all():
            r.seek(0)
            r.read(N)

        row("Reader(ci16).read, 2^23 samples from the page cache", read_all)
        r.close()
    print("release the lock")
    row("DDC(0.1, 0.25).execute, 2^23 complex64", lambda: dc.execute(iq))
    cs = track.Costas()
    row("Costas().steps, 2^23 complex64", lambda: cs.steps(iq))
    row("ToneMeasure(8192).analyze, 2^23 float32", lambda: tm.analyze(real))


if __name__ == "__main__":
    sys.exit(main())
