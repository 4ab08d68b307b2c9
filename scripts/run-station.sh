#!/bin/sh
# Runs the station on this machine, on simulated hardware: the simulated GPIO
# bank, and a simulated RS485 line (two controller boards and a D4R card
# reader) on a pseudo-terminal placed at /dev/ttyS0 inside a private mount
# namespace, so the machine's own serial port is never touched. As root.
#
#   ./scripts/run-station.sh [working directory]       (default: ./run-station)
#
# One station per directory: a second run in a directory whose station still
# runs is refused, and so is a run while 127.0.0.1:25430 is taken (by another
# station elsewhere, or any other program): run such a second station in a
# network namespace of its own (unshare -n, loopback up), and reach its API
# from inside that namespace (nsenter -t <station PID> -n curl ...). A refused
# run leaves nothing behind.
#
# A stop (Ctrl-C, a closed terminal (SIGHUP), SIGTERM or Ctrl-\ (SIGQUIT), to
# the script or its process group) before the line "station PID" ends what
# the script runs then (the package step, the build, the simulated line),
# then the script, with 128 and the signal's number as its status (130, 129,
# 143, 131); the directory's lock is free when it has ended. From that line
# on a stop reaches the station: until its first line of output (its banner,
# after it has set its handlers) it has none, and Ctrl-C, SIGTERM or a
# hang-up (passed on as SIGTERM) end it at once by the signal, without
# "VESK service stopped." (130, 143, 143); after that they stop it cleanly,
# as SIGTERM to the station's PID does, then the line (0). Ctrl-\ ends the
# station at once, then the line (131). The script ends with the station's
# status and removes station.pid and bus-commands; run-station.lock stays,
# unlocked. At start the script prints the station's PID and a request to
# its local API, which listens on the machine's own 127.0.0.1:25430 (only
# the mount namespace is private):
#   curl -s -X POST -d '{}' http://127.0.0.1:25430/device/status/get
#
# While it runs, the simulated line takes commands through the pipe
# bus-commands in the working directory, one a line (answers in bus-sim.log):
#   plug <board>          a vehicle is connected and wants to charge
#   charge <board> <A>    the vehicle takes at most that current
#   done <board>          the vehicle is full and stays connected
#   unplug <board>        no vehicle
#   state <board>         what the board last answered (vehicle, charging,
#                         amperes, session and lifetime energy in Wh)
#   card <hex digits>     a card lies on the reader
#   nocard                the card is taken away
#   flood <bytes/s>       a device gone wrong writes junk onto the line (0 stops)
#   count <board>, authorized <board>, mode <board>   figures for measurements
# A board charges only while the station lets it (a card from rfid.conf, e.g.
# ADBEEF, authorizes the one point with a vehicle), for example:
#   echo "plug 1" > run-station/bus-commands
#   echo "card ADBEEF" > run-station/bus-commands
#   echo "nocard" > run-station/bus-commands
# Installs what it needs (scripts/install-deps.sh station) and builds with
# VESK_JOBS jobs at a time (default: one per core).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build}
dir=${1:-$root/run-station}

if [ "$(id -u)" != 0 ]; then
    echo "run-station: needs root (a private mount namespace for /dev/ttyS0)" >&2
    exit 1
fi

