"""A writer at a path that already holds a capture: nothing there changes
unless the new capture opens; the new files keep what the earlier ones had
(their mode, owner and group, the refusal of a file the caller may not
write or whose owner it cannot keep, the links to a document); no document
of the earlier capture describes the new one, and the document of another
recording is neither replaced nor removed; a second writer is refused, with
that reason, while the first has the path, and a writer whose file was
replaced fails its close; and the temporaries a killed writer leaves are
cleared by the next writer at that path.

The permission checks run in a child without capabilities, so that they
bite under root (CI) as they do for any user. TESSORA_KILL_TRIALS sets how
many killed writers that left temporaries behind each kind must see (one
here; a few hundred by hand)."""

import contextlib
import ctypes
import json
import os
import pathlib
import re
import signal
import stat
import time
import traceback

import numpy as np
import pytest

from tessora.iqreader import Reader
from tessora.iqwriter import Writer
from test_capture_open import path_of_length

sigmf = pytest.importorskip("sigmf")

END_KEY = "sigforge:data_bytes"
CANNOT_OPEN = "cannot open the capture for writing"
HELD = CANNOT_OPEN + ": another writer has this path open"
KINDS = [("raw", "c.iq"), ("csv", "c.iq"), ("sigmf", "c.sigmf-data"), ("blue", "c.iq")]
MODE_BITS = 0o777


def meta_of(path):
    path = str(path)
    return path[:-len("data")] + "meta" if path.endswith(".sigmf-data") else path + ".sigmf-meta"


def samples(n, seed=1):
    """Values every wire type used here holds exactly."""
    rng = np.random.default_rng(seed)
    return (rng.integers(-128, 128, (n, 2)) / 128).astype(np.float32).view(np.complex64).ravel()


def record(path, ftype, x, stype="ci16", **kw):
    with Writer(path, 1e6, ftype, stype, **kw) as w:
        w.write(x)


