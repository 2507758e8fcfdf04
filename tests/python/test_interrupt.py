"""The interrupt runtime, each case in a fresh interpreter (signals are process-wide),
and Ctrl-C ending the calls that wait without the interpreter lock."""

import json
import queue
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import signals_as_at_a_terminal
from stream_helpers import NatsServer, Peer, parse

PRELUDE = """
import ctypes as C, os, signal, sys
import tessora._runtime as rt
lib = C.CDLL(rt.__file__)
lib.qv_interrupt_guard_create.restype = C.c_void_p
lib.qv_interrupt_guard_create.argtypes = [C.c_void_p, C.c_size_t, C.c_int]
lib.qv_interrupt_guard_destroy.argtypes = [C.c_void_p]
lib.qv_interrupt_guard_state_ptr.restype = C.c_void_p
lib.qv_interrupt_guard_state_adopt.argtypes = [C.c_void_p]
def guard(sigs, latency=0):
    arr = (C.c_int * max(1, len(sigs)))(*sigs)
    return lib.qv_interrupt_guard_create(arr, len(sigs), latency)
"""


def check(run_py, body):
    r = run_py(PRELUDE + body)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("OK"), r.stdout + r.stderr


def test_flag_and_latency(run_py):
    check(run_py, """
assert lib.qv_interrupted() == 0
lib.qv_interrupt(); assert lib.qv_interrupted() == 1 and rt.interrupted()
lib.qv_resume(); assert lib.qv_interrupted() == 0
lib.qv_set_interrupt_latency_ms(0); assert lib.qv_interrupt_latency_ms() == 100
lib.qv_set_interrupt_latency_ms(-5); assert lib.qv_interrupt_latency_ms() == -5
print("OK")
""")


def test_forwarding_chains_to_python_handler(run_py):
    check(run_py, """
seen = []
signal.signal(signal.SIGUSR1, lambda s, f: seen.append(s))
assert lib.qv_interrupt_on_signal(signal.SIGUSR1) == 0
assert lib.qv_interrupt_on_signal(signal.SIGUSR1) == 0     # one slot only
os.kill(os.getpid(), signal.SIGUSR1)
for _ in range(100): pass
assert lib.qv_interrupted() == 1 and seen == [signal.SIGUSR1]
assert lib.qv_restore_signal(signal.SIGUSR1) == 0
assert lib.qv_restore_signal(signal.SIGUSR1) == -4
print("OK")
""")


def test_default_disposition_only_raises_flag(run_py):
    check(run_py, """
signal.signal(signal.SIGUSR2, signal.SIG_DFL)   # default would terminate the process
assert lib.qv_interrupt_on_signal(signal.SIGUSR2) == 0
os.kill(os.getpid(), signal.SIGUSR2)
assert lib.qv_interrupted() == 1
print("OK")
""")


def test_slot_table_is_eight(run_py):
    check(run_py, """
sigs = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP, signal.SIGALRM, signal.SIGTERM,
        signal.SIGWINCH, signal.SIGCHLD, signal.SIGPIPE]
assert all(lib.qv_interrupt_on_signal(s) == 0 for s in sigs)
assert lib.qv_interrupt_on_signal(signal.SIGURG) == -4
assert lib.qv_restore_signal(signal.SIGPIPE) == 0
assert lib.qv_interrupt_on_signal(signal.SIGKILL) == -4     # refused by sigaction
assert lib.qv_interrupt_on_signal(signal.SIGURG) == 0       # ... and the slot stayed free
print("OK")
""")


def test_guard_unwinds_on_sigkill_and_restores_slice(run_py):
    check(run_py, """
lib.qv_set_interrupt_latency_ms(40)
lib.qv_interrupt()
assert guard([signal.SIGINT, signal.SIGKILL], 20) is None
assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
assert lib.qv_restore_signal(signal.SIGINT) == -4           # nothing left installed
assert lib.qv_interrupt_latency_ms() == 40 and lib.qv_interrupted() == 0
assert lib.qv_interrupt_guard_create(None, 1, 0) is None
assert guard(list(range(1, 10))) is None                    # n = 9
g = lib.qv_interrupt_guard_create(None, 0, 0)
assert g and lib.qv_interrupt_latency_ms() == 40
lib.qv_interrupt_guard_destroy(g)
g = guard([signal.SIGINT], 20)
assert lib.qv_interrupt_latency_ms() == 20
lib.qv_interrupt_guard_destroy(g)
assert lib.qv_interrupt_latency_ms() == 40
print("OK")
""")


