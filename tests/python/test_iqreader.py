"""Module iqreader: captures of the writer and of independent tools (numpy,
struct-built BLUE headers, the sigmf library) read back against numpy
decodes of their bytes, type detection, metadata, seeking, follow mode
(writer and follower processes, interrupts) and hostile headers."""

import ctypes as C
import json
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import signals_as_at_a_terminal
from tessora import iqreader, iqwriter
from tessora.interrupt import interrupt as qv_int
from tessora.iqreader import Reader

NAMES = ["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]
ELEM = ["f4", "f8", "i4", "i2", "i1"]
SCALE = [1.0, 1.0, 2.0 ** -31, 2.0 ** -15, 2.0 ** -7]
FORMATS = ["CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"]
SIZES = [8, 16, 8, 4, 2, 4, 8, 4, 2, 1]


def decode(raw, stype, big_endian=False):
    """complex64 at unit scale of wire bytes, by numpy: elements to float32
    (float64 narrowed), times 2^-31, 2^-15 or 2^-7 for integers."""
    kind = stype % 5
    dt = np.dtype(ELEM[kind]).newbyteorder(">" if big_endian else "<")
    n = len(raw) // SIZES[stype]
    e = np.frombuffer(raw[:n * SIZES[stype]], dt).astype(np.float32) * np.float32(SCALE[kind])
    if stype < 5:
        return e.view(np.complex64) if e.size else np.zeros(0, np.complex64)
    return (e + 0j).astype(np.complex64)


def signal_iq(n=777, seed=4, scale=0.6):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-scale, scale, n) + 1j * rng.uniform(-scale, scale, n)
    return x.astype(np.complex64)


def write_capture(path, ftype, stype, endian="le", x=None, **kw):
    x = signal_iq() if x is None else x
    with iqwriter.Writer(str(path), 1e6, ftype, NAMES[stype], endian, **kw) as w:
        w.write(x)
    return x


def hcb(fmt="CI", be=False, data_start=512.0, data_size=0.0, ext_start=0, ext_size=0,
        keywords=b"", timecode=0.0, xdelta=1e-6, detached=0):
    """A BLUE header control block built field by field with struct."""
    o = ">" if be else "<"
    h = bytearray(512)
    h[0:4] = b"BLUE"
    h[4:8] = h[8:12] = b"IEEE" if be else b"EEEI"
    struct.pack_into(o + "iiiii", h, 12, detached, 0, 0, ext_start, ext_size)
    struct.pack_into(o + "dd", h, 32, data_start, data_size)
    struct.pack_into(o + "i", h, 48, 1000)
    h[52:54] = fmt.encode()
    struct.pack_into(o + "d", h, 56, timecode)
    struct.pack_into(o + "i", h, 160, len(keywords))
    h[164:164 + len(keywords)] = keywords
    struct.pack_into(o + "ddi", h, 256, 0.0, xdelta, 1)
    return bytes(h)


def kw_entry(tag, type_, values, be=False):
    """One extended-header keyword entry built with struct."""
    o = ">" if be else "<"
    code = {"D": "d", "F": "f", "L": "i", "I": "h", "B": "b", "X": "q"}
    if type_ == "A":
        value = values.encode()
    else:
        value = struct.pack(o + code[type_] * len(values), *values)
    body = len(value) + len(tag)
    length = 8 + (body + 7) // 8 * 8
    e = struct.pack(o + "ihBc", length, length - len(value), len(tag), type_.encode())
    return (e + value + tag.encode()).ljust(length, b"\0")


# ---------------------------------------------------------------------------
# Round trips with the writer: every container, wire type and byte order.

CASES = [(f, s, e) for f in ("raw", "blue", "sigmf") for s in range(10) for e in ("le", "be")] + \
        [("csv", s, "le") for s in range(10)]


@pytest.mark.parametrize("ftype,stype,endian", CASES,
                         ids=[f"{f}-{NAMES[s]}-{e}" for f, s, e in CASES])
def test_writer_round_trip_matches_numpy_decode(tmp_path, ftype, stype, endian):
    name = "cap.sigmf-data" if ftype == "sigmf" else f"cap.{ftype}"
    path = tmp_path / name
    x = write_capture(path, ftype, stype, endian, fc=2.5e6, t0=1.7e9 + 0.25)
    raw = path.read_bytes()
    with Reader(path) as r:
        # SigMF names no byte order for single-byte elements
        order = "le" if ftype == "csv" or (ftype != "blue" and stype % 5 == 4) else endian
        assert (r.file_type, r.sample_type, r.endian) == (ftype, NAMES[stype], order)
        assert r.mode == ("scalar" if stype >= 5 else "complex")
        assert (r.fs, r.fc) == (1e6, 2.5e6)
        assert abs(r.t0 - (1.7e9 + 0.25)) < 1e-5
        y = np.concatenate([r.read(100), r.read(1000), r.read(5)])
        assert r.position == len(x) and r.num_samples == len(x)
    if ftype == "csv":
        cols = np.loadtxt(path, delimiter=",", ndmin=2)
        k = stype % 5
        i = (cols[:, 0] * SCALE[k]).astype(np.float32)
        q = (cols[:, 1] * SCALE[k]).astype(np.float32) if stype < 5 else np.zeros_like(i)
        expect = (i + 1j * q.astype(np.float64)).astype(np.complex64)
    else:
        start = 512 if ftype == "blue" else 0
        expect = decode(raw[start:start + len(x) * SIZES[stype]], stype, endian == "be")
    np.testing.assert_array_equal(y, expect)
    tol = {0: 0, 1: 0, 2: 1e-9, 3: 4e-5, 4: 8e-3}[stype % 5] + (1e-6 if ftype == "csv" else 0)
    ref = x if stype < 5 else x.real.astype(np.complex64)
    assert np.max(np.abs(y - ref)) <= tol * 1.5 + 1e-7


# ---------------------------------------------------------------------------
# Files from independent tools.

