"""The interrupt runtime, each case in a fresh interpreter (signals are process-wide)."""

import pytest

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
