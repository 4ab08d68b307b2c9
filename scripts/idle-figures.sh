#!/bin/sh
# What an idle station costs, beside a reference build of another commit in
# the same run, as ratios (this tree / the reference):
# - one LED frame of the default 29-LED strip sent on the simulated GPIO bank
#   (the benchmark program of both builds, taken in turns);
# - both stations idle side by side in the same window (bench/station.sh's
#   rig): the process's CPU and, per thread, CPU and wake-ups a second of
#   the LED worker, the cloud client and the others.
#   scripts/idle-figures.sh REF [--idle-seconds 120] [--cloud]
# --cloud gives each station a cloud server to stay linked to; without it
# the cloud client only retries its connection. Builds in build-bench and
# build-ref (Release); needs root (the stations' namespaces) and gdb (to
# tell the threads apart).
set -eu
[ $# -ge 1 ] || { echo "usage: $0 REF [--idle-seconds N] [--cloud]" >&2; exit 2; }
ref=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VESK_JOBS:-$(nproc)}
command -v gdb >/dev/null || apt-get install -y gdb >/dev/null

# The reference's sources stay where its build directory expects them.
src="$root/build-ref-src"
rm -rf "$src"
mkdir -p "$src"
git -C "$root" archive "$ref" | tar -x -C "$src"
cmake -S "$src" -B "$root/build-ref" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-ref" -j "$jobs" --target vesk_service vesk_bench >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-bench" -j "$jobs" --target vesk_service vesk_bench vesk_bus_sim vesk_tiocm_shim \
    vesk_fake_meter >/dev/null

# The frame in turns, three times each: what one build's run suffers from
# the machine, the other's suffers at about the same time.
/usr/bin/python3 - "$root/build-bench/bench/vesk_bench" "$root/build-ref/bench/vesk_bench" <<'EOF'
import json, statistics, subprocess, sys

def frame_us(program):
    done = subprocess.run([program, "--benchmark_filter=^frame/sent_sk9822/29$", "--benchmark_repetitions=10",
                           "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                          capture_output=True, text=True, check=True)
    for run in json.loads(done.stdout)["benchmarks"]:
        if run.get("aggregate_name") == "median":
            return run["cpu_time"]
    raise SystemExit("no median in the benchmark's report")

new, ref = [], []
for _ in range(3):
    new.append(frame_us(sys.argv[1]))
    ref.append(frame_us(sys.argv[2]))
n, r = statistics.median(new), statistics.median(ref)
print(f"LED frame, default 29-LED strip on the simulated bank (CPU per frame, median of 3 x 10): "
      f"{n:.0f} us / reference {r:.0f} us = {n / r:.2f}", flush=True)
EOF

export VESK_SERVICE="$root/build-bench/src/vesk_service" VESK_BUS_SIM="$root/build-bench/tests/vesk_bus_sim"
export VESK_TIOCM_SHIM="$root/build-bench/tests/libvesk_tiocm_shim.so"
export VESK_FAKE_METER="$root/build-bench/tests/vesk_fake_meter"
exec /usr/bin/python3 "$root/bench/station_bench.py" --reference-service "$root/build-ref/src/vesk_service" "$@"
