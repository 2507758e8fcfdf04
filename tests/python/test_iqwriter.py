"""Module iqwriter: captures read back by independent readers (numpy, struct,
the sigmf library), wire conversion against numpy, metadata and failures."""

import ctypes
import json
import math
import os
import re
import struct
import threading

import numpy as np
import pytest

from conftest import load_cores
from tessora import iqwriter
from tessora.iqwriter import Writer

NAMES = ["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]
ELEM = [np.float32, np.float64, np.int32, np.int16, np.int8]
SIZES = [8, 16, 8, 4, 2, 4, 8, 4, 2, 1]
FORMATS = ["CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"]
DATATYPES = ["cf32_le", "cf64_le", "ci32_le", "ci16_le", "ci8", "rf32_le", "rf64_le", "ri32_le",
             "ri16_le", "ri8"]


def wire(x, stype, gain=1.0):
    """The wire elements of complex64 samples x, computed with numpy from the
    published rule: scale in float32 (float64 for int32), clamp, add the largest
    value below 0.5 with the sign, truncate."""
    comps = x.astype(np.complex64).view(np.float32).reshape(-1, 2) * np.float32(gain)
    if stype >= 5:
        comps = comps[:, :1]
    kind = stype % 5
    if kind == 0:
        return comps.ravel()
    if kind == 1:
        return comps.astype(np.float64).ravel()
    if kind == 2:
        v = comps.astype(np.float64) * 2147483648.0
        c = np.clip(np.nan_to_num(v, nan=0.0), -2147483648.0, 2147483647.0)
        r = c + np.copysign(np.nextafter(0.5, 0.0), c)
        return np.trunc(r).astype(np.int32).ravel()
    full = np.float32(32768.0 if kind == 3 else 128.0)
    v = comps * full
    c = np.clip(np.nan_to_num(v, nan=0.0), -full, full - 1)
    r = (c + np.copysign(np.nextafter(np.float32(0.5), np.float32(0)), c)).astype(np.float32)
    return np.trunc(r).astype(ELEM[kind]).ravel()


def samples(n=1000, seed=1, scale=0.7):
    rng = np.random.default_rng(seed)
    x = (rng.uniform(-scale, scale, n) + 1j * rng.uniform(-scale, scale, n)).astype(np.complex64)
    x[:6] = [0.5 - 0.5j, 1.0 - 1.0j, 3 / 65536 - 1.5j / 32768, 1.5 + 0j, -2.0 + 0.25j, 0j]
    return x


def long_samples():
    """Several thousand samples: stretches that stay within full scale (also
    with NaN in them) and stretches that saturate, far apart."""
    x = samples(9000, scale=0.99)
    x[3000] = complex(np.nan, 0.5)
    x[8000:8004] = [np.inf, complex(-np.inf, np.nan), 32767 / 32768, -1.0]
    return x


@pytest.mark.parametrize("stype", range(10), ids=NAMES)
@pytest.mark.parametrize("endian", ["le", "be"])
def test_raw_capture_matches_numpy_conversion(tmp_path, stype, endian):
    p = tmp_path / "cap.raw"
    x = long_samples()
    with Writer(p, 1e6, sample_type=NAMES[stype], endian=endian, sidecar=False) as w:
        assert w.write(x[:333]) == 333
        assert w.write(x[333:]) == 9000 - 333
    dt = np.dtype(ELEM[stype % 5]).newbyteorder(">" if endian == "be" else "<")
    got = np.fromfile(p, dt)
    np.testing.assert_array_equal(got, wire(x, stype))
    assert not (tmp_path / "cap.raw.sigmf-meta").exists()


@pytest.mark.parametrize("name, values, want, clipped", [
    ("ci16", [0.5, -0.5, -1.0, 3 / 65536, -1.5 / 32768], [16384, -16384, -32768, 2, -2], False),
    ("ci16", [1.0], [32767], True),
    ("ci8", [-1.0, 0.25], [-128, 32], False),
    ("ci8", [1.0], [127], True),
    ("ci32", [-1.0, 0.25], [-2147483648, 536870912], False),
    ("ci32", [1.0], [2147483647], True),
    ("ci16", [np.inf], [32767], True),
    ("ci16", [np.nan, -np.inf], [0, -32768], True),
    ("ci16", [np.nan, 0.5], [0, 16384], False),
    ("ci16", [32767 / 32768, -1.0], [32767, -32768], False),
    ("ci32", [np.nan, -np.inf, np.inf], [0, -2147483648, 2147483647], True),
])
def test_quantisation_edges(tmp_path, name, values, want, clipped):
    p = tmp_path / "q.raw"
    x = np.array(values, np.float32).astype(np.complex64)
    with Writer(p, 0.0, sample_type=name, sidecar=False) as w:
        w.write(x)
        assert w.clipped is clipped
    got = np.fromfile(p, ELEM[NAMES.index(name) % 5])[0::2]
    assert got.tolist() == want


def test_clip_tracking_and_fraction(tmp_path):
    full = np.full(10, 1.0 + 1.0j, np.complex64)
    with Writer(tmp_path / "a.raw", 0.0, sample_type="ci16", sidecar=False) as w:
        assert w.clip_fraction == 0.0 and w.peak_dbfs == -math.inf and w.clipped is False
        w.write(full)
        assert w.clipped is True and w.clip_fraction == 0.0, "tracking is off by default"
        w.track_clipping()
        w.write(full)
        assert w.clip_fraction == 20 / (2 * 20)
        w.track_clipping(0)
        w.write(full)
        assert w.clip_fraction == 20 / (2 * 30)
    with Writer(tmp_path / "b.raw", 0.0, sample_type="i16", sidecar=False) as w:
        w.track_clipping(1)
        w.write(np.full(10, 1.0 + 0.0j, np.complex64))
        assert w.clip_fraction == 0.5, "the divisor is twice the samples for scalar types too"
    with Writer(tmp_path / "c.raw", 0.0, sample_type="cf32", sidecar=False) as w:
        w.track_clipping()
        w.write(np.array([2.0 + 0j], np.complex64))
        assert w.clipped is False and w.clip_fraction == 0.0
        assert w.peak_dbfs == pytest.approx(20 * math.log10(2.0))


def test_peak_gain_and_headroom(tmp_path):
    with Writer(tmp_path / "p.raw", 0.0, sample_type="f32", sidecar=False) as w:
        w.write(np.array([0.1 + 0.9j], np.complex64))
        assert w.peak_dbfs == 20 * math.log10(float(np.float32(0.9))), \
            "the dropped quadrature counts towards the peak"
    p = tmp_path / "h.raw"
    with Writer(p, 0.0, headroom=20.0, sidecar=False) as w:
        w.write(np.array([1.0 - 0.5j], np.complex64))
    g = np.float32(10 ** (-20 / 20))
    np.testing.assert_array_equal(np.fromfile(p, np.float32), [g, np.float32(-0.5) * g])


def test_csv_text_and_loadtxt(tmp_path):
    x = np.array([0.5 - 0.25j, -1.0 + 0.125j], np.complex64)
    texts = {}
    for name in ("cf32", "ci16", "cf64", "f32", "i8"):
        for endian in ("le", "be"):
            p = tmp_path / f"{name}_{endian}.csv"
            with Writer(p, 0.0, "csv", name, endian, sidecar=False) as w:
                assert w.write(x) == 2
            texts[name, endian] = p.read_text()
            assert texts[name, endian] == texts[name, "le"], "byte order plays no part"
    assert texts["cf32", "le"] == "0.500000000,-0.250000000\n-1.000000000,0.125000000\n"
    assert texts["ci16", "le"] == "16384,-8192\n-32768,4096\n"
    assert texts["f32", "le"] == "0.500000000\n-1.000000000\n"
    assert texts["i8", "le"] == "64\n-128\n"
    got = np.loadtxt(tmp_path / "cf64_le.csv", delimiter=",")
    np.testing.assert_array_equal(got[:, 0] + 1j * got[:, 1], x.astype(np.complex128))
    y = samples(300)
    p = tmp_path / "big.csv"
    with Writer(p, 0.0, "csv", "ci32", sidecar=False) as w:
        w.write(y)
    np.testing.assert_array_equal(np.loadtxt(p, delimiter=",", dtype=np.int64).ravel(),
                                  wire(y, 2))


def read_hcb(raw):
    o = ">" if raw[4:8] == b"IEEE" else "<"
    return {
        "head_rep": raw[4:8], "data_rep": raw[8:12],
        "detached": struct.unpack_from(o + "i", raw, 12)[0],
        "ext_start": struct.unpack_from(o + "i", raw, 24)[0],
        "ext_size": struct.unpack_from(o + "i", raw, 28)[0],
        "data_start": struct.unpack_from(o + "d", raw, 32)[0],
        "data_size": struct.unpack_from(o + "d", raw, 40)[0],
        "type": struct.unpack_from(o + "i", raw, 48)[0], "format": raw[52:54],
        "timecode": struct.unpack_from(o + "d", raw, 56)[0],
        "keylength": struct.unpack_from(o + "i", raw, 160)[0], "keywords": raw[164:256],
        "xdelta": struct.unpack_from(o + "d", raw, 264)[0],
    }


def read_entries(raw, order):
    """Extended-header keyword entries walked with struct."""
    out, off = [], 0
    while off + 8 <= len(raw):
        length, nonvalue, tag_len, typ = struct.unpack_from(order + "ihBc", raw, off)
        vbytes = length - nonvalue
        value = raw[off + 8:off + 8 + vbytes]
        tag = raw[off + 8 + vbytes:off + 8 + vbytes + tag_len].decode()
        out.append((tag, typ.decode(), length, value))
        off += length
    return out


def test_blue_capture_without_keywords(tmp_path):
    p = tmp_path / "c.blue"
    x = samples(1024)
    with Writer(p, 0.0, "blue") as w:
        w.write(x)
    raw = p.read_bytes()
    assert len(raw) == 512 + 8192
    h = read_hcb(raw)
    assert (h["data_size"], h["ext_start"], h["ext_size"], h["keylength"]) == (8192.0, 0, 0, 0)
    assert (h["data_start"], h["type"], h["format"], h["detached"]) == (512.0, 1000, b"CF", 0)
    np.testing.assert_array_equal(np.frombuffer(raw[512:], np.complex64), x)
    assert not list(tmp_path.glob("*.sigmf-meta")), "blue captures carry no sidecar"


@pytest.mark.parametrize("endian, order", [("le", "<"), ("be", ">")])
def test_blue_keywords_and_extended_header(tmp_path, endian, order):
    p = tmp_path / "k.blue"
    x = samples(100)
    with Writer(p, 2e6, "blue", "ci16", endian, fc=1.2e9, t0=1700000000.25) as w:
        w.write(x)
        w.add_keyword("COMMENT", "A", "demo")
        w.add_keyword("CREATOR", "A", "tessora")
        w.add_keyword("N", "L", [1, 2, -3])
        w.add_keyword("BIG", "L", 2**40 + 5)
        w.add_keyword("G", "F", 0.1)
        w.add_keyword("S", "I", np.array([-2, 300]))
        w.add_keyword("X", "X", -(2**62))
        w.add_keyword("B", "B", 255)
        w.add_keyword("U", "A", "é")
    raw = p.read_bytes()
    h = read_hcb(raw)
    assert h["head_rep"] == h["data_rep"] == (b"IEEE" if endian == "be" else b"EEEI")
    assert h["data_size"] == 400.0 and h["xdelta"] == 1 / 2e6
    assert h["timecode"] == 1700000000.25 + 631152000.0
    area = b"FREQ=1200000000\0CREATOR=tessora\0"
    assert h["keylength"] == len(area) and h["keywords"] == area + bytes(92 - len(area))
    data_end = 512 + 400
    assert h["ext_start"] == 2 and h["ext_start"] * 512 >= data_end
    assert raw[data_end:1024] == bytes(1024 - data_end)
    ext = raw[1024:]
    assert len(ext) == h["ext_size"]
    entries = read_entries(ext, order)
    assert [(t, ty, n) for t, ty, n, _ in entries] == [
        ("FREQ", "D", 24), ("COMMENT", "A", 24), ("N", "L", 24), ("BIG", "L", 16),
        ("G", "F", 16), ("S", "I", 16), ("X", "X", 24), ("B", "B", 16), ("U", "A", 16)]
    val = {t: v for t, _, _, v in entries}
    assert struct.unpack(order + "d", val["FREQ"]) == (1.2e9,)
    assert val["COMMENT"] == b"demo" and val["U"] == "é".encode()
    assert struct.unpack(order + "3i", val["N"]) == (1, 2, -3)
    assert struct.unpack(order + "i", val["BIG"]) == (5,), "low 32 bits"
    assert struct.unpack(order + "f", val["G"]) == (np.float32(0.1),)
    assert struct.unpack(order + "2h", val["S"]) == (-2, 300)
    assert struct.unpack(order + "q", val["X"]) == (-(2**62),)
    assert val["B"] == b"\xff"
    dt = np.dtype(np.int16).newbyteorder(order)
    np.testing.assert_array_equal(np.frombuffer(raw[512:data_end], dt), wire(x, 3))


def test_blue_keyword_area_overflow_goes_to_extended_header(tmp_path):
    p = tmp_path / "o.blue"
    text = "c" * 85   # 16 + 7 + 85 + 2 > 92
    with Writer(p, 1.0, "blue", fc=1.2e9) as w:
        w.add_keyword("CREATOR", "A", text)
    raw = p.read_bytes()
    h = read_hcb(raw)
    assert h["keylength"] == 16
    assert [(t, v) for t, _, _, v in read_entries(raw[512 * h["ext_start"]:], "<")] == [
        ("FREQ", struct.pack("<d", 1.2e9)), ("CREATOR", text.encode())]


def test_blue_data_size_stays_zero_until_close(tmp_path):
    """A follower takes a non-zero data_size as the end marker."""
    p = tmp_path / "f.blue"
    w = Writer(p, 1e6, "blue", "ci16")
    w.write(samples(50))
    w.flush()
    raw = p.read_bytes()
    assert read_hcb(raw)["data_size"] == 0.0 and len(raw) == 512 + 200
    w.close()
    assert read_hcb(p.read_bytes())["data_size"] == 200.0
    q = tmp_path / "t.blue"
    w = Writer(q, 1e6, "blue", "ci8", total=1000)
    w.flush()
    assert read_hcb(q.read_bytes())["data_size"] == 2000.0, "the expected total until close"
    w.write(samples(10))
    w.close()
    assert read_hcb(q.read_bytes())["data_size"] == 20.0


def sigmf_meta(path):
    return json.loads(open(str(path).replace(".sigmf-data", ".sigmf-meta")).read())


@pytest.mark.parametrize("stype", range(10), ids=NAMES)
def test_sigmf_pair_reads_in_the_sigmf_library(tmp_path, stype):
    sigmffile = pytest.importorskip("sigmf.sigmffile")
    endian = "be" if stype in (1, 3, 7) else "le"
    p = tmp_path / "cap.sigmf-data"
    x = samples(256, scale=0.5)
    with Writer(p, 2.4e6, "sigmf", NAMES[stype], endian, fc=1.2e9, t0=1700000000.5) as w:
        w.write(x)
    meta = sigmf_meta(p)
    dt = DATATYPES[stype].replace("_le", "_be") if endian == "be" else DATATYPES[stype]
    assert list(meta) == ["global", "captures", "annotations"]
    # The closed capture's document ends with its length, the end a
    # follower stops at, and declares the extension that member belongs to.
    assert meta["global"] == {"core:datatype": dt, "core:sample_rate": 2400000,
                              "core:version": "1.0.0", "core:description": "tessora sigforge",
                              "core:author": "tessora sigforge",
                              "core:extensions": [{"name": "sigforge", "version": "1.0.0",
                                                   "optional": True}],
                              "sigforge:data_bytes": 256 * SIZES[stype]}
    assert list(meta["global"]) == ["core:datatype", "core:sample_rate", "core:version",
                                    "core:description", "core:author", "core:extensions",
                                    "sigforge:data_bytes"]
    assert meta["captures"] == [{"core:sample_start": 0,
                                 "core:datetime": "2023-11-14T22:13:20.500000Z",
                                 "core:frequency": 1200000000}]
    assert meta["annotations"] == []
    handle = sigmffile.fromfile(str(p))
    handle.validate()
    got = np.asarray(handle.read_samples())
    # The library scales integers by 2^-(bits-1), as the writer scales them up.
    want = wire(x, stype).astype(np.float64)
    if stype % 5 >= 2:
        want = want / {2: 2.0**31, 3: 2.0**15, 4: 2.0**7}[stype % 5]
    if stype < 5:
        want = want[0::2] + 1j * want[1::2]
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-7 if stype % 5 == 2 else 0, atol=0)
    assert handle.get_global_field("core:sample_rate") == 2.4e6


