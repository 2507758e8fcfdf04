"""What telemetry costs a tracking loop: Costas.steps and MpskReceiver.steps
with a Telemetry attached (decim 1 and 16) against the same object detached,
on short blocks (the per-call cost) and long ones (the per-record cost). The
ring is drained between rounds, untimed, so it never fills.

Run by hand after a developer build:
    PYTHONPATH=build/dev/stage python3 bench/bench_tlm.py"""

import numpy as np

from tessora import track
from tessora.telemetry import Telemetry

from benchutil import best_seconds

REPS = 9
LONG = 1 << 18
SHORT = 256
TINY = 16


def qpsk(n, rng):
    sym = np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n // 8 + 1)))
    return np.repeat(sym, 8)[:n].astype(np.complex64) * np.exp(2j * np.pi * 1e-4 * np.arange(n)).astype(np.complex64)


def per_sample_ns(make, x, number, decim):
    obj = make()
    out = np.empty(len(x), np.complex64)
    tlm = None
    if decim:
        # Records of one timed round (and the warm-up before it) fit, and every
        # page of the ring is touched once before timing: first touches of a
        # fresh mapping would be timed as page faults.
        probe = make()
        sizer = Telemetry(1 << 24)
        probe.set_telemetry(sizer, "b", decim)
        for _ in range(number):
            probe.steps(x)
        per_round = max(sizer.stats()["avail"], 1)
        tlm = Telemetry(1 << (2 * per_round - 1).bit_length())
        obj.set_telemetry(tlm, "b", decim)
        while tlm.stats()["emitted"] < 2 * tlm.stats()["capacity"]:
            obj.steps(x, out=out)
            tlm.read()
    t = best_seconds(lambda: obj.steps(x, out=out), REPS, number=number,
                     after=(tlm.read if tlm else None))
    return t / len(x) * 1e9


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("Costas tsamps 1", lambda: track.Costas(bn=0.02, tsamps=1)),
        ("Costas tsamps 16", lambda: track.Costas(bn=0.02, tsamps=16)),
        ("MpskReceiver sps 8", lambda: track.MpskReceiver(m=4, sps=8.0)),
    ]
    for n, number in ((LONG, 1), (SHORT, 200), (TINY, 2000)):
        x = qpsk(n, rng)
        for name, make in cases:
            base = per_sample_ns(make, x, number, 0)
            row = f"{name:20s} n={n:6d}: detached {base:7.2f} ns/sample"
            for decim in (1, 16):
                t = per_sample_ns(make, x, number, decim)
                row += f"   decim {decim:2d} {t:7.2f} ({t / base:4.2f}x)"
            print(row)


if __name__ == "__main__":
    main()