def test_nested_guards_keep_the_outer_forwarding(run_py):
    check(run_py, """
outer = guard([signal.SIGINT])
inner = guard([signal.SIGINT, signal.SIGUSR1])
lib.qv_interrupt_guard_destroy(inner)
lib.qv_resume()
try:
    os.kill(os.getpid(), signal.SIGINT)
except KeyboardInterrupt:
    pass
assert lib.qv_interrupted() == 1, "outer guard lost its forwarding"
lib.qv_interrupt_guard_destroy(outer)
assert lib.qv_restore_signal(signal.SIGINT) == -4
print("OK")
""")


def test_adoption_of_published_state(run_py):
    check(run_py, """
import tessora.interrupt.interrupt as ii
cap = ii._zk_pg_qv_interrupt_guard
C.pythonapi.PyCapsule_GetPointer.restype = C.c_void_p
C.pythonapi.PyCapsule_GetPointer.argtypes = [C.py_object, C.c_char_p]
p = C.pythonapi.PyCapsule_GetPointer(cap, b"tessora.qv_interrupt_guard._zk_procglobal")
assert p == lib.qv_interrupt_guard_state_ptr()
other = (C.c_int32 * 2)(0, 100)
lib.qv_interrupt_guard_state_adopt(C.addressof(other))
lib.qv_interrupt(); assert other[0] == 1 and C.c_int32.from_address(p).value == 0
lib.qv_interrupt_guard_state_adopt(None)
assert lib.qv_interrupt_guard_state_ptr() == C.addressof(other)
lib.qv_interrupt_guard_state_adopt(p)
ii.interrupt(); assert lib.qv_interrupted() == 1
ii.resume(); assert lib.qv_interrupted() == 0
assert ii.latency_ms(30) == 30 and C.c_int32.from_address(p + 4).value == 30
print("OK")
""")


# --- Ctrl-C during a call that waits without the interpreter lock ---------------------------
#
# Each case runs in a child interpreter that prints "ready" just before the call; the
# test sends the real signal 0.2 s later and reads the child's report (a JSON line).
# Child and test share the monotonic clock, so the report dates the call's end.

FOLLOW_CHILD = """
import json, os, signal, sys, time
from tessora.interrupt import interrupt
from tessora.iqreader import Reader
seen = []
{setup}
r = Reader(sys.argv[1])
r.follow_timeout_ms, r.follow_grace_ms = {timeout}, {grace}
handler = signal.getsignal(signal.{sig})
t0 = time.monotonic()
print("ready", flush=True)
exc = None
try:
    r.read_follow(10)
except BaseException as e:
    exc = type(e).__name__
report = dict(t0=t0, t=time.monotonic(), exc=exc, ending=r.ending, flag=interrupt.interrupted(),
              seen=seen, handler_kept=signal.getsignal(signal.{sig}) is handler)
# the next call: a spent signal leaves it to wait out its 300 ms timeout
r.follow_timeout_ms, r.follow_grace_ms = 300, 100
t = time.monotonic()
r.read_follow(10)
report.update(next_ending=r.ending, next_took=time.monotonic() - t)
print(json.dumps(report), flush=True)
"""

RAISE_SYSTEM_EXIT = """
def on_term(s, f):
    seen.append(s)
    raise SystemExit(3)
signal.signal(signal.SIGTERM, on_term)
"""


def spawn(code, *args):
    """A child interpreter running code; returns it once it has printed "ready"."""
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stdin=subprocess.PIPE, text=True, preexec_fn=signals_as_at_a_terminal)
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise AssertionError(f"child did not get ready: {line!r} {proc.communicate()}")
    return proc


