#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in ./build-fuzz
# and runs each one for a bounded time from its seed corpus in fuzz/corpus/.
# Usage: scripts/fuzz.sh                 (every target, 20 s each, VESK_JOBS
#                                         of them at a time)
#        VESK_FUZZ_SECONDS=600 scripts/fuzz.sh ring_file   (one target, longer)
# New inputs a run finds go to build-fuzz/corpus/<name>/, never into the
# repository; copy the ones worth keeping into fuzz/corpus/<name>/ by hand.
set -eu
cd "$(dirname "$0")/.."

seconds="${VESK_FUZZ_SECONDS:-20}"
jobs="${VESK_JOBS:-$(nproc)}"
dir=build-fuzz
root="$(pwd)"

if [ "${1:-}" = --one ]; then
    one=1
    shift
else
    one=0
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON
    cmake --build "$dir" -j "$jobs"
fi

if [ "$#" -gt 0 ]; then
    targets="$*"
else
    targets="$(find fuzz -maxdepth 1 -name '*_fuzz.cpp' | sed 's|^fuzz/||; s|_fuzz\.cpp$||' | sort)"
fi

# One target, its output in its log; with --one the script runs just that
# (how the loop below starts the targets side by side).
run_one() {
    name="$1"
    seeds="fuzz/corpus/$name"
    work="$dir/corpus/$name"
    mkdir -p "$work" "$dir/artifacts/$name"
    rm -f "$dir/artifacts/$name/failed"
    [ -d "$seeds" ] || seeds=""
    # The work corpus comes first: libFuzzer writes what it finds there. A
    # failing input goes to the artifacts by an absolute path, since a target
    # may work in a directory of its own.
    # shellcheck disable=SC2086
    if ! (cd "$dir/artifacts/$name" && setpriv --bounding-set -sys_boot --inh-caps -sys_boot \
            "../../fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$root/$dir/artifacts/$name/" \
            -print_final_stats=1 "../../corpus/$name" ${seeds:+"../../../$seeds"}) \
            >"$dir/artifacts/$name/log" 2>&1; then
        : > "$dir/artifacts/$name/failed"
    fi
}

if [ "$one" = 1 ]; then
    run_one "$1"
    exit 0
fi

# A target runs for its own time whatever runs beside it, so as many run at
# once as there are jobs: the same time each, a fraction of the wall time.
echo "fuzz: $(echo $targets | wc -w) targets, ${seconds} s each, $jobs at a time"
# shellcheck disable=SC2086
printf '%s\n' $targets | VESK_FUZZ_SECONDS="$seconds" xargs -P "$jobs" -n 1 sh scripts/fuzz.sh --one

failed=""
for name in $targets; do
    echo "fuzz_$name: ${seconds} s"
    if [ -e "$dir/artifacts/$name/failed" ]; then
        failed="$failed $name"
        tail -n 60 "$dir/artifacts/$name/log"
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$dir/artifacts/$name/log" | tail -n 2 || true
done

if [ -n "$failed" ]; then
    echo "fuzz targets that failed:$failed (inputs in $dir/artifacts/<name>/)" >&2
    exit 1
fi
echo "fuzz targets passed: $(echo $targets | wc -w)"
