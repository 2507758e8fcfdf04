"""BLUE header control block and keyword entries, decoded with struct from the
published layout rather than with our own reader."""

import ctypes
import math
import re
import struct

import pytest

from conftest import load_cores
from tessora import iqwriter

C = ctypes
cores = load_cores("iqwriter", {
    "write_blue_header": (C.c_int, [C.c_char_p, C.c_int, C.c_int, C.c_uint64, C.c_int,
                                    C.c_double, C.c_double, C.c_double, C.c_double]),
    "wfm_kw_encode": (C.c_size_t, [C.c_void_p, C.c_size_t, C.c_char_p, C.c_char, C.c_void_p,
                                   C.c_size_t, C.c_int]),
    "wfm_kw_elem_size": (C.c_size_t, [C.c_char]),
    "wfm_kw_entry_size": (C.c_size_t, [C.c_size_t, C.c_size_t]),
})

FORMATS = ["CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"]
SIZES = [8, 16, 8, 4, 2, 4, 8, 4, 2, 1]
NAMES = ["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]


def hcb(raw):
    """The fields of a header control block, by offset."""
    assert len(raw) >= 512
    o = ">" if raw[4:8] == b"IEEE" else "<"
    u = lambda fmt, off: struct.unpack_from(o + fmt, raw, off)[0]
    return {
        "version": raw[0:4], "head_rep": raw[4:8], "data_rep": raw[8:12],
        "detached": u("i", 12), "protected": u("i", 16), "pipe": u("i", 20),
        "ext_start": u("i", 24), "ext_size": u("i", 28), "data_start": u("d", 32),
        "data_size": u("d", 40), "type": u("i", 48), "format": raw[52:54],
        "flagmask": u("h", 54), "timecode": u("d", 56), "inlet": u("h", 64),
        "outlets": u("h", 66), "outmask": u("i", 68), "pipeloc": u("i", 72),
        "pipesize": u("i", 76), "in_byte": u("d", 80), "out_byte": u("d", 88),
        "outbytes": struct.unpack_from(o + "8d", raw, 96), "keylength": u("i", 160),
        "keywords": raw[164:256], "xstart": u("d", 256), "xdelta": u("d", 264),
        "xunits": u("i", 272), "reserved": raw[276:512],
    }


@pytest.mark.parametrize("stype", range(10), ids=NAMES)
@pytest.mark.parametrize("endian", ["le", "be"])
def test_detached_header_fields(tmp_path, stype, endian):
    p = tmp_path / "cap.hdr"
    iqwriter.write_blue_header(p, 2.5e6, sample_type=NAMES[stype], endian=endian, fc=1.2e9,
                               data_start=0.0, total=1000, t0=1700000000.5)
    raw = p.read_bytes()
    assert len(raw) == 512
    h = hcb(raw)
    rep = b"IEEE" if endian == "be" else b"EEEI"
    assert (h["version"], h["head_rep"], h["data_rep"]) == (b"BLUE", rep, rep)
    assert h["detached"] == 1 and h["type"] == 1000 and h["format"] == FORMATS[stype].encode()
    assert h["data_size"] == 1000.0 * SIZES[stype]
    assert h["timecode"] == 1700000000.5 + 631152000.0
    assert h["xdelta"] == 1 / 2.5e6 and h["xstart"] == 0.0 and h["xunits"] == 1
    assert h["keylength"] == 16
    assert h["keywords"] == b"FREQ=1200000000\0" + bytes(92 - 16)
    for zero in ("protected", "pipe", "ext_start", "ext_size", "flagmask", "inlet", "outlets",
                 "outmask", "pipeloc", "pipesize", "in_byte", "out_byte", "data_start"):
        assert h[zero] == 0, zero
    assert h["outbytes"] == (0.0,) * 8 and h["reserved"] == bytes(236)


def test_big_endian_bytes_on_disk(tmp_path):
    p = tmp_path / "be.hdr"
    iqwriter.write_blue_header(str(p), 1e6, endian="be")
    raw = p.read_bytes()
    assert raw[48:52] == b"\x00\x00\x03\xe8" and raw[272:276] == b"\x00\x00\x00\x01"
    assert raw[0:12] == b"BLUEIEEEIEEE" and raw[52:54] == b"CF"


def test_unset_values_write_zero(tmp_path):
    """fs 0, fc 0 and t0 0 mean 'not stated': xdelta 0, empty keyword area,
    timecode 0 (never the 1950 offset alone)."""
    p = tmp_path / "z.hdr"
    iqwriter.write_blue_header(p, 0.0, total=0)
    h = hcb(p.read_bytes())
    assert h["xdelta"] == 0.0 and h["keylength"] == 0 and h["keywords"] == bytes(92)
    assert h["timecode"] == 0.0 and h["data_size"] == 0.0
    # The documented example: 1 MHz, everything else by default.
    iqwriter.write_blue_header(p, 1e6)
    h = hcb(p.read_bytes())
    assert (h["detached"], h["data_start"], h["data_size"], h["xdelta"]) == (1, 0.0, 0.0, 1e-6)


def test_huge_total_does_not_wrap(tmp_path):
    p = tmp_path / "big.hdr"
    iqwriter.write_blue_header(p, 1.0, sample_type="cf64", total=2**62)
    assert hcb(p.read_bytes())["data_size"] == float(2**62) * 16


def test_module_refusals(tmp_path):
    p = tmp_path / "x.hdr"
    with pytest.raises(ValueError, match=re.escape(
            "invalid sample_type 'cu8' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, "
            "i16, i8)")):
        iqwriter.write_blue_header(p, 1.0, sample_type="cu8")
    with pytest.raises(ValueError, match=re.escape("invalid endian 'LE' (choices: le, be)")):
        iqwriter.write_blue_header(p, 1.0, endian="LE")
    with pytest.raises(RuntimeError, match=re.escape("write_blue_header failed (rc=-1)")):
        iqwriter.write_blue_header(tmp_path / "missing" / "x.hdr", 1.0)
    assert not p.exists()


def test_core_refuses_bad_stype_after_creating_the_file(tmp_path):
    for bad in (10, -1):
        p = tmp_path / f"s{bad}.hdr"
        assert cores.write_blue_header(str(p).encode(), bad, 0, 0, 1, 0.0, 0.0, 0.0, 0.0) == -1
        assert p.read_bytes() == b""


def test_keyword_entries_decode_with_struct():
    buf = ctypes.create_string_buffer(64)
    v = ctypes.c_double(1.2e9)
    for big, o in ((0, "<"), (1, ">")):
        n = cores.wfm_kw_encode(buf, 64, b"FREQ", b"D", ctypes.byref(v), 1, big)
        raw = buf.raw[:n]
        length, nonvalue, tag_len, typ = struct.unpack_from(o + "ihBc", raw)
        assert (n, length, nonvalue, tag_len, typ) == (24, 24, 16, 4, b"D")
        assert struct.unpack_from(o + "d", raw, 8)[0] == 1.2e9
        assert raw[16:24] == b"FREQ\0\0\0\0"
    assert [cores.wfm_kw_elem_size(c) for c in b"ABILTFDXQ"] == [1, 1, 2, 4, 4, 4, 8, 8, 0]
    assert cores.wfm_kw_entry_size(7, 4) == 24 and cores.wfm_kw_entry_size(4, 4) == 16


class KwRecord(ctypes.Structure):
    _fields_ = [("tag", ctypes.c_char * 256), ("type", ctypes.c_char),
                ("elem_size", ctypes.c_size_t), ("count", ctypes.c_size_t),
                ("value", ctypes.c_void_p)]


decode = load_cores("iqwriter", {
    "wfm_kw_decode": (C.c_int, [C.c_void_p, C.c_size_t, C.c_int, C.POINTER(KwRecord),
                                C.POINTER(C.c_size_t)]),
}).wfm_kw_decode
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def foreign_entry(order, tag, typ, fmt, values, pad_to=8):
    """A keyword entry as another BLUE writer lays it out, built with struct."""
    value = struct.pack(order + fmt * len(values), *values) if fmt else values
    body = len(value) + len(tag)
    length = 8 + (body + pad_to - 1) // pad_to * pad_to
    head = struct.pack(order + "ihBc", length, length - len(value), len(tag), typ)
    return head + value + tag + bytes(length - 8 - body)


def walk(raw, big):
    """Decodes entries until the codec stops, as a reader walks an extended header."""
    out, off = [], 0
    buf = ctypes.create_string_buffer(raw, len(raw))
    while off + 8 <= len(raw):
        rec, used = KwRecord(), ctypes.c_size_t(0)
        rc = decode(ctypes.addressof(buf) + off, len(raw) - off, big, ctypes.byref(rec),
                    ctypes.byref(used))
        if rc < 0 or used.value == 0:
            out.append(("stop", rc))
            break
        if rc == 0:
            data = ctypes.string_at(rec.value, rec.count * rec.elem_size)
            libc.free(rec.value)
            out.append((rec.tag.decode(), rec.type.decode(), rec.count, data))
        else:
            out.append(("skip", used.value))
        off += used.value
    return out


@pytest.mark.parametrize("big, order", [(0, "<"), (1, ">")])
def test_foreign_extended_header_decodes_to_host_order(big, order):
    raw = (foreign_entry(order, b"RF_FREQ", b"D", "d", [2.5e9]) +
           foreign_entry(order, b"GAINS", b"I", "h", [-3, 7, 300]) +
           foreign_entry(order, b"ODD", b"Q", "i", [1]) +          # unknown type: skipped
           foreign_entry(order, b"NOTE", b"A", None, b"hello") +
           foreign_entry(order, b"BIG", b"X", "q", [-(2**40)]))
    got = walk(raw, big)
    assert got == [
        ("RF_FREQ", "D", 1, struct.pack("<d", 2.5e9)),
        ("GAINS", "I", 3, struct.pack("<3h", -3, 7, 300)),
        ("skip", 16),
        ("NOTE", "A", 5, b"hello"),
        ("BIG", "X", 1, struct.pack("<q", -(2**40))),
    ]


def test_truncated_or_oversized_entries_stop_the_walk():
    good = foreign_entry("<", b"A", b"L", "i", [5])
    # cut inside the second entry: its length claims bytes that are not there
    got = walk(good + good[:12], 0)
    assert got == [("A", "L", 1, struct.pack("<i", 5)), ("stop", -1)]
    # a non-value length of 32768 or more, a tag longer than the entry
    for bad in (struct.pack("<ihBc", 16, -32768, 1, b"L") + bytes(8),
                struct.pack("<ihBc", 16, 12, 200, b"L") + bytes(8),
                struct.pack("<ihBc", 2**31 - 1, 8, 1, b"B") + bytes(8)):
        assert walk(bad, 0) == [("stop", -1)]
