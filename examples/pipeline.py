"""Example pipeline: a capture-like burst levelled by the AGC, with telemetry."""

import numpy as np

from tessora import agc
from tessora.telemetry import Telemetry


def capture(n=1 << 16, seed=1):
    """A tone whose level jumps by 30 dB halfway, in white noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    tone = np.exp(2j * np.pi * 0.05 * t)
    level = np.where(t < n // 2, 0.01, 0.3)
    noise = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.001
    return (level * tone + noise).astype(np.complex64)


def main():
    x = capture()
    tlm = Telemetry(1 << 14)
    with agc.AGC(ref_db=0.0, loop_bw=0.002, alpha=0.05) as g:
        g.set_telemetry(tlm, "rx.agc", decim=16)
        y = g.steps(x)
        print(f"input power  first half {10 * np.log10(np.mean(np.abs(x[:32768]) ** 2)):7.2f} dB, "
              f"second half {10 * np.log10(np.mean(np.abs(x[32768:]) ** 2)):7.2f} dB")
        print(f"output power first half {10 * np.log10(np.mean(np.abs(y[16384:32768]) ** 2)):7.2f} dB, "
              f"second half {10 * np.log10(np.mean(np.abs(y[49152:]) ** 2)):7.2f} dB")
        print(f"final AGC gain {g.gain_db:.2f} dB")
    series = tlm.read_by_probe()
    stamps, gains = series["rx.agc.gain_db"]
    print(f"telemetry: {len(gains)} gain records, from {gains[0]:.2f} dB to {gains[-1]:.2f} dB")


if __name__ == "__main__":
    main()
