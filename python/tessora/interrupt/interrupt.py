"""One interrupt flag for the whole process.

Blocking calls poll this flag and end early once it is raised: the stream
layer's receives between slices of ``latency_ms``, follow reads every 100 ms.
"""

from tessora import _runtime

#: Capsule over the 8-byte process-wide state; modules adopt it at import.
_zk_pg_qv_interrupt_guard = _runtime.state_capsule()
#: Capsule over the word that marks a stop raised by interrupt() and counts
#: interrupts and resumes: a Ctrl-C that came out as KeyboardInterrupt lowers
#: the flag only when no such stop stands.
_zk_pg_qv_interrupt_request = _runtime.request_capsule()


def interrupt() -> None:
    """Raise the flag: running and later waits end as interrupted. It stays
    raised until resume(), also through a Ctrl-C handled meanwhile."""
    _runtime.interrupt()


def resume() -> None:
    """Clear the flag."""
    _runtime.resume()


def interrupted() -> bool:
    """Whether the flag is raised."""
    return _runtime.interrupted()


def latency_ms(ms: int | None = None) -> int:
    """The stream layer's polling slice in milliseconds; with ``ms``, set it first
    (0: default 100). Follow reads poll every 100 ms whatever it is."""
    return _runtime.latency_ms() if ms is None else _runtime.latency_ms(int(ms))
