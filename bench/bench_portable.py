"""Hot paths of the portable build (run-time dispatch) against a -march=native
build and against the portable build held to its baseline variants
(TESSORA_ISA=baseline, i.e. without dispatch), all in one run on the same
inputs; optionally a further build ("before") for before/after figures.

Build the two trees first, then run by hand:
    scripts/dev-test --co -q >/dev/null          # build/dev: portable default
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSORA_ARCH=native \\
        && cmake --build build/native && cmake --install build/native --prefix build/native/stage
    python3 bench/bench_portable.py --portable build/dev/stage --native build/native/stage \\
        [--before OTHER_STAGE]

Each configuration runs in its own process. Figures are ns per input item
(sample, soft value, bit), best of several repetitions; the copy column is
the fraction of this machine's memory-copy bandwidth (a large np.copyto of
the same input, measured in the same process) that the path reaches.
"""
import argparse
import json
import os
import subprocess
import sys

PATHS = ["viterbi_k7", "ddc_0.1_0.25", "ddc_0_0.5", "ddc_0_0.7", "matched_ddc", "syncfinder_32",
         "agc_steps"]


def child():
    import numpy as np
    from tessora import agc, coding, ddc, detection
    from benchutil import best_seconds, copy_seconds

    rng = np.random.default_rng(1)
    reps = 5

    res = {}
    n = 1 << 22
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.3).astype(np.complex64)
    t_copy = copy_seconds(x.nbytes, reps)
    res["copy_ns_per_sample"] = t_copy / n * 1e9

    def ddc_path(name, mk):
        d = mk()
        out = np.empty(int(n * 1.1) + 64, np.complex64)

        def run():
            d.reset()
            d.execute(x, out=out)

        res[name] = best_seconds(run, reps) / n * 1e9

    ddc_path("ddc_0.1_0.25", lambda: ddc.DDC(0.1, 0.25))
    ddc_path("ddc_0_0.5", lambda: ddc.DDC(0.0, 0.5))
    ddc_path("ddc_0_0.7", lambda: ddc.DDC(0.0, 0.7))
    ddc_path("matched_ddc", lambda: ddc.MatchedDDC())

    nbits = 1 << 18
    bits = rng.integers(0, 2, nbits).astype(np.uint8)
    enc = coding.ConvEncoder([0o171, 0o133])
    sym = enc.encode(bits).astype(np.float32)
    soft = ((1 - 2 * sym) + rng.standard_normal(sym.size).astype(np.float32) * 0.5).astype(np.float32)

    def vit():
        coding.Viterbi([0o171, 0o133]).decode(soft)

    res["viterbi_k7"] = best_seconds(vit, reps) / soft.size * 1e9

    nb = 10_000_000
    marker = rng.integers(0, 2, 32).astype(np.uint8)
    stream = rng.integers(0, 2, nb).astype(np.uint8)
    stream[nb - 200:nb - 168] = marker
    f = detection.SyncFinder(marker)
    res["syncfinder_32"] = best_seconds(lambda: f.find(stream, 2), reps) / nb * 1e9

    g = agc.AGC()
    y = np.empty_like(x)
    res["agc_steps"] = best_seconds(lambda: g.steps(x, out=y), reps) / n * 1e9
    print(json.dumps(res))


def run_config(stage, env_extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(stage)
    env.pop("TESSORA_ISA", None)
    env.update(env_extra)
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--portable", required=False)
    ap.add_argument("--native", required=False)
    ap.add_argument("--before", required=False)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    if a.child:
        child()
        return
    configs = []
    if a.before:
        configs.append(("before", a.before, {}))
    configs.append(("portable", a.portable, {}))
    configs.append(("no-dispatch", a.portable, {"TESSORA_ISA": "baseline"}))
    configs.append(("portable-avx2", a.portable, {"TESSORA_ISA": "avx2"}))
    if a.native:
        configs.append(("native", a.native, {}))
    # Rounds alternate the configurations so that a burst of load on the
    # shared machine hits them alike; each figure is the best over rounds.
    results = {}
    for _ in range(a.rounds):
        for label, stage, env in configs:
            r = run_config(stage, env)
            results[label] = {k: min(v, results.get(label, {}).get(k, v)) for k, v in r.items()}
    labels = [c[0] for c in configs]
    print(f"ns per item (sample / soft value / bit); best of 5 x {a.rounds} rounds")
    print(f"{'path':16s}" + "".join(f"{l:>14s}" for l in labels) + "   portable/native  gain of dispatch"
          + ("  before/portable" if a.before else ""))
    for p in PATHS:
        row = f"{p:16s}" + "".join(f"{results[l][p]:14.3f}" for l in labels)
        if a.native:
            row += f"   {results['native'][p] / results['portable'][p]:14.2f}"
        row += f"   {results['no-dispatch'][p] / results['portable'][p]:14.2f}x"
        if a.before:
            row += f"   {results['before'][p] / results['portable'][p]:14.2f}x"
        print(row)
    c = results["portable"]["copy_ns_per_sample"]
    print(f"np.copyto of complex64: {c:.3f} ns/sample ({8 * 2 / c:.2f} GB/s read+write); "
          "fraction of copy bandwidth per sample path (portable): " +
          ", ".join(f"{p} {c / results['portable'][p]:.2f}" for p in PATHS
                    if p.startswith(("ddc", "matched", "agc"))))


if __name__ == "__main__":
    main()