def test_numpy_tofile_raw_with_hint_and_byte_order(tmp_path):
    rng = np.random.default_rng(1)
    e = rng.integers(-32768, 32767, 2000, dtype=np.int16)
    e[:4] = [-32768, 16384, 32767, 0]
    p = tmp_path / "iq.bin"
    e.astype(">i2").tofile(p)
    with Reader(p, "ci16", "be") as r:
        assert (r.file_type, r.sample_type, r.endian, r.num_samples) == ("raw", "ci16", "be", 1000)
        assert r.fs_source == "none" and r.fs == 0.0
        y = r.read(5000)
    assert y[0] == -1.0 + 0.5j and y[1].real == 32767 / 32768
    np.testing.assert_array_equal(y, (e.astype(np.float32) / 32768).view(np.complex64))
    e8 = np.array([127, -128, 5], np.int8)
    e8.tofile(p)
    with Reader(p, "i8") as r:
        np.testing.assert_array_equal(r.read(10), np.array([0.9921875, -1.0, 5 / 128], np.complex64))


def test_numpy_savetxt_csv_any_name(tmp_path):
    x = signal_iq(50)
    p = tmp_path / "rows.dat"
    np.savetxt(p, np.c_[x.real, x.imag], delimiter=",", fmt="%.9g")
    with Reader(p) as r:
        assert r.file_type == "csv" and r.num_samples == 50 and r.position == 0
        np.testing.assert_array_equal(r.read(100), x)
    s = tmp_path / "mono.txt"
    np.savetxt(s, x.real, fmt="%.9g")
    with Reader(s, "f32") as r:
        assert (r.file_type, r.sample_type) == ("csv", "f32")
        np.testing.assert_array_equal(r.read(100), x.real.astype(np.complex64))
    with Reader(s) as r:        # two columns expected: one number per line is raw
        assert r.file_type == "raw"


