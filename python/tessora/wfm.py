"""Capture writer, capture reader and stream sink under the package's
waveform namespace (the stream sink's type is named "tessora.wfm.StreamSink")."""

from tessora.iqreader import Reader
from tessora.iqsink import StreamSink
from tessora.iqwriter import Writer

__all__ = ["Reader", "StreamSink", "Writer"]
