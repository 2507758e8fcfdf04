"""tessora: radio and communications signal processing on numpy arrays.

Native modules, each with its own help():

- agc: automatic gain control (AGC)
- ddc: down-converters (DDC, Ddcr and their matched forms MatchedDDC, MatchedDdcr)
- detection: detection statistics, the lock detector LockDet, the sync-marker finder SyncFinder
- track: carrier, code and timing loops and the M-PSK and BPSK receivers
- coding: convolutional encoder, Viterbi decoder, Reed-Solomon codec, block interleaver
- measure: tone, noise-power-ratio and intermodulation analysers, capture planning
- snr: SNR estimators
- delay: a delay line with a contiguous tap window
- iqwriter, iqreader: capture files (raw, CSV, BLUE, SigMF), also offered by wfm
- iqsink: IQ streams over NATS (StreamSink, and the types of stream)

and the Python layer they share: telemetry (contexts the objects record into),
interrupt (the process-wide flag that ends blocking calls) and stream (receiving
IQ streams and sharing work through a NATS work queue: Subscriber, Pusher,
Puller, Frame).
"""