def snapshot(folder):
    """Every name in folder with its bytes (a link's target for a link)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        out[name] = ("->" + os.readlink(p)) if os.path.islink(p) else (
            open(p, "rb").read() if os.path.isfile(p) else "folder")
    return out


def temporaries(folder):
    return [n for n in os.listdir(folder) if n.startswith(".iqwriter-")]


# ---------------------------------------------------------------------------
# No document of an earlier capture describes the new one.

@pytest.mark.parametrize("ftype", ["raw", "csv", "blue"])
def test_recording_without_a_document_removes_the_earlier_one(tmp_path, ftype):
    p = tmp_path / "c.iq"
    record(p, "raw", samples(50), "ci16", endian="be")         # with its sidecar
    assert os.path.exists(meta_of(p))
    x = samples(100, seed=2)
    record(p, ftype, x, "cf32", sidecar=False)
    assert os.listdir(tmp_path) == ["c.iq"]
    with Reader(p) as r:
        assert (r.file_type, r.sample_type, r.endian) == (ftype, "cf32", "le")
        assert r.fs_source == ("xdelta" if ftype == "blue" else "none")
        np.testing.assert_array_equal(r.read(1000), x)


def test_a_linked_document_is_unlinked_not_its_target(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    p = tmp_path / "c.iq"
    record(p, "raw", samples(10), "ci16")
    os.replace(meta_of(p), docs / "kept.json")
    os.symlink("docs/kept.json", meta_of(p))
    kept = (docs / "kept.json").read_bytes()
    record(p, "raw", samples(10), "cf32", sidecar=False)
    assert not os.path.lexists(meta_of(p)) and (docs / "kept.json").read_bytes() == kept
    with Reader(p) as r:
        assert r.sample_type == "cf32" and r.fs_source == "none"


# ---------------------------------------------------------------------------
# The document of another recording is neither replaced nor removed.

ELSEWHERE = (CANNOT_OPEN + ": its metadata file name holds the document of another recording, "
             "whose data file is '{}'")


def pair_beside(folder):
    """A SigMF recording whose document is also the sidecar name of rec."""
    record(folder / "rec.sigmf-data", "sigmf", samples(100))


def sidecar_of_rec(folder):
    """A raw capture whose sidecar is also the document name of rec.sigmf-data."""
    record(folder / "rec", "raw", samples(100))


def dataset_beside(folder):
    """A document that names its data file (a non-conforming dataset)."""
    (samples(100).view(np.float32) * 32768).astype("<i2").tofile(folder / "rec.bin")
    (folder / "rec.sigmf-meta").write_text(json.dumps({
        "global": {"core:datatype": "ci16_le", "core:version": "1.0.0",
                   "core:dataset": "rec.bin"},
        "captures": [{"core:sample_start": 0}], "annotations": []}))


def dataset_holding_nul(folder):
    """A document whose "core:dataset" holds a NUL: no file has such a name,
    rec.bin beside it notwithstanding, so it describes nothing."""
    dataset_beside(folder)
    doc = json.loads((folder / "rec.sigmf-meta").read_text())
    doc["global"]["core:dataset"] = "rec.bin\0.other"
    (folder / "rec.sigmf-meta").write_text(json.dumps(doc))


def stale_pair(folder):
    """A SigMF document whose data file is gone: it describes nothing."""
    pair_beside(folder)
    os.remove(folder / "rec.sigmf-data")


@pytest.mark.parametrize("setup, described, ftype, name, sidecar, opens", [
    (pair_beside, "rec.sigmf-data", "raw", "rec", True, False),
    (pair_beside, "rec.sigmf-data", "csv", "rec", True, False),
    (pair_beside, "rec.sigmf-data", "raw", "rec", False, True),
    (pair_beside, "rec.sigmf-data", "csv", "rec", False, True),
    (pair_beside, "rec.sigmf-data", "blue", "rec", True, True),
    (sidecar_of_rec, "rec", "sigmf", "rec.sigmf-data", True, False),
    (dataset_beside, "rec.bin", "sigmf", "rec.sigmf-data", True, False),
    (dataset_beside, "rec.bin", "csv", "rec", True, False),
    (dataset_beside, "rec.bin", "raw", "rec", False, True),
    (dataset_beside, "rec.bin", "blue", "rec", False, True),
    (dataset_holding_nul, None, "raw", "rec", False, True),
    (stale_pair, None, "raw", "rec", False, True),
])
def test_a_document_of_another_recording_stays(tmp_path, setup, described, ftype, name, sidecar,
                                               opens):
    """A capture that writes no document of its own opens beside another
    recording's and is read without it; one that would write its own there
    is refused and changes nothing."""
    setup(tmp_path)
    meta = tmp_path / "rec.sigmf-meta"
    before = snapshot(tmp_path)
    x = samples(50, seed=2)
    if opens:
        record(tmp_path / name, ftype, x, "cf32", sidecar=sidecar)
        with Reader(tmp_path / name) as r:
            assert (r.file_type, r.sample_type) == (ftype, "cf32")
            assert (r.fs_source, r.fc_source) == ("xdelta" if ftype == "blue" else "none", "none")
            np.testing.assert_array_equal(r.read(100), x)
    else:
        with pytest.raises(OSError, match=re.escape(ELSEWHERE.format(described))):
            Writer(tmp_path / name, 2e6, ftype, "cf32", sidecar=sidecar)
        assert snapshot(tmp_path) == before
    if described is None:
        assert not os.path.exists(meta), "a document that describes nothing is the path's own"
        return
    assert {n: before[n] for n in (described, meta.name)} == {
        n: snapshot(tmp_path)[n] for n in (described, meta.name)}
    # the document still opens its own data, as does the pair's data file
    for path in [meta] + ([tmp_path / described] if setup is pair_beside else []):
        with Reader(path) as r:
            assert (r.sample_type, r.fs) == ("ci16", 0.0 if setup is dataset_beside else 1e6)
            np.testing.assert_array_equal(r.read(1000), samples(100))
    if setup is pair_beside:
        pair = sigmf.sigmffile.fromfile(str(tmp_path / "rec.sigmf-data"))
        np.testing.assert_array_equal(pair.read_samples().astype(np.complex64), samples(100))


@pytest.mark.parametrize("ftype", ["raw", "csv"])
def test_following_a_capture_beside_another_recording_ignores_its_end(tmp_path, ftype):
    """rec.sigmf-meta declares that rec.sigmf-data ends after 400 bytes: a
    follower of rec, recorded without a sidecar, reads on past that point and
    waits for more once it has caught up, before and after rec's close."""
    pair_beside(tmp_path)
    assert json.loads((tmp_path / "rec.sigmf-meta").read_text())["global"][END_KEY] == 400
    x = samples(300, seed=3)
    w = Writer(tmp_path / "rec", 1e6, ftype, "cf32", sidecar=False)
    w.write(x[:200])
    w.flush()
    with Reader(tmp_path / "rec") as r:
        r.follow_timeout_ms = 150
        got = [r.read_follow(1000)]
        assert len(r.read_follow(1000)) == 0 and r.ending == "timeout"
        w.write(x[200:])
        w.close()
        got.append(r.read_follow(1000))
        assert len(r.read_follow(1000)) == 0 and r.ending == "timeout"
    np.testing.assert_array_equal(np.concatenate(got), x)


