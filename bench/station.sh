#!/bin/sh
# The station process measured on simulated hardware (root): start time,
# steady-state CPU and resident memory, instructions under callgrind.
#   bench/station.sh [--seconds 60] [--callgrind-seconds 60]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target vesk_service vesk_bus_sim vesk_tiocm_shim vesk_fake_meter
export VESK_SERVICE="$build/src/vesk_service" VESK_BUS_SIM="$build/tests/vesk_bus_sim"
export VESK_TIOCM_SHIM="$build/tests/libvesk_tiocm_shim.so" VESK_FAKE_METER="$build/tests/vesk_fake_meter"
exec /usr/bin/python3 "$root/bench/station_bench.py" "$@"
