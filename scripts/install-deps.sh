#!/bin/sh
# Installs everything the build and the tests need from Debian 12's packages;
# with the argument "station", only what scripts/run-station.sh needs to
# build and run the station (the build's configuration asks for the test and
# benchmark libraries too). Does nothing when all of it is installed.
set -eu

# The station's build (configured with its tests and benchmarks), what
# run-station.sh runs (unshare and flock, ip, and python3 for its port
# check), and what the README's and the docs' own commands run: curl for the
# local API, sqlite3 for the report database.
STATION_PACKAGES="
build-essential
cmake
pkg-config
googletest
libgtest-dev
libssl-dev
libsqlite3-dev
nlohmann-json3-dev
libcpp-httplib-dev
libbenchmark-dev
python3
util-linux
iproute2
curl
sqlite3
"

case "${1:-}" in
    "") PACKAGES="$STATION_PACKAGES
openssl
clang
libclang-rt-14-dev
python3-pytest
g++-arm-linux-gnueabi
qemu-user
" ;;
    station) PACKAGES=$STATION_PACKAGES ;;
    *) echo "usage: $0 [station]" >&2; exit 2 ;;
esac

# One query for all of them: every start of run-station.sh pays for it.
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' $PACKAGES 2>/dev/null | sed -n 's/ install ok installed$//p' |
    tr '\n' ' ')"
missing=""
for p in $PACKAGES; do
    case "$installed" in
        *" $p "*) ;;
        *) missing="$missing $p" ;;
    esac
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi
