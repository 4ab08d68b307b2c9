#!/bin/sh
# Installs the dependencies, builds and runs every test through ctest.
# Usage: scripts/test.sh            (native build in ./build)
#        VESK_SANITIZE=address scripts/test.sh   (ASan+UBSan build in ./build-asan)
#        VESK_SANITIZE=thread  scripts/test.sh   (TSan build in ./build-tsan)
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs="$(nproc)"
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
setpriv --bounding-set -sys_boot --inh-caps -sys_boot \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
