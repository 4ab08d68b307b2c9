#!/bin/sh
# Builds the library, the service and the unit tests for the station's 32-bit
# ARM board (Debian armel) in ./build-arm and runs the unit tests under qemu's
# user-mode emulator through ctest, so that every change is also checked where
# size_t, long and time_t are 32 bits wide.
# Installs what it needs with apt-get; safe and quick to run again.
set -eu
cd "$(dirname "$0")/.."

# Host tools, the cross compiler (g++-arm-linux-gnueabi) and the emulator
# (qemu-user) are on the native list.
./scripts/install-deps.sh

# What the board's programs build against and run with, armel builds. zlib
# and brotli are there because cpp-httplib's pkg-config file requires them.
# The C++ runtime is listed because the emulator loads it from the sysroot,
# not from the cross compiler's copy.
TARGET_PACKAGES="
libssl-dev
libsqlite3-dev
libcpp-httplib-dev
zlib1g-dev
libbrotli-dev
nlohmann-json3-dev
libgtest-dev
libstdc++6
libgcc-s1
libatomic1
"

# The target packages are unpacked into a sysroot of their own rather than
# installed as multiarch packages: armel gets no security updates on this
# release any more, so its versions of libssl3, libc6, ... part from the
# machine's and dpkg would refuse to install both. A private apt state
# resolves their dependencies for armel alone and only downloads.
sysroot="$PWD/build-arm-sysroot"
# shellcheck disable=SC2086
wanted="$(printf "%s\n" $TARGET_PACKAGES)"
if [ "$(cat "$sysroot/.packages" 2>/dev/null)" != "$wanted" ]; then
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/root"
    : > "$work/state/status"
    set -- -o APT::Architecture=armel -o APT::Architectures::=armel \
        -o Dir::State="$work/state" -o Dir::State::status="$work/state/status" \
        -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root
    apt-get "$@" -q update
    # shellcheck disable=SC2086
    apt-get "$@" -q install -y --download-only --no-install-recommends $TARGET_PACKAGES
    for deb in "$work"/cache/archives/*.deb; do
        dpkg-deb -x "$deb" "$work/root"
    done
    # Some development links are absolute (libz.so -> /lib/...): inside the
    # sysroot they must point at the sysroot's file, not the machine's.
    find "$work/root" -type l -lname '/*' | while read -r link; do
        ln -sfr "$work/root$(readlink "$link")" "$link"
    done
    echo "$wanted" > "$work/root/.packages"
    rm -rf "$sysroot"
    mv "$work/root" "$sysroot"
fi

dir=build-arm
jobs="${VESK_JOBS:-$(nproc)}"

# Lean on purpose, and built as the board's programs are: no sanitizers and
# no debug information, which costs the cross build far more time than the
# native one.
cmake -S . -B "$dir" --toolchain cmake/toolchain-armel.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build "$dir" -j "$jobs"

# The emulator passes the restart call straight to the host kernel: the
# capability is dropped here exactly as for the native run.
setpriv --bounding-set -sys_boot --inh-caps -sys_boot \
    ./scripts/ctest-fit.sh --test-dir "$dir" --output-on-failure -j "$jobs"
