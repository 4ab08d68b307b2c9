"""Who gives way at the local API when its places or its room run out: a
newcomer takes a place as soon as one may free, an idle connection gives
its place before one whose request is arriving, a body sent whole counts as
arrived whether or not its client asked to be invited to send it, and a
body holding room keeps it while it keeps pace and gives it up when it
cannot arrive in time."""
import json
import select
import socket
import statistics
import time

import pytest

import local_api
from local_api import (Drippers, final_reply, first_reply, head_then_body, idle_holders, in_pieces, pace_keepers,
                       paced_reply, read_reply, request, silent_openers)
from station import Station, absent_bus, workdir

PLACES = 256
# A newcomer that finds no place answered within this waited for its own
# deadline (3 s): a place that may free frees within about a second.
NEWCOMER_WITHIN = 2.0
# The station's deadline for a body after its head.
BODY_DEADLINE = 5.0
# A body sent whole is given room within about a second however many
# connections hold it or wait for it without sending.
ROOM_WITHIN = 10.0
# How long a test's client waits before it gives up.
CLIENT_WAIT = 15.0
# A connection that has sent nothing, or part of a head, for 250 ms may give
# its place; a body of which nothing has arrived for a second has stalled,
# and a body holding room while another waits must bring some every second.
SILENT = 0.25
STALL = 1.0
PACE = 1.0


@pytest.fixture
def absent(tmp_path):
    with local_api.listening(Station(str(workdir(tmp_path)), absent_bus(str(tmp_path)))) as station:
        yield station


def card_add(uid, size=0):
    """A card add whose body is `size` bytes (the card, then blanks), or just
    the card."""
    card = b'{"args":{"expire_at":0,"rfid":["%s"]}}' % uid.encode()
    return request("/rfid/card/add", card + b" " * max(0, size - len(card)))


def answer(reply):
    """A reply as (HTTP status, "status" of the body), or what came instead."""
    if not isinstance(reply, tuple):
        return "closed without a reply" if reply is None else reply
    try:
        return reply[0], json.loads(reply[2])["status"]
    except (ValueError, KeyError, TypeError):
        return reply[0], reply[2][:80]


def waiting_to_be_accepted(station):
    """The connections in the station's listening queue, not yet accepted:
    the receive queue of the listening socket in the station's network
    namespace."""
    with open("/proc/%d/net/tcp" % station.process.pid) as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == "0100007F:%04X" % local_api.PORT and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    raise AssertionError("the station does not listen")


def unread(station, connections):
    """For each of `connections`, the bytes its client has sent that the
    station has not read yet: those still on their way and those waiting on
    the station's side of the socket."""
    queues = {}
    with open("/proc/%d/net/tcp" % station.process.pid) as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            ends = tuple(int(address.split(":")[1], 16) for address in fields[1:3])
            queues[ends] = tuple(int(size, 16) for size in fields[4].split(":"))
    counts = []
    for connection in connections:
        port = connection.getsockname()[1]
        counts.append(queues[(port, local_api.PORT)][0] + queues.get((local_api.PORT, port), (0, 0))[1])
    return counts


def wait_until_read(station, connections, what=lambda left: left == 0):
    """Waits until what the station has left unread of each of `connections`
    is as `what` wants it (all of it read, by default)."""
    end = time.monotonic() + CLIENT_WAIT
    while not all(map(what, unread(station, connections))):
        assert time.monotonic() < end, ("left unread", unread(station, connections))
        time.sleep(0.002)


def taken_in_turn(station, count, batch=32):
    """`count` connections, opened a batch at a time, each batch once the
    station has accepted those before: none waits on a full listening queue
    (whose client would try again only a second later), so the last opens a
    moment after the first."""
    connections = []
    try:
        while len(connections) < count:
            connections += local_api.connect(station, min(batch, count - len(connections)))
            end = time.monotonic() + CLIENT_WAIT
            while waiting_to_be_accepted(station) > 0:
                assert time.monotonic() < end, "%d connections not accepted" % waiting_to_be_accepted(station)
                time.sleep(0.002)
    except BaseException:
        for connection in connections:
            connection.close()
        raise
    return connections


def test_a_newcomer_behind_connections_that_have_said_nothing_yet_takes_a_place_within_a_second(absent):
    station = absent
    # Every place is taken by connections that have just opened; the newcomer
    # comes a moment later, before any of them may give way. A silent
    # connection may give way within a second of opening: nothing else frees
    # a place here.
    outcomes = []
    for delay in (0.1, 0.2, 0.3, 0.4, 0.5):
        silent = taken_in_turn(station, PLACES)
        try:
            time.sleep(delay)
            reply, took = first_reply(station, local_api.STATUS_REQUEST, CLIENT_WAIT)
        finally:
            for connection in silent:
                connection.close()
        outcomes.append((delay, answer(reply), took <= NEWCOMER_WITHIN or "after %.2f s" % took))
    assert outcomes == [(delay, (200, 1), True) for delay, _, _ in outcomes], outcomes


