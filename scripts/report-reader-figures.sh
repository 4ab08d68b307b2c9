#!/bin/sh
# The charging points' control cadence, and how far the charging report file
# is behind the boards, with readers of the database beside the running
# station (bench/report_reader_bench.py): eight boards charging on the
# simulated line, without a reader, with short reads every 25 ms, with three
# readers of 180 ms transactions and pauses, with four overlapping readers of
# 250 ms transactions back to back (as programs and as threads of one), with
# a new reader every 20 ms beside 0.9 s read transactions (with and without a
# busy timeout), and with one read transaction held throughout.
#   scripts/report-reader-figures.sh [--seconds 30] [--boards 8] [--service OTHER_BUILD/src/vesk_service]
# Builds in build-bench (Release), or uses VESK_BUILD_DIR as it is; needs
# root (the station's namespaces).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build-bench}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${VESK_JOBS:-$(nproc)}" --target vesk_service vesk_bus_sim vesk_tiocm_shim >/dev/null
export VESK_SERVICE="$build/src/vesk_service" VESK_BUS_SIM="$build/tests/vesk_bus_sim"
export VESK_TIOCM_SHIM="$build/tests/libvesk_tiocm_shim.so"
exec /usr/bin/python3 "$root/bench/report_reader_bench.py" "$@"
