"""Opening a capture: a .sigmf-meta path opens the data file it describes,
archives and anything but a regular file are refused at once, SigMF
datatypes the reader does not decode are named, the SigMF channel count is
reported and time seeks land on frames, and a CSV capture counts, reads,
resets and seeks to the same rows whatever rows do not parse.

Oracles: the sigmf library (recordings, archives, its reading of a
multi-channel recording), Python's tarfile and numpy."""

import ctypes as C
import io
import json
import math
import os
import re
import socket
import stat
import subprocess
import sys
import tarfile

import numpy as np
import pytest

from tessora import iqwriter
from tessora.iqreader import Reader

OPEN_FAILED = ("cannot open capture: no such file, unrecognised file type, or an unsupported "
               "BLUE format mode (only S and C are supported)")
ARCHIVE = ("cannot open capture: it is a tar archive (a SigMF archive, .sigmf, is one), and "
           "archives are not read")
NOT_REGULAR = "cannot open capture: the file is {}, not a regular file"
DATATYPE = "cannot open capture: SigMF datatype '{}' is not supported"
META_INVALID = "cannot open capture: a .sigmf-meta path must hold a SigMF metadata document"
META_NO_DATA = "cannot open capture: the data file this .sigmf-meta describes does not exist"
META_DATASET = ("cannot open capture: this .sigmf-meta describes a non-conforming dataset that is "
                "not read: ")
META_NAME_LONG = ("cannot open capture: the name of its SigMF metadata file would be longer than "
                  "1023 bytes, the longest name the reader looks for")

PROPERTIES = ("file_type", "sample_type", "mode", "endian", "fs", "fs_source", "fc", "fc_source",
              "t0", "t0_source", "num_samples", "num_channels", "trailing_bytes")


def opened(path, *args):
    """Everything a reader reports about a capture, and all its samples."""
    with Reader(path, *args) as r:
        return {p: getattr(r, p) for p in PROPERTIES}, r.read(1 << 22)


def refused(message):
    return pytest.raises(ValueError, match="^" + re.escape(message))


def sigmf_recording(d, name, elements, datatype, **global_info):
    """A recording written by the sigmf library; returns its metadata path."""
    sigmf = pytest.importorskip("sigmf")
    data = d / f"{name}.sigmf-data"
    elements.tofile(data)
    info = {"core:datatype": datatype, "core:version": sigmf.__version__}
    info.update(global_info)
    rec = sigmf.SigMFFile(data_file=str(data), global_info=info)
    rec.add_capture(0, metadata={"core:frequency": 433.92e6,
                                 "core:datetime": "2025-03-05T21:49:41.675916Z"})
    rec.tofile(str(d / f"{name}.sigmf-meta"))
    return d / f"{name}.sigmf-meta"


def writer_capture(d, name, ftype, stype="ci16", endian="be"):
    x = np.exp(2j * np.pi * 0.01 * np.arange(500)).astype(np.complex64) * 0.5
    with iqwriter.Writer(str(d / name), 2.4e6, ftype, stype, endian, fc=1e8, t0=1.7e9) as w:
        w.write(x)
    return d / name


# ---------------------------------------------------------------------------
# A metadata path opens the recording it describes.

def _library_pair(d):
    e = np.random.default_rng(3).integers(-30000, 30000, 2000, dtype=np.int16)
    meta = sigmf_recording(d, "rec", e, "ci16_le", **{"core:sample_rate": 1e6})
    return d / "rec.sigmf-data", meta


def _writer_pair(d):
    return writer_capture(d, "w.sigmf-data", "sigmf"), d / "w.sigmf-meta"


def _sidecar(name, ftype):
    def make(d):
        return writer_capture(d, name, ftype), d / f"{name}.sigmf-meta"
    return make


META_PATHS = {
    "sigmf library pair": _library_pair,
    "writer sigmf pair": _writer_pair,
    "raw sidecar": _sidecar("cap.raw", "raw"),
    "csv sidecar": _sidecar("cap.csv", "csv"),
    "raw sidecar of a name without extension": _sidecar("cap", "raw"),
}


@pytest.mark.parametrize("hint", ["auto", "ci8"])
@pytest.mark.parametrize("case", META_PATHS)
def test_meta_path_opens_what_the_data_path_opens(tmp_path, case, hint):
    data, meta = META_PATHS[case](tmp_path)
    assert meta.exists()
    info, samples = opened(meta, hint)
    want_info, want = opened(data, hint)
    assert info == want_info
    np.testing.assert_array_equal(samples, want)
    assert len(samples) == info["num_samples"] > 0


