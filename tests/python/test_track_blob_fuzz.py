"""Mutated state blobs of the tracking loops: every blob a loop hands out is
damaged at random (bit flips, whole words overwritten with zeros, all-ones,
huge, negative and non-finite values) and restored. A refused blob must leave
the object exactly as it was; an accepted one must leave a loop that runs,
reports and hands out its state again without touching memory outside its
own (the sanitizer build checks that).

The committed run is short. A longer one by hand:
    TRACK_FUZZ_ROUNDS=20000 scripts/dev-test tests/python/test_track_blob_fuzz.py -s
"""

import math
import os
import struct
import zlib

import numpy as np
import pytest

from tessora import track
from tessora.telemetry import Telemetry

ROUNDS = int(os.environ.get("TRACK_FUZZ_ROUNDS", "400"))

_U32 = [0, 1, 2, 3, 4, 7, 63, 64, 65, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]
_U64 = [0, 1, 2, 5, 6, 64, 1 << 31, 1 << 32, 1 << 62, (1 << 63) - 1, 1 << 63, (1 << 64) - 1]
_F64 = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e300, -1e300, 1e18, 2.0 ** 64, -(2.0 ** 63),
        math.inf, -math.inf, math.nan]
_F32 = [0.0, 1.0, -1.0, 1e38, -1e38, math.inf, -math.inf, math.nan]


def mutate(blob, rng):
    b = bytearray(blob)
    kind = rng.integers(0, 6)
    if kind == 0:                               # a few bit flips anywhere past the header
        for _ in range(rng.integers(1, 5)):
            i = int(rng.integers(16, len(b)))
            b[i] ^= 1 << int(rng.integers(0, 8))
    elif kind == 1:                             # an aligned 32-bit word
        off = 16 + 4 * int(rng.integers(0, (len(b) - 16) // 4))
        b[off:off + 4] = struct.pack("<I", _U32[rng.integers(0, len(_U32))])
    elif kind == 2:                             # an aligned 64-bit word as an integer
        off = 16 + 8 * int(rng.integers(0, (len(b) - 16) // 8))
        b[off:off + 8] = struct.pack("<Q", _U64[rng.integers(0, len(_U64))])
    elif kind == 3:                             # an aligned 64-bit word as a double
        off = 16 + 8 * int(rng.integers(0, (len(b) - 16) // 8))
        b[off:off + 8] = struct.pack("<d", _F64[rng.integers(0, len(_F64))])
    elif kind == 4:                             # a 32-bit word as a float
        off = 16 + 4 * int(rng.integers(0, (len(b) - 16) // 4))
        b[off:off + 4] = struct.pack("<f", _F32[rng.integers(0, len(_F32))])
    else:                                       # several words at once, sometimes the header
        lo = 0 if rng.integers(0, 4) == 0 else 16
        for _ in range(rng.integers(2, 6)):
            off = lo + 4 * int(rng.integers(0, (len(b) - lo) // 4))
            b[off:off + 4] = rng.integers(0, 256, 4, dtype=np.uint8).tobytes()
    return bytes(b)


def _code(n, seed=3):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def _with_aid(d, p):
    d.set_symbol_period(p)
    return d


LOOPS = {
    "LoopFilter": lambda: track.LoopFilter(bn=0.02),
    "Costas": lambda: track.Costas(tsamps=8, bn_fll=0.01),
    "CarrierMpsk": lambda: track.CarrierMpsk(tsamps=8, m=8, bn_fll=0.01),
    "CarrierNda": lambda: track.CarrierNda(sps=16, n=2, m=4),
    "SymbolSync-dttl": lambda: track.SymbolSync(sps=4, ted="dttl", order="parabolic"),
    "SymbolSync": lambda: track.SymbolSync(sps=3),
    "RateSync": lambda: track.RateSync(sps=8.0, pulse="iandd", span=2, m=4, num_phases=8),
    "RateSync-dttl": lambda: track.RateSync(sps=4.0, span=2, m=2, num_phases=4, ted="dttl"),
    "Dll": lambda: track.Dll(_code(31), sps=2),
    "Dll-segments": lambda: track.Dll(_code(31), sps=2, segments=4),
    "Dll-many-segments": lambda: track.Dll(_code(7), sps=1, segments=16),
    "Dll-aid": lambda: _with_aid(track.Dll(_code(31), sps=2, segments=4), 7.2),
}


def _input(obj, rng, n, nan=True):
    if isinstance(obj, track.LoopFilter):
        x = rng.standard_normal(n)
    else:
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    if nan:
        x[rng.integers(0, n)] = np.nan
    return x


def _exercise(obj, rng):
    """Run, read every property, hand the state out again: nothing may crash."""
    x = _input(obj, rng, 97)
    bound = obj.steps_max_out(x.size) if isinstance(obj, track.Dll) else x.size
    assert obj.steps(x).size <= bound
    for name in dir(type(obj)):
        if not name.startswith("_") and not callable(getattr(type(obj), name)):
            getattr(obj, name)
    assert len(obj.get_state()) == obj.state_bytes()


@pytest.mark.parametrize("name", list(LOOPS))
def test_mutated_blobs_are_refused_whole_or_leave_a_working_loop(name):
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    tlm = Telemetry(64)
    obj = LOOPS[name]()
    if hasattr(obj, "set_telemetry"):
        obj.set_telemetry(tlm, "fz")
    seeds = []
    for n in (3, 200, 1000):                     # blobs from several points of a run
        obj.steps(_input(obj, rng, n, nan=False))
        seeds.append(obj.get_state())
    accepted = refused = 0
    for _ in range(ROUNDS):
        good = seeds[rng.integers(0, len(seeds))]
        obj.set_state(good)
        before = obj.get_state()
        bad = mutate(good, rng)
        try:
            obj.set_state(bad)
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
            assert obj.get_state() == before, "a refused blob changed the object"
            refused += 1
            continue
        accepted += 1
        _exercise(obj, rng)
    if ROUNDS >= 1000:
        print(f"\n{name}: {accepted} accepted, {refused} refused")
    obj.destroy()
