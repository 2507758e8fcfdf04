"""A first chain: record a QPSK capture at an IF, read it back, bring it to
baseband, receive it blind into bits and count the bit errors."""
import os, tempfile
import numpy as np
from tessora import ddc, iqreader, iqwriter, track

rng = np.random.default_rng(2)
sps, f_if = 32, 0.2                 # samples per symbol and IF (cycles/sample) in the capture
bits = rng.integers(0, 2, 8000, dtype=np.uint8)
qpsk = lambda b: (1 - 2.0 * b[0::2]) + 1j * (1 - 2.0 * b[1::2])   # Gray: bit 1 flips a sign
iq = np.repeat(qpsk(bits) / 4, sps) * np.exp(2j * np.pi * f_if * np.arange(len(bits) // 2 * sps))
iq += 0.08 * (rng.standard_normal(len(iq)) + 1j * rng.standard_normal(len(iq)))   # SNR 10 dB

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "qpsk.sigmf-data")
    with iqwriter.Writer(path, 1e6, "sigmf", "ci16", fc=433.92e6) as w:   # fs and fc in Hz
        w.write(iq.astype(np.complex64))
    with iqreader.Reader(path) as r, ddc.DDC(norm_freq=-f_if, rate=0.25) as d, \
            track.MpskReceiver(4, sps * 0.25) as rx:     # 8 samples per symbol after the DDC
        got = qpsk(rx.bits(d.execute(r.read(r.num_samples))))   # the received symbols
        got = got[rx.lock_time:]                                 # from carrier lock on

# The chain delays the symbols, and the carrier loop locks at one of four phases:
lag = np.argmax(np.abs(np.correlate(qpsk(bits), got[:500], "valid")))
sent = qpsk(bits)[lag:lag + len(got)]
unmap = lambda s: np.stack([s.real < 0, s.imag < 0], 1).ravel()   # symbols back to bits
errors = min(np.count_nonzero(unmap(got[:len(sent)] * 1j ** k) != unmap(sent)) for k in range(4))
print(f"bit error rate {errors / (2 * len(sent)):g} ({errors} errors in {2 * len(sent)} bits)")
