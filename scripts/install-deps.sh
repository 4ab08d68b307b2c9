#!/bin/sh
# Installs everything the build and the tests need from Debian 12's packages.
# Safe to run again: apt-get skips what is already installed.
set -eu

PACKAGES="
build-essential
cmake
pkg-config
googletest
libgtest-dev
libgmock-dev
libssl-dev
openssl
libsqlite3-dev
nlohmann-json3-dev
libcpp-httplib-dev
libbenchmark-dev
clang
libclang-rt-14-dev
python3
python3-pytest
util-linux
iproute2
g++-arm-linux-gnueabi
qemu-user
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi
