# Stub-only: what the native types share, written once. No such module exists
# at runtime; the types themselves have no common base.
from typing import Literal

from typing_extensions import CapsuleType, Self, TypeAlias

from tessora.telemetry import Telemetry

# A telemetry context to attach to (None detaches).
TelemetryArg: TypeAlias = Telemetry | CapsuleType | None
Pulse: TypeAlias = Literal["iandd", "rrc"]

class Owner:
    """Owns one core object: destroy() frees it, and with-blocks call it."""

    def destroy(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> None: ...

class Stateful(Owner):
    def state_bytes(self) -> int: ...
    def get_state(self) -> bytes: ...
    def set_state(self, blob: bytes, /) -> None: ...

class Telemetered:
    def set_telemetry(self, tlm: TelemetryArg, prefix: str, decim: int = 1) -> None: ...
