"""Every loop of module track after one bad input sample.

A loop locked on a clean signal is given one NaN or infinite sample (the code
loop also one whose power overflows float32, 3e19), then clean input again.
It must coast through the bad sample and go on: as many outputs as a twin
that never saw it, finite ones, the same lock decision, and its tracked
frequency, rate or code phase where the twin's is. The receivers are built
with their AGC off: one NaN throws the AGC's gain far off and it takes
thousands of symbols to come back, which is the AGC's own matter.
"""

import math
from dataclasses import dataclass, field
from functools import cache

import numpy as np
import pytest

from tessora import track


# ---------------------------------------------------------------------------
# Clean signals, generated here

def _symbols(m, n, seed):
    k = np.random.default_rng(seed).integers(0, m, n)
    return np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))


def _raised_cosine(t, beta=0.35):
    return np.sinc(t) * np.cos(np.pi * beta * t) / (1.0 - (2.0 * beta * t) ** 2)


def _root_raised_cosine(t, beta=0.35):
    zero = t == 0
    t = np.where(zero, 1.0, t)
    v = ((np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta)))
         / (np.pi * t * (1 - (4 * beta * t) ** 2)))
    return np.where(zero, 1 - beta + 4 * beta / np.pi, v)


def _shaped(a, sps, pulse, span=8):
    up = np.zeros(len(a) * sps, complex)
    up[::sps] = a
    taps = pulse(np.arange(-span * sps, span * sps + 1) / sps)
    return np.convolve(up, taps)[span * sps:span * sps + len(up)]


def _carrier(x, f):
    return x * np.exp(2j * np.pi * f * np.arange(len(x)) + 0.3j)


CODE = np.random.default_rng(7).integers(0, 2, 31).astype(np.uint8)


@cache
def signal(kind):
    if kind == "held":          # BPSK held 8 samples, carrier 0.002 cycles per sample
        x = _carrier(np.repeat(_symbols(2, 4000, 1), 8), 0.002)
    elif kind == "rc4":         # QPSK, raised-cosine pulses, 4 samples per symbol
        x = _shaped(_symbols(4, 6000, 2), 4, _raised_cosine)
    elif kind in ("qpsk8", "bpsk8"):   # root-raised-cosine link, 8 per symbol, carrier 2e-4
        m = 4 if kind == "qpsk8" else 2
        x = _carrier(_shaped(_symbols(m, 5000, 3), 8, _root_raised_cosine) / math.sqrt(8), 2e-4)
    elif kind == "if32":        # the QPSK link at 32 per symbol on a real IF of 0.2
        base = _shaped(_symbols(4, 2500, 4), 32, _root_raised_cosine) / math.sqrt(32)
        return (math.sqrt(2) * _carrier(base, 0.2).real).astype(np.float32)
    elif kind == "code":        # the 31-chip code at 2 samples per chip, 2100 periods
        pos = (np.arange(62 * 2100) + 0.5) / 2
        x = 1.0 - 2.0 * CODE[np.floor(pos).astype(np.int64) % 31]
    elif kind == "errors":      # loop errors for the bare loop filter
        return np.random.default_rng(5).standard_normal(20000) * 0.1
    return x.astype(np.complex64)


# ---------------------------------------------------------------------------
# The table: each loop, its signal, and what it tracks (with the tolerance
# against the twin)

def _aided(d, period):
    d.set_symbol_period(period)
    return d


def _code_phase_gap(a, b):
    return (a.code_phase - b.code_phase + 15.5) % 31 - 15.5


@dataclass
class Loop:
    make: object
    signal: str
    tracked: dict = field(default_factory=dict)     # property -> tolerance
    bad: tuple = (np.nan, np.inf, complex(0.5, -np.inf))


DLL_TRACKED = {"code_rate": 1e-6, _code_phase_gap: 0.01}
LOOPS = {
    "LoopFilter": Loop(lambda: track.LoopFilter(bn=0.02), "errors", {"integ": 1e-3},
                       (np.nan, np.inf, -np.inf)),
    "Costas": Loop(lambda: track.Costas(bn=0.05, tsamps=8, bn_fll=0.01), "held",
                   {"norm_freq": 1e-6}),
    "CarrierMpsk": Loop(lambda: track.CarrierMpsk(bn=0.05, tsamps=8, bn_fll=0.01, m=2), "held",
                        {"norm_freq": 1e-6}),
    "CarrierNda": Loop(lambda: track.CarrierNda(bn=0.01, sps=8, n=2, m=2), "held",
                       {"norm_freq": 1e-6}),
    "SymbolSync": Loop(lambda: track.SymbolSync(sps=4), "rc4", {"rate": 1e-3}),
    "RateSync": Loop(lambda: track.RateSync(sps=4.0), "rc4", {"rate": 1e-3}),
    "Dll": Loop(lambda: track.Dll(CODE, sps=2), "code", DLL_TRACKED,
                (np.nan, np.inf, complex(0.5, -np.inf), 3e19)),
    "Dll-segments": Loop(lambda: track.Dll(CODE, sps=2, segments=4), "code", DLL_TRACKED,
                         (np.nan, np.inf, complex(0.5, -np.inf), 3e19)),
    "Dll-aid": Loop(lambda: _aided(track.Dll(CODE, sps=2, segments=4), 8.0), "code", DLL_TRACKED,
                    (np.nan, np.inf, complex(0.5, -np.inf), 3e19)),
    "MpskReceiver": Loop(lambda: track.MpskReceiver(m=4, pulse="rrc", agc=0), "qpsk8",
                         {"norm_freq": 2e-5, "timing_rate": 2e-3}),
    "BpskReceiver": Loop(lambda: track.BpskReceiver(8e6, 1e6, pulse="rrc", agc=0), "bpsk8",
                         {"norm_freq": 2e-5, "timing_rate": 2e-3}),
    "MpskReceiverR": Loop(lambda: track.MpskReceiverR(m=4, pulse="rrc", init_norm_freq=0.2, agc=0),
                          "if32", {"norm_freq": 2e-5, "timing_rate": 8e-3},
                          (np.nan, np.inf, -np.inf)),
}
CASES = [(name, bad) for name, loop in LOOPS.items() for bad in loop.bad]


@pytest.mark.parametrize("name,bad", CASES, ids=[f"{n}-{b}" for n, b in CASES])
def test_one_bad_sample_is_coasted_through_and_the_loop_goes_on(name, bad):
    """Mend (Dll, LoopFilter): one NaN, infinite or overflowing sample left the
    code loop with a NaN rate, a zero oscillator increment and a stale lock
    statistic that still read locked (no prompt ever again), and the loop
    filter with a NaN integrator, until reset."""
    case = LOOPS[name]
    x = signal(case.signal)
    at = len(x) // 2 + 3                      # the lead-in has locked every loop
    cut = at + 1500                           # past the filters the bad sample went through
    bad_x = x[:cut].copy()
    bad_x[at] = bad
    loop, twin = case.make(), case.make()
    loop.steps(bad_x)
    twin.steps(x[:cut])
    got, want = loop.steps(x[cut:]), twin.steps(x[cut:])
    assert abs(len(got) - len(want)) <= 1 and len(want) > 0
    assert np.isfinite(got).all()
    for prop, tol in case.tracked.items():
        if callable(prop):
            assert abs(prop(loop, twin)) <= tol
        else:
            value = getattr(loop, prop)
            assert math.isfinite(value) and abs(value - getattr(twin, prop)) <= tol, prop
    if hasattr(twin, "locked"):
        assert twin.locked and loop.locked
