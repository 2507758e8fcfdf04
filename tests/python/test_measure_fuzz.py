"""Hostile input for the measurement module: mutated state blobs of the
spectrum and the trace accumulator, and analysers built and driven with
extreme parameters and data (NaN, infinities, huge and negative sizes)."""

import ctypes as C
import math
import struct

import numpy as np
import pytest

from conftest import load_cores
from tessora import measure

BLOB_OBJECTS = 150
BLOB_MUTATIONS = 25
ANALYSER_OBJECTS = 1500

P, Z, U32, U64, D, F = C.c_void_p, C.c_size_t, C.c_uint32, C.c_uint64, C.c_double, C.c_float
READOUT = (Z, [P, Z, P, Z])
SIGS = {
    "acc_trace_create": (P, [Z, U32, D]), "acc_trace_destroy": (None, [P]),
    "acc_trace_accumulate": (None, [P, P, Z]), "acc_trace_value": READOUT,
    "acc_trace_state_bytes": (Z, [P]), "acc_trace_get_state": (None, [P, P]),
    "acc_trace_set_state": (C.c_int, [P, P]),
    "psd_create": (P, [Z, U32, Z, U64, U32, D, F, D, D]), "psd_destroy": (None, [P]),
    "psd_accumulate": (U64, [P, P, Z]), "psd_state_bytes": (Z, [P]),
    "psd_get_state": (None, [P, P]), "psd_set_state": (C.c_int, [P, P]),
    "psd_psd_db": READOUT, "psd_power_onesided": READOUT, "psd_noise_floor": (D, [P]),
    "psd_occupied_bw": (D, [P, D]), "psd_sfdr": (D, [P, D]), "psd_snr": (D, [P, D, D]),
}
INF, NAN = math.inf, math.nan


@pytest.fixture(scope="module")
def lib():
    return load_cores("measure", SIGS)


def state(get, size, obj):
    b = np.zeros(size(obj), np.uint8)
    get(obj, b.ctypes.data)
    return b.tobytes()


def put(set_, obj, blob):
    buf = C.create_string_buffer(blob, len(blob))
    return set_(obj, buf)


def mutate(rng, blob):
    b = bytearray(blob)
    for _ in range(int(rng.integers(1, 5))):
        r = int(rng.integers(4))
        if r == 0:
            b[int(rng.integers(len(b)))] ^= 1 << int(rng.integers(8))
        elif r == 1:   # aim at the headers and the frame count
            b[int(rng.integers(min(len(b), 40)))] = int(rng.integers(256))
        elif r == 2:   # an 8-byte field set to an extreme
            at = int(rng.integers(len(b) - 7))
            v = [0, 1, 2**32, 2**63, 2**64 - 1, int(rng.integers(2**63))][int(rng.integers(6))]
            b[at:at + 8] = struct.pack("<Q", v)
        else:          # a trace value that is not a number
            at = int(rng.integers(len(b) - 7))
            b[at:at + 8] = struct.pack("<d", [NAN, INF, -INF, -1.0][int(rng.integers(4))])
    return bytes(b)


def test_mutated_blobs_restore_whole_or_change_nothing(lib):
    rng = np.random.default_rng(4242)
    seen = {"psd": [0, 0], "acc_trace": [0, 0]}   # [refused, restored]
    for _ in range(BLOB_OBJECTS):
        n, mode = int(rng.integers(3, 40)), int(rng.integers(4))
        p = lib.psd_create(n, int(rng.integers(3)), int(rng.integers(3)), 0, mode, 1.0, 5.0,
                           1.0, 0.3)
        t = lib.acc_trace_create(n, mode, 0.5)
        assert p and t
        x = (rng.standard_normal(3 * n) + 1j * rng.standard_normal(3 * n)).astype(np.complex64)
        frame = rng.standard_normal(n).astype(np.float32)
        lib.psd_accumulate(p, x.ctypes.data, x.size)
        lib.acc_trace_accumulate(t, frame.ctypes.data, n)
        out = np.zeros(8 * n, np.float32)
        for kind, obj, get, size, set_, payload in (
                ("psd", p, lib.psd_get_state, lib.psd_state_bytes, lib.psd_set_state, 32),
                ("acc_trace", t, lib.acc_trace_get_state, lib.acc_trace_state_bytes,
                 lib.acc_trace_set_state, 16)):
            good = state(get, size, obj)
            for _ in range(BLOB_MUTATIONS):
                bad = mutate(rng, good)
                before = state(get, size, obj)
                rc = put(set_, obj, bad)
                after = state(get, size, obj)
                assert rc in (0, -4)
                seen[kind][rc == 0] += 1
                if rc:
                    assert after == before
                else:   # everything past the headers is the blob's
                    assert after[payload:] == bad[payload:]
                if kind == "psd":
                    for fn in (lib.psd_psd_db, lib.psd_power_onesided):
                        fn(p, out.size, out.ctypes.data, out.size)
                    lib.psd_noise_floor(p), lib.psd_occupied_bw(p, 0.99)
                    lib.psd_sfdr(p, -400.0), lib.psd_snr(p, -0.5, 0.5)
                    lib.psd_accumulate(p, x.ctypes.data, x.size)
                else:
                    lib.acc_trace_accumulate(t, frame.ctypes.data, n)
                    lib.acc_trace_value(t, n, out.ctypes.data, n)
                assert put(set_, obj, good) == 0
        lib.psd_destroy(p)
        lib.acc_trace_destroy(t)
    for refused, restored in seen.values():
        assert refused > 0 and restored > 0