# ---------------------------------------------------------------------------
# A failed open changes nothing.

@pytest.mark.parametrize("length", [245, 250, 255])
@pytest.mark.parametrize("ftype", ["raw", "csv"])
def test_open_that_cannot_name_its_sidecar_leaves_the_earlier_capture(tmp_path, length, ftype):
    """A name of 245 characters or more is a file name, but its sidecar's
    (11 more) is not."""
    p = tmp_path / ("x" * length)
    record(p, "raw", samples(40), "ci16", sidecar=False)
    before = snapshot(tmp_path)
    with pytest.raises(OSError, match=CANNOT_OPEN):
        Writer(p, 2e6, ftype)
    assert snapshot(tmp_path) == before


def test_open_refused_by_a_folder_at_the_document_name_leaves_the_earlier_capture(tmp_path):
    p = tmp_path / "c.sigmf-data"
    record(p, "sigmf", samples(40))
    os.replace(meta_of(p), tmp_path / "moved")
    os.mkdir(meta_of(p))
    before = snapshot(tmp_path)
    with pytest.raises(OSError, match=CANNOT_OPEN):
        Writer(p, 2e6, "sigmf")
    assert snapshot(tmp_path) == before


META_NAME_LONG = (CANNOT_OPEN + ": the name of its SigMF metadata file would be longer than "
                  "1023 bytes, the longest name written (and the longest a reader looks for)")


@pytest.mark.parametrize("ftype, suffix, length, opens", [
    ("sigmf", ".sigmf-data", 1023, True),     # its document: 1023 bytes
    ("sigmf", ".sigmf-data", 1024, False),
    ("raw", ".iq", 1012, True),               # its sidecar: 1012 + 11 bytes
    ("raw", ".iq", 1013, False),
    ("csv", ".iq", 1013, False),
])
def test_a_metadata_name_longer_than_1023_bytes_is_refused_for_that(tmp_path, ftype, suffix,
                                                                    length, opens):
    path = path_of_length(tmp_path, length, suffix)
    x = samples(20)
    if opens:
        record(path, ftype, x, "ci8")
        with Reader(path) as r:
            assert (r.sample_type, r.fs_source) == ("ci8", "core:sample_rate")
            np.testing.assert_array_equal(r.read(100), x)
        return
    with pytest.raises(OSError, match="^" + re.escape(META_NAME_LONG)):
        Writer(path, 1e6, ftype)
    assert os.listdir(os.path.dirname(path)) == []
    if ftype == "sigmf":
        return
    record(path, ftype, x, "ci8", sidecar=False)        # without a document it opens
    with Reader(path, "ci8") as r:
        assert (r.file_type, r.fs_source) == (ftype, "none")
        np.testing.assert_array_equal(r.read(100), x)


# ---------------------------------------------------------------------------
# What the earlier files had.

@pytest.mark.parametrize("ftype, name", KINDS)
def test_replacement_takes_the_earlier_files_mode(tmp_path, ftype, name):
    p = tmp_path / name
    record(p, ftype, samples(10))
    os.chmod(p, 0o600)
    documented = ftype != "blue"
    if documented:
        os.chmod(meta_of(p), 0o640)
    record(p, ftype, samples(20), "cf32")
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600, "readable by the owner only, as before"
    if documented:
        assert stat.S_IMODE(os.stat(meta_of(p)).st_mode) == 0o640


