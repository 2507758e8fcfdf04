"""A process forked while another thread's call is producing into a telemetry
context: the child's context is its own copy, never held by that call."""

import subprocess
import sys
import textwrap

from conftest import FORKS_ON_PURPOSE

CHILD = """
import ctypes, os, signal, sys, threading, time, traceback
import numpy as np
from tessora import agc, track
from tessora.telemetry import Telemetry

get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
noise = (np.random.default_rng(3).standard_normal((2, 1 << 12)).T @ [1, 1j]).astype(np.complex64)


def one_call(make, calls=1):
    \"\"\"The records a fresh object attached alone writes in its calls.\"\"\"
    tlm, obj = Telemetry(1 << 16), make()
    obj.set_telemetry(tlm, "x")
    for _ in range(calls - 1):
        obj.steps(noise)
        tlm.read()
    obj.steps(noise)
    return tlm.read()[["value", "id"]]


first, second = one_call(agc.AGC), one_call(agc.AGC, 2)

tlm = Telemetry(1 << 16)
word = ctypes.c_uint32.from_address(get(tlm._capsule, b"tessora.telemetry.qv_tlm") + 20)
early = agc.AGC()
early.set_telemetry(tlm, "x")
tlm.stamp = 1
early.steps(noise)                     # left unread at the fork
busy = track.Costas(tsamps=64)       # 2^17 events, a record of each probe per 64
busy.set_telemetry(tlm, "busy", 64)
worker = threading.Thread(target=busy.steps, args=(np.ones(1 << 23, np.complex64),))
worker.start()
deadline = time.monotonic() + 10
while not word.value and time.monotonic() < deadline:
    pass
assert word.value, "the worker's call holds the context"
tlm.stamp = 2
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.read(go_r, 1)               # the parent's call has ended meanwhile
        got = tlm.read()
        assert np.array_equal(got[:len(first)][["value", "id"]], first)
        assert set(got["stamp"][:len(first)]) == {1} and set(got["stamp"]) <= {1, 2}
        tlm.stamp = 3
        late = agc.AGC()
        late.set_telemetry(tlm, "late")
        early.steps(noise)
        late.steps(noise)
        got, names = tlm.read(), tlm.probes
        mine = np.array([names[i].startswith("x.") for i in got["id"]], bool)
        assert np.array_equal(got[mine][["value", "id"]], second)
        assert np.array_equal(got[~mine]["value"], first["value"])
        assert [names[i][5:] for i in got[~mine]["id"]] == [names[i][2:] for i in first["id"]]
        assert set(got["stamp"]) == {3} and tlm.stats()["dropped"] == 0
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
os.write(go_w, b"g")
deadline = time.monotonic() + 10
while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if done[0] == 0:
    os.kill(pid, signal.SIGKILL)
    sys.exit("the forked child hung")
assert os.waitstatus_to_exitcode(done[1]) == 0, "the forked child failed"
# The child recorded into its own ring: the parent's is as the parent left it.
got = tlm.read()
assert np.array_equal(got[:len(first)][["value", "id"]], first)
assert set(got["stamp"][:len(first)]) == {1} and set(got["stamp"]) <= {1, 2}, set(got["stamp"])
names = tlm.probes
assert "late.gain_db" not in names and tlm.stats()["dropped"] == 0
busy_records = got[len(first):]
assert {names[i] for i in busy_records["id"]} == {n for n in names if n.startswith("busy.")}
assert len(busy_records) == sum(1 for n in names if n.startswith("busy.")) * 2048
"""


def test_forked_child_records_into_its_own_copy(tmp_path):
    """A child forked while another thread's call holds the context's producer
    word: attaching there returns, objects attached before the fork record,
    the records unread at the fork are the child's to read, the child's
    records never reach the parent's ring, and the object whose call was in
    flight stays refused as busy (its state may be torn)."""
    script = tmp_path / "child.py"
    script.write_text(FORKS_ON_PURPOSE + textwrap.dedent(CHILD))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=60)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout
