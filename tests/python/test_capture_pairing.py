"""A metadata document describes its own data file, always. A reader pairs a
document with a data file by their names (<base>.sigmf-meta with
<base>.sigmf-data before <base>, or the file its "core:dataset" names),
where the document is named and where its links land. So the capture writer
writes no document that would pair with another data file, replaces or
removes none that describes another recording, puts no capture where a
document not its own would describe it (nor at a document's own name), and
looks again at close, where another program may have recorded beside it;
two writers racing for one document name never both open. A reader reads a
file with its own document or refuses it.

Oracles: the sigmf library (it records the other recordings and reads them
back) and numpy. TESSORA_PAIRING_RACES sets the rounds of the two-process
race (60 here; a few thousand by hand)."""

import json
import os
import re

import numpy as np
import pytest

from tessora.iqreader import Reader
from tessora.iqwriter import Writer
from test_capture_replace import meta_of, record, samples, snapshot, temporaries

sigmf = pytest.importorskip("sigmf")

CANNOT_OPEN = "cannot open the capture for writing: "
PAIRS_ELSEWHERE = CANNOT_OPEN + "its metadata document would be read as that of another data file, '{}'"
ELSEWHERE = (CANNOT_OPEN + "its metadata file name holds the document of another recording, "
             "whose data file is '{}'")
DESCRIBED_BY = CANNOT_OPEN + "the SigMF metadata document '{}' is not this capture's"
METADATA_NAME = (CANNOT_OPEN + "a path ending in .sigmf-meta names a SigMF metadata document "
                 "(there, that of '{}')")
CLOSE_PAIRS_ELSEWHERE = ("failed to finalise the capture: its metadata document would now be read "
                         "as that of another data file, '{}'")
CLOSE_REPLACED = "failed to finalise the capture: its metadata document '{}' was replaced"
READ_ELSEWHERE = "cannot open capture: its SigMF metadata document describes another data file, '{}'"
READ_REFUSED = "cannot open capture: "
RACES = int(os.environ.get("TESSORA_PAIRING_RACES", "60"))

THEIRS = samples(100, seed=7)     # the other recording: ci16 elements, 100 samples


def refused(message):
    return pytest.raises(OSError, match="^" + re.escape(message))


def library_pair(data, x=THEIRS, datatype="ci16_le", rate=5e5):
    """A SigMF recording written with the sigmf library: data (a .sigmf-data
    path) and its .sigmf-meta."""
    data = str(data)
    scale = {"ci16_le": 32768, "cf32_le": 1}[datatype]
    dtype = {"ci16_le": "<i2", "cf32_le": "<f4"}[datatype]
    (x.view(np.float32) * scale).astype(dtype).tofile(data)
    rec = sigmf.SigMFFile(data_file=data, global_info={
        "core:datatype": datatype, "core:version": sigmf.__version__, "core:sample_rate": rate})
    rec.add_capture(0)
    rec.tofile(meta_of(data), overwrite=True)


def library_reads(data, x=THEIRS):
    """The sigmf library reads the recording at data as x."""
    got = sigmf.sigmffile.fromfile(str(data)).read_samples()
    np.testing.assert_allclose(got, x, rtol=0, atol=1e-6)


def reads(path, stype, x, hint="auto"):
    with Reader(path, hint) as r:
        assert r.sample_type == stype
        np.testing.assert_array_equal(r.read(10 * len(x) + 10), x)


# ---------------------------------------------------------------------------
# The capture's own document would describe another data file.

@pytest.mark.parametrize("meta", [None, b"", b'{"global": {"core:datatype": '],
                         ids=["no document", "empty document", "broken document"])
@pytest.mark.parametrize("ftype", ["raw", "csv"])
def test_a_sidecar_that_would_pair_with_a_sigmf_data_file_is_refused(tmp_path, meta, ftype):
    """rec.sigmf-data beside rec: a sidecar rec.sigmf-meta would be the
    document of rec.sigmf-data, not of rec."""
    data = tmp_path / "rec.sigmf-data"
    np.zeros(100, np.complex64).tofile(data)
    if meta is not None:
        (tmp_path / "rec.sigmf-meta").write_bytes(meta)
    before = snapshot(tmp_path)
    with refused(PAIRS_ELSEWHERE.format("rec.sigmf-data")):
        Writer(tmp_path / "rec", 1e6, ftype, "ci16", sidecar=True)
    assert snapshot(tmp_path) == before
    with pytest.raises(ValueError, match="^" + READ_REFUSED):
        Reader(data)                  # as before: it has no document of its own
    # Without a sidecar the capture opens and leaves the names it pairs by be.
    x = samples(100)
    record(tmp_path / "rec", ftype, x, "ci16", sidecar=False)
    assert {n: snapshot(tmp_path)[n] for n in before} == before
    reads(tmp_path / "rec", "ci16", x, "ci16")


