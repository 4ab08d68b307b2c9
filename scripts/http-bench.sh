#!/bin/sh
# The local API of the running station on the simulated bus, measured from
# inside its network namespace (bench/http_figures.py) with the load client
# vesk_http_load (a thread per keep-alive connection): requests per second
# and latency of POST /device/status/get on 8 connections and on one, as
# ratios to the HTTP library alone and to one thread on epoll that writes
# each reply at once; the request threads' linger after an answer under
# three patterns (1 connection back to back, 64 at 100 req/s each, 32 at
# 200); the request log's share; "/device/info/get" with a board silent;
# one request while 200 idle connections are held; 1,200 connections
# attempted at a station limited to 1024 descriptors and its saves
# meanwhile; the peak and the resident set after hostile bodies of many
# values, one and eight at once; a request's answer while 16 connections
# drip their bodies; the peak while 120 and 200 bodies of 1 MB arrive at once
# beside 8 chunked drippers; two served clients' requests answered under a
# flood of connections; a request's answer beside 16 drippers of each kind
# (chunked, Expect: 100-continue); bodies sent whole beside 240 connections
# that announce 1 MiB and trickle it; newcomers beside 256 connections that
# keep a whole request waiting; newcomers beside 300 connections that open
# and say nothing; uploads beside 256 idle keep-alive connections; bodies
# of 1 MB and 40 KB beside 200 that announce 1 MiB and send 20 KiB/s; heads
# written in two pieces 0.3 to 1.5 s apart beside 300 connections that say
# nothing; the station's and its poller's share of a core, and newcomers,
# beside 256 bodies stalled after 32 KiB and 50 silent connections. Every
# figure carries the machine's load average. Runs as root: each station runs in private mount and network
# namespaces.
# Usage: scripts/http-bench.sh [seconds per run, default 10] [--reference REF]
#                              [--rounds N] [--only-linger]
#                              [--parts speed,descriptors,hostile,slow,gathered,flood,dripping,trickled,
#                                       newcomers,silent,idle,paced,paused,stalled]
# REF, a commit (built in build-ref) or a vesk_service binary, is measured in
# turns with this tree under the linger patterns. VESK_BENCH_CPUS and
# VESK_BENCH_CLIENT_CPUS pin the servers and the client (taskset lists).
# VESK_BENCH_SERVICE=<path> measures that station binary instead of this
# tree's, beside this tree's yardsticks.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VESK_JOBS:-$(nproc)}
seconds=10
case "${1:-}" in
[0-9]*) seconds=$1; shift ;;
esac
reference=""
rest=""
while [ $# -gt 0 ]; do
    case "$1" in
    --reference) reference=$2; shift 2 ;;
    *) rest="$rest $1"; shift ;;
    esac
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$jobs" --target vesk_service vesk_bus_sim vesk_tiocm_shim vesk_bare_http \
    vesk_one_write_http vesk_http_load >/dev/null
if [ -n "$reference" ] && [ ! -x "$reference" ]; then
    # The reference's sources stay where its build directory expects them.
    src="$root/build-ref-src"
    rm -rf "$src"
    mkdir -p "$src"
    git archive "$reference" | tar -x -C "$src"
    cmake -S "$src" -B "$root/build-ref" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build-ref" -j "$jobs" --target vesk_service >/dev/null
    reference="$root/build-ref/src/vesk_service"
fi
bin="$root/build-bench"
export VESK_SERVICE="${VESK_BENCH_SERVICE:-$bin/src/vesk_service}"
export VESK_BUS_SIM="$bin/tests/vesk_bus_sim" VESK_TIOCM_SHIM="$bin/tests/libvesk_tiocm_shim.so"
export VESK_BARE_HTTP="$bin/bench/vesk_bare_http" VESK_ONE_WRITE_HTTP="$bin/bench/vesk_one_write_http"
export VESK_HTTP_LOAD="$bin/bench/vesk_http_load"
# shellcheck disable=SC2086
exec /usr/bin/python3 bench/http_figures.py "$seconds" ${reference:+--reference "$reference"} $rest