SIZES = [0, 1, 2, 3, 7, 64, 2**32 + 1, 2**62 + 1, 2**63, 2**64 - 1]
# Frame lengths refused before anything is allocated (a length the checks
# let through is allocated for real, which the sanitizer build reports).
HUGE_N = [0, 1, 2**59, 2**62 + 1, 2**63, 2**64 - 1]
REALS = [0.0, -1.0, 5e-324, 1e-300, 1e300, INF, -INF, NAN, 1.0, 0.5, 1e6]


def test_analysers_with_extreme_parameters_and_data():
    """Every creation either succeeds or raises MemoryError with the core's
    text; every call on a created analyser returns a whole record or
    spectrum, whatever the data holds."""
    rng = np.random.default_rng(77)
    pick = lambda seq: seq[int(rng.integers(len(seq)))]  # noqa: E731
    made = 0
    for _ in range(ANALYSER_OBJECTS):
        n = int(rng.integers(2, 80)) if rng.random() < 0.8 else pick(HUGE_N)
        kind = int(rng.integers(3))
        tp = (measure.ToneMeasure, measure.NPRMeasure, measure.IMDMeasure)[kind]
        args = ((n, pick(REALS), pick(SIZES), pick(REALS), pick(SIZES[:6]), pick(REALS),
                 pick(SIZES)) if kind == 0 else
                (n, pick(REALS), pick(REALS), pick(SIZES[:6]), pick(REALS)))
        try:
            o = tp(*args)
        except MemoryError as e:
            assert str(e) in ("tonemeas_create returned NULL", "nprmeas_create returned NULL",
                              "imdmeas_create returned NULL")
            continue
        made += 1
        for _ in range(3):
            m = int(rng.integers(0, 4 * o.n))
            x = rng.standard_normal(m) * pick([0.0, 1e-30, 1.0, 1e30])
            for _ in range(int(rng.integers(0, 4))):
                if m:
                    x[int(rng.integers(m))] = pick([NAN, INF, -INF, 3e38])
            xr = x.astype(np.float32)
            if kind == 0:
                assert len(o.analyze(xr)) == 23
                with np.errstate(invalid="ignore"):
                    xc = (x + 1j * np.roll(x, 1)).astype(np.complex64)
                assert len(o.analyze_complex(xc)) == 23
                assert len(o.time_stats(xr)) == 6
            elif kind == 1:
                edges = [pick(REALS) for _ in range(5)]
                assert len(o.analyze(xr, *edges)) == 6
            else:
                assert len(o.analyze(xr)) == 12
            s = o.spectrum_dbfs(xr)
            assert s.dtype == np.float32 and s.size in (0, o.nfft)
        o.destroy()
    assert made > ANALYSER_OBJECTS // 4


@pytest.mark.parametrize("tp", [measure.ToneMeasure, measure.NPRMeasure, measure.IMDMeasure])
def test_arguments_of_the_wrong_kind(tp):
    with pytest.raises(TypeError):
        tp(n=-1.5)
    with pytest.raises(TypeError):
        tp(fs="1")
    with pytest.raises(MemoryError):
        tp(n=2**64 + 1)   # unsigned arguments wrap: n = 1
    o = tp(n=64)
    for bad in (np.zeros(64, np.complex128), np.zeros(64, np.float64) + 1j, "x" * 64):
        with pytest.raises((TypeError, ValueError)):
            o.spectrum_dbfs(bad)
    with pytest.raises(TypeError):
        o.spectrum_dbfs(np.zeros(128, np.float32), out=np.zeros(128, np.float32)[::2])