# A stop is taken in hand from here on, whatever comes when. Before the
# station is started a stop ends the script, and the clean-up ends what it
# runs then (the package step, the build, the line). From the station's
# start until its PID is known it is kept and passed on then; after that it
# is passed on at once. A hang-up (the terminal closed) stops the station as
# SIGTERM does; Ctrl-\ ends it at once.
step=
configuring=
launching=
held=
locked=
sim=
station=
starting=
kept=
cut=
clean_up() {
    # Late signals change nothing of what is left behind.
    trap '' INT TERM HUP QUIT
    if [ -n "$step" ]; then
        # Every process of the step, however deep, is in its process group
        # (a stopped one goes on to take the signal). The script ends once
        # none of them runs, so the lock they share is free then: one that
        # ended counts as gone though nobody reaps it, and the pattern reads
        # the fields after the name's last ")", whatever the name holds.
        kill -s TERM -- -"$step" 2>/dev/null || true
        kill -s CONT -- -"$step" 2>/dev/null || true
        wait "$step" 2>/dev/null || true
        while grep -qs '^[0-9]* (.*) [^ZX] [0-9]* '"$step"' [^)]*$' /proc/[0-9]*/stat; do
            sleep 0.05
        done
    fi
    # A configure that did not end leaves a cache the next run would take
    # for a configured build, with nothing generated beside it.
    if [ -n "$configuring" ]; then
        rm -f "$build/CMakeCache.txt"
    fi
    if [ -n "$sim" ]; then
        kill "$sim" 2>/dev/null || true
        wait "$sim" || true
    fi
    if [ -n "$locked" ]; then
        rm -f "$dir/bus-commands" "$dir/station.pid"
    fi
}
on_stop() {
    cut=1
    if [ -n "$station" ]; then
        kill -"$1" "$station" 2>/dev/null
    elif [ -n "$starting" ]; then
        kept=$1
    elif [ -n "$launching" ]; then
        held=$2
    else
        exit "$2"
    fi
}
trap clean_up EXIT
trap 'on_stop INT 130' INT
trap 'on_stop TERM 143' TERM
trap 'on_stop TERM 129' HUP
trap 'on_stop QUIT 131' QUIT

# Runs a step before the station (the package step, the build) in a session
# and process group of its own, out of the terminal's reach, and waits for
# it: a stop comes to this script alone, and its clean-up ends the group (a
# stop that comes before the step's PID is known is kept until then). The
# script ends with the step's status when it fails. The step reads nothing:
# a job started with & has /dev/null as its input.
run_step() {
    launching=1
    setsid "$@" &
    step=$!
    launching=
    [ -z "$held" ] || exit "$held"
    ended=0
    wait "$step" || ended=$?
    step=
    return "$ended"
}

# What the build and the run need, as the test command installs it (nothing
# to do when all of it is installed).
run_step "$root/scripts/install-deps.sh" station

# A refused run leaves nothing behind: both checks come before anything is
# made. A station running in the directory holds the port as well; that it
# runs here is the more useful of the two refusals.
refuse_running() {
    echo "run-station: a station already runs in $1 (PID $(cat "$1/station.pid" 2>/dev/null || echo unknown))" >&2
    exit 1
}
if [ -f "$dir/run-station.lock" ] && ! flock -n "$dir/run-station.lock" true; then
    refuse_running "$(cd "$dir" && pwd)"
fi

# The station's local API binds 127.0.0.1:25430 with SO_REUSEADDR and,
# when that fails, runs on without it; a request printed below would then
# reach whatever holds the port. The same bind, tried first, tells.
if ! /usr/bin/python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 25430))
except OSError:
    sys.exit(1)
' 2>/dev/null; then
    echo "run-station: 127.0.0.1:25430 is already taken (another station, or another program, listens there);" >&2
    echo "run-station: this station's local API could not listen, and requests to that port would reach the other one." >&2
    echo "run-station: stop it, or run this station in a network namespace of its own:" >&2
    echo "run-station:   unshare -n sh -c 'ip link set lo up && exec ./scripts/run-station.sh $dir'" >&2
    exit 1
fi

# Both are used after changing directory: make them absolute first.
mkdir -p "$dir" "$build"
dir=$(cd "$dir" && pwd)
build=$(cd "$build" && pwd)

# The lock is held by this script and everything it starts, so it is free
# again exactly when the last of them has ended. A run that started beside
# this one may have taken it since the check above.
exec 9>>"$dir/run-station.lock"
if ! flock -n 9; then
    refuse_running "$dir"
fi
locked=1

if [ ! -f "$build/CMakeCache.txt" ]; then
    configuring=1
    run_step cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    configuring=
fi
run_step cmake --build "$build" -j "${VESK_JOBS:-$(nproc)}" --target vesk_service vesk_bus_sim vesk_tiocm_shim

