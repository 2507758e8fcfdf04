"""The telemetry ring through its exported C functions (ctypes)."""

import ctypes as C
import mmap
import struct

import numpy as np
import pytest

import tessora.agc
from tessora.telemetry import RECORD_DTYPE

lib = C.CDLL(tessora.agc.__file__)


class Record(C.Structure):
    _fields_ = [("stamp", C.c_uint64), ("value", C.c_float), ("id", C.c_uint16), ("zero", C.c_uint16)]


class Stats(C.Structure):
    _fields_ = [("dropped", C.c_uint64), ("emitted", C.c_uint64), ("capacity", C.c_uint64),
                ("nprobes", C.c_uint64)]


for name, res, args in [
    ("qv_tlm_create", C.c_void_p, [C.c_size_t]),
    ("qv_tlm_destroy", None, [C.c_void_p]),
    ("qv_tlm_resize", C.c_int, [C.c_void_p, C.c_size_t]),
    ("qv_tlm_probe", C.c_int, [C.c_void_p, C.c_char_p, C.c_uint32]),
    ("qv_tlm_probe_id", C.c_int, [C.c_void_p, C.c_char_p]),
    ("qv_tlm_set_decim", C.c_int, [C.c_void_p, C.c_char_p, C.c_uint32]),
    ("qv_tlm_probe_name", C.c_char_p, [C.c_void_p, C.c_int]),
    ("qv_tlm_probe_count", C.c_uint32, [C.c_void_p]),
    ("qv_tlm_probe_id_at", C.c_int, [C.c_void_p, C.c_size_t]),
    ("qv_tlm_capacity", C.c_size_t, [C.c_void_p]),
    ("qv_tlm_block_bound", C.c_size_t, [C.c_void_p, C.c_size_t]),
    ("qv_tlm_emit_checked", C.c_int, [C.c_void_p, C.c_uint32, C.c_double]),
    ("qv_tlm_avail", C.c_size_t, [C.c_void_p]),
    ("qv_tlm_read_max_out", C.c_size_t, [C.c_void_p]),
    ("qv_tlm_read", C.c_size_t, [C.c_void_p, C.c_size_t, C.c_void_p, C.c_size_t]),
    ("qv_tlm_demux_counts", None, [C.c_void_p, C.c_size_t, C.c_void_p, C.c_size_t]),
    ("qv_tlm_demux", None, [C.c_void_p, C.c_size_t, C.c_void_p, C.c_void_p, C.c_void_p, C.c_size_t]),
    ("qv_tlm_dropped", C.c_uint64, [C.c_void_p]),
    ("qv_tlm_emitted", C.c_uint64, [C.c_void_p, C.c_int]),
    ("qv_tlm_stats", Stats, [C.c_void_p]),
]:
    fn = getattr(lib, name)
    fn.restype, fn.argtypes = res, args


@pytest.fixture
def ctx():
    made = []

    def make(capacity):
        t = lib.qv_tlm_create(capacity)
        assert t
        made.append(t)
        return t

    yield make
    for t in made:
        lib.qv_tlm_destroy(t)


def u64(addr):
    return C.c_uint64.from_address(addr).value


def ring_of(t):
    return u64(t)


def read_all(t, cap=1 << 16):
    buf = np.zeros(cap, RECORD_DTYPE)
    n = lib.qv_tlm_read(t, 0, buf.ctypes.data, cap)
    return buf[:n]