def test_meta_path_reads_what_the_sigmf_library_reads(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    data, meta = _library_pair(tmp_path)
    theirs = sigmf.sigmffile.fromfile(str(meta))
    info, samples = opened(meta)
    assert (info["file_type"], info["sample_type"], info["fs"], info["fc"]) == (
        "sigmf", "ci16", theirs.get_global_field("core:sample_rate"), 433.92e6)
    assert info["num_samples"] == theirs.sample_count
    np.testing.assert_allclose(samples, theirs.read_samples(), rtol=0, atol=1e-7)


GOOD_META = json.dumps({"global": {"core:datatype": "cf32_le"}, "captures": []})
DATA = bytes(range(32))


@pytest.mark.parametrize("files,path,message", [
    # text that is not SigMF metadata beside a data file: never read as samples
    ({"x.sigmf-meta": "not json", "x.sigmf-data": DATA}, "x.sigmf-meta", META_INVALID),
    ({"x.sigmf-meta": '{"global": {}}', "x.sigmf-data": DATA}, "x.sigmf-meta", META_INVALID),
    ({"x.sigmf-meta": "", "x": DATA}, "x.sigmf-meta", META_INVALID),
    ({"x.sigmf-meta": GOOD_META}, "x.sigmf-meta", META_NO_DATA),
    # the base of this name is itself metadata, never samples
    ({"y.sigmf-meta.sigmf-meta": GOOD_META, "y.sigmf-meta": GOOD_META},
     "y.sigmf-meta.sigmf-meta", META_NO_DATA),
    # z.sigmf-data is described by z.sigmf-meta, not by this document
    ({"z.sigmf-data.sigmf-meta": GOOD_META, "z.sigmf-data": DATA}, "z.sigmf-data.sigmf-meta",
     META_NO_DATA),
    ({}, "missing.sigmf-meta", OPEN_FAILED),
    ({"u.sigmf-meta": json.dumps({"global": {"core:datatype": "cu8"}}), "u.sigmf-data": DATA},
     "u.sigmf-meta", DATATYPE.format("cu8")),
])
def test_meta_path_refusals(tmp_path, files, path, message):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    with refused(message):
        Reader(tmp_path / path)


@pytest.mark.parametrize("beside", ["file", "folder"])
def test_meta_path_takes_its_pair_before_a_file_named_like_the_base(tmp_path, beside):
    """rec beside rec.sigmf-meta and rec.sigmf-data: the pair is the
    recording, as the sigmf library reads it."""
    sigmf = pytest.importorskip("sigmf")
    data, meta = _library_pair(tmp_path)
    base = tmp_path / "rec"
    if beside == "file":
        base.write_bytes(DATA)
    else:
        base.mkdir()
    theirs = sigmf.sigmffile.fromfile(str(meta)).read_samples()
    info, samples = opened(meta)
    assert info == opened(data)[0] and info["file_type"] == "sigmf"
    np.testing.assert_allclose(samples, theirs, rtol=0, atol=1e-7)
    # without the pair, the file is the sidecar's capture; a folder is no data
    data.unlink()
    if beside == "file":
        assert opened(meta)[0]["num_samples"] == len(DATA) // 4     # as ci16
    else:
        with refused(META_NO_DATA):
            Reader(meta)


# ---------------------------------------------------------------------------
# A raw or CSV capture at rec takes the document at rec.sigmf-meta as its
# sidecar only when that document describes rec itself.

ELEMENTS = np.random.default_rng(8).integers(-32768, 32768, 64).astype("<i2")
ELEMENTS[5] = 0                                   # NUL bytes: the raw file is never CSV
CONTENT = {"raw": ELEMENTS.tobytes(),
           "csv": "".join(f"{i},{q}\n" for i, q in ELEMENTS.reshape(-1, 2)).encode()}
PAIR_DATA = bytes(range(40))


def _pair_file(d):
    (d / "rec.sigmf-data").write_bytes(PAIR_DATA)


def _pair_folder(d):
    (d / "rec.sigmf-data").mkdir()


def _pair_hard_link(d):
    os.link(d / "rec", d / "rec.sigmf-data")


def _pair_symbolic_link(d):
    os.symlink("rec", d / "rec.sigmf-data")


def _other_bin(d):
    (d / "other.bin").write_bytes(PAIR_DATA)


@pytest.mark.parametrize("global_info, beside, taken", [
    pytest.param({}, [], True, id="alone"),
    pytest.param({}, [_pair_file], False, id="beside its SigMF pair"),
    pytest.param({}, [_pair_folder], True, id="a folder is no pair"),
    pytest.param({}, [_pair_hard_link], True, id="pair is a hard link to rec"),
    pytest.param({}, [_pair_symbolic_link], True, id="pair is a symbolic link to rec"),
    pytest.param({"core:dataset": "rec"}, [_pair_file], True, id="dataset names rec"),
    pytest.param({"core:dataset": "other.bin"}, [_other_bin], False, id="dataset names another"),
    pytest.param({"core:dataset": "missing.bin"}, [], False, id="dataset names a missing file"),
    pytest.param({"core:dataset": "./rec"}, [], False, id="dataset not a plain name"),
    pytest.param({"core:dataset": "rec\0.bin"}, [], False, id="dataset holding NUL"),
    pytest.param({"core:datatype": "cu8"}, [_pair_file], False, id="undecoded type of the pair"),
    pytest.param({"core:datatype": "cu8"}, [], DATATYPE.format("cu8"), id="undecoded type"),
    pytest.param({"sigforge:file_type": "csv"}, [_pair_file], False, id="pair's says csv"),
    pytest.param({"sigforge:file_type": "csv"}, [], True, id="own says csv"),
])
@pytest.mark.parametrize("container", ["raw", "csv"])
def test_sidecar_is_the_document_that_pairs_with_the_capture(tmp_path, container, global_info,
                                                             beside, taken):
    """Beside its SigMF pair, or naming another file, the document is
    another recording's: the capture is read as it would be without one (its
    type from its content and the hint), and the pair still reads as its own."""
    rec = tmp_path / "rec"
    rec.write_bytes(CONTENT[container])
    doc = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e6, **global_info},
           "captures": [{"core:sample_start": 0, "core:frequency": 5e6}]}
    (tmp_path / "rec.sigmf-meta").write_text(json.dumps(doc))
    for make in beside:
        make(tmp_path)
    if isinstance(taken, str):
        with refused(taken):
            Reader(rec)
        return
    info, samples = opened(rec)
    says_csv = global_info.get("sigforge:file_type") == "csv"
    assert info["file_type"] == ("csv" if taken and says_csv else container)
    if taken:
        assert (info["sample_type"], info["fs"], info["fs_source"], info["fc"]) == (
            "ci16", 1e6, "core:sample_rate", 5e6)
        if not says_csv or container == "csv":
            np.testing.assert_array_equal(samples, (ELEMENTS[0::2] + 1j * ELEMENTS[1::2]) / 32768)
    else:
        assert (info["sample_type"], info["fs_source"], info["fc_source"], info["t0_source"]) == (
            "cf32", "none", "none", "none")
        if container == "raw":
            assert samples.tobytes() == CONTENT["raw"]
        else:
            np.testing.assert_array_equal(samples, ELEMENTS[0::2] + 1j * ELEMENTS[1::2])
    if _pair_file in beside and not taken and "core:datatype" not in global_info:
        pair = np.frombuffer(PAIR_DATA, "<i2") / 32768
        with Reader(tmp_path / "rec.sigmf-data") as r:       # the pair still reads as its own
            assert (r.file_type, r.sample_type) == ("sigmf", "ci16")
            np.testing.assert_array_equal(r.read(100), pair[0::2] + 1j * pair[1::2])


