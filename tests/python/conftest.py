import ctypes
import importlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

# CPython 3.12 and later print a DeprecationWarning when a process that runs
# threads forks. A child script that forks beside threads on purpose starts
# with this, which filters that one warning.
FORKS_ON_PURPOSE = (
    "import warnings\n"
    "warnings.filterwarnings('ignore', r'This process \\(pid=\\d+\\) is multi-threaded, "
    "use of fork\\(\\) may lead to deadlocks', DeprecationWarning)\n")


def pytest_configure(config):
    # The capture tests fork this process on purpose, and by then earlier tests
    # may have left threads running here (the NATS client's, numpy's).
    config.addinivalue_line(
        "filterwarnings",
        r"ignore:This process \(pid=\d+\) is multi-threaded, use of fork\(\) may lead to "
        r"deadlocks:DeprecationWarning")
    config.addinivalue_line(
        "markers",
        "release_build: checks of the build that ships (its instructions, the bit-exact "
        "suite again under each lower instruction-set variant); the sanitizer pass of "
        "scripts/test-all leaves them out, since its build is not the one that ships and "
        "the variants' memory use is covered there by the digest of every kernel per level")


def signals_as_at_a_terminal():
    """preexec_fn for child interpreters that take signals: a shell starts
    background jobs with SIGINT ignored, and an interpreter that inherits that
    installs no KeyboardInterrupt handler, so a test run in the background
    would see other signal handling than a program started at a terminal."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def run_py(tmp_path):
    """Runs a Python snippet in a fresh interpreter; returns the CompletedProcess."""

    def run(code, timeout=60):
        script = tmp_path / "snippet.py"
        script.write_text(textwrap.dedent(code))
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=timeout, env=dict(os.environ),
                              preexec_fn=signals_as_at_a_terminal)

    return run


#: What an object's copy in a process other than its opener (a forked child)
#: says when it refuses a call (Python callers get it as RuntimeError).
OPENER_REFUSAL = ("this object was opened by another process (this is a forked copy): only the "
                  "opener may write, flush, send or finish it; here it can only be closed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def nm():
    tool = shutil.which("nm")
    if tool is None:
        pytest.skip("nm not installed")
    return tool


def load_cores(module, signatures):
    """The exported C functions of tessora.<module>, typed from
    {name: (restype, argtypes)}."""
    lib = ctypes.CDLL(importlib.import_module(f"tessora.{module}").__file__)
    for name, (res, args) in signatures.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


def assert_lock_released_during(call, tries=10):
    """Asserts that call(), run on another thread, leaves the interpreter lock
    to this one: this thread keeps running through the call, never standing
    still for half of it. A loaded machine can stop any thread for a while, so
    one try of up to `tries` that shows it is enough; a call that held the
    lock would stop this thread for the whole of every try."""
    stood = []
    for _ in range(tries):
        window = {}

        def work():
            window["start"] = time.perf_counter()
            call()
            window["end"] = time.perf_counter()

        stamps = []
        th = threading.Thread(target=work)
        th.start()
        while th.is_alive():
            stamps.append(time.perf_counter())
        th.join()
        t0, t1 = window["start"], window["end"]
        inside = [t0] + [t for t in stamps if t0 < t < t1] + [t1]
        stood.append(max(np.diff(inside)) / (t1 - t0))
        if stood[-1] < 0.5:
            return
    pytest.fail(f"this thread stood still for {min(stood):.0%} or more of each of {tries} calls")
