"""Sample-conversion paths of the capture, stream and measure modules in the
portable build (run-time dispatch) against a -march=native build and against
the portable build held to each level (TESSORA_ISA=baseline / avx2), all in
one run on the same inputs; optionally a further build ("before") for
before/after figures.

Build the two trees first (see bench_portable.py), then run by hand:
    python3 bench/bench_portable_io.py --portable build/dev/stage \\
        --native build/native/stage [--before OTHER_STAGE]

Paths (ns per complex sample, best of several repetitions):
  write_<t>      Writer.write of 2^22 complex64 samples as raw <t> to /dev/null
                 (the conversion; the write to /dev/null costs nothing);
  read_<t>       Reader.read(out=) of 2^22 <t> samples from a file in /dev/shm
                 (the page-cache copy and the decode to complex64);
  sink_<t>       StreamSink.send of 2^20 samples on a drained sink: the
                 conversion, then the publish is refused (needs nats-server);
  psd_1024       the psd core (ctypes) over 2^22 samples in frames of 1024
                 (window multiply, FFTW, power, accumulation);
  tone_65536     ToneMeasure(n=65536).analyze of 2^18 float32 samples.
The copy column is the fraction of this machine's memory-copy bandwidth: a
large np.copyto of the complex64 input, in the same process, against the
path's time per complex64 sample.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

WRITE = ["cf32", "cf64", "ci32", "ci16", "ci8", "i16"]
READ = ["cf64", "ci32", "ci16", "ci8"]
SINK = ["ci32", "ci16", "ci8"]


def child(url):
    import numpy as np
    from tessora import measure
    from tessora.iqreader import Reader
    from tessora.iqwriter import Writer
    from benchutil import best_seconds, copy_seconds, psd_lib

    rng = np.random.default_rng(1)
    reps = 7

    res = {}
    n = 1 << 22
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.3).astype(np.complex64)
    res["copy"] = copy_seconds(x.nbytes, reps) / n * 1e9

    for t in WRITE:
        w = Writer(os.devnull, 1e6, "raw", t, sidecar=False)
        res[f"write_{t}"] = best_seconds(lambda: w.write(x), reps) / n * 1e9
        w.close()

    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        out = np.empty(n, np.complex64)
        for t in READ:
            path = os.path.join(d, f"c.{t}")
            with Writer(path, 1e6, "raw", t, sidecar=False) as w:
                w.write(x)

            def rd():
                with Reader(path, t) as r:
                    r.read(n, out=out)

            res[f"read_{t}"] = best_seconds(rd, reps) / n * 1e9
            os.unlink(path)

    if url:
        from tessora import iqsink
        iq = x[:1 << 20].copy()
        for t in SINK:
            s = iqsink.StreamSink(f"{url}/idle{t}", t)
            s.drain(2000)
            res[f"sink_{t}"] = best_seconds(lambda: s.send(iq, 1e6, 0.0), reps) / iq.size * 1e9
            s.close()

    lib = psd_lib(measure.__file__)
    p = lib.psd_create(1024, 1, 1, 0, 0, 1.0, 8.6, 1.0, 0.0)

    def psd():
        lib.psd_reset(p)
        lib.psd_accumulate(p, x.ctypes.data, n)

    res["psd_1024"] = best_seconds(psd, reps) / n * 1e9
    lib.psd_destroy(p)

    k = np.arange(1 << 18)
    xr = (0.9 * np.cos(2 * np.pi * 0.1234 * k) + 1e-4 * rng.standard_normal(k.size)).astype(
        np.float32)
    tm = measure.ToneMeasure(n=65536)
    res["tone_65536"] = best_seconds(lambda: tm.analyze(xr), reps) / xr.size * 1e9
    print(json.dumps(res))



def run_config(stage, env_extra, url):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(stage)
    env.pop("TESSORA_ISA", None)
    env.update(env_extra)
    out = subprocess.run([sys.executable, __file__, "--child", url or ""], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="?", const="", default=None)
    ap.add_argument("--portable")
    ap.add_argument("--native")
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    if a.child is not None:
        child(a.child)
        return
    configs = []
    if a.before:
        configs.append(("before", a.before, {}))
    configs.append(("portable", a.portable, {}))
    configs.append(("baseline", a.portable, {"TESSORA_ISA": "baseline"}))
    configs.append(("avx2", a.portable, {"TESSORA_ISA": "avx2"}))
    if a.native:
        configs.append(("native", a.native, {}))
    from benchutil import start_nats
    proc, url = start_nats()
    try:
        # Rounds alternate the configurations so that a burst of load on the
        # shared machine hits them alike; each figure is the best over rounds.
        results = {}
        for _ in range(a.rounds):
            for label, stage, env in configs:
                r = run_config(stage, env, url)
                results[label] = {k: min(v, results.get(label, {}).get(k, v)) for k, v in r.items()}
    finally:
        if proc:
            proc.terminate()
            proc.wait()
    labels = [c[0] for c in configs]
    paths = [k for k in results["portable"] if k != "copy"]
    print(f"ns per complex sample; best of 7 x {a.rounds} rounds")
    print(f"{'path':12s}" + "".join(f"{l:>10s}" for l in labels)
          + ("  native/portable" if a.native else "") + "  baseline/portable  copy fraction"
          + ("  before/portable" if a.before else ""))
    c = results["portable"]["copy"]
    for p in paths:
        row = f"{p:12s}" + "".join(f"{results[l][p]:10.3f}" for l in labels)
        if a.native:
            row += f"  {results['native'][p] / results['portable'][p]:15.2f}"
        row += f"  {results['baseline'][p] / results['portable'][p]:16.2f}x"
        row += f"  {c / results['portable'][p]:13.2f}"
        if a.before:
            row += f"  {results['before'][p] / results['portable'][p]:14.2f}x"
        print(row)
    print(f"np.copyto of complex64: {c:.3f} ns/sample ({16 / c:.2f} GB/s read+write)")


if __name__ == "__main__":
    main()