# ---------------------------------------------------------------------------
# Metadata names: none longer than 1023 bytes is looked for.

def path_of_length(d, length, suffix):
    """A path under d of exactly `length` bytes ending in suffix; its folders
    are made."""
    path = str(d)
    while length - len(path) - len(suffix) > 201:
        path += "/" + "f" * 199
    path += "/" + "n" * (length - len(path) - len(suffix) - 1) + suffix
    os.makedirs(os.path.dirname(path), exist_ok=True)
    assert len(path) == length
    return path


@pytest.mark.parametrize("length", [1023, 1024])
def test_metadata_names_longer_than_1023_bytes_are_not_looked_for(tmp_path, length):
    """Metadata named length bytes: a SigMF recording is refused beyond 1023
    and a raw capture read without its sidecar; a document that names its
    data file is read whatever the length of its own name."""
    glob = {"core:datatype": "ci8", "core:sample_rate": 1e3}
    meta = path_of_length(tmp_path / "pair", length, ".sigmf-meta")
    data = meta[:-len(".sigmf-meta")] + ".sigmf-data"
    raw_meta = path_of_length(tmp_path / "raw", length, ".raw.sigmf-meta")
    raw = raw_meta[:-len(".sigmf-meta")]
    ncd = path_of_length(tmp_path / "ncd", length, ".sigmf-meta")
    for p, doc in ((meta, glob), (raw_meta, glob), (ncd, {**glob, "core:dataset": "n.bin"})):
        with open(p, "w") as f:
            json.dump({"global": doc, "captures": []}, f)
    for p in (data, raw, os.path.join(os.path.dirname(ncd), "n.bin")):
        with open(p, "wb") as f:
            f.write(DATA)

    def typed(path):
        info = opened(path)[0]
        return info["file_type"], info["sample_type"], info["fs_source"]

    assert typed(ncd) == ("sigmf", "ci8", "core:sample_rate")
    if length <= 1023:
        assert typed(data) == typed(meta) == ("sigmf", "ci8", "core:sample_rate")
        assert typed(raw) == typed(raw_meta) == ("raw", "ci8", "core:sample_rate")
    else:
        for p in (data, meta, raw_meta):
            with refused(META_NAME_LONG):
                Reader(p)
        assert typed(raw) == ("raw", "cf32", "none")


# ---------------------------------------------------------------------------
# Non-conforming datasets: a document that names its data file.

def ncd_recording(d, name, elements, header=b"", trailing=b"", datatype="ci16_le"):
    """A non-conforming dataset written by the sigmf library (it sets
    "core:dataset" for a data file not named .sigmf-data): name.bin holding
    header bytes, the elements and trailing bytes. Returns the metadata path."""
    sigmf = pytest.importorskip("sigmf")
    data = d / f"{name}.bin"
    data.write_bytes(header + elements.tobytes() + trailing)
    info = {"core:datatype": datatype, "core:version": sigmf.__version__,
            "core:sample_rate": 2e6}
    if trailing:
        info["core:trailing_bytes"] = len(trailing)
    rec = sigmf.SigMFFile(data_file=str(data), global_info=info)
    rec.add_capture(0, metadata={"core:frequency": 915e6, **(
        {"core:header_bytes": len(header)} if header else {})})
    rec.tofile(str(d / f"{name}.sigmf-meta"))
    meta = d / f"{name}.sigmf-meta"
    assert json.loads(meta.read_text())["global"]["core:dataset"] == f"{name}.bin"
    return meta