def test_sidecar_of_raw_and_csv(tmp_path):
    p = tmp_path / "cap.raw"
    with Writer(p, 0.0, sample_type="ci8", endian="be"):
        pass
    meta_path = tmp_path / "cap.raw.sigmf-meta"
    text = meta_path.read_text()
    assert not text.endswith("\n")
    meta = json.loads(text)
    assert meta["global"]["core:datatype"] == "ci8"
    assert "core:sample_rate" not in meta["global"]
    assert meta["captures"] == [{"core:sample_start": 0}]
    with Writer(tmp_path / "c.csv", 5.0, "csv", "i16", "be", t0=-0.25):
        pass
    meta = json.loads((tmp_path / "c.csv.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == "ri16_be"
    assert meta["captures"][0]["core:datetime"] == "1969-12-31T23:59:59.750000Z"


@pytest.mark.parametrize("t0, text", [
    (1700000000.5, "2023-11-14T22:13:20.500000Z"),
    (1.0000019, "1970-01-01T00:00:01.000002Z"),
    (0.0, None), (math.nan, None), (math.inf, None), (1e300, None),
])
def test_sigmf_datetime(tmp_path, t0, text):
    p = tmp_path / "d.sigmf-data"
    Writer(p, 1.0, "sigmf", t0=t0).close()
    assert sigmf_meta(p)["captures"][0].get("core:datetime") == text


def test_non_finite_rate_and_frequency_are_left_out(tmp_path):
    """cJSON would print them as null, which is not a SigMF number."""
    p = tmp_path / "n.sigmf-data"
    Writer(p, math.nan, "sigmf", fc=math.inf).close()
    text = open(str(p).replace("data", "meta")).read()
    assert "null" not in text
    meta = json.loads(text)
    assert "core:sample_rate" not in meta["global"]
    assert meta["captures"] == [{"core:sample_start": 0}]


def test_sigmf_path_rules(tmp_path):
    msg = ("cannot open the capture for writing: check the path, the directory, and permissions "
           "-- and note that file_type=\"sigmf\" requires a path ending in .sigmf-data, since a "
           "SigMF capture is a <base>.sigmf-data + <base>.sigmf-meta pair found by name")
    bad = tmp_path / "cap.sigmf-dat"
    with pytest.raises(OSError, match=re.escape(msg)):
        Writer(bad, 2.4e6, file_type="sigmf")
    assert not bad.exists()
    Writer(tmp_path / "x.sigmf-data", 1.0, "sigmf").close()
    assert (tmp_path / "x.sigmf-meta").exists()
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        Writer(".sigmf-data", 1.0, "sigmf").close()
        assert (tmp_path / ".sigmf-meta").exists()
    finally:
        os.chdir(cwd)
    d = tmp_path / "d.x"
    d.mkdir()
    Writer(d / "cap.raw", 1.0).close()
    assert (d / "cap.raw.sigmf-meta").exists()


def test_path_whose_metadata_name_would_be_cut_is_refused(tmp_path):
    deep = tmp_path
    while len(str(deep)) < 800:
        deep = deep / ("d" * 100)
    deep.mkdir(parents=True)
    # 1013 characters: the sidecar name would need 1024 with its NUL.
    long_raw = deep / ("x" * (1013 - len(str(deep)) - 1))
    assert len(str(long_raw)) == 1013
    with pytest.raises(OSError, match="cannot open the capture"):
        Writer(long_raw, 1.0)
    assert not long_raw.exists()
    Writer(long_raw, 1.0, sidecar=False).close()
    assert long_raw.exists()
    # A .sigmf-data path names a metadata file of its own length.
    fits = deep / ("y" * (1023 - len(str(deep)) - 12) + ".sigmf-data")
    Writer(fits, 1.0, "sigmf").close()
    assert len(str(fits)) == 1023 and fits.with_suffix(".sigmf-meta").exists()
    long_sigmf = deep / ("z" * (1024 - len(str(deep)) - 12) + ".sigmf-data")
    with pytest.raises(OSError, match="cannot open the capture"):
        Writer(long_sigmf, 1.0, "sigmf")
    assert not long_sigmf.exists()


def test_failed_stream_fails_close_and_declares_no_end(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    p = tmp_path / "full.raw"
    p.symlink_to("/dev/full")
    w = Writer(p, 1.0)
    assert w.write(np.zeros(1 << 16, np.complex64)) < 1 << 16
    with pytest.raises(OSError, match=re.escape("flush failed (rc=-1)")):
        w.flush()
    with pytest.raises(OSError, match=re.escape(
            "failed to finalise the capture: the trailing header patch or extended header was "
            "not written")):
        w.close()
    # The sidecar written at open stays, without the end a closed capture declares.
    meta = json.loads((tmp_path / "full.raw.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == "cf32_le"
    assert "sigforge:data_bytes" not in meta["global"]
    assert w.close() is None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        w.write(np.zeros(1, np.complex64))


libc = ctypes.CDLL(None)
libc.fdopen.restype, libc.fdopen.argtypes = ctypes.c_void_p, [ctypes.c_int, ctypes.c_char_p]
cores = load_cores("iqwriter", {
    "iqwriter_open": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_uint64, ctypes.c_double, ctypes.c_double,
                                        ctypes.c_double]),
    "iqwriter_write": (ctypes.c_uint64, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64]),
    "iqwriter_add_keyword": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char,
                                            ctypes.c_void_p, ctypes.c_size_t]),
    "iqwriter_close": (ctypes.c_int, [ctypes.c_void_p]),
})