def signal_child(proc, sig, delay=0.2):
    """Sends sig after delay; the monotonic time of sending and the child's report."""
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(sig)
    out, _ = proc.communicate(timeout=30)
    return sent, (json.loads(out.splitlines()[-1]) if proc.returncode == 0 else None)


INTERRUPTED = dict(ending="interrupted")


@pytest.mark.parametrize("sig,setup,expect", [
    # the interpreter's own handler: the read ends, KeyboardInterrupt, the Ctrl-C is spent
    ("SIGINT", "", dict(exc="KeyboardInterrupt", flag=False, next_ending="timeout", **INTERRUPTED)),
    # a handler of the program's that does not raise: it runs once, the read ends, and the
    # flag stays raised as interrupt() leaves it, so the next read is stopped at once
    ("SIGINT", "signal.signal(signal.SIGINT, lambda s, f: seen.append(s))",
     dict(exc=None, flag=True, seen=[signal.SIGINT], next_ending="interrupted", **INTERRUPTED)),
    # a program that ignores Ctrl-C keeps ignoring it: the read waits out its timeout
    ("SIGINT", "signal.signal(signal.SIGINT, signal.SIG_IGN)",
     dict(exc=None, flag=False, ending="timeout", next_ending="timeout")),
    # SIGTERM is forwarded only while the program has a handler for it
    ("SIGTERM", RAISE_SYSTEM_EXIT,
     dict(exc="SystemExit", flag=False, seen=[signal.SIGTERM], next_ending="timeout",
          **INTERRUPTED)),
    # the default disposition stays the default: the signal ends the process
    ("SIGINT", "signal.signal(signal.SIGINT, signal.SIG_DFL)", None),
    ("SIGTERM", "", None),
], ids=["sigint-python", "sigint-handler", "sigint-ignored", "sigterm-handler", "sigint-default",
        "sigterm-default"])
def test_signal_during_read_follow(tmp_path, sig, setup, expect):
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    grace, timeout = 0.2, 1.0
    proc = spawn(FOLLOW_CHILD.format(setup=setup, sig=sig, grace=int(grace * 1000),
                                     timeout=int(timeout * 1000)), p)
    sent, report = signal_child(proc, getattr(signal, sig))
    if expect is None:
        assert proc.returncode == -getattr(signal, sig)
        return
    assert {k: report[k] for k in expect} == expect
    assert report["handler_kept"]
    if expect["ending"] == "interrupted":
        # seen at the next 100 ms poll, then the grace
        took = report["t"] - sent
        assert grace <= took <= 0.1 + grace + 0.5, took
    else:
        assert report["t"] - report["t0"] >= timeout, report
    assert report["next_took"] < 0.3 if expect["next_ending"] == "interrupted" else \
        report["next_took"] >= 0.3


@pytest.mark.parametrize("feed", [True, False], ids=["data-arrives", "no-data"])
def test_ctrl_c_with_grace_zero_leaves_the_follow_read_to_its_timeout(tmp_path, feed):
    """Grace 0: Ctrl-C does not end the read, nor lift its timeout: it returns the
    data that arrives, or ends by its 800 ms timeout; the Ctrl-C then comes out
    as KeyboardInterrupt."""
    p = tmp_path / "grow.raw"
    p.write_bytes(b"")
    proc = spawn(FOLLOW_CHILD.format(setup="", sig="SIGINT", grace=0, timeout=800), p)
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    time.sleep(0.3)
    assert proc.poll() is None, "the read ended although the grace is 0"
    if feed:
        with open(p, "ab") as f:
            f.write(np.ones(2, np.complex64).tobytes())
    out, _ = proc.communicate(timeout=30)
    report = json.loads(out.splitlines()[-1])
    ending = "none" if feed else "timeout"
    assert (report["exc"], report["ending"], report["flag"]) == ("KeyboardInterrupt", ending, False)
    if not feed:
        assert 0.8 <= report["t"] - report["t0"] < 5.0, report