def test_new_files_take_the_mode_of_creation(tmp_path):
    old = os.umask(0o027)
    try:
        record(tmp_path / "n.iq", "raw", samples(4))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "n.iq").st_mode) == 0o640
    assert stat.S_IMODE(os.stat(meta_of(tmp_path / "n.iq")).st_mode) == 0o640


class _CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _CapData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                ("inheritable", ctypes.c_uint32)]


def in_child_without_capabilities(fn, groups=None, user=None):
    """Runs fn in a forked child that holds no capabilities: root's permission
    checks are then those of any user (owner, group and other bits, with no
    override). groups, when given, become the child's supplementary groups
    first; user, when given, becomes its user and group id. Skips when that
    cannot be done."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if groups is not None or user is not None:
                try:
                    os.setgroups(groups or [])
                    if user is not None:
                        os.setgid(user)
                        os.setuid(user)
                except PermissionError:
                    os._exit(77)
            libc = ctypes.CDLL(None, use_errno=True)
            header, data = _CapHeader(0x20080522, 0), (_CapData * 2)()   # version 3: none at all
            code = 77 if libc.capset(ctypes.byref(header), data) != 0 else 1
            if code == 1:
                fn()
                code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WEXITSTATUS(status) == 77:
        pytest.skip("the capabilities of this process cannot be dropped")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


@pytest.mark.parametrize("ftype, name", KINDS)
@pytest.mark.parametrize("owner", ["read-only", "another user's", "read-only document"])
def test_a_file_the_caller_may_not_write_is_not_replaced(tmp_path, ftype, name, owner):
    p = tmp_path / name
    # A blue writer removes the document of an earlier capture: it must not
    # remove one it could not have written either.
    record(p, "raw" if ftype == "blue" else ftype, samples(30))
    victim = meta_of(p) if owner == "read-only document" else p
    if owner == "another user's":
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        os.chown(victim, 65534, 65534)
        os.chmod(victim, 0o644)
    else:
        os.chmod(victim, 0o444)
    before = snapshot(tmp_path)

    def attempt():
        try:
            os.close(os.open(victim, os.O_WRONLY))
            raise AssertionError("the child may write the file: the check proves nothing")
        except PermissionError:
            pass
        try:
            Writer(p, 2e6, ftype, "cf32")
        except OSError as e:
            assert CANNOT_OPEN in str(e)
        else:
            raise AssertionError("the writer replaced a file its caller could not write")
        assert snapshot(tmp_path) == before
        record(tmp_path / "fresh.iq", "raw", samples(3))    # the folder itself is writable

    in_child_without_capabilities(attempt)


OWNER = CANNOT_OPEN + ": the earlier file '{}' is another user's, or of a group the caller is not in"
GROUP, OTHER = 4242, 65534     # a group nobody here is in; another user
ROOT = 0


def owners(folder):
    return {n: (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
            for n in os.listdir(folder) for st in [os.lstat(os.path.join(folder, n))]}


# caller: None for this process (root, every capability), else the groups of
# a child without capabilities (uid 0, which owns the folder); the earlier data
# file's and document's owner and group (all 0664); which of them the open is
# refused for, or None when it opens.
OWNER_CASES = [
    ("root", None, (OTHER, GROUP), (OTHER, GROUP), None),
    ("group member", [GROUP], (OTHER, GROUP), (OTHER, GROUP), "data"),
    ("group member, document only", [GROUP], (ROOT, ROOT), (OTHER, GROUP), "document"),
    ("owner outside the group", [], (ROOT, GROUP), (ROOT, GROUP), "data"),
    ("owner in the group", [GROUP], (ROOT, GROUP), (ROOT, GROUP), None),
]


@pytest.mark.parametrize("ftype, name, groups, data_owner, doc_owner, refused", [
    pytest.param(ftype, name, *case[1:], id=f"{case[0]}-{ftype}")
    for case in OWNER_CASES for ftype, name in KINDS
    if not (case[-1] == "document" and ftype == "blue")])    # BLUE has no document
def test_the_earlier_owner_and_group_are_kept_or_the_open_refused(
        tmp_path, ftype, name, groups, data_owner, doc_owner, refused):
    if os.geteuid() != 0:
        pytest.skip("giving files to other users needs root")
    documented = ftype != "blue"
    p = tmp_path / name
    record(p, ftype, samples(30))
    for path, (uid, gid) in [(p, data_owner)] + ([(meta_of(p), doc_owner)] if documented else []):
        os.chown(path, uid, gid)
        os.chmod(path, 0o664)
    before, owned = snapshot(tmp_path), owners(tmp_path)
    x = samples(40, seed=4)

    def attempt():
        if refused is None:
            record(p, ftype, x, "cf32")
            return
        victim = p if refused == "data" else meta_of(p)
        os.close(os.open(victim, os.O_WRONLY))          # the caller may write it
        with pytest.raises(OSError, match=re.escape(OWNER.format(os.path.basename(victim)))):
            Writer(p, 2e6, ftype, "cf32")
        assert snapshot(tmp_path) == before and owners(tmp_path) == owned

    if groups is None:
        attempt()
    else:
        in_child_without_capabilities(attempt, groups)
    assert owners(tmp_path) == owned, "data file and document keep owner, group and mode"
    with Reader(p) as r:
        assert r.sample_type == ("ci16" if refused else "cf32")
        np.testing.assert_array_equal(r.read(100), samples(30) if refused else x)


def creation_mode():
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


USER = 1001


@contextlib.contextmanager
def searchable_by_all(folder):
    """Every folder above folder lets any user through (o+x) while the block
    runs: the writer names its files from the root."""
    changed = []
    for up in reversed(pathlib.Path(folder).parents):
        mode = stat.S_IMODE(os.stat(up).st_mode)
        if not mode & stat.S_IXOTH:
            os.chmod(up, mode | stat.S_IXOTH)
            changed.append((up, mode))
    try:
        yield
    finally:
        for up, mode in changed:
            os.chmod(up, mode)


@pytest.mark.parametrize("earlier", ["data file", "document"])
def test_files_root_adds_to_a_capture_take_its_owner_and_group(tmp_path, earlier):
    """A capture of user 1001 with one of its files (the raw data file, or
    only its sidecar): root recording it again with a sidecar gives the new
    file that capture's owner and group, and the owner then records at its
    own path again."""
    if os.geteuid() != 0:
        pytest.skip("giving files to other users needs root")
    folder = tmp_path / "user"
    folder.mkdir()
    os.chown(folder, USER, USER)
    p = folder / "c.iq"
    record(p, "raw", samples(30), "ci16", sidecar=earlier == "document")
    if earlier == "document":
        os.remove(p)
    kept = meta_of(p) if earlier == "document" else p
    os.chown(kept, USER, USER)
    os.chmod(kept, 0o640)
    record(p, "raw", samples(40), "cf32")
    added = os.path.basename(p if earlier == "document" else meta_of(p))
    assert owners(folder) == {os.path.basename(kept): (USER, USER, 0o640),
                              added: (USER, USER, creation_mode())}
    x = samples(50, seed=5)
    with searchable_by_all(folder):
        in_child_without_capabilities(lambda: record(p, "raw", x, "ci8"), user=USER)
    with Reader(p) as r:
        assert (r.sample_type, r.fs_source) == ("ci8", "core:sample_rate")
        np.testing.assert_array_equal(r.read(100), x)


@pytest.mark.parametrize("mode, setgid_folder, group_after", [
    pytest.param(0o644, False, ROOT, id="0644"),     # the group grants what others get
    pytest.param(0o600, False, ROOT, id="0600"),
    pytest.param(0o664, False, None, id="0664"),     # it grants more: refused
    pytest.param(0o640, False, None, id="0640"),
    pytest.param(0o664, True, GROUP, id="0664 in a setgid folder of the group"),
])
def test_an_owner_outside_the_files_group_records_it_again_where_the_group_allows(
        tmp_path, mode, setgid_folder, group_after):
    """The owner has left the group of its capture: the new files cannot be
    given that group. Where the group grants nothing that everyone else is not
    granted, it decides nobody's access and the new files keep the group they
    were made with; where a folder gives them that group, nothing needs
    changing. Otherwise the open is refused."""
    if os.geteuid() != 0:
        pytest.skip("giving files to other groups needs root")
    folder = tmp_path / "f"
    folder.mkdir()
    if setgid_folder:
        os.chown(folder, ROOT, GROUP)
        os.chmod(folder, 0o2775)
    p = folder / "c.iq"
    record(p, "raw", samples(30))
    for path in (p, meta_of(p)):
        os.chown(path, ROOT, GROUP)
        os.chmod(path, mode)
    before = snapshot(folder)
    x = samples(40, seed=4)

    def attempt():
        if group_after is None:
            with pytest.raises(OSError, match=re.escape(OWNER.format("c.iq"))):
                Writer(p, 2e6, "raw", "cf32")
            assert snapshot(folder) == before
        else:
            record(p, "raw", x, "cf32")

    in_child_without_capabilities(attempt, groups=[])
    want = {n: (ROOT, GROUP if group_after is None else group_after, mode)
            for n in ("c.iq", "c.iq.sigmf-meta")}
    assert owners(folder) == want
    with Reader(p) as r:
        assert r.sample_type == ("ci16" if group_after is None else "cf32")


def test_documents_are_written_through_their_links(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    pair = tmp_path / "c.sigmf-data"
    (docs / "pair.json").write_text("{}")
    os.symlink("docs/pair.json", meta_of(pair))                       # relative
    raw = tmp_path / "r.iq"
    (docs / "side.json").write_text("{}")
    os.symlink(docs / "side.json", meta_of(raw))                      # absolute
    x = samples(64)
    record(pair, "sigmf", x)
    record(raw, "raw", x, "ci8")
    for data, target, datatype in [(pair, docs / "pair.json", "ci16_le"),
                                   (raw, docs / "side.json", "ci8")]:
        assert os.path.islink(meta_of(data))
        meta = json.loads(target.read_text())
        sigmf.SigMFFile(metadata=meta).validate()
        assert meta["global"]["core:datatype"] == datatype
        assert meta["global"][END_KEY] == os.path.getsize(data)
        with Reader(data) as r:
            np.testing.assert_array_equal(r.read(100), x)
    assert sorted(os.listdir(docs)) == ["pair.json", "side.json"]
    assert temporaries(tmp_path) == [] and temporaries(docs) == []


def test_a_linked_capture_is_written_through_and_typed_on_appearance(tmp_path):
    data = tmp_path / "store"
    data.mkdir()
    link = tmp_path / "c.iq"
    os.symlink("store/target.iq", link)
    record(link, "raw", samples(8), "ci16")
    assert os.path.islink(link) and os.path.getsize(data / "target.iq") == 32
    os.chmod(data / "target.iq", 0o600)
    record(link, "raw", samples(8), "cf32")
    assert os.path.islink(link) and os.path.getsize(data / "target.iq") == 64
    assert stat.S_IMODE(os.stat(data / "target.iq").st_mode) == 0o600


def test_hard_links_keep_the_earlier_capture(tmp_path):
    p = tmp_path / "c.iq"
    record(p, "raw", samples(8), "ci16", sidecar=False)
    before = p.read_bytes()
    os.link(p, tmp_path / "kept.iq")
    record(p, "raw", samples(8), "cf32", sidecar=False)
    assert (tmp_path / "kept.iq").read_bytes() == before != p.read_bytes()


# ---------------------------------------------------------------------------
# Two writers at one path.

@pytest.mark.parametrize("ftype, name", KINDS)
def test_a_second_writer_at_an_open_path_is_refused(tmp_path, ftype, name):
    p = tmp_path / name
    x = samples(300)
    first = Writer(p, 1e6, ftype, "ci16")
    first.write(x[:100])
    with pytest.raises(OSError, match=HELD):
        Writer(p, 2e6, ftype, "cf32")
    first.write(x[100:])
    first.close()
    with Reader(p) as r:
        assert r.sample_type == "ci16"
        np.testing.assert_array_equal(r.read(1000), x)
    assert temporaries(tmp_path) == []
    record(p, ftype, x[:5], "cf32")            # closed, the path is free again


def test_a_writer_in_another_process_holds_the_path_until_it_dies(tmp_path):
    p = tmp_path / "c.iq"
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            w = Writer(p, 1e6, "raw", "ci16")
            w.write(samples(10))
            w.flush()
            os.write(ready_w, b"x")
            time.sleep(60)
        finally:
            os._exit(1)
    try:
        assert os.read(ready_r, 1) == b"x"
        with pytest.raises(OSError, match=HELD):
            Writer(p, 1e6)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(ready_r)
        os.close(ready_w)
    record(p, "raw", samples(10), "cf32")
    with Reader(p) as r:
        assert r.sample_type == "cf32"


@pytest.mark.parametrize("ftype, name", KINDS)
def test_a_writer_whose_file_was_replaced_fails_and_describes_nothing(tmp_path, ftype, name):
    """Another capture put at the path while the writer is open (as by a
    writer that opened in the same instant): the first writer's close says
    it failed and writes no document over the other capture's."""
    p = tmp_path / name
    w = Writer(p, 1e6, ftype, "ci16")
    w.write(samples(100))
    other = tmp_path / "other"
    samples(7).tofile(other)
    os.replace(other, p)
    meta = open(meta_of(p)).read() if ftype != "blue" else None
    with pytest.raises(OSError, match="failed to finalise the capture"):
        w.close()
    assert p.read_bytes() == samples(7).tobytes()
    if meta is not None:
        assert open(meta_of(p)).read() == meta and END_KEY not in json.loads(meta)["global"]
    assert temporaries(tmp_path) == []