@pytest.mark.parametrize("fc, total, keyword, rc", [
    (0.0, 16, False, 0),      # the header written at open is complete
    (0.0, 0, False, -1),      # data_size could not be set
    (1e6, 16, False, -1),     # the FREQ entry of the extended header is lost
    (0.0, 16, True, -1),      # a pending keyword is lost
])
def test_blue_on_a_pipe_reports_what_close_cannot_write(fc, total, keyword, rc):
    r, wfd = os.pipe()
    f = libc.fdopen(wfd, b"wb")
    got = bytearray()

    def drain():
        while chunk := os.read(r, 65536):
            got.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        w = cores.iqwriter_open(f, 2, 0, 0, total, 1e6, fc, 0.0)
        assert w
        x = np.zeros(16, np.complex64)
        assert cores.iqwriter_write(w, x.ctypes.data, 16) == 16
        if keyword:
            assert cores.iqwriter_add_keyword(w, b"COMMENT", b"A", b"hi", 2) == 0
        assert cores.iqwriter_close(w) == rc
    finally:
        libc.fclose(ctypes.c_void_p(f))
        reader.join()
        os.close(r)
    assert len(got) == 512 + 128


def test_writer_arguments_and_messages(tmp_path):
    p = tmp_path / "a.raw"
    with pytest.raises(ValueError, match=re.escape(
            "file_type must be one of \"raw\", \"csv\", \"blue\", \"sigmf\", got 'wav'")):
        Writer(p, 1.0, file_type="wav")
    with pytest.raises(ValueError, match=re.escape(
            "sample_type must be one of \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", "
            "\"f32\", \"f64\", \"i32\", \"i16\", \"i8\", got 'cu8'")):
        Writer(p, 1.0, sample_type="cu8")
    for e in ("LE", "little"):
        with pytest.raises(ValueError, match=re.escape(
                f"endian must be one of \"le\", \"be\", got '{e}'")):
            Writer(p, 1.0, endian=e)
    with pytest.raises(ValueError, match="file_type"):
        Writer(p, 1.0, file_type="x", sample_type="y", endian="z")
    assert not p.exists()
    with pytest.raises(TypeError):
        Writer(p)                                    # fs is required
    w = Writer(str(p), 0.0, total=-1)                # wraps, no overflow check
    x2d = (np.ones((4, 256)) * np.arange(256)).astype(np.complex64)
    assert w.write(x2d) == 1024
    assert w.write(np.array([0.25, -0.5], np.float32)) == 2
    with pytest.raises(TypeError):
        w.write(np.ones(4, np.complex128))
    w.close()
    raw = np.fromfile(p, np.complex64)
    np.testing.assert_array_equal(raw[:1024], x2d.ravel())
    np.testing.assert_array_equal(raw[1024:], [0.25, -0.5])


