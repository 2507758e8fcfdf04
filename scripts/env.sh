# Sourced by the scripts: the repository root, the project's virtual
# environment (.venv, made by scripts/setup) and the job count for builds and
# ctest: CMAKE_BUILD_PARALLEL_LEVEL, else JOBS, else the number of CPUs.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-${JOBS:-$(nproc)}}
# pip's build of the package runs cmake --build, which reads this too
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"

# Puts the virtual environment's python3 first on PATH.
use_venv() {
  if [ ! -x "$venv/bin/python3" ]; then
    echo "$0: no virtual environment at $venv: run scripts/setup first" >&2
    exit 1
  fi
  export VIRTUAL_ENV="$venv" PATH="$venv/bin:$PATH"
  unset PYTHONHOME
}