def test_a_hard_link_of_the_capture_at_its_pair_name_keeps_its_document(tmp_path):
    """rec.sigmf-data a hard link of rec, which has its sidecar: recording rec
    again replaces rec with a new file, and rec.sigmf-data keeps the old
    samples, which the sidecar name's document goes on describing."""
    rec, pair = tmp_path / "rec", tmp_path / "rec.sigmf-data"
    old = samples(100, seed=1)
    record(rec, "raw", old, "ci16")
    os.link(rec, pair)
    before = snapshot(tmp_path)
    with refused(ELSEWHERE.format("rec.sigmf-data")):
        Writer(rec, 1e6, "raw", "cf32")
    assert snapshot(tmp_path) == before
    new = samples(100, seed=2)
    record(rec, "raw", new, "cf32", sidecar=False)
    assert os.path.exists(meta_of(pair))
    reads(pair, "ci16", old)
    library_reads(pair, old)
    reads(rec, "cf32", new)


# ---------------------------------------------------------------------------
# Where the links lead.

@pytest.mark.parametrize("ftype, name", [("sigmf", "rec.sigmf-data"), ("raw", "rec"),
                                         ("csv", "rec")])
def test_a_document_written_through_a_link_must_describe_the_capture_where_it_lands(
        tmp_path, ftype, name):
    """rec.sigmf-meta -> o/x.sigmf-meta, the document of the recording
    o/x.sigmf-data: writing it through the link would make o/x.sigmf-data
    read with this capture's document."""
    (tmp_path / "o").mkdir()
    library_pair(tmp_path / "o" / "x.sigmf-data")
    os.symlink("o/x.sigmf-meta", tmp_path / "rec.sigmf-meta")
    before = snapshot(tmp_path / "o")
    with refused(ELSEWHERE.format("o/x.sigmf-data")):
        Writer(tmp_path / name, 1e6, ftype, "cf32")
    assert snapshot(tmp_path / "o") == before and temporaries(tmp_path) == []
    library_reads(tmp_path / "o" / "x.sigmf-data")
    reads(tmp_path / "o" / "x.sigmf-data", "ci16", THEIRS)
    # A capture without a document there opens, and is read without it.
    x = samples(50, seed=3)
    record(tmp_path / "rec", ftype if ftype != "sigmf" else "raw", x, "cf32", sidecar=False)
    assert os.path.islink(tmp_path / "rec.sigmf-meta")
    assert snapshot(tmp_path / "o") == before
    reads(tmp_path / "rec", "cf32", x)


def test_a_reader_refuses_a_linked_document_of_another_recording(tmp_path):
    (tmp_path / "o").mkdir()
    library_pair(tmp_path / "o" / "x.sigmf-data")
    os.symlink("o/x.sigmf-meta", tmp_path / "rec.sigmf-meta")
    np.zeros(100, np.complex64).tofile(tmp_path / "rec.sigmf-data")
    for path in ("rec.sigmf-data", "rec.sigmf-meta"):
        with pytest.raises(ValueError, match="^" + re.escape(READ_ELSEWHERE.format("o/x.sigmf-data"))):
            Reader(tmp_path / path)
    # a raw capture at rec does not take it for its sidecar either
    os.remove(tmp_path / "rec.sigmf-data")
    x = samples(40, seed=4)
    x.tofile(tmp_path / "rec")
    with Reader(tmp_path / "rec") as r:
        assert (r.sample_type, r.fs_source) == ("cf32", "none")
        np.testing.assert_array_equal(r.read(100), x)


def test_a_linked_pair_is_recorded_through_its_links(tmp_path):
    """Both names of a pair linked into another folder: the document lands
    beside the data file it describes."""
    (tmp_path / "o").mkdir()
    library_pair(tmp_path / "o" / "x.sigmf-data")
    os.symlink("o/x.sigmf-data", tmp_path / "rec.sigmf-data")
    os.symlink("o/x.sigmf-meta", tmp_path / "rec.sigmf-meta")
    x = samples(60, seed=5)
    record(tmp_path / "rec.sigmf-data", "sigmf", x, "ci16")
    assert os.path.islink(tmp_path / "rec.sigmf-data") and os.path.islink(tmp_path / "rec.sigmf-meta")
    library_reads(tmp_path / "o" / "x.sigmf-data", x)
    reads(tmp_path / "rec.sigmf-data", "ci16", x)


