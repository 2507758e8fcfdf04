import os
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_py(tmp_path):
    """Runs a Python snippet in a fresh interpreter; returns the CompletedProcess."""

    def run(code, timeout=60):
        script = tmp_path / "snippet.py"
        script.write_text(textwrap.dedent(code))
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=timeout, env=dict(os.environ))

    return run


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
