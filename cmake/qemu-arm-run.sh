#!/bin/sh
# Runs an armel program under qemu's user-mode emulator (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR):
#     qemu-arm-run.sh QEMU SYSROOT PROGRAM [ARG...]
# The emulator cannot start an ARM program by itself, so a program that
# re-executes itself (GoogleTest's "threadsafe" death tests run argv[0] again)
# would fail with "Exec format error" -- and a death test that expects nothing
# in particular would pass without its statement ever running. The program
# therefore sees this script as its argv[0]; the re-execution comes back here,
# finds the program in the environment and emulates it again.
set -eu
if [ -z "${VESK_QEMU_PROGRAM:-}" ]; then
    VESK_QEMU=$1 VESK_QEMU_SYSROOT=$2 VESK_QEMU_PROGRAM=$3
    export VESK_QEMU VESK_QEMU_SYSROOT VESK_QEMU_PROGRAM
    shift 3
fi
exec "$VESK_QEMU" -L "$VESK_QEMU_SYSROOT" -0 "$0" "$VESK_QEMU_PROGRAM" "$@"