@pytest.mark.parametrize("sidecar", [True, False])
def test_a_capture_through_a_link_is_refused_where_a_document_not_its_own_would_describe_it(
        tmp_path, sidecar):
    """c.iq -> store/t.iq, a raw capture with its sidecar: recording c.iq
    writes store/t.iq, which store/t.iq.sigmf-meta would describe."""
    (tmp_path / "store").mkdir()
    old = samples(30, seed=6)
    record(tmp_path / "store" / "t.iq", "raw", old, "ci16")
    os.symlink("store/t.iq", tmp_path / "c.iq")
    before = snapshot(tmp_path / "store")
    with refused(DESCRIBED_BY.format("store/t.iq.sigmf-meta")):
        Writer(tmp_path / "c.iq", 1e6, "raw", "cf32", sidecar=sidecar)
    assert snapshot(tmp_path / "store") == before
    reads(tmp_path / "store" / "t.iq", "ci16", old)


# ---------------------------------------------------------------------------
# A capture where another recording's document would describe it.

@pytest.mark.parametrize("ftype", ["raw", "csv", "blue"])
def test_a_data_file_at_the_pair_name_of_another_recordings_sidecar_is_refused(tmp_path, ftype):
    """rec has its sidecar rec.sigmf-meta; a capture without a document at
    rec.sigmf-data would take that document over (the pair comes first)."""
    x = samples(40, seed=8)
    record(tmp_path / "rec", "raw", x, "ci16")
    before = snapshot(tmp_path)
    with refused(DESCRIBED_BY.format("rec.sigmf-meta")):
        Writer(tmp_path / "rec.sigmf-data", 1e6, ftype, "cf32", sidecar=False)
    assert snapshot(tmp_path) == before
    reads(tmp_path / "rec", "ci16", x)


@pytest.mark.parametrize("ftype", ["raw", "csv", "blue"])
@pytest.mark.parametrize("sidecar", [True, False])
@pytest.mark.parametrize("through_link", [False, True])
def test_a_capture_at_a_documents_name_is_refused(tmp_path, ftype, sidecar, through_link):
    library_pair(tmp_path / "x.sigmf-data")
    path = tmp_path / "x.sigmf-meta"
    if through_link:
        os.symlink("x.sigmf-meta", tmp_path / "c.iq")
        path = tmp_path / "c.iq"
    before = snapshot(tmp_path)
    with refused(METADATA_NAME.format("x.sigmf-data")):
        Writer(path, 1e6, ftype, "cf32", sidecar=sidecar)
    assert snapshot(tmp_path) == before
    library_reads(tmp_path / "x.sigmf-data")
    # a name with no pair beside it is no capture's either
    with refused(METADATA_NAME.format("y.sigmf-data")):
        Writer(tmp_path / "y.sigmf-meta", 1e6, ftype, sidecar=sidecar)
    assert not os.path.exists(tmp_path / "y.sigmf-meta")


# ---------------------------------------------------------------------------
# Close looks again.

@pytest.mark.parametrize("with_document", [True, False])
def test_close_leaves_a_pair_recorded_beside_the_capture_meanwhile(tmp_path, with_document):
    """A raw capture with its sidecar is open at rec; another program records
    rec.sigmf-data (with its document, or not yet). The capture's document
    now pairs with rec.sigmf-data: close neither replaces the other
    program's document nor leaves its own to describe that file."""
    w = Writer(tmp_path / "rec", 1e6, "raw", "ci8")
    w.write(samples(100))
    theirs = samples(100, seed=9)
    if with_document:
        library_pair(tmp_path / "rec.sigmf-data", theirs, "cf32_le")
        expected = CLOSE_REPLACED.format("rec.sigmf-meta")
    else:
        theirs.tofile(tmp_path / "rec.sigmf-data")
        expected = CLOSE_PAIRS_ELSEWHERE.format("rec.sigmf-data")
    meta = (tmp_path / "rec.sigmf-meta").read_bytes()
    with pytest.raises(OSError, match="^" + re.escape(expected)):
        w.close()
    if with_document:
        assert (tmp_path / "rec.sigmf-meta").read_bytes() == meta
        reads(tmp_path / "rec.sigmf-data", "cf32", theirs)
        library_reads(tmp_path / "rec.sigmf-data", theirs)
    else:
        assert not os.path.exists(tmp_path / "rec.sigmf-meta")
        with pytest.raises(ValueError, match="^" + READ_REFUSED):
            Reader(tmp_path / "rec.sigmf-data")
    assert temporaries(tmp_path) == []


