from typing import final

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessora._binding import Pulse, Stateful

# What the four down-converters share; the runtime types have no common base.
class _DownConverter(Stateful):
    norm_freq: float
    @property
    def rate(self) -> float: ...
    @property
    def clipped(self) -> bool: ...
    @property
    def narrow_pulse(self) -> bool: ...
    def execute(self, x: ArrayLike, out: NDArray[np.complex64] | None = None) -> NDArray[np.complex64]: ...
    def execute_ctrl(self, x: ArrayLike, rate_ctrl: float, freq_ctrl: float) -> NDArray[np.complex64]: ...
    def execute_ctrl_push_max_out(self, rate_ctrl: float = 0.0, /) -> int: ...
    def reset(self) -> None: ...

class _Complex(_DownConverter):
    def execute_ctrl_push(
        self, x: complex, rate_ctrl: float, freq_ctrl: float, out: NDArray[np.complex64] | None = None
    ) -> NDArray[np.complex64]: ...
    def execute_max_out(self, x_len: int, /) -> int: ...

class _Real(_DownConverter):
    def execute_ctrl_push(
        self, x: float, rate_ctrl: float, freq_ctrl: float, out: NDArray[np.complex64] | None = None
    ) -> NDArray[np.complex64]: ...
    def execute_max_out(self, x_len: int = 0, /) -> int: ...
    def close(self) -> None: ...

@final
class DDC(_Complex):
    def __init__(self, norm_freq: float = 0.0, rate: float = 0.25) -> None: ...

@final
class Ddcr(_Real):
    def __init__(self, norm_freq: float = 0.0, rate: float = 0.25) -> None: ...

@final
class MatchedDDC(_Complex):
    def __init__(
        self,
        norm_freq: float = 0.0,
        rate: float = 0.25,
        pulse: Pulse = "rrc",
        beta: float = 0.35,
        span: int = 8,
        pulse_sps: float = 2.0,
        num_phases: int = 1024,
    ) -> None: ...

@final
class MatchedDdcr(_Real):
    def __init__(
        self,
        norm_freq: float = 0.0,
        rate: float = 0.25,
        pulse: Pulse = "rrc",
        beta: float = 0.35,
        span: int = 8,
        pulse_sps: float = 2.0,
        num_phases: int = 1024,
    ) -> None: ...
