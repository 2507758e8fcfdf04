"""Captures and the processes around them: a program a writer's process
starts (exec) gets none of the writer's descriptors, so it holds neither the
capture nor its lock; the copy of a writer in a forked child writes, flushes
and finishes nothing, whether the child calls it, closes it or ends, so the
capture holds what the opener wrote, once; the opener's close frees the path
whatever copies live; and the copy of a reader in a forked child reads
without moving the opener's reads."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import OPENER_REFUSAL as REFUSAL
from tessora.iqreader import Reader
from tessora.iqwriter import Writer

sigmf = pytest.importorskip("sigmf")

O_CLOEXEC = 0o2000000        # the flags: field of /proc/<pid>/fdinfo/<n> is octal
HELD = "another writer has this path open"
END_KEY = "sigforge:data_bytes"
SLEEP = shutil.which("sleep")


def exact(n, seed=3):
    """Values ci16 holds exactly."""
    rng = np.random.default_rng(seed)
    return (rng.integers(-128, 128, (n, 2)) / 128).astype(np.float32).view(np.complex64).ravel()


def meta_of(path):
    path = str(path)
    return path[:-len("data")] + "meta" if path.endswith(".sigmf-data") else path + ".sigmf-meta"


def descriptors_into(pid, folder):
    """{fd: (target, flags)} of the descriptors process pid has open on files
    in folder."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        except (FileNotFoundError, StopIteration):
            continue                   # closed meanwhile
        if target.startswith(str(folder) + "/"):
            out[int(fd)] = (target, flags)
    return out


def wait_for(condition, what, timeout=10.0):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.005)


# ---------------------------------------------------------------------------
# exec: the started program holds nothing of the writer's.

def spawn_popen(tmp_path):
    return subprocess.Popen([SLEEP, "30"], close_fds=False).pid


def spawn_posix_spawn(tmp_path):
    return os.posix_spawn(SLEEP, [SLEEP, "30"], os.environ)


def spawn_shell_background(tmp_path):
    """As os.system("sleep 30 &"): a shell starts the program and ends."""
    pid_file = tmp_path / "sleep.pid"
    assert os.system(f"{SLEEP} 30 & echo $! > {pid_file}") == 0
    return int(pid_file.read_text())


def is_sleep(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe") == os.path.realpath(SLEEP)
    except FileNotFoundError:
        return False


@pytest.mark.skipif(SLEEP is None, reason="needs a sleep program")
@pytest.mark.parametrize("spawn", [spawn_popen, spawn_posix_spawn, spawn_shell_background])
def test_a_started_program_holds_no_descriptor_of_a_writer(tmp_path, spawn):
    caps = tmp_path / "caps"
    caps.mkdir()
    fifo = caps / "live.fifo"
    os.mkfifo(fifo)
    drain = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)      # a pipe is written in place
    paths = [(caps / "a.raw", "raw", False), (caps / "b.sigmf-data", "sigmf", True),
             (caps / "c.blue", "blue", True), (caps / "d.csv", "csv", True),
             (fifo, "raw", False)]
    writers = [Writer(p, 1e6, ftype, "ci16", sidecar=sidecar) for p, ftype, sidecar in paths]
    for w in writers:
        w.write(exact(10))
        w.flush()
    pid = spawn(tmp_path)
    try:
        wait_for(lambda: is_sleep(pid), "the program to start")
        assert descriptors_into(pid, caps) == {}
        for w in writers:
            w.close()
        # The program lives on, and the paths are free to record again.
        for p, ftype, sidecar in paths[:-1]:
            with Writer(p, 2e6, ftype, "cf32", sidecar=sidecar) as w:
                w.write(exact(5))
            with Reader(p) as r:
                assert r.sample_type == "cf32"
                np.testing.assert_array_equal(r.read(10), exact(5))
        assert is_sleep(pid)
    finally:
        os.close(drain)
        os.kill(pid, 9)
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:      # the shell's child is not ours to reap
            pass


def test_the_detached_header_writer_closes_its_file_on_exec(tmp_path):
    """Its descriptor lives only inside the call: a FIFO kept full holds the
    call there, in a child interpreter, for long enough to look at it."""
    fifo = tmp_path / "h.fifo"
    os.mkfifo(fifo)
    keep = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        while True:
            os.write(keep, b"\0" * 4096)
    except BlockingIOError:
        pass
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        from tessora.iqwriter import write_blue_header
        write_blue_header({str(fifo)!r}, 1e6)
        """)])
    try:
        # The child inherits none of this process's descriptors (they are
        # not inheritable), so the one on the FIFO is the call's.
        wait_for(lambda: descriptors_into(child.pid, tmp_path), "the header writer to open")
        [(target, flags)] = descriptors_into(child.pid, tmp_path).values()
        assert flags & O_CLOEXEC, f"descriptor of {target} survives exec"
        end = time.monotonic() + 10
        while child.poll() is None and time.monotonic() < end:
            try:
                os.read(keep, 65536)
            except BlockingIOError:
                time.sleep(0.005)
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.wait()
        os.close(keep)


# ---------------------------------------------------------------------------
# fork: the child's copy writes, flushes and finishes nothing.

FORK_SCRIPT = """
import atexit, json, os, sys, threading
import numpy as np
from tessora.iqwriter import Writer

