"""The README's first example, run as a reader runs it: it records a QPSK
capture, reads it back through DDC and MpskReceiver, and prints its bit error
rate, which must be 0 over the thousands of bits it counts. The README shows
the file itself, byte for byte, and the line it prints."""

import os
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
README = REPO / "README.md"


def test_first_chain_receives_every_bit(tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLES / "first_chain.py")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120,
                         env={**os.environ, "TMPDIR": str(tmp_path)})
    assert run.returncode == 0, run.stderr
    found = re.fullmatch(r"bit error rate (\S+) \((\d+) errors in (\d+) bits\)\n", run.stdout)
    assert found, run.stdout
    assert found[1] == "0" and found[2] == "0"
    assert int(found[3]) > 7000                  # nearly all of the 8,000 bits sent
    assert list(tmp_path.iterdir()) == []        # its capture went with its folder
    assert f"It prints `{run.stdout.strip()}`" in README.read_text()


def test_readme_shows_the_first_example_as_it_is():
    blocks = re.findall(rb"```python\n(.*?)```", README.read_bytes(), re.S)
    assert blocks, "the README shows its first example"
    assert blocks[0] == (EXAMPLES / "first_chain.py").read_bytes()
