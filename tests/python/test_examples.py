"""The examples, run as a reader runs them. The README's first one records a
QPSK capture, reads it back through DDC and MpskReceiver, and prints its bit
error rate, which must be 0 over the thousands of bits it counts; the fan-out
spreads the same chain over worker processes through a NATS work queue.
The README shows the first one itself, byte for byte, and the line it prints."""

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


def test_fan_out_takes_each_block_once_and_gives_the_bits_of_one_process(tmp_path):
    """The fan-out example against a server of the test's own: 3 worker
    processes share the work queue, every block is processed exactly once, and
    the joined bits equal those of a single process."""
    from stream_helpers import NatsServer
    server = NatsServer(tmp_path / "store")
    try:
        run = subprocess.run([sys.executable, str(EXAMPLES / "fan_out.py"), "--server",
                              server.url, "--workers", "3"], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120, env={**os.environ, "TMPDIR": str(tmp_path)})
    finally:
        server.stop()
    assert run.returncode == 0, run.stderr
    once, same, ber = run.stdout.splitlines()
    found = re.fullmatch(r"12 blocks, each processed exactly once: True; "
                         r"blocks per local worker: \[(\d+), (\d+), (\d+)\]", once)
    assert found and sum(map(int, found.groups())) == 12, once
    assert same == "bits equal a single-process run: True"
    found = re.fullmatch(r"bit error rate 0 \(0 errors in (\d+) bits\)", ber)
    assert found and int(found[1]) > 80000, ber
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"]   # its capture went