def test_layout_at_fixed_offsets(ctx):
    t = ctx(100)
    ring = ring_of(t)
    base, mask, capacity = u64(ring), u64(ring + 8), u64(ring + 16)
    page = mmap.PAGESIZE
    assert capacity == 100
    assert mask + 1 == max(128, page // 16)
    assert lib.qv_tlm_probe(t, b"a.x", 2) == 0
    assert lib.qv_tlm_probe(t, b"b.y", 1) == 1
    assert C.c_uint32.from_address(t + 16).value == 2          # nprobes
    assert C.string_at(t + 24 + 48) == b"b.y"                   # slot 1 name
    assert C.c_uint32.from_address(t + 24 + 32).value == 2      # slot 0 decim
    assert C.c_uint32.from_address(t + 24 + 36).value == 1      # slot 0 phase = decim - 1
    C.c_uint64.from_address(t + 8).value = 77                   # stamp
    lib.qv_tlm_emit_checked(t, 1, 2.5)
    assert u64(ring + 64) == 1 and u64(ring + 128) == 0 and u64(ring + 192) == 0
    raw = C.string_at(base, 16)
    assert struct.unpack("<QfHH", raw) == (77, 2.5, 1, 0)
    assert u64(t + 24 + 48 + 40) == 1                           # slot 1 emitted


def test_double_mapping_aliases_both_halves(ctx):
    t = ctx(4)
    ring = ring_of(t)
    base, slots = u64(ring), u64(ring + 8) + 1
    C.c_uint64.from_address(base).value = 0x1122334455667788
    assert u64(base + slots * 16) == 0x1122334455667788


def test_decimation_records_events_1_4_7(ctx):
    t = ctx(64)
    lib.qv_tlm_probe(t, b"p", 3)
    for i in range(1, 9):
        lib.qv_tlm_emit_checked(t, 0, float(i))
    assert list(read_all(t)["value"]) == [1.0, 4.0, 7.0]
    # Re-registration updates decim and restarts the phase, keeps emitted.
    assert lib.qv_tlm_probe(t, b"p", 2) == 0
    assert lib.qv_tlm_emitted(t, 0) == 3
    lib.qv_tlm_emit_checked(t, 0, 9.0)
    lib.qv_tlm_emit_checked(t, 0, 10.0)
    lib.qv_tlm_emit_checked(t, 0, 11.0)
    assert list(read_all(t)["value"]) == [9.0, 11.0]
    assert lib.qv_tlm_set_decim(t, b"p", 0) == -4
    assert lib.qv_tlm_set_decim(t, b"nope", 1) == -4


def test_full_ring_counts_dropped(ctx):
    t = ctx(1)
    lib.qv_tlm_probe(t, b"p", 1)
    assert lib.qv_tlm_emit_checked(t, 0, 1.0) == 0
    head = u64(ring_of(t) + 64)
    lib.qv_tlm_emit_checked(t, 0, 2.0)
    lib.qv_tlm_emit_checked(t, 0, 3.0)
    assert lib.qv_tlm_dropped(t) == 2
    assert u64(ring_of(t) + 64) == head and lib.qv_tlm_emitted(t, 0) == 1
    s = lib.qv_tlm_stats(t)
    assert (s.dropped, s.emitted, s.capacity, s.nprobes) == (2, 1, 1, 1)
    assert list(read_all(t)["value"]) == [1.0]


def test_read_limits_and_wrap_in_one_piece(ctx):
    t = ctx(512)
    slots = u64(ring_of(t) + 8) + 1
    lib.qv_tlm_probe(t, b"p", 1)
    for i in range(slots - 5):
        lib.qv_tlm_emit_checked(t, 0, float(i))
    assert len(read_all(t)) == slots - 5
    for i in range(10):                      # runs across the end of the area
        lib.qv_tlm_emit_checked(t, 0, float(1000 + i))
    buf = np.zeros(4, RECORD_DTYPE)
    assert lib.qv_tlm_read(t, 0, buf.ctypes.data, 0) == 0
    assert lib.qv_tlm_avail(t) == 10
    assert lib.qv_tlm_read(t, 3, buf.ctypes.data, 4) == 3
    assert list(buf["value"][:3]) == [1000.0, 1001.0, 1002.0]
    assert list(read_all(t)["value"]) == [float(1003 + i) for i in range(7)]


def test_probe_names_limits_and_65th(ctx):
    t = ctx(8)
    assert lib.qv_tlm_probe(t, b"x" * 31, 1) == 0
    assert lib.qv_tlm_probe(t, b"y" * 32, 1) == -4
    assert lib.qv_tlm_probe(t, b"z", 0) == -4
    assert lib.qv_tlm_probe(t, None, 1) == -4
    for i in range(1, 64):
        assert lib.qv_tlm_probe(t, f"p{i}".encode(), 1) == i
    assert lib.qv_tlm_probe(t, b"one-too-many", 1) == -4
    assert lib.qv_tlm_probe(t, b"p5", 4) == 5       # existing names still update
    assert lib.qv_tlm_probe_count(t) == 64
    assert lib.qv_tlm_probe_name(t, 63) == b"p63"
    assert lib.qv_tlm_probe_name(t, 64) is None and lib.qv_tlm_probe_name(t, -1) is None
    assert lib.qv_tlm_probe_id_at(t, 10) == 10 and lib.qv_tlm_probe_id_at(t, 64) == -4
    assert lib.qv_tlm_emit_checked(t, 64, 1.0) == -4


def test_demux_counts_and_caps():
    recs = np.zeros(6, RECORD_DTYPE)
    recs["id"] = [0, 1, 0, 0, 5, 1]
    recs["value"] = [1, 2, 3, 4, 5, 6]
    recs["stamp"] = [10, 20, 30, 40, 50, 60]
    counts = np.full(2, 99, np.uint64)
    lib.qv_tlm_demux_counts(recs.ctypes.data, 6, counts.ctypes.data, 2)
    assert list(counts) == [3, 2]
    v0, v1 = np.zeros(3, np.float32), np.zeros(3, np.float32)
    t0 = np.zeros(3, np.uint64)
    values = (C.c_void_p * 2)(v0.ctypes.data, v1.ctypes.data)
    times = (C.c_void_p * 2)(t0.ctypes.data, None)
    caps = np.array([2, 3], np.uint64)
    lib.qv_tlm_demux(recs.ctypes.data, 6, values, times, caps.ctypes.data, 2)
    assert list(v0) == [1, 3, 0] and list(t0) == [10, 30, 0]
    assert list(v1) == [2, 6, 0]


def test_resize_and_block_bound(ctx):
    t = ctx(4)
    for name in (b"a", b"b", b"c"):
        lib.qv_tlm_probe(t, name, 1)
    assert lib.qv_tlm_block_bound(t, 2 ** 63) == 2 ** 64 - 1
    assert lib.qv_tlm_block_bound(t, 5) == 15 and lib.qv_tlm_block_bound(t, 0) == 0
    for _ in range(6):
        lib.qv_tlm_emit_checked(t, 0, 1.0)
    assert lib.qv_tlm_resize(t, 4) == 0 and lib.qv_tlm_avail(t) == 4
    assert lib.qv_tlm_resize(t, 5000) == 0
    assert lib.qv_tlm_capacity(t) == 5000 and lib.qv_tlm_avail(t) == 0
    assert lib.qv_tlm_dropped(t) == 0 and lib.qv_tlm_emitted(t, 0) == 4
    assert lib.qv_tlm_resize(None, 8) == -4


def test_create_refusals():
    assert lib.qv_tlm_create(0) is None
    assert lib.qv_tlm_create(2 ** 63 + 1) is None   # slot count not representable
    assert lib.qv_tlm_create(2 ** 62) is None       # byte size of both mappings overflows
    lib.qv_tlm_destroy(None)
    assert lib.qv_tlm_probe_count(None) == 0 and lib.qv_tlm_capacity(None) == 0


def _context_of(tlm):
    get = C.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
    return get(tlm._capsule, b"tessora.telemetry.qv_tlm")


@pytest.mark.parametrize("head, tail, avail", [
    (5, 10, 0),                    # tail ahead of head
    (10 ** 6, 3, 100),             # more outstanding than the ring holds
    (2 ** 64 - 1, 0, 0),           # a count that reads as negative
    (2 ** 63 + 7, 7, 0),
])
def test_read_never_raises_on_counts_outside_the_ring_rules(head, tail, avail):
    """Two producers on one context used to leave tail ahead of head, and a
    read then asked for a negative size. Whatever the counts, a read returns
    what the ring can hold and never raises."""
    from tessora.telemetry import Telemetry
    tlm = Telemetry(100)
    ring = u64(_context_of(tlm))
    C.c_uint64.from_address(ring + 64).value = head
    C.c_uint64.from_address(ring + 128).value = tail
    assert tlm.stats()["avail"] == avail
    assert len(tlm.read()) == avail
    assert len(tlm.read(7)) == min(7, tlm.stats()["avail"])


def test_probe_listing_survives_names_that_are_not_utf8():
    from tessora import track
    from tessora.telemetry import Telemetry
    tlm = Telemetry(64)
    c = track.Costas(tsamps=1)
    c.set_telemetry(tlm, "car")
    t = _context_of(tlm)
    C.memmove(t + 24, b"car.\xc3\0", 6)          # slot 0: a name cut inside a character
    c.steps(np.ones(4, np.complex64))
    assert tlm.probes[0] == "car.\ufffd"
    by_probe = tlm.read_by_probe()
    assert list(by_probe) == ["car.\ufffd", "car.e", "car.freq", "car.locked"]
    assert all(len(values) == 4 for _, values in by_probe.values())
    C.c_uint32.from_address(t + 16).value = 1000  # nprobes past the table
    assert len(tlm.probes) == 64
    C.c_uint32.from_address(t + 16).value = 4
    assert C.c_uint32.from_address(t + 20).value == 0, "no call holds the producer word"