def test_sigmf_library_recording(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    rng = np.random.default_rng(2)
    e = rng.integers(-30000, 30000, 1024, dtype=np.int16)
    data = tmp_path / "rec.sigmf-data"
    e.astype(">i2").tofile(data)
    meta = sigmf.SigMFFile(data_file=str(data), global_info={
        "core:datatype": "ci16_be", "core:sample_rate": 2.4e6, "core:version": sigmf.__version__})
    meta.add_capture(0, metadata={"core:frequency": 915e6,
                                  "core:datetime": "2023-11-14T22:13:20.5+01:00"})
    meta.tofile(str(tmp_path / "rec.sigmf-meta"))
    with Reader(data) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("sigmf", "ci16", "be")
        assert (r.fs, r.fs_source, r.fc, r.fc_source) == (2.4e6, "core:sample_rate", 915e6,
                                                          "core:frequency")
        assert (r.t0, r.t0_source) == (1699996400.5, "sigmf")
        y = r.read(10_000)
    theirs = sigmf.sigmffile.fromfile(str(tmp_path / "rec")).read_samples()
    np.testing.assert_allclose(y, theirs, rtol=0, atol=1e-7)
    np.testing.assert_array_equal(y, (e.astype(np.float32) / 32768).view(np.complex64))


def test_struct_built_big_endian_blue_with_keywords_and_extra_bytes(tmp_path):
    e = np.arange(-500, 500, dtype=np.int16) * 30
    ext = kw_entry("FREQ", "D", [200.0], be=True) + kw_entry("GAIN", "L", [1, -2, 3], be=True) + \
        kw_entry("NOTE", "A", "hello", be=True) + kw_entry("RATIO", "F", [0.5], be=True)
    data = e.astype(">i2").tobytes()
    body = data + b"\x7f" * (1024 - len(data) % 512) + b"junk"        # more bytes after the data
    ext_start = (512 + len(body) + 511) // 512
    pad = ext_start * 512 - 512 - len(body)
    h = hcb("SI", be=True, data_size=2000.0, ext_start=ext_start, ext_size=len(ext),
            keywords=b"FREQ=100\0COMMENT=\0NOEQ\0", timecode=631152000.0 + 1e9, xdelta=0.5e-6)
    p = tmp_path / "cap.csv"          # the content decides, not the name
    p.write_bytes(h + body + b"\0" * pad + ext)
    with Reader(p) as r:
        assert (r.file_type, r.sample_type, r.endian, r.num_samples) == ("blue", "i16", "be", 1000)
        assert (r.fs, r.fs_source, r.fc, r.fc_source) == (2e6, "xdelta", 200.0, "FREQ")
        assert (r.t0, r.t0_source) == (1e9, "timecode")
        assert r.keywords == {"FREQ": 200.0, "COMMENT": "\0", "GAIN": [1, -2, 3], "NOTE": "hello",
                              "RATIO": 0.5}
        assert list(r.keywords) == ["FREQ", "COMMENT", "GAIN", "NOTE", "RATIO"]
        hd = r.header
        assert list(hd)[:4] == ["version", "head_rep", "data_rep", "detached"]
        assert (hd["format"], hd["data_size"], hd["ext_start"], hd["type"]) == ("SI", 2000.0,
                                                                               ext_start, 1000)
        assert hd["outbytes"] == [0.0] * 8 and r.trailing_bytes == 0
        y = r.read(5000)
        assert len(y) == 1000 and len(r.read(10)) == 0
    np.testing.assert_array_equal(y, (e / 32768).astype(np.complex64))


@pytest.mark.parametrize("header_name", ["cap.hdr", "cap.prm", "cap.tmp"])
def test_detached_header_sibling(tmp_path, header_name):
    x = signal_iq(300)
    (tmp_path / "cap.det").write_bytes(x.tobytes() + b"\1\2\3")
    hdr = hcb("CF", data_start=12345.0, data_size=len(x) * 8.0, detached=1)
    (tmp_path / header_name).write_bytes(hdr)
    if header_name == "cap.prm":
        (tmp_path / "cap.tmp").write_bytes(hcb("CD"))     # later in the search order
    with Reader(tmp_path / "cap.det") as r:
        assert (r.file_type, r.sample_type, r.num_samples, r.trailing_bytes) == ("blue", "cf32",
                                                                                  300, 0)
        np.testing.assert_array_equal(r.read(1000), x)
    # the header opened directly leads to the samples beside it
    if header_name == "cap.hdr":
        with Reader(tmp_path / "cap.hdr") as r:
            np.testing.assert_array_equal(r.read(1000), x)


def test_detached_header_from_write_blue_header(tmp_path):
    x = signal_iq(64)
    iqwriter.write_blue_header(str(tmp_path / "c.hdr"), 5e5, "ci8", "le", fc=7e6, total=64)
    e = np.clip(np.round(x.view(np.float32) * 128), -128, 127).astype(np.int8)
    e.tofile(tmp_path / "c.det")
    with Reader(tmp_path / "c.det") as r:
        assert (r.sample_type, r.fs, r.fc, r.fc_source) == ("ci8", 5e5, 7e6, "FREQ")
        np.testing.assert_array_equal(r.read(100), (e / 128).astype(np.float32).view(np.complex64))
    os.remove(tmp_path / "c.hdr")
    with pytest.raises(ValueError, match="^cannot open capture"):
        Reader(tmp_path / "c.det")


# ---------------------------------------------------------------------------
# Type detection and metadata.

@pytest.mark.parametrize("name,content,hint,ftype", [
    ("a.dat", b"1.0,2.0\n3,4\n", "auto", "csv"),
    ("a.dat", b"\r\n\n 1e-3 ,\t-2.5 \t\n", "auto", "csv"),
    ("a.dat", b"1.0,2.0\n", "f32", "raw"),
    ("a.dat", b"1.0\n2.0\n", "f32", "csv"),
    ("a.dat", b"1.0,2.0x\n", "auto", "raw"),
    ("a.dat", b"1.0,2.0\0\n", "auto", "raw"),
    ("a.dat", b"", "auto", "raw"),
    ("a.csv", b"", "auto", "csv"),
    ("a.csv", b"\x00\x01binary", "auto", "csv"),
    ("a.dat", b"1" * 253 + b",2\n", "auto", "raw"),       # 255 characters
    ("a.dat", b"1" * 252 + b",2\n", "auto", "csv"),       # 254 characters
    ("a.dat", b"BLU", "auto", "raw"),
])
def test_detection_by_content(tmp_path, name, content, hint, ftype):
    p = tmp_path / name
    p.write_bytes(content)
    with Reader(p, hint) as r:
        assert r.file_type == ftype
        if not content:
            assert r.num_samples == 0 and len(r.read(4)) == 0


def test_sidecar_adoption_by_hint(tmp_path):
    p = tmp_path / "cap.raw"
    write_capture(p, "raw", 3, "be", fc=1e8, t0=1700000000.0)
    with Reader(p) as r:
        assert (r.sample_type, r.endian, r.fs, r.fs_source, r.fc_source, r.t0_source) == (
            "ci16", "be", 1e6, "core:sample_rate", "core:frequency", "sigmf")
        assert r.t0 == 1700000000.0
    with Reader(p, "cf32") as r:
        assert (r.sample_type, r.endian, r.fs, r.fc, r.t0) == ("cf32", "le", 1e6, 1e8, 1700000000.0)
    meta = tmp_path / "cap.raw.sigmf-meta"
    doc = json.loads(meta.read_text())
    doc["global"]["core:sample_rate"] = 0
    del doc["captures"][0]["core:datetime"]
    meta.write_text(json.dumps(doc))
    with Reader(p) as r:
        assert (r.fs, r.fs_source, r.t0_source) == (0.0, "none", "none")
    meta.write_text("{not json")
    with Reader(p) as r:                        # a broken sidecar changes nothing
        assert (r.sample_type, r.fs_source) == ("cf32", "none")


@pytest.mark.parametrize("text,t0", [
    ("2023-11-14T22:13:20Z", 1700000000.0),
    ("20231114T221320Z", 1700000000.0),
    ("2023-11-14t22:13:20.5+01:00", 1699996400.5),
    ("2023-11-14 22:13:20,25-0130", 1700005400.25),
    ("2023-11-14T22:13:20.1234567891Z", 1700000000.123456789),
    ("1969-12-31T23:59:59Z", -1.0),
    ("2023-11-14T22:13:20", None),
    ("2023-13-01T00:00:00Z", None),
    ("2023-11-14T24:00:00Z", None),
    ("2023-11-14T22:13:20Zx", None),
    ("2023-11-1422:13:20Z", None),
    ("2023-11-14T22:13:20.Z", None),
    ("2023-11-14T221320Z", None),
    ("2023-11-14T22:13:20+24:00", None),
])
def test_sigmf_datetime(tmp_path, text, t0):
    p = tmp_path / "d.sigmf-data"
    p.write_bytes(b"\0" * 16)
    (tmp_path / "d.sigmf-meta").write_text(json.dumps(
        {"GLOBAL": {"Core:DataType": "rf32"}, "captures": [{"core:datetime": text}]}))
    with Reader(p) as r:
        assert (r.sample_type, r.endian, r.num_samples) == ("f32", "le", 4)
        if t0 is None:
            assert (r.t0, r.t0_source) == (0.0, "none")
        else:
            assert r.t0_source == "sigmf" and abs(r.t0 - t0) < 1e-6


OPEN_FAILED = ("cannot open capture: no such file, unrecognised file type, or an unsupported "
               "BLUE format mode (only S and C are supported)")


@pytest.mark.parametrize("meta,message", [
    (None, OPEN_FAILED), ("", OPEN_FAILED), ("[1, 2", OPEN_FAILED),
    ('{"global": {}}', OPEN_FAILED),
    ('{"global": {"core:datatype": "cu8"}}', "cannot open capture: SigMF datatype 'cu8' is not "
                                            "supported"),
    ('{"global": {"core:datatype": 5}}', OPEN_FAILED)])
def test_sigmf_metadata_refusals(tmp_path, meta, message):
    p = tmp_path / "d.sigmf-data"
    p.write_bytes(b"\0" * 16)
    if meta is not None:
        (tmp_path / "d.sigmf-meta").write_text(meta)
    with pytest.raises(ValueError, match=re.escape(message)):
        Reader(p)


@pytest.mark.parametrize("area,ext,fc,source", [
    (b"FREQ=100\0", [("FREQ", "D", [200.0])], 200.0, "FREQ"),
    (b"", [("RF_FREQ", "D", [5e6])], 5e6, "RF_FREQ"),
    (b"FREQ=12abc\0", [("F_C", "I", [7])], 7.0, "F_C"),
    (b"FREQ=12abc\0CENTER_FREQ= 3e3 \r\n\0", [], 3e3, "CENTER_FREQ"),
    (b"FREQ=1\0", [("FREQ", "A", "2"), ("FREQ", "X", [3]), ("FREQ", "A", "4")], 3.0, "FREQ"),
    (b"", [], 0.0, "none"),
])
def test_blue_centre_frequency_choice(tmp_path, area, ext, fc, source):
    entries = b"".join(kw_entry(*e) for e in ext)
    p = tmp_path / "f.blue"
    p.write_bytes(hcb("CF", data_size=8.0, ext_start=2 if ext else 0, ext_size=len(entries),
                      keywords=area) + b"\0" * 512 + entries)
    with Reader(p) as r:
        assert (r.fc, r.fc_source) == (fc, source)


def test_xdelta_and_timecode_zero_state_nothing(tmp_path):
    p = tmp_path / "z.blue"
    p.write_bytes(hcb("SF", data_size=8.0, xdelta=0.0) + b"\0" * 8)
    with Reader(p) as r:
        assert (r.fs, r.fs_source, r.t0, r.t0_source) == (0.0, "none", 0.0, "none")
        with pytest.raises(ValueError, match=re.escape("seek_time: the capture declares no "
                                                       "sample rate") + ".*rc=-4"):
            r.seek_time(0.0)


# ---------------------------------------------------------------------------
# Reading and seeking.

def test_partial_sample_is_never_consumed(tmp_path):
    p = tmp_path / "odd.raw"
    p.write_bytes(np.arange(256, dtype=np.float32).tobytes() + b"abc")
    with Reader(p) as r:
        assert (r.num_samples, r.trailing_bytes) == (128, 3)
        assert len(r.read(100)) == 100 and len(r.read(100)) == 28 and len(r.read(1)) == 0
        assert r.position == 128
        with open(p, "ab") as f:           # the rest of the sample arrives
            f.write(b"d" + np.float32(9).tobytes())
        assert r.read(5).view(np.float32)[0].tobytes() == b"abcd"


def test_blue_blocks_stop_at_declared_size(tmp_path):
    p = tmp_path / "b.blue"
    write_capture(p, "blue", 3, x=signal_iq(1024), fc=1.0)      # fc: an extended header follows
    with Reader(p) as r:
        got = [len(r.read(256)) for _ in range(5)]
        assert got == [256, 256, 256, 256, 0] and r.position == 1024
        assert len(r.read(0)) == 0 and r.position == 1024


def test_seek_by_index_and_time(tmp_path):
    p = tmp_path / "s.blue"
    x = write_capture(p, "blue", 0, x=signal_iq(1000))
    with Reader(p) as r:
        r.seek(990)
        np.testing.assert_array_equal(r.read(100), x[990:])
        r.seek(1000)
        assert len(r.read(1)) == 0
        for bad in (1001, -1):
            with pytest.raises(ValueError, match=re.escape(
                    "seek: index is negative, or past the end of the capture "
                    "(0 <= index <= num_samples) (rc=-4)")):
                r.seek(bad)
        assert r.position == 1000
        r.seek_time(250e-6)
        assert r.position == 250 and r.read(1)[0] == x[250]
        for bad in (-1.0, float("nan"), float("inf"), 1.0):
            with pytest.raises(ValueError, match="^seek_time: "):
                r.seek_time(bad)
        assert r.position == 251
        r.reset()
        np.testing.assert_array_equal(r.read(3), x[:3])
    raw = tmp_path / "s.raw"
    raw.write_bytes(x.tobytes())
    with Reader(raw) as r:
        with pytest.raises(ValueError, match="^seek_time: "):
            r.seek_time(0.0)
        r.seek(1000)
        with open(raw, "ab") as f:       # an undeclared capture's bound is what is on disk now
            f.write(x[:5].tobytes())
        r.seek(1005)


def test_csv_seek_and_lazy_count(tmp_path):
    p = tmp_path / "c.csv"
    rows = np.arange(40, dtype=np.float64).reshape(20, 2)
    np.savetxt(p, rows, delimiter=",", fmt="%g")
    with open(p, "a") as f:
        f.write("oops\n1,2\n")
    expect = (rows[:, 0] + 1j * rows[:, 1]).astype(np.complex64)
    with Reader(p, "cf64") as r:
        assert r.read(2).tolist() == expect[:2].tolist()
        assert r.num_samples == 20 and r.position == 2
        assert r.read(1)[0] == expect[2]
        for idx in (10, 3, 3, 20):
            r.seek(idx)
            assert r.position == idx
            if idx < 20:
                assert r.read(1)[0] == expect[idx]
                r.seek(idx)
        r.seek(5)
        with pytest.raises(ValueError, match="^seek: "):
            r.seek(21)
        assert r.position == 5 and r.read(1)[0] == expect[5]
        assert len(r.read(100)) == 14       # stops at the row that does not parse
    with Reader(p, "ci16") as r:
        assert r.read(1)[0] == np.complex64(0 + 1j / 32768)


def test_package_offers_writer_and_reader_from_wfm():
    from tessora import iqreader, iqsink, wfm
    assert wfm.Writer is iqwriter.Writer and wfm.Reader is iqreader.Reader
    assert wfm.StreamSink is iqsink.StreamSink
    assert (wfm.Writer.__name__, wfm.Reader.__name__) == ("Writer", "Reader")
    assert (iqwriter.__doc__, iqreader.__doc__) == ("IqWriter module.", "IqReader module.")


def test_directories_are_not_captures(tmp_path, monkeypatch):
    """A directory opens for reading on Linux but holds no samples: as a
    capture, as the data file of a SigMF pair, as a detached data file or as
    a metadata path it is refused as what it is."""
    (tmp_path / "d.sigmf-data").mkdir()
    (tmp_path / "d.sigmf-meta").write_text(json.dumps(
        {"global": {"core:datatype": "cf32_le"}, "captures": [], "annotations": []}))
    (tmp_path / "h.det").mkdir()
    iqwriter.write_blue_header(str(tmp_path / "h.hdr"), 1e3)
    (tmp_path / "m.sigmf-meta").mkdir()
    (tmp_path / "m.sigmf-data").write_bytes(bytes(16))
    monkeypatch.chdir(tmp_path)
    for path in (".", "..", tmp_path, tmp_path / "d.sigmf-data", "h.det", "h.hdr",
                 "m.sigmf-meta"):
        with pytest.raises(ValueError, match=re.escape(
                "cannot open capture: the file is a directory, not a regular file (directories, "
                "FIFOs, devices and sockets are not read)")):
            Reader(path)
    # the pair's metadata names a data file, and a folder is none
    with pytest.raises(ValueError, match="^cannot open capture: the data file this .sigmf-meta "
                                         "describes does not exist"):
        Reader("d.sigmf-meta")


def test_module_argument_errors(tmp_path):
    p = tmp_path / "x.raw"
    p.write_bytes(b"\0" * 64)
    with pytest.raises(ValueError, match=re.escape(
            "sample_type must be one of \"auto\", \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", "
            "\"f32\", \"f64\", \"i32\", \"i16\", \"i8\", got 'cf16'")):
        Reader(p, "cf16")
    with pytest.raises(ValueError, match=re.escape("endian must be one of \"le\", \"be\", got 'LE'")):
        Reader(p, endian="LE")
    with pytest.raises(ValueError, match="^cannot open capture: no such file"):
        Reader(tmp_path / "missing.raw")
    r = Reader(str(p))
    assert len(r.read(0)) == 0 and r.read_max_out(7) == 7 and r.read_follow_max_out(9) == 9
    with pytest.raises(ValueError, match=re.escape("out has 4 elements, need >= 5")):
        r.read(5, out=np.empty(4, np.complex64))
    out = np.full(10, 9 + 9j, np.complex64)
    y = r.read(5, out=out)
    assert y.base is out and len(y) == 5 and out[5] == 9 + 9j
    assert r.ending == "none" and r.follow_timeout_ms == 0
    r.follow_timeout_ms = 250
    assert r.follow_timeout_ms == 250
    r.follow_grace_ms = -1
    assert r.follow_grace_ms == 4294967295
    with pytest.raises(TypeError):
        del r.follow_grace_ms
    assert r.keywords == {} and r.header == {}
    assert r.close() is None and r.close() is None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        r.fs


# ---------------------------------------------------------------------------
# Following a capture while it is written.

def test_follow_stops_at_writer_close_never_padding(tmp_path):
    """The writer's close sets data_size, then appends padding and keywords:
    a follower gets every sample and then eof, never those bytes."""
    p = tmp_path / "f.blue"
    x = signal_iq(1000)
    w = iqwriter.Writer(str(p), 1e6, "blue", "ci16")
    w.write(x[:600])
    w.flush()
    r = Reader(p)
    r.follow_timeout_ms = 100
    assert len(r.read(10)) == 0                    # nothing declared yet
    got = [r.read_follow(400), r.read_follow(400)]
    assert [len(g) for g in got] == [400, 200]
    assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
    w.write(x[600:])
    w.add_keyword("COMMENT", "A", "x" * 100)
    w.close()
    got.append(r.read_follow(5000))
    assert len(got[2]) == 400 and r.ending == "none"
    assert len(r.read_follow(5000)) == 0 and r.ending == "eof"
    assert len(r.read(5000)) == 0 and r.num_samples == 1000
    y = np.concatenate(got)
    np.testing.assert_allclose(y, x, atol=2 / 32768)


def test_follow_keeps_remaining_current(tmp_path):
    p = tmp_path / "d.blue"
    x = write_capture(p, "blue", 0, x=signal_iq(1000), fc=5.0)
    with Reader(p) as r:
        assert len(r.read_follow(600)) == 600
        y = r.read(5000)                       # bounded read after a follow read
        assert len(y) == 400 and r.position == 1000
        np.testing.assert_array_equal(y, x[600:])
        assert len(r.read_follow(10)) == 0 and r.ending == "eof"


def test_follow_declared_total_is_the_end(tmp_path):
    """A writer opened with a total declares its size from the start: the
    follower stops there; catching up earlier, it waits for the writer."""
    p = tmp_path / "t.blue"
    x = signal_iq(1000)
    w = iqwriter.Writer(str(p), 1e6, "blue", "cf32", total=500)
    w.write(x[:300])
    w.flush()
    with Reader(p) as r:
        r.follow_timeout_ms = 200
        assert r.num_samples == 500
        assert len(r.read_follow(1000)) == 300
        assert len(r.read_follow(1000)) == 0 and r.ending == "timeout"
        w.write(x[300:])
        w.close()
        y = r.read_follow(1000)
        assert len(y) == 200 and r.position == 500
        np.testing.assert_array_equal(y, x[300:500])
        assert len(r.read_follow(1000)) == 0 and r.ending == "eof"


def test_follow_over_declared_total_ends_at_the_size_close_writes(tmp_path):
    """A writer opened with a total larger than what it writes rewrites
    data_size at close and appends padding and keywords after the samples:
    a follower still behind then gets the samples and eof, never those bytes."""
    p = tmp_path / "o.blue"
    x = signal_iq(1000)
    w = iqwriter.Writer(str(p), 1e6, "blue", "ci16", total=5000, fc=1e9)
    w.write(x[:300])
    w.flush()
    with Reader(p) as r:
        assert len(r.read_follow(100)) == 100
        w.write(x[300:])
        w.add_keyword("COMMENT", "A", "z" * 300)
        w.close()
        y = np.concatenate([r.read_follow(100000), r.read_follow(100000)])
        assert len(y) == 900 and r.position == 1000
        np.testing.assert_allclose(y, x[100:], atol=2 / 32768)
        assert len(r.read_follow(10)) == 0 and r.ending == "eof"
        assert r.num_samples == 1000


def test_follow_detached_marker_comes_from_the_header(tmp_path):
    """Bytes 40..47 of a .det file are samples, not an end marker."""
    x = np.full(200, 3.0 + 4.0j, np.complex64)
    det, hdr = tmp_path / "g.det", tmp_path / "g.hdr"
    iqwriter.write_blue_header(str(hdr), 1e3, "cf32", total=0)
    det.write_bytes(x[:100].tobytes())
    r = Reader(det)
    r.follow_timeout_ms = 100
    assert len(r.read_follow(1000)) == 100
    assert len(r.read_follow(1000)) == 0 and r.ending == "timeout"
    with open(det, "ab") as f:
        f.write(x[100:].tobytes())
    iqwriter.write_blue_header(str(hdr), 1e3, "cf32", total=150)
    assert len(r.read_follow(1000)) == 50
    assert len(r.read_follow(1000)) == 0 and r.ending == "eof"
    r.close()


def test_follow_raw_timeout_then_new_data(tmp_path):
    p = tmp_path / "t.raw"
    p.write_bytes(np.ones(3, np.complex64).tobytes() + b"\1\2")
    with Reader(p) as r:
        r.follow_timeout_ms = 250
        assert len(r.read_follow(10)) == 3 and r.ending == "none"
        t = time.monotonic()
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
        assert time.monotonic() - t >= 0.2
        with open(p, "ab") as f:
            f.write(b"\3" * 14)
        assert len(r.read_follow(10)) == 2


def test_follow_csv_takes_complete_lines_only(tmp_path):
    p = tmp_path / "g.csv"
    p.write_text("1,2\n3,4\n5.5,")
    with Reader(p) as r:
        r.follow_timeout_ms = 100
        assert r.read_follow(10).tolist() == [1 + 2j, 3 + 4j]
        with open(p, "a") as f:
            f.write("6")
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout" and r.position == 2
        with open(p, "a") as f:
            f.write("5\n7,8\n9")
        assert r.read_follow(10).tolist() == [5.5 + 65j, 7 + 8j] and r.position == 4
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
        with open(p, "a") as f:
            f.write(",1")
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
        assert r.read(10).tolist() == [9 + 1j]      # the bounded read takes what is there


WRITER = """
import sys, time, numpy as np
from tessora import iqwriter
path, n, block = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = (np.arange(n) % 30011 - 15000).astype(np.float32) / 16384
x = (x + 1j * x[::-1]).astype(np.complex64)
w = iqwriter.Writer(path, 1e6, "blue", "ci16", fc=1e9)
for i in range(0, n, block):
    w.write(x[i:i + block]); w.flush(); time.sleep(0.002)
w.add_keyword("COMMENT", "A", "written while followed")
w.close()
"""


def test_writer_process_and_follower_process(tmp_path):
    p = tmp_path / "live.blue"
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    n, block = 60000, 777
    follower = tmp_path / "follower.py"
    follower.write_text(textwrap.dedent(f"""
        import os, sys, time, numpy as np
        from tessora.iqreader import Reader
        # the writer creates the file, then writes its header
        while not os.path.exists(sys.argv[1]) or os.path.getsize(sys.argv[1]) < 512:
            time.sleep(0.01)
        r = Reader(sys.argv[1])
        assert r.file_type == "blue", r.file_type
        r.follow_timeout_ms = 10000
        parts = []
        while True:
            y = r.read_follow(5000)
            if len(y) == 0: break
            parts.append(y)
        np.save(sys.argv[2], np.concatenate(parts))
        print(r.ending)
        """))
    fol = subprocess.Popen([sys.executable, str(follower), str(p), str(tmp_path / "got.npy")],
                           stdout=subprocess.PIPE, text=True)
    time.sleep(0.05)
    subprocess.run([sys.executable, str(script), str(p), str(n), str(block)], check=True,
                   timeout=60)
    out, _ = fol.communicate(timeout=60)
    assert out.strip() == "eof"
    got = np.load(tmp_path / "got.npy")
    x = (np.arange(n) % 30011 - 15000).astype(np.float32) / 16384
    expect = (x + 1j * x[::-1]).astype(np.complex64)
    assert len(got) == n
    np.testing.assert_array_equal(got, np.clip(np.round(expect.view(np.float32) * 32768),
                                               -32768, 32767).astype(np.float32).view(
                                                   np.complex64) / np.float32(32768))


@pytest.fixture
def resumed():
    qv_int.resume()
    yield
    qv_int.resume()


def test_interrupt_ends_follow_after_grace(tmp_path, resumed):
    p = tmp_path / "i.raw"
    p.write_bytes(b"")
    r = Reader(p)
    r.follow_grace_ms = 300
    threading.Timer(0.1, qv_int.interrupt).start()
    t = time.monotonic()
    y = r.read_follow(10)
    assert len(y) == 0 and r.ending == "interrupted" and time.monotonic() - t >= 0.3
    # grace 0: an interrupt leaves the wait going until data arrives
    qv_int.resume()
    r.follow_grace_ms = 0
    threading.Timer(0.05, qv_int.interrupt).start()

    def feed():
        with open(p, "ab") as f:
            f.write(np.ones(2, np.complex64).tobytes())
    threading.Timer(0.4, feed).start()
    assert len(r.read_follow(10)) == 2 and r.ending == "none"
    # ... and leaves its timeout in force: the stop never makes a bounded wait endless
    r.follow_timeout_ms = 300
    t = time.monotonic()
    assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
    assert 0.3 <= time.monotonic() - t < 2.0
    r.close()


@pytest.mark.parametrize("timeout,grace,took,ending", [
    (500, 3000, 0.5, "timeout"), (200, 1000, 0.2, "timeout"), (200, 5000, 0.2, "timeout"),
    (0, 300, 0.4, "interrupted"), (2000, 300, 0.4, "interrupted")])
def test_a_stop_never_lengthens_a_bounded_follow_read(tmp_path, resumed, timeout, grace, took,
                                                      ending):
    """A stop 0.1 s in cuts the wait to the grace, but a timeout that comes
    first still ends the read: the budget left is the smaller of the two, and
    the ending names the one that ended it."""
    p = tmp_path / "b.raw"
    p.write_bytes(b"")
    with Reader(p) as r:
        r.follow_timeout_ms, r.follow_grace_ms = timeout, grace
        threading.Timer(0.1, qv_int.interrupt).start()
        t = time.monotonic()
        assert len(r.read_follow(10)) == 0 and r.ending == ending
        assert took - 0.05 <= time.monotonic() - t < took + 0.5
        assert qv_int.interrupted(), "the stop stands whatever ended the read"


def test_sigint_ends_follow_under_a_signal_guard(tmp_path):
    p = tmp_path / "s.raw"
    p.write_bytes(b"")
    code = textwrap.dedent(f"""
        import ctypes as C, signal, sys
        import tessora._runtime as rt
        from tessora.iqreader import Reader
        lib = C.CDLL(rt.__file__)
        lib.qv_interrupt_guard_create.restype = C.c_void_p
        lib.qv_interrupt_guard_create.argtypes = [C.c_void_p, C.c_size_t, C.c_int]
        seen = []
        signal.signal(signal.SIGINT, lambda *a: seen.append(1))   # the guard chains to it
        sigs = (C.c_int * 1)(signal.SIGINT)
        assert lib.qv_interrupt_guard_create(sigs, 1, 0)
        r = Reader({str(p)!r})
        r.follow_grace_ms = 200
        print("ready", flush=True)
        y = r.read_follow(10)
        print(len(y), r.ending, seen, flush=True)
        """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                            preexec_fn=signals_as_at_a_terminal)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.15)
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert out.splitlines()[0] == "0 interrupted [1]"