STOP_DURING_CTRL_C_CHILD = """
import ctypes, json, sys, threading, time
from tessora import iqsink
from tessora.interrupt import interrupt
from tessora.iqreader import Reader
stop = {stop}
stopped = []
def worker():
    sys.stdin.readline()
    stop()
    stopped.append(time.monotonic())
threading.Thread(target=worker, daemon=True).start()
r = Reader(sys.argv[1])
r.follow_timeout_ms, r.follow_grace_ms = {timeout}, {grace}
{before}
t0 = time.monotonic()
print("ready", flush=True)
exc = None
try:
    r.read_follow(10)
except KeyboardInterrupt:
    exc = "KeyboardInterrupt"
report = dict(t0=t0, t=time.monotonic(), exc=exc, ending=r.ending, flag=interrupt.interrupted())
r.follow_timeout_ms, r.follow_grace_ms = 300, 100
t = time.monotonic()
r.read_follow(10)
report.update(stopped=stopped, next_ending=r.ending, next_took=time.monotonic() - t)
print(json.dumps(report), flush=True)
"""


def stop_and_ctrl_c(tmp_path, stop, signal_first, before="", timeout=5000, grace=1000):
    """The report of a follow read that sees Ctrl-C and, 0.15 s apart, another
    thread calling stop (before the read: the code in before)."""
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    proc = spawn(STOP_DURING_CTRL_C_CHILD.format(stop=stop, timeout=timeout, grace=grace,
                                                 before=before), p)

    def request_stop():
        proc.stdin.write("\n")
        proc.stdin.flush()

    first, second = ((lambda: proc.send_signal(signal.SIGINT)), request_stop)
    if not signal_first:
        first, second = second, first
    time.sleep(0.2)
    first()
    time.sleep(0.15)
    second()
    out, _ = proc.communicate(timeout=30)
    report = json.loads(out.splitlines()[-1])
    assert report["stopped"] and report["stopped"][0] < report["t"], "the stop came too late"
    return report


@pytest.mark.parametrize("stop,signal_first", [
    ("interrupt.interrupt", True),
    ("interrupt.interrupt", False),
    # the C name of another module's copy of the runtime raises the same request
    ("ctypes.CDLL(iqsink.__file__).qv_stream_interrupt", True),
], ids=["interrupt-after-ctrl-c", "interrupt-before-ctrl-c", "stream-interrupt-after-ctrl-c"])
def test_a_stop_requested_while_ctrl_c_is_handled_stays_raised(tmp_path, stop, signal_first):
    """Spending a Ctrl-C lowers only what the signal raised: a stop that
    another thread requested during the same call, before or after the signal,
    outlives the KeyboardInterrupt and ends the next call at once."""
    report = stop_and_ctrl_c(tmp_path, stop, signal_first)
    assert (report["exc"], report["ending"], report["flag"]) == \
        ("KeyboardInterrupt", "interrupted", True), report
    assert report["next_ending"] == "interrupted" and report["next_took"] < 0.5, report


@pytest.mark.parametrize("timeout,grace,ending,took", [
    # grace 0: the stop passes unheeded and the read waits out its timeout
    (800, 0, "timeout", 0.8),
    # the read took the stop at its first poll, before resume(): it ends after the grace
    (0, 1500, "interrupted", 1.5),
])
def test_a_ctrl_c_after_a_stop_was_taken_back_is_spent(tmp_path, timeout, grace, ending, took):
    """interrupt() before the read, resume() during it, then Ctrl-C: the flag
    the Ctrl-C raised is spent with the KeyboardInterrupt, so the next read
    waits out its timeout."""
    report = stop_and_ctrl_c(tmp_path, "interrupt.resume", signal_first=False,
                             before="interrupt.interrupt()", timeout=timeout, grace=grace)
    assert (report["exc"], report["ending"], report["flag"]) == \
        ("KeyboardInterrupt", ending, False), report
    assert took <= report["t"] - report["t0"] < took + 0.5, report
    assert report["next_ending"] == "timeout" and report["next_took"] >= 0.3, report


