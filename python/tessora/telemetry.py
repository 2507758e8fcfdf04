"""Telemetry contexts: named, decimated probes recorded into a shared ring.

Signal-processing objects attach with ``obj.set_telemetry(tlm, prefix, decim)``
and write records while they run; the owner reads them here.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from tessora import _runtime

if TYPE_CHECKING:
    from numpy.typing import NDArray
    from typing_extensions import CapsuleType, Self

#: One ring record: the owner's stamp at emission, the value, the probe id.
RECORD_DTYPE = np.dtype([("stamp", "<u8"), ("value", "<f4"), ("id", "<u2"), ("zero", "<u2")])


class Telemetry:
    """A telemetry context holding up to ``capacity`` unread records.

    The context lives as long as anything references its capsule: objects
    attached to it keep it alive, so ``close()`` never frees it under them.

    Threads: objects attached to one context may be stepped on different
    threads. ``steps`` of Costas, CarrierNda, SymbolSync, RateSync and Dll
    and ``steps`` and ``bits`` of the three receivers run without the
    interpreter lock; AGC's calls, ``set_telemetry`` and every other method
    keep it. One call at a time writes into the context; a call that starts
    while another one (on another thread) is writing runs with its probes
    detached for its length, and every record it would have written is
    counted in ``dropped``: at any ``decim`` exactly those, each probe's
    decimation going on as if it had recorded, so records plus drops are what
    the object writes alone and its later records fall on the same samples
    (two objects attached under one prefix share its probes: where their
    calls overlap, the drops are still exact, but a shared probe's later
    records may fall up to ``decim`` - 1 events early or late). Outputs are
    never affected, and a program that steps all the objects of a context on
    one thread (or gives each thread its own context) records everything.
    ``set_telemetry`` on another thread waits for the running call to end.
    Reading may happen on any thread.

    Fork: the child starts with an empty ring of its own, of the same
    capacity, and its counts at zero; the records unread at the fork stay the
    parent's to read, and neither process's records reach the other's ring.
    The probes, their decimations and the stamp carry over. Nothing of the
    ring is copied: the child's takes memory only as records are written, and
    a fork costs a few system calls per context, whatever its capacity, made
    inside the fork before any at-fork hook runs in the child. A call writing
    into the context on another thread at the fork goes on in the parent
    alone; in the child nothing waits for it, and the object making it stays
    in use (its calls raise RuntimeError).
    """

    def __init__(self, capacity: int = 4096) -> None:
        self._capsule: CapsuleType | None = _runtime.tlm_create(int(capacity))

    @property
    def stamp(self) -> int:
        """Tag copied into every record emitted from now on (uint64)."""
        return _runtime.tlm_stamp(self._live())

    @stamp.setter
    def stamp(self, value: int) -> None:
        _runtime.tlm_stamp(self._live(), int(value))

    @property
    def probes(self) -> list[str]:
        """Registered probe names, indexed by probe id (bytes that are not
        UTF-8, which only an outside writer can put there, read as U+FFFD)."""
        return _runtime.tlm_probes(self._live())

    def stats(self) -> dict[str, int]:
        """Counters: dropped, emitted, capacity, nprobes, avail."""
        return _runtime.tlm_stats(self._live())

    @property
    def dropped(self) -> int:
        """Records not written: the ring was full, or a call found the context
        taken by another thread (see the class docstring)."""
        return self.stats()["dropped"]

    def read(self, max: int = 0) -> NDArray[np.void]:
        """Drain up to ``max`` records (0: all) as a structured array of RECORD_DTYPE."""
        return np.frombuffer(_runtime.tlm_read(self._live(), int(max)), dtype=RECORD_DTYPE).copy()

    def read_by_probe(self) -> dict[str, tuple[NDArray[np.uint64], NDArray[np.float32]]]:
        """Drain the ring and split it into {probe name: (stamps, values)}."""
        recs = self.read()
        names = self.probes
        return {
            name: (recs["stamp"][recs["id"] == i], recs["value"][recs["id"] == i])
            for i, name in enumerate(names)
        }

    def close(self) -> None:
        """Let go of the context; objects attached to it keep it alive."""
        self._capsule = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _live(self) -> CapsuleType:
        if self._capsule is None:
            raise RuntimeError("telemetry context is closed")
        return self._capsule