# ---------------------------------------------------------------------------
# Descriptors across exec and fork.

def every_container(d):
    """The same 2000 cf32 samples in each container, and each way to open
    one: {case: path}."""
    x = signal_iq(2000)
    for ftype, name in (("raw", "c.raw"), ("csv", "c.csv"), ("blue", "c.blue"),
                        ("sigmf", "c.sigmf-data")):
        write_capture(d / name, ftype, 0, x=x)
    iqwriter.write_blue_header(str(d / "d.hdr"), 1e6, "cf32", total=len(x))
    x.tofile(d / "d.det")
    names = {"raw": "c.raw", "csv": "c.csv", "blue": "c.blue", "sigmf": "c.sigmf-data",
             "sigmf by its metadata": "c.sigmf-meta", "detached blue by its header": "d.hdr",
             "detached blue by its data": "d.det"}
    return {case: str(d / name) for case, name in names.items()}


def open_files(pid, under):
    """The files under a folder that a process holds descriptors of."""
    held = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(under) + "/"):
            held.add(os.path.basename(target))
    return held


LIST_OPEN_FILES = """
import os, sys
for fd in os.listdir("/proc/self/fd"):
    try:
        print(os.readlink(f"/proc/self/fd/{fd}"))
    except OSError:
        pass
"""


