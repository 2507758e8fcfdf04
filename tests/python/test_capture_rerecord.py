"""A path recorded again and again: every open pairs a data file with the
metadata document written with it (or refuses), and a follower stays with
the capture it opened, ending at its end when the path moves on to the next
recording.

The churn trial forks a writer that records one path over and over,
alternating sample types (and a sample rate per type), while this process
opens and reads it, or follows it. TESSORA_RERECORD_OPENS and
TESSORA_RERECORD_FOLLOWS set the opens and follows per kind (a thousand and
sixty here; 100,000 opens by hand)."""

import os
import time

import numpy as np
import pytest

from tessora.iqreader import Reader
from tessora.iqwriter import Writer

OPENS = int(os.environ.get("TESSORA_RERECORD_OPENS", "1000"))
FOLLOWS = int(os.environ.get("TESSORA_RERECORD_FOLLOWS", "60"))
# kind: (file_type, capture name, writes a sidecar)
KINDS = {
    "sigmf": ("sigmf", "cap.sigmf-data", False),
    "raw+sidecar": ("raw", "cap.iq", True),
    "csv+sidecar": ("csv", "cap.csv", True),
    "blue": ("blue", "cap.blue", False),
}
# Sample types whose bytes differ for the same values, each with its own rate:
# a capture typed by another recording's document reads other values, or at
# least another rate.
TYPES = ["ci16", "cf32", "ci8", "cf64"]
RATES = {"ci16": 1e6, "cf32": 2e6, "ci8": 3e6, "cf64": 4e6}
OPEN_REFUSED = "cannot open capture:"


def exact(n, seed=5):
    """Values every type above holds exactly (k/128)."""
    rng = np.random.default_rng(seed)
    return (rng.integers(-128, 128, (n, 2)) / 128).astype(np.float32).view(np.complex64).ravel()


def record(path, ftype, stype, x, sidecar, split=None):
    w = Writer(path, RATES[stype], ftype, stype, sidecar=sidecar)
    if split:
        w.write(x[:split])
        w.flush()
        w.write(x[split:])
    else:
        w.write(x)
    w.close()