folder, name, ftype, child = sys.argv[1:5]
path = os.path.join(folder, name)
report = os.path.join(folder, "..", "child.json")
x = np.load(os.path.join(folder, "..", "x.npy"))
files = lambda: {n: open(os.path.join(folder, n), "rb").read().hex() for n in os.listdir(folder)}
w = Writer(path, 1e6, ftype, "ci16")
w.write(x[:100])             # in the writer's buffer, not yet in the file
before = files()
# A recording thread holds the writer: what a thread of the parent held is
# never collected in the child, so its copy is still open at the child's exit.
release = threading.Event()
if child != "exits":
    threading.Thread(target=lambda w=w: release.wait()).start()
pid = os.fork()
if pid == 0:
    refused = {}
    if child == "closes":
        assert w.close() is None
    elif child == "flushes at exit":
        atexit.register(w.flush)
    elif child == "writes and flushes":
        for what, call in [("write", lambda: w.write(x[:50])), ("flush", w.flush),
                           ("add_keyword", lambda: w.add_keyword("COMMENT", "A", "child"))]:
            try:
                call()
                refused[what] = None
            except RuntimeError as e:
                refused[what] = str(e)
    json.dump(refused, open(report, "w"))
    sys.exit(0)              # the interpreter ends, collecting what it can
_, status = os.waitpid(pid, 0)
release.set()
seen = {"child": os.waitstatus_to_exitcode(status), "unchanged": files() == before,
        "refused": json.load(open(report))}
try:
    Writer(path, 1e6, ftype)
    seen["second"] = "opened"
except OSError as e:
    seen["second"] = str(e)
w.write(x[100:])
w.close()
print(json.dumps(seen))
"""

KINDS = [("raw", "c.iq"), ("csv", "c.csv"), ("sigmf", "c.sigmf-data"), ("blue", "c.blue")]


def read_independently(path, ftype):
    """The capture's samples, read without our Reader."""
    if ftype == "raw":
        comps = np.fromfile(path, np.int16)
    elif ftype == "csv":
        comps = np.loadtxt(path, delimiter=",", dtype=np.int64, ndmin=2).ravel()
    elif ftype == "blue":
        blob = open(path, "rb").read()
        data_size = np.frombuffer(blob[40:48], "<f8")[0]
        comps = np.frombuffer(blob[512:512 + int(data_size)], "<i2")
    else:
        return sigmf.sigmffile.fromfile(str(path)).read_samples().astype(np.complex64)
    return (comps / 32768).astype(np.float32).view(np.complex64)


@pytest.mark.parametrize("child", ["closes", "exits", "exits while a thread holds it",
                                   "writes and flushes", "flushes at exit"])
@pytest.mark.parametrize("ftype, name", KINDS)
def test_a_forked_child_leaves_the_capture_to_its_opener(tmp_path, ftype, name, child):
    """The opener wrote 100 samples, still in its buffer, and goes on with 50
    after the child ended: the capture holds those 150, once, whatever the
    child did with its copy; its writes and flushes are refused."""
    folder = tmp_path / "caps"
    folder.mkdir()
    x = exact(150)
    np.save(tmp_path / "x.npy", x)
    script = tmp_path / "fork.py"
    script.write_text(FORK_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(folder), name, ftype, child],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    path = folder / name
    np.testing.assert_array_equal(read_independently(path, ftype), x)
    with Reader(path) as r:
        assert r.file_type == ftype
        np.testing.assert_array_equal(r.read(1000), x)
        assert "COMMENT" not in r.keywords
    if ftype != "blue":
        meta = json.loads(open(meta_of(path)).read())
        assert meta["global"][END_KEY] == os.path.getsize(path)
    assert sorted(os.listdir(folder)) == sorted({name, os.path.basename(meta_of(path))}
                                                if ftype != "blue" else {name})
    assert seen["child"] == 0
    assert seen["unchanged"], "the child wrote, moved or removed files"
    assert HELD in seen["second"], "the child's copy let go of the opener's lock"
    if child == "writes and flushes":
        assert seen["refused"] == {"write": REFUSAL, "flush": REFUSAL, "add_keyword": REFUSAL}


# ---------------------------------------------------------------------------
# The path's lock: the opener's close frees it, whatever copies live.