def test_a_program_started_while_readers_are_open_holds_none_of_their_files(tmp_path):
    readers = [Reader(p) for p in every_container(tmp_path).values()]
    try:
        for r in readers:
            r.read(10)
        assert open_files(os.getpid(), tmp_path) >= {"c.raw", "c.csv", "c.blue", "c.sigmf-data",
                                                     "d.hdr", "d.det"}
        child = subprocess.run([sys.executable, "-c", LIST_OPEN_FILES], close_fds=False,
                               capture_output=True, text=True, timeout=30)
        assert child.returncode == 0, child.stderr
        held = [t for t in child.stdout.splitlines() if t.startswith(str(tmp_path) + "/")]
        assert held == []
    finally:
        for r in readers:
            r.close()


# A forked child shares the offsets of its parent's descriptors. The first
# reads leave bytes in the parent's stream buffer, so the descriptor's offset
# is past the reader's position: a child that moved it back to its copy's
# position on the way out would make the parent read those bytes twice.
FORK_AND_READ_ON = """
import gc, json, os, sys
import numpy as np
from tessora.iqreader import Reader

folder, cases = sys.argv[1], json.loads(sys.argv[2])


def held():
    targets = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            targets.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return [t for t in targets if t.startswith(folder + "/")]


results = {}
for case, path in cases.items():
    with Reader(path) as r:
        want = r.read(1 << 20)
    for end in ("close", "collect", "exit"):
        r = Reader(path)
        got = [r.read(3), r.read(50)]
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            if end == "close":
                r.close()
            elif end == "collect":
                del r
                gc.collect()
            # "exit" leaves the reader to the interpreter's finalization;
            # sys.exit also runs the C library's exit, which syncs open streams
            sys.exit(3 if end != "exit" and held() else 0)
        _, status = os.waitpid(pid, 0)
        got.append(r.read(1 << 20))
        r.close()
        y = np.concatenate(got)
        results[f"{case}, child: {end}"] = [os.waitstatus_to_exitcode(status),
                                            len(y) == len(want) and bool(np.array_equal(y, want))]
print(json.dumps(results))
"""


