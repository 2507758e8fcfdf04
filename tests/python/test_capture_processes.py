"""A capture writer and the processes around it: a program a writer's process
starts (exec) gets none of the writer's descriptors, so it holds neither the
capture nor its lock; and the copy of a writer in a forked child finishes
nothing when that child closes it or ends, so the capture holds what the
opener wrote, once."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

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
# fork: the child's copy finishes nothing.

FORK_SCRIPT = """
import json, os, sys
import numpy as np
from tessora.iqwriter import Writer

folder, name, ftype, child = sys.argv[1:5]
path = os.path.join(folder, name)
x = np.load(os.path.join(folder, "..", "x.npy"))
files = lambda: {n: open(os.path.join(folder, n), "rb").read().hex() for n in os.listdir(folder)}
w = Writer(path, 1e6, ftype, "ci16")
w.write(x[:100])
before = files()
pid = os.fork()
if pid == 0:
    if child == "closes":
        assert w.close() is None
    sys.exit(0)              # the interpreter ends, collecting what is left
_, status = os.waitpid(pid, 0)
seen = {"child": os.waitstatus_to_exitcode(status), "unchanged": files() == before}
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


@pytest.mark.parametrize("child", ["closes", "exits"])
@pytest.mark.parametrize("ftype, name", KINDS)
def test_a_forked_child_leaves_the_capture_to_its_opener(tmp_path, ftype, name, child):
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
    if ftype != "blue":
        meta = json.loads(open(meta_of(path)).read())
        assert meta["global"][END_KEY] == os.path.getsize(path)
    assert sorted(os.listdir(folder)) == sorted({name, os.path.basename(meta_of(path))}
                                                if ftype != "blue" else {name})
    assert seen["child"] == 0
    assert seen["unchanged"], "the child wrote, moved or removed files"
    assert HELD in seen["second"], "the child's copy let go of the opener's lock"