def test_add_keyword_refusals(tmp_path):
    with Writer(tmp_path / "b.blue", 1.0, "blue") as w:
        w.add_keyword("COMMENT", "A", "demo")
        with pytest.raises(ValueError, match=re.escape("value sequence is empty")):
            w.add_keyword("N", "L", [])
        with pytest.raises(ValueError, match=re.escape("unsupported code 'Q'")):
            w.add_keyword("N", "Q", 1)
        with pytest.raises(TypeError, match=re.escape("value must be a str")):
            w.add_keyword("N", "A", 5)
        with pytest.raises(TypeError):
            w.add_keyword("N", "D", "1.5")
        with pytest.raises(TypeError):
            w.add_keyword("N", "L", [1, "x"])
        with pytest.raises(OverflowError):
            w.add_keyword("N", "X", 2**64)
        for tag, typ, value in (("N", "A", ""), ("", "L", 1), ("T" * 256, "L", 1)):
            with pytest.raises(ValueError, match=re.escape("add_keyword failed")):
                w.add_keyword(tag, typ, value)
    for ft, name in (("raw", "r.raw"), ("csv", "c.csv"), ("sigmf", "s.sigmf-data")):
        with Writer(tmp_path / name, 1.0, ft) as w:
            with pytest.raises(ValueError, match=re.escape("add_keyword failed")):
                w.add_keyword("COMMENT", "A", "demo")