@pytest.mark.parametrize("timeout,grace", [(700, 2000), (700, 5000), (700, 200)])
def test_ctrl_c_never_lengthens_a_bounded_follow_read(tmp_path, timeout, grace):
    """A stop cuts the wait to the grace but never past the read's timeout:
    Ctrl-C 0.2 s into a 700 ms follow read ends it by its timeout, as
    "timeout", when the grace is longer, and after the grace, as
    "interrupted", when that is shorter."""
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    proc = spawn(FOLLOW_CHILD.format(setup="", sig="SIGINT", grace=grace, timeout=timeout), p)
    sent, report = signal_child(proc, signal.SIGINT)
    ending = "timeout" if grace >= timeout else "interrupted"
    assert (report["exc"], report["ending"], report["flag"]) == \
        ("KeyboardInterrupt", ending, False), report
    took = report["t"] - report["t0"]
    if grace >= timeout:
        assert timeout / 1000 <= took < timeout / 1000 + 0.5, report
    else:
        assert grace / 1000 <= report["t"] - sent < 0.1 + grace / 1000 + 0.5, report


def test_python_signal_handling_unchanged_around_the_calls(run_py, tmp_path):
    """Outside the call the interpreter's handlers are in place again, at the
    C level too: a SIGINT raises KeyboardInterrupt (or runs the program's
    handler) and no longer raises the interrupt flag."""
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    r = run_py(f"""
        import os, signal, time
        from tessora.interrupt import interrupt
        from tessora.iqreader import Reader
        r = Reader({str(p)!r})
        r.follow_timeout_ms = r.follow_grace_ms = 100
        assert len(r.read_follow(4)) == 0 and r.ending == "timeout"
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            raise AssertionError("no KeyboardInterrupt")
        except KeyboardInterrupt:
            pass
        assert not interrupt.interrupted()
        seen = []
        handler = lambda s, f: seen.append(s)
        signal.signal(signal.SIGINT, handler)
        r.read_follow(4)
        assert signal.getsignal(signal.SIGINT) is handler
        os.kill(os.getpid(), signal.SIGINT)
        assert seen == [signal.SIGINT] and not interrupt.interrupted()
        print("OK")
        """)
    assert r.returncode == 0 and r.stdout.strip() == "OK", r.stderr


def test_a_stop_raised_before_the_call_ends_it_and_stays(run_py, tmp_path):
    """The calls do not clear the flag when they start: a stop that another
    thread asked for between two calls ends the next one too."""
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    r = run_py(f"""
        import time
        from tessora.interrupt import interrupt
        from tessora.iqreader import Reader
        r = Reader({str(p)!r})
        r.follow_timeout_ms, r.follow_grace_ms = 5000, 100
        interrupt.interrupt()
        t = time.monotonic()
        assert len(r.read_follow(4)) == 0 and r.ending == "interrupted"
        assert time.monotonic() - t < 1.0 and interrupt.interrupted()
        print("OK")
        """)
    assert r.returncode == 0 and r.stdout.strip() == "OK", r.stderr


def test_forwarding_the_program_set_up_outlives_the_calls(run_py):
    """A signal the program already forwards through the module's runtime is
    left to it: the call neither takes the slot over nor restores it."""
    r = run_py("""
        import ctypes as C, os, signal, time
        from tessora import iqsink
        from tessora.interrupt import interrupt
        lib = C.CDLL(iqsink.__file__)
        assert lib.qv_stream_interrupt_on_signal(signal.SIGINT) == 0
        assert iqsink.StreamSink.__new__(iqsink.StreamSink).drain() is None
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            raise AssertionError("no KeyboardInterrupt")
        except KeyboardInterrupt:
            pass
        assert interrupt.interrupted(), "the program's forwarding was removed"
        print("OK")
        """)
    assert r.returncode == 0 and r.stdout.strip() == "OK", r.stderr


