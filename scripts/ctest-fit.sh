#!/bin/sh
# Runs ctest with the given arguments and prints its lines at most 120
# columns wide: ctest pads every result line to its longest test name, which
# runs past 150 columns. The padding is cut to what fits, and a name too long
# for the line loses its middle to "..." (the closing list of failed tests
# names them whole). Ends with ctest's own status.
set -eu
width=${VESK_LINE_WIDTH:-120}
status=$(mktemp)
trap 'rm -f "$status"' EXIT
{
    set +e
    ctest "$@" 2>&1
    echo $? > "$status"
} | awk -v width="$width" '
    # A name shortened to `room` columns by dropping its middle.
    function fit(name, room,    keep, front) {
        if (length(name) <= room) return name
        keep = room - 3
        front = int(keep / 2)
        return substr(name, 1, front) "..." substr(name, length(name) - (keep - front) + 1)
    }
    # "  7/873 Test  #42: Name ........   Passed    0.12 sec"
    match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
        head = substr($0, 1, RLENGTH)
        rest = substr($0, RLENGTH + 1)
        # The dots end at a blank ("   Passed") or at "***Failed".
        if (match(rest, / \.+/) == 0) {
            print; fflush(); next
        }
        tail = substr(rest, RSTART + RLENGTH)
        sub(/^ /, "", tail)
        if (substr(tail, 1, 3) != "***") tail = " " tail
        room = width - length(head) - length(tail) - 1
        name = fit(substr(rest, 1, RSTART - 1), room - 3)
        dots = "..."
        while (length(name) + length(dots) < room) dots = dots "."
        print head name " " dots tail
        fflush()
        next
    }
    # "    Start 42: Name"
    match($0, /^ +Start +[0-9]+: /) {
        print substr($0, 1, RLENGTH) fit(substr($0, RLENGTH + 1), width - RLENGTH)
        fflush()
        next
    }
    { print; fflush() }
'
exit "$(cat "$status")"