def test_close_leaves_a_document_another_program_rewrote(tmp_path):
    """The sidecar rewritten in place (same file, other text) is not the
    writer's any more."""
    p = tmp_path / "c.iq"
    w = Writer(p, 1e6, "raw", "ci16")
    w.write(samples(10))
    with open(meta_of(p), "r+") as f:
        doc = json.load(f)
        doc["global"]["core:description"] = "annotated by hand"
        f.seek(0)
        f.truncate()
        json.dump(doc, f)
    text = open(meta_of(p)).read()
    with pytest.raises(OSError, match="^" + re.escape(CLOSE_REPLACED.format("c.iq.sigmf-meta"))):
        w.close()
    assert open(meta_of(p)).read() == text


# ---------------------------------------------------------------------------
# Two processes at once.

def race_round(folder, seed):
    """Forks a SigMF writer at rec.sigmf-data and a raw writer with its sidecar
    at rec, released together; each writes its samples and closes. Returns
    which opened, as {kind: True/False}."""
    kinds = {"sigmf": ("rec.sigmf-data", "sigmf", "ci8"), "raw": ("rec", "raw", "ci16")}
    go_r, go_w = os.pipe()
    pids = {}
    for i, (kind, (name, ftype, stype)) in enumerate(kinds.items()):
        out_r, out_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(go_w)
                os.read(go_r, 1)
                try:
                    w = Writer(os.path.join(folder, name), 1e6, ftype, stype)
                except OSError:
                    os.write(out_w, b"0")
                else:
                    w.write(samples(64, seed=seed + i))
                    w.close()
                    os.write(out_w, b"1")
                code = 0
            finally:
                os._exit(code)
        os.close(out_w)
        pids[kind] = (pid, out_r)
    os.close(go_r)
    os.write(go_w, b"xx")
    os.close(go_w)
    opened = {}
    for kind, (pid, out_r) in pids.items():
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        opened[kind] = os.read(out_r, 1) == b"1"
        os.close(out_r)
    return opened


def test_two_processes_racing_for_one_document_name(tmp_path):
    """Bounded and randomised (the exact interleavings are pinned in
    capture_writer_test): never both open, and what opened reads back with
    its own document."""
    wins = {"sigmf": 0, "raw": 0}
    for n in range(RACES):
        folder = tmp_path / str(n)
        folder.mkdir()
        opened = race_round(str(folder), 100 * n)
        assert not all(opened.values()), f"round {n}: both opened"
        if opened["sigmf"]:
            wins["sigmf"] += 1
            reads(folder / "rec.sigmf-data", "ci8", samples(64, seed=100 * n))
            library_reads(folder / "rec.sigmf-data", samples(64, seed=100 * n))
            assert not os.path.exists(folder / "rec")
        if opened["raw"]:
            wins["raw"] += 1
            with Reader(folder / "rec") as r:
                assert (r.sample_type, r.fs_source) == ("ci16", "core:sample_rate")
                np.testing.assert_array_equal(r.read(100), samples(64, seed=100 * n + 1))
            assert not os.path.exists(folder / "rec.sigmf-data")
        assert temporaries(folder) == []
    assert sum(wins.values()) > 0


# ---------------------------------------------------------------------------
# The reader.

def test_a_sigmf_data_file_whose_document_names_another_dataset_is_refused(tmp_path):
    """rec.sigmf-meta names rec.bin in core:dataset: it is rec.bin's document,
    and rec.sigmf-data beside it has none."""
    (THEIRS.view(np.float32) * 32768).astype("<i2").tofile(tmp_path / "rec.bin")
    rec = sigmf.SigMFFile(data_file=str(tmp_path / "rec.bin"), global_info={
        "core:datatype": "ci16_le", "core:version": sigmf.__version__})
    rec.add_capture(0)
    rec.tofile(str(tmp_path / "rec.sigmf-meta"))
    assert json.loads((tmp_path / "rec.sigmf-meta").read_text())["global"]["core:dataset"] == "rec.bin"
    np.zeros(100, np.complex64).tofile(tmp_path / "rec.sigmf-data")
    with pytest.raises(ValueError, match="^" + re.escape(READ_ELSEWHERE.format("rec.bin"))):
        Reader(tmp_path / "rec.sigmf-data")
    reads(tmp_path / "rec.sigmf-meta", "ci16", THEIRS)
    with pytest.warns(UserWarning, match="using `rec.bin` specified by core:dataset"):
        library_reads(tmp_path / "rec.sigmf-meta")
