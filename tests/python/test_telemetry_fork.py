"""A forked child's telemetry: each context starts there with an empty ring of
its own, also when another thread's call was producing into it at the fork, and
the fork copies nothing of the ring. Each case runs in a child interpreter."""

import json
import subprocess
import sys
import textwrap

import pytest
from conftest import FORKS_ON_PURPOSE


def run_script(tmp_path, code, *args, timeout=60):
    script = tmp_path / "script.py"
    script.write_text(FORKS_ON_PURPOSE + textwrap.dedent(code))
    proc = subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


# The parent waits for the child with a deadline: a child that hangs is killed.
WAIT_FOR_CHILD = """
def wait_for_child(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit("the forked child hung")
    assert os.waitstatus_to_exitcode(done[1]) == 0, "the forked child failed"
"""

HELD_AT_FORK = """
import os, signal, sys, threading, time, traceback

in_hook = sys.argv[1] == "hook"
if in_hook:
    # Registered before tessora.telemetry is imported, so it runs in the child
    # before any hook that module registers.
    os.register_at_fork(after_in_child=lambda: attach_and_step())

import ctypes
import numpy as np
from tessora import agc, track
from tessora.telemetry import Telemetry
""" + WAIT_FOR_CHILD + """
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
noise = (np.random.default_rng(3).standard_normal((2, 1 << 12)).T @ [1, 1j]).astype(np.complex64)


def one_call(make, calls=1):
    \"\"\"The records a fresh object attached alone writes in its last call.\"\"\"
    tlm, obj = Telemetry(1 << 16), make()
    obj.set_telemetry(tlm, "x")
    for _ in range(calls - 1):
        obj.steps(noise)
        tlm.read()
    obj.steps(noise)
    return tlm.read()[["value", "id"]]


def attach_and_step():
    late = agc.AGC()
    late.set_telemetry(tlm, "late")
    early.steps(noise)
    late.steps(noise)


first, second = one_call(agc.AGC), one_call(agc.AGC, 2)

tlm = Telemetry(1 << 16)
word = ctypes.c_uint32.from_address(get(tlm._capsule, b"tessora.telemetry.qv_tlm") + 20)
early = agc.AGC()
early.set_telemetry(tlm, "x")
tlm.stamp = 1
early.steps(noise)                     # left unread at the fork
busy = track.Costas(tsamps=64)         # 2^17 events, a record of each probe per 64
busy.set_telemetry(tlm, "busy", 64)
worker = threading.Thread(target=busy.steps, args=(np.ones(1 << 23, np.complex64),))
worker.start()
deadline = time.monotonic() + 10
while not word.value and time.monotonic() < deadline:
    pass
assert word.value, "the worker's call holds the context"
tlm.stamp = 2
pid = os.fork()
if pid == 0:
    try:
        if not in_hook:
            assert len(tlm.read()) == 0
            assert tlm.stats() == dict(dropped=0, emitted=0, capacity=1 << 16,
                                       nprobes=len(tlm.probes), avail=0), tlm.stats()
            attach_and_step()
        got, names = tlm.read(), tlm.probes
        mine = np.array([names[i].startswith("x.") for i in got["id"]], bool)
        assert np.array_equal(got[mine][["value", "id"]], second)
        assert np.array_equal(got[~mine]["value"], first["value"])
        assert [names[i][5:] for i in got[~mine]["id"]] == [names[i][2:] for i in first["id"]]
        assert set(got["stamp"]) == {2}
        stats = tlm.stats()
        assert (stats["dropped"], stats["emitted"]) == (0, len(got)), stats
        try:
            busy.steps(noise)
            raise AssertionError("the call that was in flight at the fork")
        except RuntimeError as e:
            assert str(e) == "object is in use by a call on another thread", e
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    os._exit(0)

worker.join()
wait_for_child(pid)
# The records unread at the fork are still the parent's, and the child's never
# reached its ring.
got = tlm.read()
assert np.array_equal(got[:len(first)][["value", "id"]], first)
assert set(got["stamp"][:len(first)]) == {1} and set(got["stamp"]) <= {1, 2}, set(got["stamp"])
names = tlm.probes
assert "late.gain_db" not in names and tlm.stats()["dropped"] == 0
busy_records = got[len(first):]
assert {names[i] for i in busy_records["id"]} == {n for n in names if n.startswith("busy.")}
assert len(busy_records) == sum(1 for n in names if n.startswith("busy.")) * 2048
"""