def test_requests_beside_connections_that_open_and_say_nothing_are_answered_at_once(absent):
    station = absent
    # More silent connections than places, each opened again as soon as the
    # station closes it: every place the station frees is wanted at once.
    # Requests one after another, each at another moment of the places'
    # turnover.
    took = []
    wrong = []
    with silent_openers(station, 300) as openers:
        for number in range(40):
            reply, seconds = first_reply(station, local_api.STATUS_REQUEST, CLIENT_WAIT)
            took.append(seconds)
            if answer(reply) != (200, 1):
                wrong.append((number, answer(reply), "%.2f s" % seconds))
    median = statistics.median(took)
    assert (wrong, median <= 1.0, max(took) <= NEWCOMER_WITHIN) == ([], True, True), (
        wrong, "median %.2f s, slowest %.2f s, %d openers renewed" % (median, max(took), openers.renewed))


# Requests written as ordinary clients write them, each on a new connection:
# (name, how many, the pieces of the n-th).
ARRIVING = [
    ("a card add, its body a millisecond behind its head", 20,
     lambda number: head_then_body(card_add("B0DE%02X" % number))),
    ("a body of 1 MB at 10 MB/s in writes of 64 KiB", 10,
     lambda number: in_pieces(card_add("B1DE%02X" % number, 1000000), 65536 / 10e6, 65536)),
]


def test_a_request_arriving_beside_idle_connections_is_answered(absent):
    station = absent
    # Every place is held by a connection that has had its answer and waits,
    # kept alive, for its next request; the station may end any of them, and
    # each is opened again at once, asking anew.
    wrong = []
    with idle_holders(station, PLACES) as holders:
        for name, count, pieces in ARRIVING:
            for number in range(count):
                reply, took = paced_reply(station, pieces(number), CLIENT_WAIT)
                if answer(reply) != (200, 1):
                    wrong.append((name, number, answer(reply), "%.2f s" % took))
    assert wrong == [], (wrong, "%s idle holders opened again" % holders.renewed)


def ended_unanswered(connection):
    """Whether the station has ended `connection` without a byte of reply;
    a reply it sent before ending it counts as answered."""
    if not select.select([connection], [], [], 0)[0]:
        return False
    try:
        return connection.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


