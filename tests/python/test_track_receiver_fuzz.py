"""Mutated state blobs of the three receivers: a refused blob leaves the
receiver exactly as it was, an accepted one leaves a receiver that runs.
`fuzz` is also run by hand with larger counts (see its arguments)."""

import struct

import numpy as np
import pytest

from tessora import track

OBJECTS = 12
MUTATIONS = 40

# Values that sit on the edges of the fields' ranges: counts, indices, flags,
# lengths, and the bit patterns of NaN, infinities and huge doubles.
WORDS64 = [0, 1, 2, 3, 4, 7, 8, 9, 63, 64, 65, 359, 360, 1 << 31, (1 << 32) - 1, 1 << 32,
           (1 << 63) - 1, 1 << 63, (1 << 64) - 1,
           *(struct.unpack("<Q", struct.pack("<d", v))[0]
             for v in (float("nan"), float("inf"), -float("inf"), 1e300, -1e300, -1.0, 0.5))]
WORDS32 = [0, 1, 2, 3, 4, 7, 8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
           struct.unpack("<I", struct.pack("<f", float("nan")))[0]]

FACES = {
    "qpsk": (track.MpskReceiver, dict(m=4, pulse="rrc"), np.complex64),
    "8psk-diff-noagc": (track.MpskReceiver, dict(m=8, sps=4.0, differential=1, agc=0),
                        np.complex64),
    "bpsk": (lambda: track.BpskReceiver(8e6, 1e6, pulse="rrc"), None, np.complex64),
    "real": (track.MpskReceiverR, dict(m=4, sps=20.0, init_norm_freq=0.1), np.float32),
}


def _make(face):
    cls, kw, dtype = FACES[face]
    return (cls(**kw) if kw is not None else cls()), dtype


def _signal(n, dtype, rng):
    sym = np.exp(1j * (np.pi / 2 * rng.integers(0, 4, n // 8 + 1) + np.pi / 4))
    x = np.repeat(sym, 8)[:n] + 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return (x.real if dtype == np.float32 else x).astype(dtype)


def _mutate(blob, rng):
    b = bytearray(blob)
    loops = len(b) - 360
    kind = rng.integers(0, 6)
    if kind == 0:                                   # flip bits anywhere
        for _ in range(rng.integers(1, 4)):
            b[rng.integers(0, len(b))] ^= 1 << rng.integers(0, 8)
    elif kind == 1:                                 # an edge word in the bundle
        at = loops + 8 * rng.integers(2, 45)
        b[at:at + 8] = struct.pack("<Q", WORDS64[rng.integers(0, len(WORDS64))])
    elif kind == 2:                                 # an edge 32-bit word in the bundle
        at = loops + 4 * rng.integers(2, 90)
        b[at:at + 4] = struct.pack("<I", WORDS32[rng.integers(0, len(WORDS32))])
    elif kind == 3:                                 # an edge word in the front end
        at = 16 + 8 * rng.integers(0, (loops - 16) // 8)
        b[at:at + 8] = struct.pack("<Q", WORDS64[rng.integers(0, len(WORDS64))])
    elif kind == 4:                                 # a header of one of the nested blobs
        at = rng.choice([0, 16, loops, loops + 80, loops + 80 + 152, loops + 296])
        b[at + rng.integers(0, 16)] = rng.integers(0, 256)
    else:                                           # random bytes over a short stretch
        at = rng.integers(0, len(b) - 8)
        b[at:at + 8] = rng.integers(0, 256, 8, dtype=np.uint8).tobytes()
    return bytes(b)


def fuzz(face, objects, mutations, seed):
    """Returns (accepted, refused) over objects x mutations mutated blobs."""
    rng = np.random.default_rng(seed)
    accepted = refused = 0
    for _ in range(objects):
        src, dtype = _make(face)
        src.steps(_signal(int(rng.integers(200, 3000)), dtype, rng))
        blob = src.get_state()
        src.destroy()
        target, _ = _make(face)
        target.steps(_signal(int(rng.integers(0, 2000)), dtype, rng))
        for _ in range(mutations):
            bad = _mutate(blob, rng)
            before = target.get_state()
            try:
                target.set_state(bad)
            except ValueError:
                refused += 1
                assert target.get_state() == before, "a refused blob changed the receiver"
                continue
            accepted += 1
            x = _signal(400, dtype, rng)
            symbols = target.steps(x)
            bits = target.bits(x)
            assert len(symbols) <= len(x) and set(np.unique(bits)) <= {0, 1}
            target.set_state(target.get_state())     # what it wrote, it takes back
        target.destroy()
    return accepted, refused


@pytest.mark.parametrize("face", list(FACES))
def test_mutated_blobs_are_refused_whole_or_leave_a_working_receiver(face):
    accepted, refused = fuzz(face, OBJECTS, MUTATIONS, seed=list(FACES).index(face))
    assert accepted > 0 and refused > 0


def test_blobs_of_another_face_or_length_are_refused():
    qpsk, _ = _make("qpsk")
    real, _ = _make("real")
    for target, blob in ((qpsk, real.get_state()), (real, qpsk.get_state()),
                         (qpsk, qpsk.get_state()[:-1]), (qpsk, qpsk.get_state() + b"\0")):
        before = target.get_state()
        with pytest.raises(ValueError):
            target.set_state(blob)
        assert target.get_state() == before
