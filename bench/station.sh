#!/bin/sh
# The station process measured on simulated hardware (root): start time,
# CPU share and resident memory idle and under load, card-to-authorization
# latency (loaded, and alone per charging strategy), HTTP requests per second
# against the HTTP library alone, and instructions under callgrind; the local
# API while a board is silent.
#   bench/station.sh [--idle-seconds 300] [--load-seconds 300] [--cards 100]
#                    [--http-seconds 10] [--callgrind-seconds 60]
#                    [--strategy-cards 100] [--strategies normal,boost]
#                    [--silent-seconds 30] [--only-silent]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build-bench}
command -v valgrind >/dev/null || apt-get install -y valgrind >/dev/null
# A build directory of another type (VESK_BUILD_DIR) is used as it is.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${VESK_JOBS:-$(nproc)}" --target vesk_service vesk_bus_sim vesk_tiocm_shim vesk_fake_meter vesk_bare_http \
    vesk_http_load
export VESK_SERVICE="$build/src/vesk_service" VESK_BUS_SIM="$build/tests/vesk_bus_sim"
export VESK_TIOCM_SHIM="$build/tests/libvesk_tiocm_shim.so" VESK_FAKE_METER="$build/tests/vesk_fake_meter"
export VESK_BARE_HTTP="$build/bench/vesk_bare_http" VESK_HTTP_LOAD="$build/bench/vesk_http_load"
exec /usr/bin/python3 "$root/bench/station_bench.py" "$@"