FORK_DURING_READ_CHILD = """
import json, os, signal, sys, threading, time
from tessora.interrupt import interrupt
from tessora.iqreader import Reader
path, ctrl_c_first = sys.argv[1], sys.argv[2] == "1"
main_id = threading.get_ident()

def ctrl_c(during=None):                 # 0.1 s into a follow read of during when given
    try:
        if during:
            threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
            during.read_follow(10)
        else:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(2)
    except KeyboardInterrupt:
        return "KeyboardInterrupt"

def in_child():
    report = dict(flag=interrupt.interrupted())
    report.update(ctrl_c=ctrl_c(), flag_after=interrupt.interrupted())
    r = Reader(path)
    r.follow_timeout_ms, r.follow_grace_ms = 300, 100
    r.read_follow(10)
    report.update(next_ending=r.ending)
    # a call that waits in the child forwards Ctrl-C as anywhere
    r.follow_timeout_ms = 3000
    report.update(waiting_ctrl_c=ctrl_c(during=r), waiting_ending=r.ending,
                  waiting_flag=interrupt.interrupted())
    print(json.dumps(report), flush=True)

def forker():
    time.sleep(0.2)                      # the main thread waits in read_follow now
    if ctrl_c_first:
        signal.pthread_kill(main_id, signal.SIGINT)
        time.sleep(0.05)
    pid = os.fork()
    if pid == 0:
        try:
            in_child()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)

t = threading.Thread(target=forker)
t.start()
main = Reader(path)
main.follow_timeout_ms, main.follow_grace_ms = 600, 0
exc = None
try:
    main.read_follow(10)
except KeyboardInterrupt:
    exc = "KeyboardInterrupt"
t.join()
print(json.dumps(dict(exc=exc, ending=main.ending, flag=interrupt.interrupted())), flush=True)
"""


@pytest.mark.parametrize("ctrl_c_first", [False, True], ids=["fork", "ctrl-c-then-fork"])
def test_a_child_forked_during_a_wait_handles_ctrl_c_as_no_call_waits(tmp_path, ctrl_c_first):
    """A thread forks while the main thread waits in read_follow. The child has
    no call to return from: Ctrl-C there only raises KeyboardInterrupt and its
    reads wait normally, and a Ctrl-C the parent took before the fork (which
    the interpreter drops in the child) leaves no stop behind in the child.
    A call that waits in the child forwards Ctrl-C again."""
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    r = subprocess.run([sys.executable, "-c", FORK_DURING_READ_CHILD, p, str(int(ctrl_c_first))],
                       capture_output=True, text=True, timeout=30,
                       preexec_fn=signals_as_at_a_terminal)
    assert r.returncode == 0, r.stderr
    child, parent = map(json.loads, r.stdout.splitlines())
    assert child == dict(flag=False, ctrl_c="KeyboardInterrupt", flag_after=False,
                         next_ending="timeout", waiting_ctrl_c="KeyboardInterrupt",
                         waiting_ending="interrupted", waiting_flag=False), child
    assert parent == dict(exc="KeyboardInterrupt" if ctrl_c_first else None, ending="timeout",
                          flag=False), parent


def test_calls_on_other_threads_do_not_forward(tmp_path):
    """Only the main thread runs Python's signal handlers: a follow read on
    another thread keeps waiting for its timeout while Ctrl-C reaches the main
    thread as KeyboardInterrupt."""
    p = tmp_path / "empty.raw"
    p.write_bytes(b"")
    code = """
import json, sys, threading, time
from tessora.interrupt import interrupt
from tessora.iqreader import Reader
r = Reader(sys.argv[1])
r.follow_timeout_ms, r.follow_grace_ms = 800, 100
t = threading.Thread(target=r.read_follow, args=(10,))
t.start()
time.sleep(0.1)
print("ready", flush=True)
try:
    time.sleep(5)
    exc = None
except KeyboardInterrupt:
    exc = "KeyboardInterrupt"
t.join()
print(json.dumps(dict(exc=exc, ending=r.ending, flag=interrupt.interrupted())), flush=True)
"""
    _, report = signal_child(spawn(code, p), signal.SIGINT)
    assert report == dict(exc="KeyboardInterrupt", ending="timeout", flag=False)