cd "$dir"
# The station's identity, and on first use a configuration that names the
# simulated boards and reader; the station writes every other file itself.
[ -f config.json ] || echo '{"id": "VESK-SIM-0001"}' > config.json
if [ ! -f evse.conf ]; then
    cat > evse.conf <<'CONF'
{"auth_timer": [], "evse_max_count": 8, "evse": [
 {"id": 1, "internal_id": 0, "charging_current_default": 16, "charging_current_max_custom": 32, "charging_mode": 3,
  "charging_mode_default": 3, "led_zone_index": 0, "outlet_type": 1, "priority": 1},
 {"id": 2, "internal_id": 1, "charging_current_default": 16, "charging_current_max_custom": 32, "charging_mode": 3,
  "charging_mode_default": 3, "led_zone_index": 1, "outlet_type": 1, "priority": 1}]}
CONF
fi
if [ ! -f rfid.conf ]; then
    cat > rfid.conf <<'CONF'
{"hardware": [{"enable": true, "led_zone_index": 0, "manufacturer": 1, "model": 1, "volume": 40,
  "communication": 2, "rs485_id": 9, "internal_id": 0, "serial": "/dev/ttyS0"}],
 "card": [{"uid": "ADBEEF", "added_at": 0, "expire_at": 0, "last_use_at": 0, "last_session_energy": 0,
  "overall_energy": 0, "name": "demo card", "internal_id": 0}]}
CONF
fi

rm -f bus-commands bus-pty station.pid
mkfifo bus-commands

# The simulated line runs in a session of its own, out of reach of the
# terminal's Ctrl-C and of a signal to this script's process group: the
# station stops in order over it, so it ends only after the station has
# (ended first, it failed the station's last exchanges: "data write error").
# Should this script be killed outright, the line ends with it.
# Opened for reading and writing, so the pipe never reaches its end.
setsid setpriv --pdeathsig TERM "$build/tests/vesk_bus_sim" --boards 1,2 --reader 9 --link "$dir/bus-pty" \
    <>bus-commands >bus-sim.log 2>&1 &
sim=$!
while [ ! -e bus-pty ]; do
    kill -0 "$sim" 2>/dev/null || { cat bus-sim.log >&2; exit 1; }
    sleep 0.1
done
pty=$(readlink bus-pty)

# The station gets the terminal's Ctrl-C and Ctrl-\ itself, with their
# default effect until its own handler is set (a job started with & would
# ignore both); a hang-up reaches it only from this script, as SIGTERM. A
# stop sent to this script alone is passed on to it. Either way the script
# waits for the station's end, then ends the line.
# VESK_RUN_STATION_HOOK, for tests: a shell command run at two moments, with
# the moment and the station's PID as arguments: "starting" after the
# station is started and before this script knows its PID, "exec" in the
# station's own process just before it becomes the station.
hook=${VESK_RUN_STATION_HOOK:-}
set +e
starting=1
env --default-signal=INT,QUIT --ignore-signal=HUP unshare -m sh -c '
    echo $$ > station.pid
    echo "station PID $$; local API: curl -s -X POST -d '\''{}'\'' http://127.0.0.1:25430/device/status/get"
    mount --make-rprivate /
    mount --bind "$1" /dev/ttyS0
    [ -z "$4" ] || sh -c "$4" hook exec $$
    LD_PRELOAD="$2" exec "$3"' sh "$pty" "$build/tests/libvesk_tiocm_shim.so" "$build/src/vesk_service" "$hook" &
[ -z "$hook" ] || sh -c "$hook" hook starting $!
station=$!
if [ -n "$kept" ]; then
    kill -"$kept" "$station" 2>/dev/null
fi
# The status is the one of the wait that saw the station end. A trap cuts a
# wait short: wait again while the station runs. Should the station end in
# the very moment a trap cut the wait, one more wait reads its status (a
# wait for a process whose status was read already gives 127).
while :; do
    cut=
    wait "$station"
    status=$?
    [ -n "$cut" ] || break
    kill -0 "$station" 2>/dev/null && continue
    wait "$station" 2>/dev/null
    again=$?
    [ "$again" = 127 ] || status=$again
    break
done
echo "station ended with status $status"
exit $status