@pytest.mark.parametrize("header,trailing", [
    (b"", b""), (b"RIFF" * 11, b""), (b"", b"tail" * 5),
])
def test_non_conforming_dataset_reads_what_the_sigmf_library_reads(tmp_path, header, trailing):
    sigmf = pytest.importorskip("sigmf")
    e = np.random.default_rng(8).integers(-30000, 30000, 2 * 777, dtype=np.int16)
    meta = ncd_recording(tmp_path, "ncd", e, header, trailing)
    theirs = sigmf.sigmffile.fromfile(str(meta))
    want = theirs.read_samples()
    with Reader(meta) as r:
        assert (r.file_type, r.sample_type, r.fs, r.fc, r.num_samples, r.trailing_bytes) == (
            "sigmf", "ci16", 2e6, 915e6, theirs.sample_count, 0)
        y = r.read(10000)
        np.testing.assert_allclose(y, want, rtol=0, atol=1e-7)
        assert len(r.read(5)) == 0                      # the trailing bytes are no samples
        r.seek(777)
        assert len(r.read(5)) == 0
        with pytest.raises(ValueError, match="^seek: "):
            r.seek(778)
        r.seek(700)
        np.testing.assert_array_equal(r.read(100), y[700:])
        r.reset()
        r.follow_timeout_ms = 150
        parts = [r.read_follow(500), r.read_follow(500)]
        np.testing.assert_array_equal(np.concatenate(parts), y)
        assert len(r.read_follow(10)) == 0 and r.ending == ("eof" if trailing else "timeout")
    # the same document beside a .sigmf-data of other bytes still names its dataset
    (tmp_path / "ncd.sigmf-data").write_bytes(DATA)
    np.testing.assert_array_equal(opened(meta)[1], y)


def _dataset_doc(name, **more):
    glob = {"core:datatype": "ci8", "core:dataset": name}
    glob.update(more.pop("glob", {}))
    return json.dumps({"global": glob, "captures": more.pop("captures", [])})


NOT_BESIDE = "its core:dataset is not a file name in the metadata's folder"


@pytest.mark.parametrize("doc,message", [
    # only a plain file name beside the metadata is read, never a path elsewhere
    pytest.param(_dataset_doc("../outside.bin"), META_DATASET + NOT_BESIDE, id="parent"),
    pytest.param(_dataset_doc("sub/in.bin"), META_DATASET + NOT_BESIDE, id="subfolder"),
    pytest.param(_dataset_doc("{tmp}/n.bin"), META_DATASET + NOT_BESIDE, id="absolute"),
    pytest.param(_dataset_doc(""), META_DATASET + NOT_BESIDE, id="empty"),
    pytest.param(_dataset_doc("."), META_DATASET + NOT_BESIDE, id="dot"),
    pytest.param(_dataset_doc(".."), META_DATASET + NOT_BESIDE, id="dot dot"),
    # a name holding NUL is not cut to the file before the NUL
    pytest.param(_dataset_doc("n.bin\0.other"), META_DATASET + NOT_BESIDE, id="NUL inside"),
    pytest.param(_dataset_doc("n.bin\0"), META_DATASET + NOT_BESIDE, id="NUL at the end"),
    # an escaped backslash before u0000 is a name of its own, not a NUL
    pytest.param(_dataset_doc("n.bin\\u0000"), META_NO_DATA, id="backslash u0000"),
    pytest.param(_dataset_doc("n.sigmf-meta"), META_DATASET + "its core:dataset names a metadata "
                 "file", id="itself"),
    pytest.param(_dataset_doc("missing.bin"), META_NO_DATA, id="missing"),
    pytest.param(_dataset_doc("sub"), META_NO_DATA, id="folder"),
    # byte counts that do not fit the file or split the samples
    pytest.param(_dataset_doc("n.bin", captures=[{"core:header_bytes": 60}]), META_DATASET,
                 id="header past the end"),
    pytest.param(_dataset_doc("n.bin", glob={"core:trailing_bytes": 33}), META_DATASET,
                 id="trailing past the start"),
    pytest.param(_dataset_doc("n.bin", captures=[{"core:header_bytes": 30}],
                              glob={"core:trailing_bytes": 30}), META_DATASET, id="overlapping"),
    pytest.param(_dataset_doc("n.bin", captures=[{"core:header_bytes": -2}]), META_DATASET,
                 id="negative"),
    pytest.param(_dataset_doc("n.bin", captures=[{"core:header_bytes": 2.5}]), META_DATASET,
                 id="fractional"),
    pytest.param(_dataset_doc("n.bin", glob={"core:trailing_bytes": "4"}), META_DATASET,
                 id="text"),
    pytest.param(_dataset_doc("n.bin", captures=[{"core:sample_start": 0},
                                                 {"core:sample_start": 8, "core:header_bytes": 4}]),
                 META_DATASET, id="header bytes of a later capture"),
])
def test_non_conforming_dataset_refusals(tmp_path, doc, message):
    (tmp_path / "sub").mkdir()
    for where in (tmp_path / "outside.bin", tmp_path / "sub" / "in.bin", tmp_path / "n.bin",
                  tmp_path / "sub" / "n.bin"):
        where.write_bytes(DATA)
    (tmp_path / "sub" / "n.sigmf-meta").write_text(doc.replace("{tmp}", str(tmp_path)))
    with refused(message):
        Reader(tmp_path / "sub" / "n.sigmf-meta")


