"""Capture writer and reader under the package's waveform namespace."""

from tessora.iqreader import Reader
from tessora.iqwriter import Writer

__all__ = ["Reader", "Writer"]
