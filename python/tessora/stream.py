"""Receiving IQ streams and sharing work over NATS.

- Subscriber(endpoint): the frames that StreamSink publishes to an endpoint
  (nats://HOST:PORT/NAME), as Frame objects; iterate it until the end mark.
- Pusher(endpoint, sample_type) and Puller(endpoint): a JetStream work queue;
  each pushed frame goes to exactly one of the pullers (in any process, on any
  machine), which acknowledges it with Frame.ack() once done.
- Frame: samples (numpy, unit full scale), sample_type, fs, fc, seq,
  timestamp_ns, ack().

The types live in the native module iqsink, beside StreamSink, over the same
stream layer; docs/streaming.md shows a capture fanned out to workers.
"""

from tessora.iqsink import Frame, Puller, Pusher, Subscriber

__all__ = ["Frame", "Puller", "Pusher", "Subscriber"]
