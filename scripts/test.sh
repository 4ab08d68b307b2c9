#!/bin/sh
# Installs the dependencies, builds and runs every test through ctest, then
# builds for the 32-bit ARM board and runs the unit tests there under
# emulation (scripts/cross-test-arm.sh).
# Usage: scripts/test.sh            (native build in ./build)
#        VESK_SANITIZE=address scripts/test.sh   (ASan+UBSan build in ./build-asan)
#        VESK_SANITIZE=thread  scripts/test.sh   (TSan build in ./build-tsan)
#        VESK_SKIP_ARM=1 scripts/test.sh         (native only, no emulated run)
#        VESK_SKIP_FUZZ=1 scripts/test.sh        (no fuzz run)
# The fuzz targets run after the native tests, 20 s each by default
# (VESK_FUZZ_SECONDS, scripts/fuzz.sh). Builds and ctest run VESK_JOBS jobs
# at a time (default: one per core).
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs="${VESK_JOBS:-$(nproc)}"
case "${VESK_SANITIZE:-}" in
    "") dir=build; opts="" ;;
    address) dir=build-asan; opts="-DVESK_SANITIZE_ADDRESS=ON" ;;
    thread) dir=build-tsan; opts="-DVESK_SANITIZE_THREAD=ON" ;;
    *) echo "unknown VESK_SANITIZE=${VESK_SANITIZE}" >&2; exit 2 ;;
esac

# shellcheck disable=SC2086
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $opts
cmake --build "$dir" -j "$jobs"

# No test may restart the machine: the capability is gone for ctest and
# everything it starts.
tests() {
    setpriv --bounding-set -sys_boot --inh-caps -sys_boot \
        ./scripts/ctest-fit.sh --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}
# The whole-process suites spend their time waiting for the station, the
# simulated line and their time-outs, not on a core: they run beside the
# unit tests, on jobs of their own, and their lines follow the unit tests'.
process_log="$dir/process-tests.log"
tests -L '^process$' > "$process_log" 2>&1 &
process=$!
unit_status=0
tests -L '^unit$' || unit_status=$?
process_status=0
wait "$process" || process_status=$?
cat "$process_log"
if [ "$unit_status" != 0 ] || [ "$process_status" != 0 ]; then
    echo "ctest failed: unit tests $unit_status, whole-process tests $process_status" >&2
    exit 1
fi

if [ "${VESK_SKIP_FUZZ:-0}" != 1 ] && [ -z "${VESK_SANITIZE:-}" ]; then
    ./scripts/fuzz.sh
fi

if [ "${VESK_SKIP_ARM:-0}" = 1 ]; then
    exit 0
fi
./scripts/cross-test-arm.sh

# A unit test that is missing on the board's build never gets its 32-bit
# check, so both builds must register the same number, and the board's build
# nothing but those.
count() {
    ctest --test-dir "$@" -N | sed -n 's/^Total Tests: //p'
}
native="$(count "$dir" -L '^unit$')"
arm="$(count build-arm)"
arm_unit="$(count build-arm -L '^unit$')"
if [ "$native" != "$arm_unit" ] || [ "$arm" != "$arm_unit" ]; then
    echo "unit tests: $native native, $arm_unit emulated ($arm registered in build-arm);" \
        "every test of the ARM build needs the label 'unit', every unit test must exist in both" >&2
    exit 1
fi
