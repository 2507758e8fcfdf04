from collections.abc import Sequence
from typing import Literal, final

from _typeshed import StrOrBytesPath
from numpy.typing import ArrayLike
from typing_extensions import Self, TypeAlias

_FileType: TypeAlias = Literal["raw", "csv", "blue", "sigmf"]
_SampleType: TypeAlias = Literal["cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]
_Endian: TypeAlias = Literal["le", "be"]

@final
class Writer:
    def __init__(
        self,
        path: StrOrBytesPath,
        fs: float,
        file_type: _FileType = "raw",
        sample_type: _SampleType = "cf32",
        endian: _Endian = "le",
        fc: float = 0.0,
        total: int = 0,
        headroom: float = 0.0,
        t0: float = 0.0,
        sidecar: object = True,
    ) -> None: ...
    @property
    def clip_fraction(self) -> float: ...
    @property
    def peak_dbfs(self) -> float: ...
    @property
    def clipped(self) -> bool: ...
    def write(self, x: ArrayLike, /) -> int: ...
    def flush(self) -> None: ...
    def track_clipping(self, on: int = 1) -> None: ...
    def add_keyword(self, tag: str, type: str, value: str | float | Sequence[float]) -> None: ...
    def close(self) -> None: ...
    def destroy(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> None: ...

def write_blue_header(
    path: StrOrBytesPath,
    fs: float,
    sample_type: _SampleType = "cf32",
    endian: _Endian = "le",
    fc: float = 0.0,
    data_start: float = 0.0,
    total: int = 0,
    detached: int = 1,
    t0: float = 0.0,
) -> None: ...