def test_ctrl_c_during_a_main_thread_wait_also_ends_follow_reads_on_other_threads(tmp_path):
    """While the main thread waits in a call that forwards Ctrl-C, the flag it
    raises is the process-wide one: a follow read on another thread sees it at
    its next poll and ends after its own grace, before the main call has spent
    the Ctrl-C."""
    for name in ("main.raw", "worker.raw"):
        (tmp_path / name).write_bytes(b"")
    code = """
import json, sys, threading, time
from tessora.interrupt import interrupt
from tessora.iqreader import Reader
main, worker = Reader(sys.argv[1]), Reader(sys.argv[2])
main.follow_timeout_ms, main.follow_grace_ms = 5000, 1000
worker.follow_timeout_ms, worker.follow_grace_ms = 5000, 300
ended = []
def follow():
    worker.read_follow(10)
    ended.append(time.monotonic())
t = threading.Thread(target=follow)
t.start()
print("ready", flush=True)
try:
    main.read_follow(10)
    exc = None
except KeyboardInterrupt:
    exc = "KeyboardInterrupt"
main_ended = time.monotonic()
t.join()
print(json.dumps(dict(exc=exc, main=main.ending, worker=worker.ending, worker_ended=ended[0],
                      main_ended=main_ended, flag=interrupt.interrupted())), flush=True)
"""
    sent, report = signal_child(spawn(code, tmp_path / "main.raw", tmp_path / "worker.raw"),
                                signal.SIGINT)
    assert {k: report[k] for k in ("exc", "main", "worker", "flag")} == \
        dict(exc="KeyboardInterrupt", main="interrupted", worker="interrupted", flag=False)
    assert 0.3 <= report["worker_ended"] - sent < 0.1 + 0.3 + 0.5, report
    assert report["worker_ended"] < report["main_ended"], report


@pytest.fixture
def own_server(tmp_path):
    """A NATS server of the test's own, which it may stop (SIGSTOP)."""
    srv = NatsServer(tmp_path / "store")
    yield srv
    srv.stop()


def test_ctrl_c_ends_a_drain_waiting_on_a_stopped_server(own_server):
    """A server that stops reading keeps drain waiting for its whole timeout:
    Ctrl-C ends it within a poll of the flag, as KeyboardInterrupt."""
    code = """
import json, sys, time
import numpy as np
from tessora.interrupt import interrupt
from tessora.wfm import StreamSink
sink = StreamSink(sys.argv[1] + "/drain", "ci16")
assert sink.send(np.zeros(8, np.complex64), 1.0, 0.0) == 0
print("ready", flush=True)
sys.stdin.readline()                     # the server is stopped now
exc = None
try:
    sink.drain(20000)
except BaseException as e:
    exc = type(e).__name__
print(json.dumps(dict(t=time.monotonic(), exc=exc, flag=interrupt.interrupted())), flush=True)
"""
    proc = spawn(code, own_server.url)
    own_server.pause()
    proc.stdin.write("\n")
    proc.stdin.flush()
    sent, report = signal_child(proc, signal.SIGINT, delay=0.3)
    assert (report["exc"], report["flag"]) == ("KeyboardInterrupt", False), report
    assert report["t"] - sent < 1.0


SEND_CHILD = """
import json, signal, sys, threading, time
import numpy as np
from tessora.wfm import StreamSink
sink = StreamSink(sys.argv[1] + "/stall", "cf32")
ramp = np.arange(int(sys.argv[2]), dtype=np.float32)
sent = 0
def send(fs=1.0):                        # frame k: ramp + k*1j, so a lost byte shows
    global sent
    sent += 1
    return sink.send((ramp + np.float32(sent - 1) * 1j).astype(np.complex64), fs, 0.0)
rcs = [send()]
presses = []
def ctrl_c(signum, frame):               # Ctrl-C pressed again while the first waits
    presses.append(signum)
    if len(presses) == 1:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, ctrl_c)
print("ready", flush=True)
sys.stdin.readline()                     # the server is stopped now
def watch():                             # tells the test once a send has stopped returning
    seen = -1
    while seen != sent:
        seen = sent
        time.sleep(float(sys.argv[3]))
    print("blocked", flush=True)
threading.Thread(target=watch, daemon=True).start()
exc, deadline = None, time.monotonic() + 20
try:
    while time.monotonic() < deadline:
        rcs.append(send())
except KeyboardInterrupt:
    exc = "KeyboardInterrupt"
report = dict(t=time.monotonic(), exc=exc)
sys.stdin.readline()                     # the server reads again
rcs += [send(2.0) for _ in range(3)]
sink.drain(10000)
sink.close()
report.update(rcs=rcs, frames=sent)
print(json.dumps(report), flush=True)
"""