# What the places other than an idle connection's hold: a request line and
# part of a head, or a head and part of a body, that then stop; or nothing.
OTHERS = [
    ("silent connections", b""),
    ("heads that stopped", b"POST /device/status/get HTTP/1.1\r\nHost: 127"),
    ("bodies that stopped", b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"),
]


def test_an_idle_connection_gives_its_place_first(absent):
    station = absent
    wrong = []
    for name, sent in OTHERS:
        others = taken_in_turn(station, PLACES - 1)
        idle = local_api.connect(station)[0]
        try:
            for connection in others:
                connection.sendall(sent)
            idle.sendall(local_api.STATUS_REQUEST)
            with idle.makefile("rb") as stream:
                served = answer(read_reply(stream))
            wait_until_read(station, others)
            # The station's clocks of the others run from its reading of
            # their bytes. Past the 250 ms a silent connection or a head and
            # the second a stalled body may be spared, so that any of the
            # others may give way too; and long before their own 5 s.
            time.sleep(max(SILENT, STALL) + 0.2)
            reply, _ = first_reply(station, local_api.STATUS_REQUEST, CLIENT_WAIT)
            # The one given up is closed a moment after the newcomer took its
            # place, its answer perhaps before.
            end = time.monotonic() + CLIENT_WAIT
            while time.monotonic() < end and not ended_unanswered(idle) and \
                    not any(ended_unanswered(connection) for connection in others):
                select.select([idle] + others, [], [], 0.05)
            given_up = sum(ended_unanswered(connection) for connection in others)
            outcome = (served, answer(reply), ended_unanswered(idle), given_up)
            if outcome != ((200, 1), (200, 1), True, 0):
                wrong.append((name, "served %s, newcomer %s, idle one ended: %s, %d of the others ended unanswered"
                              % outcome))
        finally:
            for connection in others + [idle]:
                connection.close()
    assert wrong == [], wrong


# A body's head and its first 64 KiB: as much as a loopback socket takes
# from a client while the station does not read it.
STOPPED = b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n{" + b" " * 65535

# A body sent whole right behind its head, with and without asking to be
# invited to send it.
SENT_WHOLE = [("without Expect", b""), ("with Expect: 100-continue", b"Expect: 100-continue\r\n")]


def test_a_body_sent_whole_behind_its_head_is_taken_as_arrived_whether_or_not_it_asked_to_be_invited(absent):
    station = absent
    wrong = []
    for number, (name, expect) in enumerate(SENT_WHOLE):
        card = b'{"args":{"expire_at":0,"rfid":["C1DE%02X"]}}' % number
        body = card + b" " * (40000 - len(card))
        data = (b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n%s"
                % (expect, len(body), body))
        # Connections that sent as much of their body as the socket takes and
        # stopped: more of them want room than it holds.
        with Drippers(station, 240, STOPPED):
            reply, took = paced_reply(station, [(0.0, data)], CLIENT_WAIT)
        if (answer(reply), took <= ROOM_WITHIN) != ((200, 1), True):
            wrong.append((name, answer(reply), "%.2f s" % took))
    assert wrong == [], wrong


def reply_on(connection):
    """The answer read from `connection` (see `answer`), "no reply" when none
    came in time."""
    connection.settimeout(CLIENT_WAIT)
    with connection.makefile("rb") as stream:
        try:
            return answer(final_reply(stream))
        except socket.timeout:
            return "no reply"


def test_bodies_holding_room_that_paused_before_anyone_waited_keep_it_when_they_go_on(absent):
    station = absent
    # Eight bodies of 1 MiB take all the room, the last eighth of each held
    # back; nobody waits for room while they pause.
    holders = local_api.connect(station, 8)
    connections = list(holders)
    bodies = [card_add("C2DE%02X" % number, 1 << 20) for number in range(len(holders))]
    held_back = 1 << 17
    try:
        for connection, data in zip(holders, bodies):
            connection.sendall(data[:-held_back])
        wait_until_read(station, holders)
        # They have paused for longer than the span in which a body holding
        # room must bring more once another waits: only the newcomer's
        # waiting may start that span.
        time.sleep(PACE + 0.5)
        newcomer = card_add("C2DEFF", 40000)
        connections += local_api.connect(station)
        connections[-1].sendall(newcomer)
        # The station has read the newcomer's head and leaves the rest of
        # its body on the socket: it waits for room.
        body_left = len(newcomer) - newcomer.index(b"\r\n\r\n") - 4
        wait_until_read(station, connections[-1:], lambda left: 0 < left <= body_left)
        waiting_seen = time.monotonic()
        # The holders stay paused a moment more while the newcomer waits, as
        # long as a station that judged their pause from its start needs to
        # give them up, then go on well within their span and send the rest
        # at once.
        time.sleep(0.2)
        for connection, data in zip(holders, bodies):
            try:
                connection.sendall(data[-held_back:])
            except OSError:
                pass  # answered already: its reply is still there to read
        went_on_after = time.monotonic() - waiting_seen
        replies = [reply_on(connection) for connection in connections]
    finally:
        for connection in connections:
            connection.close()
    assert replies == [(200, 1)] * len(connections), (replies, "holders went on %.2f s after the newcomer was seen "
                                                      "waiting" % went_on_after)
    assert went_on_after < PACE, "the holders went on %.2f s after the newcomer waited" % went_on_after


# Bodies sent whole beside bodies that hold room at a pace they keep but that
# cannot bring them whole within their deadline.
BESIDE_PACE_KEEPERS = [("40 KB", 40000), ("1 MB", 1000000)]


def test_bodies_sent_whole_are_answered_before_the_deadlines_of_bodies_that_cannot_arrive_in_time(absent):
    station = absent
    # Each announces 1 MiB and sends 20 KiB a second, above the pace a body
    # holding room must keep: over 50 s for the whole of it. One answered is
    # opened again at once.
    wrong = []
    with pace_keepers(station, 200) as keepers:
        for number, (name, size) in enumerate(BESIDE_PACE_KEEPERS):
            reply, took = paced_reply(station, [(0.0, card_add("C3DE%02X" % number, size))], CLIENT_WAIT)
            # Before the deadlines of the bodies that held room when it came.
            if (answer(reply), took < BODY_DEADLINE - 1) != ((200, 1), True):
                wrong.append((name, answer(reply), "%.2f s" % took))
    assert wrong == [], (wrong, "%s pace keepers opened again" % keepers.renewed)


def given_way_warning(kind):
    return "Local API at its bound of connections: closed a connection (%s) unanswered" % kind


def test_a_head_that_pauses_within_its_grace_keeps_its_place_at_the_bound_and_the_log_says_what_gave_way(absent):
    station = absent
    # The request line, then the rest of the head a moment later, as a
    # client that writes its head in pieces does; the moment is well within
    # the time a head that has begun has before it may give way.
    line_end = local_api.STATUS_REQUEST.index(b"\r\n") + 2
    pieces = [(0.0, local_api.STATUS_REQUEST[:line_end]), (0.02, local_api.STATUS_REQUEST[line_end:])]
    outcomes = []
    with silent_openers(station, 300) as openers:
        for _ in range(10):
            reply, took = paced_reply(station, pieces, CLIENT_WAIT)
            outcomes.append((answer(reply), took <= NEWCOMER_WITHIN or "after %.2f s" % took))
    assert outcomes == [((200, 1), True)] * 10, (outcomes, "%d openers renewed" % openers.renewed)
    # Connections that never wrote were closed unanswered for newcomers, and
    # the log says so, once, as giving way begins.
    assert station.wait_for(given_way_warning("silent")), station.output()[-4000:]
    assert station.output().count("Local API at its bound of connections: closed a connection (") == 1
