#!/bin/sh
# Builds and runs the benchmark program (bench/), which the tests never run.
# Arguments go to the program, e.g. scripts/bench.sh --benchmark_filter=Log
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${VESK_JOBS:-$(nproc)}" --target vesk_bench
exec ./build-bench/bench/vesk_bench "$@"
