"""The local API shared among its clients: connections that hold a body
without sending it keep no well-behaved client waiting, and a new client
that finds every place of the station taken gets an answer."""
import json
import time

import pytest

import local_api
from local_api import DEFAULT_HEADERS, Drippers, Holders, first_reply, request
from station import Station, absent_bus, workdir

# How long a well-behaved client may wait for its answer however many others
# hold the station, and how long a test's client waits before it gives up.
ANSWERED_WITHIN = 10.0
CLIENT_WAIT = 15.0


@pytest.fixture
def absent(tmp_path):
    with local_api.listening(Station(str(workdir(tmp_path)), absent_bus(str(tmp_path)))) as station:
        yield station


def padded_card_add(uid, size):
    """A card add of `size` bytes: the card, then blanks."""
    card = b'{"args":{"expire_at":0,"rfid":["%s"]}}' % uid.encode()
    return request("/rfid/card/add", card + b" " * (size - len(card)))


def test_bodies_announced_and_not_sent_keep_no_whole_body_waiting(absent):
    station = absent
    # Each announces the largest body and sends a byte of it now and then;
    # one the station answers or ends comes back at once.
    trickled = b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n{"
    clients = [("a 40 KB body %d" % number, padded_card_add("C0DE0%d" % number, 40000)) for number in range(5)]
    clients.append(("a body of a megabyte", padded_card_add("C0DE10", 1000000)))
    with Drippers(station, 240, trickled, b" ", every=1.0, renew=True) as tricklers:
        for name, data in clients:
            reply, took = first_reply(station, data, CLIENT_WAIT)
            answer = (reply[0], json.loads(reply[2])["status"]) if isinstance(reply, tuple) else reply
            assert (answer, took <= ANSWERED_WITHIN) == ((200, 1), True), (
                "%s: %s after %.1f s, %d tricklers renewed" % (name, answer, took, tricklers.renewed))


def busy_or_served(reply):
    """Why a newcomer's first reply is neither an answer of its request nor
    a refusal that says the station is busy, with the headers every reply
    carries, and closes; None when it is one of them."""
    if not isinstance(reply, tuple):
        return "closed without a reply" if reply is None else reply
    status, headers, body = reply
    if status == 200:
        return None if json.loads(body)["status"] == 1 else "200 with %s" % body
    if status != 503:
        return "HTTP %d" % status
    if any(headers.get(name) != value for name, value in DEFAULT_HEADERS.items()) or \
            headers.get("connection", "").lower() != "close":
        return "503 with headers %s" % headers
    return None


# A set that the station writes to its file: served more slowly than a get,
# so that the places, freed as the station ends each connection after its
# fifth request, stand free for less of the time.
SET = request("/public/device/config/set",
              b'{"args": {"charging_strategy": 3, "charging_current_user": 11, "auto_authorize": true}}')


def test_a_newcomer_finding_every_place_taken_is_answered(absent):
    station = absent
    # Every one of the station's 256 places holds a connection whose next
    # request has arrived whole. The newcomers come one after another, a
    # little apart, each at another moment of the places' turnover.
    with Holders(station, 256, SET) as holders:
        began = time.monotonic()
        wrong = []
        for number in range(16):
            time.sleep(max(0.0, began + number * 0.2 - time.monotonic()))
            reply, took = first_reply(station, local_api.STATUS_REQUEST, ANSWERED_WITHIN)
            why = busy_or_served(reply)
            if why is not None:
                wrong.append((number, why, "%.1f s" % took))
    assert wrong == [], wrong
    assert holders.answered > 2 * 256