@pytest.mark.parametrize("where", ["child", "hook"])
def test_a_child_forked_while_a_call_holds_the_context_starts_with_an_empty_ring(tmp_path, where):
    """A child forked while another thread's call holds the context's producer
    word, attaching an object and stepping one attached before the fork, in
    its own code or in an at-fork hook registered before tessora.telemetry was
    imported (it runs first): nothing waits, the child's ring starts empty
    with its counts at zero and takes exactly the child's records, the records
    unread at the fork stay the parent's, and the object whose call was in
    flight stays refused as busy (its state may be torn)."""
    run_script(tmp_path, HELD_AT_FORK, where)


AFTER_THE_FORK = """
import os, signal, sys, time, traceback

go_r, go_w = os.pipe()
# An earlier at-fork hook holds the child until the parent has gone on
# producing and reading past a whole turn of its ring.
os.register_at_fork(after_in_child=lambda: os.read(go_r, 1))

import numpy as np
from tessora import agc
from tessora.telemetry import Telemetry
""" + WAIT_FOR_CHILD + """
noise = (np.random.default_rng(4).standard_normal((2, 128)).T @ [1, 1j]).astype(np.complex64)
reference = Telemetry(1 << 12)
a = agc.AGC()
a.set_telemetry(reference, "a")
a.steps(noise)
alone = reference.read()[["value", "id"]]
assert 0 < len(alone) < 64

tlm = Telemetry(64)                    # one page of slots: 256
a = agc.AGC()
a.set_telemetry(tlm, "a")
tlm.stamp = 1
a.steps(noise)                         # left unread at the fork
pid = os.fork()
if pid == 0:
    try:
        got = tlm.read()
        assert 2 not in got["stamp"], "a record the parent stamped after the fork"
        assert len(got) == 0, got
        assert tlm.stats() == dict(dropped=0, emitted=0, capacity=64, nprobes=2, avail=0)
        b = agc.AGC()
        b.set_telemetry(tlm, "a")
        b.steps(noise)
        got = tlm.read()
        assert np.array_equal(got[["value", "id"]], alone) and set(got["stamp"]) == {1}
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    os._exit(0)

got = tlm.read()
assert np.array_equal(got[["value", "id"]], alone) and set(got["stamp"]) == {1}
tlm.stamp = 2
written = 0
while written < 1024:
    a.steps(noise)
    written += len(tlm.read())
os.write(go_w, b"g")
wait_for_child(pid)
"""


def test_no_record_of_the_parent_reaches_the_child(tmp_path):
    """The parent reads what was unread at the fork and goes on producing and
    reading round its ring while an earlier at-fork hook holds the child: the
    child's ring holds none of it, then takes the child's own records."""
    run_script(tmp_path, AFTER_THE_FORK)


FORK_COST = """
import json, os, time
from tessora.telemetry import Telemetry


def resident_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def fork_seconds():
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        best = min(best, time.perf_counter() - t0)
    return best


plain = fork_seconds()
tlm = Telemetry(1 << 24)               # 256 MiB of records, none written
with_ring = fork_seconds()
parent = resident_kb()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(w, str(resident_kb()).encode())
    os._exit(0)
child = int(os.read(r, 64))
os.waitpid(pid, 0)
print(json.dumps(dict(plain=plain, with_ring=with_ring, parent=parent, child=child)))
"""


def test_a_fork_copies_nothing_of_an_unused_ring(tmp_path):
    """Telemetry(1 << 24) never written: the child is about as resident as
    the parent and the fork takes about as long as a plain one."""
    got = json.loads(run_script(tmp_path, FORK_COST))
    assert got["child"] < got["parent"] + 16 * 1024, got
    assert got["with_ring"] < got["plain"] + 0.05, got
