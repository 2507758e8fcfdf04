"""Captures followed while their writer is at work: every file appears on
disk already typed (BLUE header, metadata document), a follower ends at the
writer's close -- the BLUE data_size, declared at open or set at close, or the
end marker of the metadata document -- and at its timeout after a kill, and
it reads every sample written exactly once.

The live trials fork a writer process that writes blocks of random sizes,
flushes at random and closes or is killed, while this process follows from
the moment the file exists. TESSORA_FOLLOW_TRIALS sets the trials per kind
(a few here; a few hundred by hand catch a race of one in a hundred)."""

import json
import math
import os
import signal
import struct
import threading
import time
import traceback

import numpy as np
import pytest

from tessora.iqreader import Reader
from tessora.iqwriter import Writer

sigmf = pytest.importorskip("sigmf")
from sigmf import sigmffile  # noqa: E402

NAMES = ["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]
SIZES = [8, 16, 8, 4, 2, 4, 8, 4, 2, 1]
DATATYPES = ["cf32_le", "cf64_le", "ci32_le", "ci16_le", "ci8", "rf32_le", "rf64_le", "ri32_le",
             "ri16_le", "ri8"]
END_KEY = "sigforge:data_bytes"
# kind: (file_type, capture name, typed by a metadata document)
KINDS = {
    "raw": ("raw", "cap.iq", True),
    "csv": ("csv", "cap.csv", True),
    "sigmf": ("sigmf", "cap.sigmf-data", True),
    "blue": ("blue", "cap.blue", False),
    "blue_total": ("blue", "cap.blue", False),
    "csv_unnamed": ("csv", "cap.txt", True),     # only its sidecar says CSV
    "blue_empty": ("blue", "cap.blue", False),   # closed (or killed) before any sample
}


def meta_path(path):
    path = str(path)
    return path[:-len("data")] + "meta" if path.endswith(".sigmf-data") else path + ".sigmf-meta"


def read_meta(path):
    meta = json.loads(open(meta_path(path)).read())
    sigmf.SigMFFile(metadata=meta).validate()
    return meta


def exact_samples(rng, n, stype):
    """Samples every wire type holds exactly (k/128), as a follower returns them."""
    x = (rng.integers(-128, 128, (n, 2)) / 128).astype(np.float32).view(np.complex64).ravel()
    return x if NAMES.index(stype) < 5 else x.real.astype(np.complex64)


# ---------------------------------------------------------------------------
# Files appear typed.

@pytest.mark.parametrize("stype", ["ci16", "cf64", "i8"])
@pytest.mark.parametrize("kind", ["raw", "csv", "sigmf", "blue"])
def test_capture_is_typed_on_disk_from_open(tmp_path, kind, stype):
    """Before the first write or flush the BLUE header is in the file and the
    metadata document beside it, so a follower opening at once reads the
    writer's type -- also where an earlier capture of another type lay."""
    ftype, name, documented = KINDS[kind]
    st = NAMES.index(stype)
    p = tmp_path / name
    old = Writer(p, 1e3, ftype, "cf32")
    old.write(np.ones(100, np.complex64))
    old.close()
    w = Writer(p, 2e6, ftype, stype, "be", total=7)
    if ftype == "blue":
        h = p.read_bytes()
        assert len(h) == 512 and h[:4] == b"BLUE" and h[4:8] == b"IEEE"
        assert h[52:54] == [b"CF", b"CD", b"CL", b"CI", b"CB", b"SF", b"SD", b"SL", b"SI",
                            b"SB"][st]
        assert struct.unpack_from(">d", h, 40)[0] == 7 * SIZES[st]
    else:
        assert p.stat().st_size == 0
    if documented:
        meta = read_meta(p)
        assert meta["global"]["core:datatype"] == DATATYPES[st].replace("_le", "_be")
        assert meta["global"]["core:sample_rate"] == 2e6 and END_KEY not in meta["global"]
    # 8-bit datatypes have no byte order to state; a BLUE header states one
    endian = "le" if stype in ("ci8", "i8") and ftype != "blue" else "be"
    with Reader(p) as r:
        assert (r.file_type, r.sample_type, r.endian) == (ftype, stype, endian)
        assert len(r.read(10)) == 0
    w.close()
    # nothing is left behind but the capture and its document
    want = {name} | ({os.path.basename(meta_path(p))} if documented else set())
    assert set(os.listdir(tmp_path)) == want


def test_capture_path_that_is_not_a_regular_file_is_written_in_place(tmp_path):
    """A link is written through, as before: its target gets the samples."""
    target = tmp_path / "target.blue"
    link = tmp_path / "link.blue"
    link.symlink_to(target)
    with Writer(link, 1e3, "blue") as w:
        w.write(np.ones(4, np.complex64))
    assert link.is_symlink() and target.stat().st_size == 512 + 32


# ---------------------------------------------------------------------------
# How a follow ends.

@pytest.mark.parametrize("kind, sidecar, ending", [
    ("raw", True, "eof"),
    ("csv", True, "eof"),
    ("sigmf", True, "eof"),
    ("blue", False, "eof"),
    ("raw", False, "timeout"),     # nothing but a sidecar can tell where a raw capture ends
    ("csv", False, "timeout"),
])
def test_follow_ends_at_the_writers_close(tmp_path, kind, sidecar, ending):
    ftype, name, _ = KINDS[kind]
    p = tmp_path / name
    x = exact_samples(np.random.default_rng(1), 1000, "ci16")
    w = Writer(p, 1e6, ftype, "ci16", fc=1e9, sidecar=sidecar)
    w.write(x[:600])
    w.flush()
    r = Reader(p, sample_type="auto" if sidecar or ftype == "blue" else "ci16")
    r.follow_timeout_ms = 150
    got = [r.read_follow(5000)]
    assert len(r.read_follow(10)) == 0 and r.ending == "timeout", "the writer is still open"
    w.write(x[600:])
    if ftype == "blue":
        w.add_keyword("COMMENT", "A", "padding and keywords follow the samples")
    w.close()
    got.append(r.read_follow(5000))
    assert len(r.read_follow(10)) == 0 and r.ending == ending
    np.testing.assert_array_equal(np.concatenate(got), x)
    if sidecar and ftype != "blue":
        assert read_meta(p)["global"][END_KEY] == p.stat().st_size
    r.close()


def test_document_end_marker_is_the_length_even_for_another_hint(tmp_path):
    """The marker counts bytes, so a reader told another sample type stops
    at the same place."""
    p = tmp_path / "h.iq"
    with Writer(p, 1e6, "raw", "ci16") as w:
        w.write(exact_samples(np.random.default_rng(2), 101, "ci16"))
    with Reader(p, sample_type="cf32") as r:
        r.follow_timeout_ms = 5000
        assert len(r.read_follow(1000)) == 50       # 404 bytes: 50 whole cf32 samples
        assert len(r.read_follow(1000)) == 0 and r.ending == "eof"


def follow_in_thread(r, n):
    """read_follow in another thread; its result lands in the list."""
    out = []
    t = threading.Thread(target=lambda: out.append(r.read_follow(n)), daemon=True)
    t.start()
    return t, out


@pytest.mark.parametrize("finish, want, ending", [
    ("write the rest", 500, "eof"),    # waits for the declared total, then stops there
    ("close early", 300, "eof"),       # close rewrites data_size: the follower ends there
    ("nothing", 300, "timeout"),       # the declared end never comes
])
def test_follow_waits_for_a_declared_total(tmp_path, finish, want, ending):
    p = tmp_path / "t.blue"
    x = exact_samples(np.random.default_rng(3), 800, "ci16")
    w = Writer(p, 1e6, "blue", "ci16", total=500, fc=5e6)
    w.write(x[:300])
    w.flush()
    r = Reader(p)
    r.follow_timeout_ms = 3000 if finish != "nothing" else 600
    got = [r.read_follow(1000)]
    assert len(got[0]) == 300
    t, out = follow_in_thread(r, 1000)
    time.sleep(0.25)
    assert t.is_alive(), "caught up before the declared end: it waits"
    if finish == "write the rest":
        w.write(x[300:])            # past the total: the declared size still ends it
        w.flush()
    elif finish == "close early":
        w.close()
    t.join(5)
    assert not t.is_alive()
    got.append(out[0])
    while len(got[-1]):
        got.append(r.read_follow(1000))
    assert r.ending == ending
    y = np.concatenate(got)
    assert len(y) == want
    np.testing.assert_array_equal(y, x[:want])
    w.close()
    r.close()


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("total, fc, keyword", [
    (0, 1e9, False),      # the extended header (FREQ) comes right after the header
    (0, 0.0, False),      # nothing follows the header
    (0, 0.0, True),       # a keyword of the caller's
    (500, 1e9, True),     # a declared total that never came
])
def test_blue_closed_without_samples_ends_its_followers(tmp_path, total, fc, keyword, endian):
    """Its close declares -0.0 bytes: every reader takes that for 0, a
    follower for the end (where +0.0 only says the size is still open)."""
    p = tmp_path / "e.blue"
    w = Writer(p, 1e6, "blue", "ci16", endian, total=total, fc=fc)
    early = Reader(p)
    early.follow_timeout_ms = 5000
    t, out = follow_in_thread(early, 1000)
    time.sleep(0.15)
    if keyword:
        w.add_keyword("COMMENT", "A", "closed before any sample")
    w.close()
    t.join(5)
    assert not t.is_alive() and len(out[0]) == 0 and early.ending == "eof"
    (size,) = struct.unpack_from(">d" if endian == "be" else "<d", p.read_bytes(), 40)
    assert size == 0 and math.copysign(1, size) == -1
    with Reader(p) as late:
        late.follow_timeout_ms = 5000
        assert len(late.read_follow(1000)) == 0 and late.ending == "eof"
        assert late.num_samples == 0 and len(late.read(1000)) == 0
        assert late.header["data_size"] == 0
        if fc:
            assert late.fc == fc
    early.close()


def test_blue_size_zero_without_the_close_mark_stays_open(tmp_path):
    """A data_size of +0.0 (a capture whose writer has not closed, or one of
    a writer that did not mark an empty close) ends no follow."""
    p = tmp_path / "old.blue"
    Writer(p, 1e6, "blue").close()
    raw = bytearray(p.read_bytes())
    struct.pack_into("<d", raw, 40, 0.0)
    p.write_bytes(raw)
    with Reader(p) as r:
        r.follow_timeout_ms = 150
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout"


def test_sidecar_of_a_csv_capture_says_it_is_csv(tmp_path):
    for ftype, name, says in [("csv", "c.txt", "csv"), ("raw", "r.iq", None),
                              ("sigmf", "s.sigmf-data", None)]:
        p = tmp_path / name
        w = Writer(p, 1e6, ftype, "ci16")
        for meta in (read_meta(p), None):
            if meta is None:
                w.close()
                meta = read_meta(p)
            assert meta["global"].get("sigforge:file_type") == says, name
            if says:
                assert {"name": "sigforge", "version": "1.0.0", "optional": True} in \
                    meta["global"]["core:extensions"]


@pytest.mark.parametrize("name", ["cap.txt", "cap", "cap.iq"])
def test_csv_capture_followed_from_open_is_csv_whatever_its_name(tmp_path, name):
    p = tmp_path / name
    x = exact_samples(np.random.default_rng(4), 300, "ci16")
    w = Writer(p, 1e6, "csv", "ci16")
    r = Reader(p)                       # the file is empty: only the sidecar can tell
    assert (r.file_type, r.sample_type) == ("csv", "ci16")
    r.follow_timeout_ms = 150
    assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
    w.write(x[:120])
    w.flush()
    got = [r.read_follow(1000)]
    w.write(x[120:])
    w.close()
    while len(got[-1]):
        got.append(r.read_follow(1000))
    assert r.ending == "eof"
    np.testing.assert_array_equal(np.concatenate(got), x)
    r.close()


@pytest.mark.parametrize("hint, start, rest, want", [
    ("auto", b"", b"0.5,-0.25\n", [0.5 - 0.25j]),                 # empty at open
    ("auto", b"0.5", b",-0.25\n1,0.125\n", [0.5 - 0.25j, 1 + 0.125j]),  # a line begun
    ("auto", b"\n0.5, ", b"-0.25\r\n", [0.5 - 0.25j]),
    ("ci16", b"16384,", b"-8192\n", [0.5 - 0.25j]),
    ("f32", b"0.5", b"\n-1\n", [0.5, -1.0]),                      # one column
    ("ci16", b"", np.array([16384, -8192], "<i2").tobytes(), [0.5 - 0.25j]),   # binary: raw
    ("ci8", b"", b"1,2,", [(49 + 44j) / 128, (50 + 44j) / 128]),   # text, but no row: raw
])
def test_capture_whose_first_bytes_cannot_tell_is_typed_once_they_can(tmp_path, hint, start,
                                                                        rest, want):
    """No name or sidecar says what the file is, and what is on disk at open
    can still become CSV or raw: a follower takes nothing until it knows."""
    p = tmp_path / "cap.dat"
    p.write_bytes(start)
    r = Reader(p, sample_type=hint)
    r.follow_timeout_ms = 150
    assert len(r.read_follow(10)) == 0 and r.ending == "timeout"
    if rest == b"1,2,":
        rest += b"x" * 600        # the sniff window full of text that is not a row
        want = want + [(120 + 120j) / 128] * 300
    with open(p, "ab") as f:
        f.write(rest)
    got = r.read_follow(1000)
    assert r.file_type == ("raw" if hint == "ci8" or rest[:1] == b"\x00" else "csv")
    np.testing.assert_array_equal(got, np.array(want, np.complex64))
    r.close()


def test_bounded_read_takes_a_capture_that_cannot_tell_as_raw(tmp_path):
    """Read as it is, text without a line end is raw, as it always was."""
    p = tmp_path / "short.dat"
    p.write_bytes(b"12")
    with Reader(p, sample_type="ci8") as r:
        assert r.file_type == "raw"
        np.testing.assert_array_equal(r.read(4), np.array([(49 + 50j) / 128], np.complex64))
        assert r.position == 1


# ---------------------------------------------------------------------------
# Live trials: a writer process and a follower from the moment the file exists.

TRIALS = int(os.environ.get("TESSORA_FOLLOW_TRIALS", "3"))


class Plan:
    """What one writer does: its type, blocks, flushes and pauses, and how
    it ends ("close", "kill", or for a declared total "early": close before
    the total)."""

    def __init__(self, kind, trial):
        rng = np.random.default_rng([list(KINDS).index(kind), trial])
        self.stype = NAMES[(trial + (3 if kind == "raw" else 2 * list(KINDS).index(kind))) % 10]
        self.endian = ["le", "be"][int(rng.integers(2))]
        n = int(rng.integers(1, 30))
        sizes = np.where(rng.random(n) < 0.2, rng.integers(2000, 30000, n),
                         rng.integers(1, 700, n))
        if kind == "blue_empty":
            sizes[:] = 0
        x = exact_samples(rng, int(sizes.sum()), self.stype)
        self.blocks = np.split(x, np.cumsum(sizes)[:-1])
        self.flush = rng.random(n) < 0.5
        self.pause = np.where(rng.random(n) < 0.3, rng.uniform(0, 0.004, n), 0.0)
        declares = kind in ("blue_total", "blue_empty")
        self.ending = ["close", "kill", "early" if declares else "close"][trial % 3]
        self.kill_at = int(rng.integers(0, n + 1)) if self.ending == "kill" else None
        self.written = x[:int(sizes[:self.kill_at].sum())] if self.kill_at is not None else x
        self.total = 0
        if kind == "blue_total" or (kind == "blue_empty" and self.ending != "close"):
            self.total = len(x) + (int(rng.integers(1, 5000)) if self.ending != "close" else 0)
        self.read_sizes = rng.integers(1, 5000, 10000)


def write_and_exit(path, ftype, plan):
    """The writer process: never returns."""
    code = 1
    try:
        w = Writer(path, 1e6, ftype, plan.stype, plan.endian, total=plan.total,
                   fc=1e9 if ftype == "blue" else 0.0)
        for i, block in enumerate(plan.blocks):
            if i == plan.kill_at:
                os.kill(os.getpid(), signal.SIGKILL)
            w.write(block)
            if plan.flush[i]:
                w.flush()
            if plan.pause[i]:
                time.sleep(plan.pause[i])
        if plan.kill_at is not None:
            os.kill(os.getpid(), signal.SIGKILL)
        if ftype == "blue":
            w.add_keyword("COMMENT", "A", "x" * 300)
        w.close()
        code = 0
    except BaseException:
        with open(path + ".error", "w") as f:
            f.write(traceback.format_exc())
    finally:
        os._exit(code)


class Child:
    def __init__(self, pid):
        self.pid, self.status = pid, None

    def gone(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status is not None

    def wait(self):
        if self.status is None:
            self.status = os.waitpid(self.pid, 0)[1]
        return self.status


def follow(path, child, plan):
    """Opens the capture as soon as it exists and follows it to its end. A
    timeout while the writer lives only means it is slow; the last call
    starts after the writer is gone, so its ending is the verdict."""
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if child.gone() and not os.path.exists(path):
            error = path + ".error"
            pytest.fail(open(error).read() if os.path.exists(error) else
                        "the writer ended without creating its capture")
        assert time.monotonic() < deadline
        time.sleep(0.0002)
    r = Reader(path)
    opened = (r.file_type, r.sample_type)
    r.follow_timeout_ms = 150
    parts = []
    for n in plan.read_sizes:
        gone = child.gone()
        y = r.read_follow(int(n))
        if len(y):
            parts.append(y.copy())
        elif r.ending != "timeout" or gone:
            break
    ending = r.ending
    r.close()
    return opened, np.concatenate(parts) if parts else np.zeros(0, np.complex64), ending


def samples_on_disk(path, ftype, stype):
    """Whole samples a killed writer left on disk, from the file's length."""
    data = open(path, "rb").read()
    if ftype == "csv":
        return data.count(b"\n")
    return (len(data) - (512 if ftype == "blue" else 0)) // SIZES[NAMES.index(stype)]


@pytest.mark.parametrize("kind", list(KINDS))
def test_live_follow_reads_every_sample_once_and_ends_with_the_writer(tmp_path, kind):
    ftype, name, documented = KINDS[kind]
    for trial in range(TRIALS):
        plan = Plan(kind, trial)
        path = str(tmp_path / f"{trial}-{name}")
        pid = os.fork()
        if pid == 0:
            write_and_exit(path, ftype, plan)
        child = Child(pid)
        try:
            opened, got, ending = follow(path, child, plan)
        finally:
            status = child.wait()
        where = f"trial {trial}: {plan.stype} {plan.endian}, {plan.ending}"
        assert opened == (ftype, plan.stype), where
        if plan.ending == "kill":
            assert os.WIFSIGNALED(status), where
            assert ending == "timeout", where
            assert len(got) == samples_on_disk(path, ftype, plan.stype) <= len(plan.written), where
        else:
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, where
            assert ending == "eof", where
            assert len(got) == len(plan.written), where
        np.testing.assert_array_equal(got, plan.written[:len(got)], err_msg=where)
        if documented:
            meta = read_meta(path)
            closed = plan.ending != "kill"
            assert (meta["global"].get(END_KEY) == os.path.getsize(path)) == closed, where
            if ftype == "sigmf" and closed:
                again = np.asarray(sigmffile.fromfile(path).read_samples())
                np.testing.assert_array_equal(again, got if NAMES.index(plan.stype) < 5
                                              else got.real, err_msg=where)
