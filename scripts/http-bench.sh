#!/bin/sh
# The local API of the running station on the simulated bus, measured from
# inside its network namespace (bench/http_figures.py): requests per second
# and latency of POST /device/status/get with wrk on 8 connections and on
# one, as ratios to the HTTP library alone and to one thread on epoll that
# writes each reply at once; the request log's share; one request while 200
# idle connections are held; 1,200 connections attempted at a station
# limited to 1024 descriptors and its saves meanwhile; the peak and the
# resident set after hostile bodies of many values, one and eight at once;
# a request's answer while 16 connections drip their bodies. Runs as root:
# each station runs in private mount and network namespaces.
# Usage: scripts/http-bench.sh [seconds per wrk run, default 10]
#        [--parts speed,descriptors,hostile,slow]
# VESK_BENCH_SERVICE=<path> measures that station binary instead of this
# tree's (an older build, say), beside this tree's yardsticks.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-10}"
command -v wrk >/dev/null 2>&1 || apt-get install -y wrk >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${VESK_JOBS:-$(nproc)}" --target vesk_service vesk_bus_sim vesk_tiocm_shim vesk_bare_http \
    vesk_one_write_http >/dev/null
bin="$(pwd)/build-bench"
export VESK_SERVICE="${VESK_BENCH_SERVICE:-$bin/src/vesk_service}"
export VESK_BUS_SIM="$bin/tests/vesk_bus_sim" VESK_TIOCM_SHIM="$bin/tests/libvesk_tiocm_shim.so"
export VESK_BARE_HTTP="$bin/bench/vesk_bare_http" VESK_ONE_WRITE_HTTP="$bin/bench/vesk_one_write_http"
shift $(( $# > 0 ? 1 : 0 ))
exec /usr/bin/python3 bench/http_figures.py "$seconds" "$@"