def test_a_reader_closed_in_a_forked_child_leaves_the_parent_reading(tmp_path):
    """Parent reads part of a capture and forks; the child closes its copy
    of the reader, drops it, or leaves it to exit, releasing its own
    descriptors; the parent reads on and gets every sample once."""
    cases = every_container(tmp_path)
    proc = subprocess.run([sys.executable, "-c", FORK_AND_READ_ON, str(tmp_path), json.dumps(cases)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {f"{case}, child: {end}": [0, True]
                                       for case in cases for end in ("close", "collect", "exit")}


# ---------------------------------------------------------------------------
# Hostile and truncated headers.

@pytest.mark.parametrize("header,opens", [
    (hcb("CF")[:511], False),
    (hcb("CQ"), False),
    (hcb("XF"), False),
    (hcb("CF", data_start=float("nan")), False),
    (hcb("CF", data_start=-512.0), False),
    (hcb("CF", data_start=1e300), False),
    (hcb("CF", data_start=4096.0), False),           # beyond the file
    (hcb("CF", data_size=float("inf")), False),
    (hcb("CF", data_size=1e19), False),
    (hcb("CF", data_size=float("nan")), True),
    (hcb("CF", data_size=-8.0), True),
    (hcb("CF", data_size=1e15), True),                # more than is written (yet)
    (hcb("CF", ext_start=1, ext_size=2 ** 31 - 1), True),
    (hcb("CF", ext_start=2 ** 31 - 1, ext_size=64), True),
    (hcb("CF", ext_start=-5, ext_size=-5), True),
    (hcb("CF", keywords=b"=x\0" + b"A" * 88), True),
    (hcb("CF", xdelta=float("nan"), timecode=float("nan")), True),
])
def test_hostile_headers(tmp_path, header, opens):
    p = tmp_path / "h.blue"
    p.write_bytes(header + (np.ones(16, np.complex64).tobytes() if len(header) == 512 else b""))
    if not opens:
        with pytest.raises(ValueError, match="^cannot open capture"):
            Reader(p)
        return
    with Reader(p) as r:
        r.follow_timeout_ms = 1
        y = r.read(100)
        assert len(y) <= 16
        r.read_follow(100)
        r.keywords, r.header
        r.seek(0)
        assert len(r.read(100)) == len(y)


def test_fuzzed_headers_never_crash(tmp_path):
    """Random damage to a header with keywords and an extended header: every
    file opens or is refused, and whatever opens reads within its bytes."""
    rng = np.random.default_rng(7)
    entries = kw_entry("FREQ", "D", [1.0]) + kw_entry("GAIN", "L", [1, 2]) + kw_entry("N", "A", "x")
    base = bytearray(hcb("CI", data_size=64.0, ext_start=1, ext_size=len(entries),
                         keywords=b"FREQ=5\0A=B\0"))
    base += np.arange(32, dtype=np.int16).tobytes() + b"\0" * (512 - 64) + entries
    p = tmp_path / "fz.blue"
    opened = 0
    for i in range(400):
        b = bytearray(base)
        for _ in range(rng.integers(1, 6)):
            at = int(rng.integers(0, len(b)))
            if rng.random() < 0.5 and at < 300:
                at = int(rng.choice([12, 24, 28, 32, 40, 160, 264, 1024, 1028, 1030, 1031]))
            b[at] = int(rng.integers(0, 256))
        cut = len(b) if rng.random() < 0.8 else int(rng.integers(0, len(b)))
        p.write_bytes(bytes(b[:cut]))
        try:
            r = Reader(p)
        except ValueError:
            continue
        opened += 1
        with r:
            r.follow_timeout_ms = 1
            assert len(r.read(10000)) <= cut
            r.read_follow(10)
            try:
                r.keywords, r.header
            except (UnicodeDecodeError, ValueError):
                pass
    assert opened > 100


@pytest.mark.parametrize("stype,endian", [(3, "le"), (8, "be"), (1, "le")])
def test_large_read_into_a_reused_buffer(tmp_path, stype, endian):
    """Blocks above 8 MiB of output into a caller's buffer (here one that is
    not 16-byte aligned) give the values of any other read."""
    n = (1 << 20) + 5
    rng = np.random.default_rng(stype)
    raw = rng.integers(0, 256, n * SIZES[stype], dtype=np.uint8).tobytes()
    if stype % 5 == 1:
        raw = rng.uniform(-1, 1, n * SIZES[stype] // 8).astype(np.float64).tobytes()
    p = tmp_path / "big.raw"
    p.write_bytes(raw)
    buf = np.zeros(n + 2, np.complex64)[1:]
    with Reader(p, NAMES[stype], endian) as r:
        y = r.read(n + 1, out=buf)
    assert len(y) == n and buf[n] == 0
    np.testing.assert_array_equal(y, decode(raw, stype, endian == "be"))


def test_example_pipeline_reads_its_capture_back(tmp_path, capsys):
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline.py"
    spec = importlib.util.spec_from_file_location("pipeline_example", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    x = mod.capture(n=4096)
    y = mod.record_and_read_back(x, str(tmp_path))
    np.testing.assert_array_equal(y, x)
    assert "sigmf cf32, 4096 samples at 1 MHz" in capsys.readouterr().out


class Info(C.Structure):
    _fields_ = [("file_type", C.c_int32), ("sample_type", C.c_int32), ("mode", C.c_int32),
                ("endian", C.c_int32), ("fs", C.c_double), ("fc", C.c_double),
                ("num_samples", C.c_uint64), ("fc_source", C.c_int32),
                ("trailing_bytes", C.c_uint64), ("fs_source", C.c_int32), ("t0", C.c_double),
                ("t0_source", C.c_int32)]


class KwRecord(C.Structure):
    _fields_ = [("tag", C.c_char * 256), ("type", C.c_char), ("elem_size", C.c_size_t),
                ("count", C.c_size_t), ("value", C.c_void_p)]


def test_core_info_and_keyword_accessors(tmp_path):
    from conftest import load_cores
    P, R = C.c_void_p, C.POINTER(KwRecord)
    lib = load_cores("iqreader", {
        "iqreader_create": (P, [C.c_char_p, C.c_int, C.c_int]),
        "iqreader_destroy": (None, [P]),
        "iqreader_info": (None, [P, C.POINTER(Info)]),
        "iqreader_num_keywords": (C.c_uint64, [P]),
        "iqreader_keyword": (R, [P, C.c_uint64]),
        "iqreader_keyword_tag": (C.c_char_p, [P, C.c_uint64]),
        "iqreader_find_keyword": (R, [P, C.c_char_p]),
        "iqreader_num_header_fields": (C.c_uint64, [P]),
        "iqreader_header_tag": (C.c_char_p, [P, C.c_uint64]),
        "iqreader_find_header_field": (R, [P, C.c_char_p]),
        "iqreader_seek": (C.c_int, [P, C.c_int64]),
        "iqreader_read_follow": (C.c_uint64, [P, C.c_uint64, P, C.c_uint64]),
        "iqreader_get_ending": (C.c_int, [P]),
    })
    p = tmp_path / "k.blue"
    with iqwriter.Writer(str(p), 2e6, "blue", "ci8", fc=9e8, t0=1e9) as w:
        w.write(signal_iq(10))
        w.add_keyword("GAIN", "I", [1, 2, 3])
    assert lib.iqreader_create(None, -1, 0) is None
    assert lib.iqreader_create(str(p).encode(), 10, 0) is None
    assert lib.iqreader_create(str(p).encode(), -2, 0) is None
    r = lib.iqreader_create(str(p).encode(), -1, 0)
    info = Info()
    lib.iqreader_info(r, C.byref(info))
    assert (info.file_type, info.sample_type, info.mode, info.endian, info.fs, info.fc,
            info.num_samples, info.fc_source, info.trailing_bytes, info.fs_source, info.t0,
            info.t0_source) == (2, 4, 0, 0, 2e6, 9e8, 10, 1, 0, 1, 1e9, 1)
    n = lib.iqreader_num_keywords(r)
    assert [lib.iqreader_keyword_tag(r, i) for i in range(n)] == [b"FREQ", b"FREQ", b"GAIN"]
    assert not lib.iqreader_keyword(r, n) and lib.iqreader_keyword_tag(r, n) is None
    k = lib.iqreader_find_keyword(r, b"GAIN").contents
    assert (k.type, k.elem_size, k.count) == (b"I", 2, 3)
    assert list((C.c_int16 * 3).from_address(k.value)) == [1, 2, 3]
    assert not lib.iqreader_find_keyword(r, b"NONE")
    assert lib.iqreader_num_header_fields(r) == 26
    assert lib.iqreader_header_tag(r, 25) == b"xunits" and lib.iqreader_header_tag(r, 26) is None
    assert lib.iqreader_find_header_field(r, b"format").contents.count == 2
    assert lib.iqreader_seek(r, -1) == -4 and lib.iqreader_seek(None, 0) == -4
    buf = np.zeros(4, np.complex64)
    assert lib.iqreader_read_follow(r, 0, buf.ctypes.data, 4) == 0 and lib.iqreader_get_ending(r) == 0
    lib.iqreader_destroy(r)
    lib.iqreader_destroy(None)
