#!/bin/sh
# Figures of the bus that the benchmark program cannot take in its own runs:
# the bus worker's share of one core while it polls 1 and 8 idle boards and
# 8 boards replying at 9600 baud (VESK_IDLE_SECONDS each, 60 by default),
# and the instructions of one poll cycle and of one main control exchange of
# a charging point under callgrind, at the Info and the Exception threshold.
# Builds in build-bench (Release).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if ! command -v valgrind >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${VESK_JOBS:-$(nproc)}" --target vesk_bus_load
load=./build-bench/bench/vesk_bus_load
seconds="${VESK_IDLE_SECONDS:-60}"
count=50

for boards in 1 8; do
    "$load" idle "$boards" "$seconds" >/dev/null
done
# The line's own speed: a reply takes about 70 ms to come in.
"$load" idle 8 "$seconds" 1 9600 >/dev/null

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for what in polls exchanges; do
    for level in 1 6; do
        valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured*' \
            --callgrind-out-file="$out/$what-$level" "$load" "$what" "$count" "$level" >/dev/null 2>"$out/log"
        total="$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out/$what-$level")"
        name=Info
        [ "$level" = 6 ] && name=Exception
        echo "$what at $name: $((total / count)) instructions each ($count under callgrind)"
    done
done
