import ctypes
import importlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap

import pytest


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
