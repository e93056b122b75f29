#!/usr/bin/env bash
# Configures build-fuzz/ when it is missing and builds the fuzz targets named (all when none is).
# Runs under a lock, so that several scripts/fuzz started at once do not build over each other.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$compiler" ]; then
  echo "error: the fuzz targets need clang++ (scripts/fuzz-short installs clang-14)" >&2
  exit 1
fi

mkdir -p build-fuzz
exec 9>build-fuzz/.build-lock
flock 9
# Quiet when all is well; the whole output when a step fails (ninja prints compile errors on stdout).
quietly() {
  local log
  log=$(mktemp -t zelvo-fuzz-build.XXXXXX)
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
  else
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
}
if [ ! -f build-fuzz/CMakeCache.txt ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  quietly cmake -S fuzz -B build-fuzz "${generator[@]}" -DCMAKE_CXX_COMPILER="$compiler"
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
quietly cmake --build build-fuzz "${targets[@]}"
