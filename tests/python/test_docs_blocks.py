"""The Python blocks of the reference pages run as a reader pastes them: the
C functions page's ctypes calls print what the page says, and the streaming
page's publishing block publishes a frame and its end of stream, which a
second client (nats-py) receives. (docs/stream-frames.md has its own test.)"""

import os
import pathlib
import re
import subprocess
import sys

from stream_helpers import get, parse, peer, server

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


def python_blocks(page):
    return re.findall(r"```python\n(.*?)```", (DOCS / page).read_text(), re.S)


def run_block(source, tmp_path):
    script = tmp_path / "block.py"
    script.write_text(source)
    return subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, env=dict(os.environ))


def test_c_functions_block_prints_what_the_page_says(tmp_path):
    run = run_block(python_blocks("c-functions.md")[0], tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "65 1.0",
        "b\"the stream name has an empty token (a leading, trailing or doubled '.')\"",
        "None"]
    assert "It prints `65 1.0`, then the reason for `a..b`, then `None`." in \
        " ".join((DOCS / "c-functions.md").read_text().split())


def test_streaming_block_publishes_a_frame_and_the_end(server, peer, tmp_path):
    source = python_blocks("streaming.md")[0]
    assert "nats://127.0.0.1:4222/demo" in source
    q = peer.subscribe("iq.docs_block.>")
    run = run_block(source.replace("nats://127.0.0.1:4222/demo", f"{server.url}/docs_block"),
                    tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "0\n"
    data, eos = get(q), get(q)
    assert (data.subject, eos.subject) == ("iq.docs_block.CI16", "iq.docs_block.EOS")
    h, ext, payload = parse(data.data)
    assert (h["count"], h["fs"], h["fc"]) == (4096, 1e6, 433.92e6)
    assert ext is None and len(payload) == 4 * 4096
    assert parse(eos.data)[0]["kind"] == 2