REOPEN_SCRIPT = """
import json, os, sys
import numpy as np
from tessora.iqwriter import Writer

folder, name, ftype = sys.argv[1:4]
path = os.path.join(folder, name)
x = np.load(os.path.join(folder, "..", "x.npy"))
w = Writer(path, 1e6, ftype, "ci16")
w.write(x[:100])
go_in, go_out = os.pipe()
pid = os.fork()
if pid == 0:                 # a pool worker, say: it waits, holding its copy
    os.read(go_in, 1)
    sys.exit(0)
w.close()
try:
    with Writer(path, 2e6, ftype, "ci16") as again:
        again.write(x[100:])
    seen = "opened"
except OSError as e:
    seen = str(e)
os.write(go_out, b"x")
_, status = os.waitpid(pid, 0)
print(json.dumps([seen, os.waitstatus_to_exitcode(status)]))
"""


@pytest.mark.parametrize("ftype, name", KINDS)
def test_the_openers_close_frees_the_path_while_a_forked_child_lives(tmp_path, ftype, name):
    folder = tmp_path / "caps"
    folder.mkdir()
    x = exact(150)
    np.save(tmp_path / "x.npy", x)
    script = tmp_path / "reopen.py"
    script.write_text(REOPEN_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(folder), name, ftype],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["opened", 0]
    # The second recording, whole, and nothing of the first or of the child.
    np.testing.assert_array_equal(read_independently(folder / name, ftype), x[100:])
    with Reader(folder / name) as r:
        assert r.fs == 2e6
        np.testing.assert_array_equal(r.read(1000), x[100:])


SPAWN_SCRIPT = """
import os, sys
from tessora.iqwriter import Writer

path, program, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
refused, spawned = 0, []
for _ in range(rounds):
    try:
        w = Writer(path, 1e6, "raw", sidecar=False)
    except OSError:
        refused += 1
        continue
    spawned.append(os.posix_spawn(program, [program], os.environ))
    w.close()                # the program may not have closed its copies yet
    try:
        Writer(path, 1e6, "raw", sidecar=False).close()
    except OSError:
        refused += 1
for pid in spawned:
    os.waitpid(pid, 0)
print(refused)
"""


@pytest.mark.skipif(shutil.which("true") is None, reason="needs a true program")
def test_a_path_closed_right_after_a_spawn_opens_again(tmp_path):
    """posix_spawn returns once the program is on its way to exec, before
    its copies of the descriptors that close on exec are closed: the
    writer's close frees the path in that window too."""
    script = tmp_path / "spawn.py"
    script.write_text(SPAWN_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "a.raw"),
                           shutil.which("true"), "1000"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == 0, f"{done.stdout.strip()} of 2000 opens refused"


# ---------------------------------------------------------------------------
# A reader's copy in a forked child: it reads on from where the reader was,
# and moves nothing of the opener's.

READER_SCRIPT = """
import json, os, sys, threading
import numpy as np
from tessora.iqreader import Reader

path, child = sys.argv[1:3]
x = np.load(os.path.join(os.path.dirname(path), "..", "x.npy"))
r = Reader(path)
got = [r.read(10)]           # the stream reads ahead: the rest of a buffer waits in it
release = threading.Event()
threading.Thread(target=lambda r=r: release.wait()).start()   # never collected in the child
pid = os.fork()
if pid == 0:
    ok = True
    if child == "reads":
        ok = np.array_equal(r.read(3000), x[10:3010]) and r.position == 3010
    elif child == "seeks and reads":
        r.seek(4000)
        ok = np.array_equal(r.read(10), x[4000:4010])
    elif child == "counts":
        ok = r.num_samples == len(x) and r.position == 10
    sys.exit(0 if ok else 5)  # the C library's exit syncs every stream still open
_, status = os.waitpid(pid, 0)
release.set()
got.append(r.read(1 << 20))
y = np.concatenate(got)
print(json.dumps([os.waitstatus_to_exitcode(status), len(y), bool(np.array_equal(y, x))]))
"""


@pytest.mark.parametrize("child", ["exits", "reads", "seeks and reads", "counts"])
@pytest.mark.parametrize("ftype, name", KINDS)
def test_a_forked_childs_reader_leaves_the_openers_position(tmp_path, ftype, name, child):
    """The opener reads 10 samples and forks; whatever its child does with
    its copy (reads, seeks, counts rows, or only exits holding it), the
    opener reads on from sample 10 and gets every sample once."""
    folder = tmp_path / "caps"
    folder.mkdir()
    x = exact(5000)
    np.save(tmp_path / "x.npy", x)
    with Writer(folder / name, 1e6, ftype, "ci16") as w:
        w.write(x)
    np.testing.assert_array_equal(read_independently(folder / name, ftype), x)
    script = tmp_path / "read.py"
    script.write_text(READER_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(folder / name), child],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [0, len(x), True]