def frames_of(messages, count, timeout=10):
    """(sequence number, fs, payload) of count frames from a queue of
    messages, fragments joined in the order they came."""
    got, part = [], b""
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        try:
            h, ext, payload = parse(messages.get(timeout=0.5).data)
        except queue.Empty:
            continue
        part += payload
        if ext is None or ext["index"] == ext["nfrag"] - 1:
            got.append((h["seq"], h["fs"], part))
            part = b""
    return got


# (frame size, Ctrl-C presses, seconds without a returned send that count as
# blocked): pressed once a while after send blocked, or twice (50 ms apart)
# soon after, when the rest of a write that the first press cut short does not
# fit the buffers yet, and the second press comes while the client writes it
STALLS = [("1k", 1, 0.2), ("16k", 1, 0.2), ("64k", 1, 0.2), ("1M", 1, 0.2),
          ("1k", 2, 0.02), ("8k", 2, 0.02), ("16k", 2, 0.02), ("64k", 2, 0.02),
          ("256k", 2, 0.02)]
SIZES = {"1k": 128, "8k": 1024, "16k": 2048, "64k": 8192, "256k": 32768, "1M": 131072}


@pytest.mark.parametrize("samples,presses,watch", [(SIZES[k], n, w) for k, n, w in STALLS],
                         ids=[k + ("-twice" if n == 2 else "") for k, n, w in STALLS])
def test_ctrl_c_during_a_send_blocked_by_a_stalled_server(own_server, samples, presses, watch):
    """A stopped server fills the connection's buffers until send blocks;
    then Ctrl-C (pressed once, or twice 50 ms apart), the server reads again,
    three more sends, drain, close. A Ctrl-C must not cut the client's write
    short, mid-frame: the client would drop the rest of what it had buffered,
    the server would find the frame cut and drop the connection, and the
    frames around it would be lost, while every send returned 0 and drain
    succeeded. So: KeyboardInterrupt, every send 0, and a second client
    receives every frame whole and in order, over the one connection."""
    peer, proc = Peer(own_server.url), None
    try:
        frames = peer.subscribe("iq.stall.>")
        proc = spawn(SEND_CHILD, own_server.url, samples, watch)
        assert [g[0] for g in frames_of(frames, 1)] == [0]
        connections = own_server.total_connections()
        own_server.pause()
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "blocked"
        sent = time.monotonic()
        for _ in range(presses):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.05)
        time.sleep(max(0.0, sent + 0.5 - time.monotonic()))
        own_server.resume()
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, _ = proc.communicate(timeout=30)
        report = json.loads(out.splitlines()[-1])
        got = frames_of(frames, report["frames"] - 1)
        reconnected = own_server.total_connections() != connections
    finally:
        peer.close()
        if proc is not None and proc.poll() is None:
            proc.kill()
    assert report["exc"] == "KeyboardInterrupt" and set(report["rcs"]) == {0}, report
    if (samples, presses) == (8192, 1):
        # the rest of a 64 KiB frame then fits the buffers at once: Ctrl-C ends the wait
        assert report["t"] - sent < 0.5, "send waited for the server"
    ramp = np.arange(samples, dtype=np.float32)
    want = [(k, 2.0 if k >= report["frames"] - 3 else 1.0,
             (ramp + np.float32(k) * 1j).astype(np.complex64).tobytes())
            for k in range(1, report["frames"])]
    assert [g[:2] for g in got] == [w[:2] for w in want]
    assert got == want
    assert not reconnected, "the server dropped the client"
