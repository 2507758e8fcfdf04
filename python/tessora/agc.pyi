from typing import final

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessora._binding import Stateful, Telemetered

@final
class AGC(Stateful, Telemetered):
    def __init__(self, ref_db: float = 0.0, loop_bw: float = 0.0025, alpha: float = 0.05) -> None: ...
    @property
    def gain_db(self) -> float: ...
    @property
    def applied_gain_db(self) -> float: ...
    ref_db: float
    loop_bw: float
    alpha: float
    decim: int
    clip_db: float
    gain_update_period: int
    def reset(self) -> None: ...
    def step(self, x: complex, /) -> complex: ...
    def steps(self, x: ArrayLike, out: NDArray[np.complex64] | None = None) -> NDArray[np.complex64]: ...

def settling_samples(loop_bw: float, alpha: float, gain_err_db: float, tol_db: float) -> int: ...
