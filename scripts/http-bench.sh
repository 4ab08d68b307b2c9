#!/bin/sh
# Requests per second of the local API's "/device/info/get" on the running
# station, measured by wrk beside a bare server of the same HTTP library that
# answers a fixed body of the same size, and the route's latency while one
# configured board on the bus stays silent. Runs as root: each station runs
# in private mount and network namespaces on the simulated bus.
# Usage: scripts/http-bench.sh [seconds per run, default 10]
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-10}"
command -v wrk >/dev/null 2>&1 || apt-get install -y wrk >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${VESK_JOBS:-$(nproc)}" --target vesk_service vesk_bus_sim vesk_tiocm_shim vesk_bare_http >/dev/null
bin="$(pwd)/build-bench"
service="$bin/src/vesk_service"
bus_sim="$bin/tests/vesk_bus_sim"
shim="$bin/tests/libvesk_tiocm_shim.so"
bare="$bin/bench/vesk_bare_http"

# $1: boards on the simulated line; $2: boards configured. Prints wrk's report
# for the station, then for the bare server.
measure() {
    work="$(mktemp -d /dev/shm/vesk-bench-XXXXXX)"
    echo '{"id": "VESK-BENCH-1"}' >"$work/config.json"
    python3 - "$work" "$2" <<'PY'
import json, sys
boards = [int(b) for b in sys.argv[2].split(",")]
json.dump({"auth_timer": [], "evse_max_count": 8, "evse": [
    {"id": b, "internal_id": i, "charging_current_default": 16, "charging_current_max_custom": 32,
     "charging_mode": 3, "charging_mode_default": 3, "led_zone_index": i, "outlet_type": 1, "priority": 1}
    for i, b in enumerate(boards)]}, open(sys.argv[1] + "/evse.conf", "w"))
PY
    fifo="$work/bus.in"
    mkfifo "$fifo"
    "$bus_sim" --boards "$1" <"$fifo" >"$work/bus.out" &
    bus_pid=$!
    exec 3>"$fifo"
    while ! grep -q '^pty ' "$work/bus.out" 2>/dev/null; do sleep 0.1; done
    pty="$(sed -n 's/^pty //p' "$work/bus.out")"
    (cd "$work" && unshare -m -n sh -c '
        set -e
        ip link set lo up
        mount --make-rprivate /
        mount --bind "$1" /dev/ttyS0
        LD_PRELOAD="$6" "$2" >"$3/station.log" 2>&1 &
        station=$!
        i=0
        until curl -s -o "$3/reply" --data "{}" http://127.0.0.1:25430/device/info/get; do
            i=$((i + 1)); [ $i -lt 300 ] || { echo "the station never answered" >&2; kill $station; exit 1; }
            sleep 0.1
        done
        sleep 3
        curl -s -o "$3/reply" --data "{}" http://127.0.0.1:25430/device/info/get
        "$4" 25431 /device/info/get "$3/reply" &
        bare=$!
        sleep 0.5
        post="$3/post.lua"
        # A body, so that the request carries its length.
        printf "wrk.method = \"POST\"\nwrk.body = \"{}\"\n" >"$post"
        echo "== station: POST /device/info/get ($(wc -c <"$3/reply") bytes)"
        wrk -t2 -c8 -d"$5"s --latency -s "$post" http://127.0.0.1:25430/device/info/get
        echo "== bare server, same body"
        wrk -t2 -c8 -d"$5"s --latency -s "$post" http://127.0.0.1:25431/device/info/get
        kill $bare
        kill -TERM $station
        wait $station || true
    ' sh "$pty" "$service" "$work" "$bare" "$seconds" "$shim")
    exec 3>&-
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
    rm -rf "$work"
}

echo "### every configured board answers (boards 1 and 2)"
measure 1,2 1,2
echo "### board 3 configured but silent"
measure 1,2 1,2,3