@pytest.mark.parametrize("where", ["core:dataset", "core:description", "after the object"])
def test_a_raw_nul_byte_makes_a_text_no_document(tmp_path, where):
    """JSON holds a NUL inside a string only escaped, and none elsewhere:
    Python's json and the sigmf library refuse a text with a raw one, and so
    does the reader, which would otherwise have read "n.bin<NUL>x" as n.bin."""
    sigmf = pytest.importorskip("sigmf")
    (tmp_path / "n.bin").write_bytes(DATA)
    glob = {"core:datatype": "ci8", "core:dataset": "n.bin", "core:version": "1.0.0"}
    if where != "after the object":
        glob[where] = glob.get(where, "notes") + "\u0000x"
    text = json.dumps({"global": glob, "captures": []}).replace("\\u0000", "\0")
    text += "\0" if where == "after the object" else ""
    assert text.count("\0") == 1
    meta = tmp_path / "n.sigmf-meta"
    meta.write_text(text)
    with pytest.raises(json.JSONDecodeError):
        json.loads(text)
    with pytest.raises(json.JSONDecodeError):
        sigmf.sigmffile.fromfile(str(meta))
    with refused(META_INVALID):
        Reader(meta)
    # nor is it taken for the sidecar of a raw capture at its name
    os.replace(tmp_path / "n.bin", tmp_path / "n")
    meta.write_text(text.replace('"n.bin', '"n'))
    assert opened(tmp_path / "n")[0]["sample_type"] == "cf32"


def test_non_conforming_dataset_with_header_and_trailing_bytes(tmp_path):
    """Header bytes before the first capture (a later capture may state 0)
    and trailing bytes that leave a partial sample (odd counts the sigmf
    library cannot map)."""
    (tmp_path / "n.bin").write_bytes(b"hdr" + DATA + b"x" + b"trail")
    (tmp_path / "n.sigmf-meta").write_text(_dataset_doc("n.bin", captures=[
        {"core:sample_start": 0, "core:header_bytes": 3},
        {"core:sample_start": 10, "core:header_bytes": 0}], glob={"core:trailing_bytes": 5}))
    info, y = opened(tmp_path / "n.sigmf-meta")
    assert info["num_samples"] == len(DATA) // 2 and info["trailing_bytes"] == 1
    np.testing.assert_array_equal(y, np.frombuffer(DATA, np.int8).astype(np.float32).view(
        np.complex64) / 128)


# ---------------------------------------------------------------------------
# Archives.

def _tar(fmt):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, body in (("r/r.sigmf-meta", GOOD_META.encode()), ("r/r.sigmf-data", DATA)):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            t.addfile(info, io.BytesIO(body))
    return buf.getvalue()


@pytest.mark.parametrize("name,content,opens_as", [
    pytest.param("r.sigmf", _tar(tarfile.USTAR_FORMAT), None, id="ustar"),
    pytest.param("r.sigmf", _tar(tarfile.GNU_FORMAT), None, id="gnu"),
    # the content decides
    pytest.param("r.bin", _tar(tarfile.PAX_FORMAT), None, id="pax named .bin"),
    pytest.param("r.csv", _tar(tarfile.USTAR_FORMAT), None, id="ustar named .csv"),
    # SigMF's name for an archive
    pytest.param("r.sigmf", DATA, None, id="bytes named .sigmf"),
    pytest.param("r.sigmf", b"", None, id="empty named .sigmf"),
    # the magic only counts at byte 257
    pytest.param("r.bin", b"ustar" + DATA * 20, "raw", id="magic at 0"),
    pytest.param("r.bin", b"\0" * 258 + b"ustar" + DATA * 10, "raw", id="magic at 258"),
])
def test_archives_are_refused(tmp_path, name, content, opens_as):
    p = tmp_path / name
    p.write_bytes(content)
    if opens_as is None:
        with refused(ARCHIVE):
            Reader(p)
    else:
        with Reader(p) as r:
            assert r.file_type == opens_as and r.num_samples == len(content) // 8