def rerecord_until(path, ftype, sidecar, x, stop):
    """The writer process: records path in turn with each type until the stop
    file appears. Never returns."""
    code = 1
    try:
        i = 0
        while not os.path.exists(stop):
            record(path, ftype, TYPES[i % len(TYPES)], x, sidecar, split=len(x) // 3)
            i += 1
        code = 0
    finally:
        os._exit(code)


class Churn:
    """The path of a kind recorded over and over by a child process, from a
    first recording on, until the end of the with block."""

    def __init__(self, tmp_path, kind, x):
        self.ftype, name, self.sidecar = KINDS[kind]
        self.path, self.stop = str(tmp_path / name), str(tmp_path / "stop")
        self.x = x

    def __enter__(self):
        record(self.path, self.ftype, "ci16", self.x, self.sidecar)
        self.pid = os.fork()
        if self.pid == 0:
            rerecord_until(self.path, self.ftype, self.sidecar, self.x, self.stop)
        return self

    def __exit__(self, *exc):
        open(self.stop, "w").close()
        _, status = os.waitpid(self.pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def open_or_none(path):
    try:
        return Reader(path)
    except ValueError as e:
        # between two recordings the path names no data file
        assert str(e).startswith(OPEN_REFUSED), e
        time.sleep(1e-4)            # opens sample the writer's cycle, not one gap of it
        return None


@pytest.mark.parametrize("kind", list(KINDS))
def test_open_during_rerecording_never_pairs_another_recordings_document(tmp_path, kind):
    x = exact(3000)
    wrong, refused, read = [], 0, 0
    with Churn(tmp_path, kind, x) as churn:
        ftype, path = churn.ftype, churn.path
        for i in range(OPENS):
            r = open_or_none(path)
            if r is None:
                refused += 1
                continue
            with r:
                typed = (r.file_type, r.sample_type, r.fs)
                y = r.read(len(x) + 1)
            if ftype == "csv":
                # a bounded read takes a last line still being written as a row
                y = y[:-1]
            # every recording holds a prefix of x, in its type and at its rate
            if (typed[0] != ftype or RATES.get(typed[1]) != typed[2] or
                    not np.array_equal(y, x[:len(y)])):
                wrong.append((i, typed, len(y)))
            read += len(y) > 0
    print(f"{kind}: {OPENS} opens, {refused} refused, {read} read samples, {len(wrong)} wrong")
    assert wrong == [], f"{len(wrong)} of {OPENS} opens read another recording's type: {wrong[:5]}"
    assert read > 0


@pytest.mark.parametrize("kind", list(KINDS))
def test_follow_during_rerecording_reads_one_whole_recording(tmp_path, kind):
    """Each follower reads the whole recording it opened, in its type, and
    ends "eof" at its close or when the next recording takes the path."""
    x = exact(3000)
    bad = []
    with Churn(tmp_path, kind, x) as churn:
        done = 0
        while done < FOLLOWS:
            r = open_or_none(churn.path)
            if r is None:
                continue
            with r:
                r.follow_timeout_ms = 3000
                typed = (r.sample_type, r.fs)
                parts = [r.read_follow(1000)]
                while len(parts[-1]):
                    parts.append(r.read_follow(1000))
                y, ending = np.concatenate(parts), r.ending
            if typed[1] != RATES[typed[0]] or ending != "eof" or not np.array_equal(y, x):
                bad.append((done, typed, ending, len(y)))
            done += 1
    assert bad == [], f"{len(bad)} of {FOLLOWS} follows: {bad[:5]}"


# ---------------------------------------------------------------------------
# A follower stays with the capture it opened.

FOLLOWED = {
    "sigmf": ("sigmf", "cap.sigmf-data", True),
    "raw+sidecar": ("raw", "cap.iq", True),
    "csv+sidecar": ("csv", "cap.txt", True),
    "raw": ("raw", "cap.iq", False),
    "blue": ("blue", "cap.blue", False),
}


def meta_of(path):
    return path[:-len("data")] + "meta" if path.endswith(".sigmf-data") else path + ".sigmf-meta"


@pytest.mark.parametrize("then", ["recorded again", "recording again", "removed"])
@pytest.mark.parametrize("first", ["closed", "still open"])
@pytest.mark.parametrize("kind", list(FOLLOWED))
def test_follower_ends_with_its_capture_when_the_path_moves_on(tmp_path, kind, first, then):
    """The path names another file (a new recording, closed or not, of
    another type and length, whose document declares its own end), or none:
    the capture followed ends "eof" with its own samples, not at the next
    recording's end nor at a timeout."""
    ftype, name, documented = FOLLOWED[kind]
    path = str(tmp_path / name)
    x, other = exact(1000), exact(3000, seed=6)
    w = Writer(path, RATES["ci16"], ftype, "ci16", sidecar=documented)
    w.write(x)
    if first == "closed":
        w.close()
    else:
        w.flush()
    r = Reader(path, "auto" if documented or ftype == "blue" else "ci16")
    r.follow_timeout_ms = 400
    got = [r.read_follow(400)]
    assert len(got[0]) == 400
    w2, at = None, path
    if then == "removed":
        os.remove(path)
        if documented:
            os.remove(meta_of(path))
    else:
        if first == "still open":
            # A second writer is refused at a path the first has open, so the
            # next recording is made beside it and put in place the writer's
            # way: its document, then its data file.
            with pytest.raises(OSError, match="cannot open the capture"):
                Writer(path, RATES["cf32"], ftype, "cf32", sidecar=documented)
            (tmp_path / "next").mkdir()
            at = str(tmp_path / "next" / name)
        w2 = Writer(at, RATES["cf32"], ftype, "cf32", sidecar=documented)
        w2.write(other)
        if then == "recorded again":
            w2.close()
        else:
            w2.flush()
        if at != path:
            if documented:
                os.replace(meta_of(at), meta_of(path))
            os.replace(at, path)
    while len(got[-1]):
        got.append(r.read_follow(300))
    assert r.ending == "eof"
    np.testing.assert_array_equal(np.concatenate(got), x)
    r.close()
    # A writer whose file has left its path fails its close.
    w2_moved = at != path and then == "recording again"
    for writer, moved in ((w, first == "still open"), (w2, w2_moved)):
        if writer is not None and moved:
            with pytest.raises(OSError, match="failed to finalise the capture"):
                writer.close()
        elif writer is not None:
            writer.close()