def test_a_writer_opened_by_a_relative_path_closes_where_it_opened(tmp_path):
    """close() checks the path and completes the document where the capture
    is, wherever the process has gone since."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    cwd = os.getcwd()
    os.chdir(tmp_path / "a")
    try:
        w = Writer("rel.iq", 1e6, "raw", "ci16")
        w.write(samples(10))
        os.chdir(tmp_path / "b")
        w.close()
    finally:
        os.chdir(cwd)
    assert os.listdir(tmp_path / "b") == []
    meta = json.loads((tmp_path / "a" / "rel.iq.sigmf-meta").read_text())
    assert meta["global"][END_KEY] == 40


# ---------------------------------------------------------------------------
# Killed writers.

KILL_TRIALS = int(os.environ.get("TESSORA_KILL_TRIALS", "1"))


def writer_loop(path, ftype, seed):
    """A child that records the path over and over until it is killed."""
    rng = np.random.default_rng(seed)
    try:
        while True:
            with Writer(path, 1e6, ftype, ["ci16", "cf32"][int(rng.integers(2))],
                        fc=1e9, sidecar=bool(rng.integers(4))) as w:
                w.write(samples(int(rng.integers(1, 3000))))
    finally:
        os._exit(1)


@pytest.mark.parametrize("ftype, name", KINDS)
def test_temporaries_of_killed_writers_are_cleared_by_the_next(tmp_path, ftype, name):
    p = str(tmp_path / name)
    rng = np.random.default_rng(list(map(ord, ftype)))
    seen = kills = 0
    while seen < KILL_TRIALS:
        assert kills < 200 * KILL_TRIALS, f"no kill of {kills} left a temporary behind"
        pid = os.fork()
        if pid == 0:
            writer_loop(p, ftype, kills)
        time.sleep(float(rng.uniform(0.005, 0.03)))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        kills += 1
        if not temporaries(tmp_path):
            continue
        seen += 1
        x = samples(50, seed=kills)
        record(p, ftype, x, "cf32")
        assert temporaries(tmp_path) == [], f"kill {kills}"
        assert set(os.listdir(tmp_path)) <= {name, os.path.basename(meta_of(p))}
        with Reader(p) as r:
            assert r.sample_type == "cf32", f"kill {kills}"
            np.testing.assert_array_equal(r.read(100), x)