def test_sigmf_library_archive_is_refused_and_blue_keeps_its_name(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    meta = sigmf_recording(tmp_path, "a", np.arange(64, dtype=np.int16), "ci16_le")
    archive = sigmf.sigmffile.fromfile(str(meta)).archive(str(tmp_path / "a"))
    assert str(archive).endswith(".sigmf")
    with refused(ARCHIVE):
        Reader(archive)
    # a BLUE capture is recognised by its header whatever its name
    blue = writer_capture(tmp_path, "b.sigmf", "blue")
    with Reader(blue) as r:
        assert (r.file_type, r.num_samples) == ("blue", 500)


# ---------------------------------------------------------------------------
# Channels.

def test_two_channel_recording_against_the_sigmf_library(tmp_path):
    """ri16_le, 2 channels, 48 kHz, 6 s, written and read by the sigmf
    library: samples come interleaved as stored, counts are stored samples,
    and a time seek lands on the first channel of its frame."""
    sigmf = pytest.importorskip("sigmf")
    fs, seconds = 48000, 6
    e = np.random.default_rng(5).integers(-32768, 32767, 2 * fs * seconds, dtype=np.int16)
    meta = sigmf_recording(tmp_path, "logo", e, "ri16_le",
                           **{"core:sample_rate": fs, "core:num_channels": 2})
    theirs = sigmf.sigmffile.fromfile(str(meta))
    frames = theirs.read_samples()
    assert frames.shape == (fs * seconds, 2)
    with Reader(tmp_path / "logo.sigmf-data") as r:
        assert (r.num_channels, r.num_samples, r.sample_type) == (2, 2 * theirs.sample_count, "i16")
        y = r.read(r.num_samples + 1)
        assert r.position == 576000
        np.testing.assert_array_equal(y.real, frames.ravel())
        assert not np.any(y.imag)
        r.seek_time(3.0)
        assert r.position == 288000
        np.testing.assert_array_equal(r.read(2).real, frames[144000])
        for t in (0.0, 1e-6, 10.4 / fs, 10.6 / fs, 5.9999, 2.5):
            frame = math.floor(t * fs + 0.5)
            r.seek_time(t)
            assert r.position == 2 * frame
            np.testing.assert_array_equal(r.read(2).real, frames[frame])
        r.seek_time(6.0)
        assert r.position == 576000 and len(r.read(1)) == 0
        with pytest.raises(ValueError, match="^seek_time: "):
            r.seek_time(6.0 + 1.0 / fs)
        assert r.position == 576000
        r.seek(3)                     # an index counts stored samples: channel 1 of frame 1
        assert r.read(1)[0].real == frames[1, 1]


@pytest.mark.parametrize("declared,channels", [
    (2, 2), (3, 3), (2.0, 2), (1, 1), (None, 1), (0, 1), (-2, 1), (2.5, 1), ("2", 1), (True, 1),
    (1e10, 1), (2 ** 31, 1),
])
@pytest.mark.parametrize("container", ["sigmf", "raw auto", "raw ci8"])
def test_declared_channel_counts(tmp_path, container, declared, channels):
    glob = {"core:datatype": "ci8", "core:sample_rate": 1000.0}
    if declared is not None:
        glob["core:num_channels"] = declared
    data = tmp_path / ("c.sigmf-data" if container == "sigmf" else "c.raw")
    (tmp_path / "c.sigmf-meta" if container == "sigmf" else tmp_path / "c.raw.sigmf-meta"
     ).write_text(json.dumps({"global": glob, "captures": []}))
    data.write_bytes(np.arange(-128, 128, dtype=np.int8).tobytes() * 2)      # 256 ci8 samples
    with Reader(data, "auto" if container != "raw ci8" else "ci8") as r:
        assert (r.num_channels, r.num_samples) == (channels, 256)
        r.seek_time(0.0105)                  # frame floor(10.5 + 0.5) = 11
        assert r.position == 11 * channels
        with pytest.raises(ValueError, match="^seek_time: "):
            r.seek_time(256 / channels / 1000 + 0.002)


def test_captures_without_sigmf_metadata_have_one_channel(tmp_path):
    for ftype in ("raw", "csv", "blue"):
        p = writer_capture(tmp_path, f"one.{ftype}", ftype, "cf32", "le")
        if ftype != "blue":
            os.remove(f"{p}.sigmf-meta")
        with Reader(p) as r:
            assert r.num_channels == 1


def test_seek_time_refuses_a_sample_index_beyond_any_file(tmp_path):
    """frame * channels past 64 bits is refused, not wrapped onto a sample
    inside the capture (2^34 frames of 2^30 channels wrap to sample 0)."""
    (tmp_path / "o.sigmf-data").write_bytes(bytes(64))
    (tmp_path / "o.sigmf-meta").write_text(json.dumps({"global": {
        "core:datatype": "ri8", "core:sample_rate": 2.0 ** 34, "core:num_channels": 2 ** 30}}))
    with Reader(tmp_path / "o.sigmf-data") as r:
        assert r.num_channels == 2 ** 30
        for t in (1.0, 2.0, 1.5):
            with pytest.raises(ValueError, match="^seek_time: "):
                r.seek_time(t)
        assert r.position == 0


# ---------------------------------------------------------------------------
# SigMF datatypes the reader does not decode.

UNSUPPORTED = ["cu8", "ru8", "cu16_le", "cu16_be", "ru16_le", "cu32_le", "ru32_be", "cf16_le",
               "ci64_le", "rf128", "x", "", "CF32_LE"]


@pytest.mark.parametrize("datatype", UNSUPPORTED)
def test_unsupported_datatypes_are_named(tmp_path, datatype):
    doc = json.dumps({"global": {"core:datatype": datatype, "core:sample_rate": 1e3},
                      "captures": []})
    (tmp_path / "d.sigmf-data").write_bytes(DATA)
    (tmp_path / "d.sigmf-meta").write_text(doc)
    (tmp_path / "r.raw").write_bytes(DATA)
    (tmp_path / "r.raw.sigmf-meta").write_text(doc)
    # a non-conforming dataset: the document names its data file
    (tmp_path / "n.bin").write_bytes(DATA)
    glob = json.loads(doc)["global"]
    (tmp_path / "n.sigmf-meta").write_text(json.dumps({"global": {**glob, "core:dataset": "n.bin"}}))
    message = DATATYPE.format(datatype)
    for path in ("d.sigmf-data", "d.sigmf-meta", "r.raw", "r.raw.sigmf-meta", "n.sigmf-meta"):
        with refused(message):
            Reader(tmp_path / path)
    # a named sample type describes the samples; the sidecar is then not used
    with Reader(tmp_path / "r.raw", "ci16") as r:
        assert (r.sample_type, r.num_samples, r.fs_source) == ("ci16", 8, "none")


@pytest.mark.parametrize("meta,shown", [
    (json.dumps({"global": {"core:datatype": "cu8" * 40}}).encode(), ("cu8" * 40)[:63]),
    (json.dumps({"global": {"core:datatype": "c\u00e9u8"}}).encode(), "c\u00e9u8"),
    (b'{"global": {"core:datatype": "c\xff\xfeu8"}}', "c\ufffd\ufffdu8"),   # not UTF-8
])
def test_datatype_text_of_any_length_or_encoding_is_named_safely(tmp_path, meta, shown):
    (tmp_path / "d.sigmf-data").write_bytes(DATA)
    (tmp_path / "d.sigmf-meta").write_bytes(meta)
    with refused(DATATYPE.format(shown)):
        Reader(tmp_path / "d.sigmf-data")


# ---------------------------------------------------------------------------
# CSV: counts, reads, reset and seeks agree, whatever row does not parse.

CSV_CASES = [
    # (text, sample_type, the rows the row pattern " %lf , %lf" (" %lf") takes)
    ("0x\n5,6\n7,8\n", "auto", []),
    ("1,2\n3,x\n5,6\n", "auto", [1 + 2j]),
    ("1,2\n0x\n5,6\n", "auto", [1 + 2j]),
    ("1,2\n3,4\n", "auto", [1 + 2j, 3 + 4j]),
    ("1,2\n3,4", "auto", [1 + 2j, 3 + 4j]),
    ("\n\n1,2\n\n 3 ,\t4\n\n", "auto", [1 + 2j, 3 + 4j]),
    ("1,2\n3,4\nend\n", "auto", [1 + 2j, 3 + 4j]),
    ("1,2\n3,4\n-\n", "auto", [1 + 2j, 3 + 4j]),
    ("1,2,3\n4,5\n", "auto", [1 + 2j]),
    ("1,2\n0x1p3,-0x2p0\n.\n", "auto", [1 + 2j, 8 - 2j]),
    ("", "auto", []),
    ("1\n2\nx\n3\n", "f32", [1, 2]),
    ("0x\n1\n", "f32", []),
]


@pytest.mark.parametrize("text,hint,rows", CSV_CASES)
def test_csv_counts_reads_reset_and_seeks_agree(tmp_path, text, hint, rows):
    p = tmp_path / "t.csv"
    p.write_text(text)
    rows = list(np.array(rows, np.complex64))
    n = len(rows)

    def rest(r):
        return list(r.read(1000))

    with Reader(p, hint) as r:
        assert r.file_type == "csv" and r.num_samples == n and r.position == 0
        assert rest(r) == rows and r.position == n
        assert rest(r) == [] and r.position == n
        r.reset()
        assert r.position == 0 and rest(r) == rows
        r.seek(0)
        assert rest(r) == rows
        r.seek(0)
        assert [v for _ in range(n + 2) for v in r.read(1)] == rows
    # every index, going forward and back, from a fresh reader and after reads
    order = list(range(n + 1)) + list(range(n, -1, -1)) + [0, n, n // 2, n // 2]
    with Reader(p, hint) as r:
        for k in order:
            r.seek(k)
            assert r.position == k
            assert list(r.read(1)) == rows[k:k + 1]
            assert r.num_samples == n
        for k in order:
            r.seek(k)
            assert rest(r) == rows[k:]
        # past the last row: refused, and reading goes on where it was
        r.seek(n // 2)
        with pytest.raises(ValueError, match="^seek: "):
            r.seek(n + 1)
        assert r.position == n // 2 and rest(r) == rows[n // 2:]


# ---------------------------------------------------------------------------
# Anything but a regular file is refused at once. The opens run in a child
# process: a reader that blocked on a FIFO would hold the interpreter lock.

def _block_device():
    """An openable block device, or None."""
    for name in sorted(os.listdir("/dev"), key=lambda n: (not n.startswith("loop"), n)):
        path = "/dev/" + name
        try:
            if not stat.S_ISBLK(os.lstat(path).st_mode):
                continue
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            return path
        except OSError:
            continue
    return None


OPEN_ALL = """
import json, sys
from tessora.iqreader import Reader
for path in sys.argv[1:]:
    try:
        with Reader(path) as r:
            result = [r.file_type, r.fs_source, r.num_samples]
    except ValueError as e:
        result = str(e)
    print(json.dumps([path, result]), flush=True)
"""


def _fifo(p):
    os.mkfifo(p)


def _socket(p):
    s = socket.socket(socket.AF_UNIX)
    cwd = os.getcwd()
    os.chdir(p.parent)          # a socket's name must be short
    try:
        s.bind(p.name)
    finally:
        os.chdir(cwd)
    return s


SPECIAL = {
    # case: (files to make (name -> maker or bytes), path to open, expected)
    "fifo": ({"f.raw": _fifo}, "f.raw", NOT_REGULAR.format("a FIFO")),
    "fifo named csv": ({"f.csv": _fifo}, "f.csv", NOT_REGULAR.format("a FIFO")),
    "fifo sigmf data": ({"p.sigmf-data": _fifo, "p.sigmf-meta": GOOD_META.encode()},
                        "p.sigmf-data", NOT_REGULAR.format("a FIFO")),
    "fifo meta path": ({"m.sigmf-meta": _fifo, "m.sigmf-data": DATA}, "m.sigmf-meta",
                       NOT_REGULAR.format("a FIFO")),
    "fifo detached data": ({"g.hdr": "header", "g.det": _fifo}, "g.hdr",
                           NOT_REGULAR.format("a FIFO")),
    "fifo .det opened by name": ({"h.hdr": "header", "h.det": _fifo}, "h.det",
                                 NOT_REGULAR.format("a FIFO")),
    "socket": ({"s.raw": _socket}, "s.raw", NOT_REGULAR.format("a socket")),
    "/dev/zero": ({}, "/dev/zero", NOT_REGULAR.format("a character device")),
    "/dev/null": ({}, "/dev/null", NOT_REGULAR.format("a character device")),
    "block device": ({}, "block", NOT_REGULAR.format("a block device")),
    # metadata that is not a regular file is not read, and does not block
    "fifo sidecar": ({"c.raw": DATA, "c.raw.sigmf-meta": _fifo}, "c.raw", ["raw", "none", 4]),
    "fifo pair metadata": ({"q.sigmf-data": DATA, "q.sigmf-meta": _fifo}, "q.sigmf-data",
                           OPEN_FAILED),
    "fifo header, next sibling read": ({"k.det": DATA, "k.hdr": _fifo, "k.prm": "header"},
                                       "k.det", ["blue", "xdelta", 4]),
}


@pytest.fixture(scope="module")
def special_results(tmp_path_factory):
    d = tmp_path_factory.mktemp("special")
    sockets, paths = [], {}
    block = _block_device()
    for case, (files, path, _) in SPECIAL.items():
        for name, make in files.items():
            if isinstance(make, bytes):
                (d / name).write_bytes(make)
            elif make == "header":
                iqwriter.write_blue_header(str(d / name), 1e3, "cf32", total=4)
            else:
                sockets.append(make(d / name))
        paths[case] = block if path == "block" else path
    args = [p for p in paths.values() if p]
    proc = subprocess.Popen([sys.executable, "-c", OPEN_ALL] + args, stdout=subprocess.PIPE,
                            text=True, cwd=d)
    try:
        out, _ = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    got = dict(json.loads(line) for line in out.splitlines())
    yield {case: got.get(path, "blocked") for case, path in paths.items() if path}
    for s in sockets:
        if s is not None:
            s.close()


@pytest.mark.parametrize("case", SPECIAL)
def test_files_that_are_not_regular(special_results, case):
    if case not in special_results:
        pytest.skip("no openable block device here")
    want = SPECIAL[case][2]
    got = special_results[case]
    if isinstance(want, str):
        assert isinstance(got, str) and got.startswith(want), got
    else:
        assert got == want


# ---------------------------------------------------------------------------
# The core interface.

class Refusal(C.Structure):
    _fields_ = [("reason", C.c_int32), ("detail", C.c_char * 64)]


def test_core_reports_why_it_refused(tmp_path):
    from conftest import load_cores
    P = C.c_void_p
    lib = load_cores("iqreader", {
        "iqreader_create": (P, [C.c_char_p, C.c_int, C.c_int]),
        "iqreader_create_ex": (P, [C.c_char_p, C.c_int, C.c_int, C.POINTER(Refusal)]),
        "iqreader_destroy": (None, [P]),
        "iqreader_get_num_channels": (C.c_uint32, [P]),
    })
    (tmp_path / "a.sigmf").write_bytes(_tar(tarfile.USTAR_FORMAT))
    (tmp_path / "u.sigmf-data").write_bytes(DATA)
    (tmp_path / "u.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "ru16_be"}}))
    (tmp_path / "m.sigmf-meta").write_text(GOOD_META)
    (tmp_path / "d.sigmf-meta").write_text(json.dumps({"global": {"core:datatype": "ci8",
                                                                  "core:dataset": "../d.bin"}}))
    (tmp_path / "j.sigmf-meta").write_text("[]")
    (tmp_path / "ok.raw").write_bytes(DATA)
    cases = [("missing.raw", 0, b""), ("a.sigmf", 1, b""), ("/dev/zero", 2, b"a character device"),
             ("u.sigmf-data", 3, b"ru16_be"), ("j.sigmf-meta", 4, b""), ("m.sigmf-meta", 5, b""),
             ("d.sigmf-meta", 6, b"its core:dataset is not a file name in the metadata's folder"),
             (str(tmp_path), 2, b"a directory")]
    for name, reason, detail in cases:
        path = str(tmp_path / name).encode()
        why = Refusal(99, b"stale")
        assert lib.iqreader_create_ex(path, -1, 0, C.byref(why)) is None
        assert (why.reason, why.detail) == (reason, detail), name
        assert lib.iqreader_create_ex(path, -1, 0, None) is None
        assert lib.iqreader_create(path, -1, 0) is None
    why = Refusal(99, b"stale")
    assert lib.iqreader_create_ex(None, -1, 0, C.byref(why)) is None and why.reason == 0
    why = Refusal(99, b"stale")
    r = lib.iqreader_create_ex(str(tmp_path / "ok.raw").encode(), -1, 0, C.byref(why))
    assert r and (why.reason, why.detail) == (99, b"stale")      # untouched when it opens
    assert lib.iqreader_get_num_channels(r) == 1 and lib.iqreader_get_num_channels(None) == 0
    lib.iqreader_destroy(r)