def test_add_keyword_takes_the_sequence_as_it_was(tmp_path):
    """An element whose conversion empties the caller's list: the keyword
    holds the elements the list had when the call began."""
    values = []

    class Shrinking:
        def __index__(self):
            values.clear()
            return 1

    values.extend([Shrinking(), 2, 3, 4])
    p = tmp_path / "k.blue"
    with Writer(p, 1.0, "blue") as w:
        w.add_keyword("N", "L", values)
    from tessora.iqreader import Reader
    with Reader(p) as r:
        assert r.keywords["N"] == [1, 2, 3, 4]


def test_closed_writer_refuses_every_use(tmp_path):
    w = Writer(tmp_path / "z.blue", 1.0, "blue")
    assert w.close() is None and w.destroy() is None
    for use in (lambda: w.write(np.zeros(1, np.complex64)), w.flush, w.track_clipping,
                lambda: w.add_keyword("A", "L", 1), lambda: w.clip_fraction,
                lambda: w.peak_dbfs, lambda: w.clipped):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            use()
    with pytest.raises(KeyError):
        with Writer(tmp_path / "e.raw", 1.0) as w:
            raise KeyError("propagates")
    assert (tmp_path / "e.raw.sigmf-meta").exists(), "__exit__ finishes the capture"


def test_collected_writer_finishes_its_capture(tmp_path):
    p = tmp_path / "gc.blue"
    w = Writer(p, 1.0, "blue", "ci16")
    w.write(np.zeros(8, np.complex64))
    del w
    assert read_hcb(p.read_bytes())["data_size"] == 32.0


@pytest.mark.parametrize("name, full", [("ci16", 32768.0), ("i8", 128.0), ("ci32", 2.0**31)])
def test_clip_count_over_long_blocks_matches_numpy(tmp_path, name, full):
    x = long_samples()
    x[5000:5100] *= 1.5      # a saturating stretch in the middle
    comps = x.view(np.float32).reshape(-1, 2)
    if name.startswith("i"):
        comps = comps[:, :1]
    v = comps.astype(np.float64 if full > 2**16 else np.float32) * full
    want = int(np.count_nonzero((v > full - 1) | (v < -full)))
    with Writer(tmp_path / "c.raw", 0.0, sample_type=name, sidecar=False) as w:
        w.track_clipping()
        w.write(x)
        assert w.clip_fraction == want / (2 * len(x))
        assert w.clipped
