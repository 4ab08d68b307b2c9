"""The local API's connections from raw sockets inside the station's network
namespace: what follows a refused head or an announced body is never served
as a request, a head is read one way only, the station's own refusals are
answered and logged as every refusal is, lengths are judged at once, bodies
gathered while the request threads are busy stay within their budget and
are all answered, a flood of connections costs a served client nothing, and
bodies that drip hold no request thread."""
import collections
import concurrent.futures
import json
import re
import select
import socket
import subprocess
import sys
import time
import types
import zlib

import pytest

import local_api
from local_api import (CHUNK, CHUNKED_HEAD, DEFAULT_HEADERS, Drippers, Flood, expect_head, many_values, read_reply,
                       replies_until_closed, request, send_at_once, served_client)
from station import Station, absent_bus, peak_memory_kib, sanitized, wait_until, workdir

# The station's deadline for a body after its head, and what "at once" means
# beside it: long before it, however busy the machine.
BODY_DEADLINE = 5.0
AT_ONCE = 2.5
# Of a kept-alive client's 30 requests beside a flood, those that may find
# their connection given away as they go out (see the flood's test).
KEPT_RETRIED_MAX = 2


@pytest.fixture
def absent(tmp_path):
    wd = workdir(tmp_path)
    with local_api.listening(Station(str(wd), absent_bus(str(tmp_path)))) as station:
        yield station, wd


def exchange(station, data, wait=10.0):
    """Sends `data` on a new connection that then stays open and silent: the
    replies until the station ends it (`ended` False when it was still open
    `wait` seconds on), and the seconds to the first reply."""
    connection = local_api.connect(station)[0]
    try:
        with connection.makefile("rb") as stream:
            began = time.monotonic()
            connection.sendall(data)
            connection.settimeout(wait)
            try:
                first = read_reply(stream)
            except socket.timeout:
                return [], False, time.monotonic() - began
            took = time.monotonic() - began
            if first is None:
                return [], True, took
            rest, ended = replies_until_closed(connection, wait, stream)
            return [first] + rest, ended, took
    finally:
        connection.close()


def add_card(uid):
    return request("/rfid/card/add", b'{"args":{"expire_at":0,"rfid":["%s"]}}' % uid.encode())


def stored_cards(station, wd):
    """The cards the station lists, and the text of its card file."""
    listed = [card["uid"] for card in local_api.post(station, "/rfid/card/list").body["data"]["rfid"]]
    stored = (wd / "rfid.conf").read_text() if (wd / "rfid.conf").exists() else ""
    return listed, stored


def refused_alone(replies, ended, statuses):
    """Why the replies are not one refusal with a status of `statuses` that
    says the connection closes, followed by its end; None when they are."""
    if len(replies) != 1 or replies[0][0] not in statuses:
        return "replies %s" % [status for status, _, _ in replies]
    if replies[0][1].get("connection", "").lower() != "close":
        return "no Connection: close (%s)" % replies[0][1]
    if not ended:
        return "the connection was still open after the refusal"
    return None


def adding(uid, head):
    """A request that adds the card `uid`: `head` as it is, the length of
    the card's body in place of its %d."""
    body = b'{"args":{"expire_at":0,"rfid":["%s"]}}' % uid.encode()
    return head % len(body) + body


SMUGGLED = add_card("CAFE00")
PAD = b"X-Pad: " + b"a" * 9000 + b"\r\n"
# Refused heads, each of a request that adds a card or followed by one: the
# card named in the row must never be stored.
REFUSED_HEADS = [
    # A header line over 8 KiB in a head under 32 KiB: a head too large.
    ("a foreign Host, a 9,000-byte header line and the next request as body", "CAFE00",
     b"POST /device/status/get HTTP/1.1\r\nHost: evil.example:25430\r\n" + PAD
     + b"Content-Length: %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED, {431}),
    ("a 9,000-byte header line", "CAFE01",
     b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + PAD + b"\r\n" + add_card("CAFE01"), {431}),
    ("no request line", "CAFE02", b"GARBAGE\r\n\r\n" + add_card("CAFE02"), {400}),
    ("an unknown protocol version", "CAFE03",
     b"POST /device/status/get HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n" + add_card("CAFE03"), {400, 505}),
    ("a 9,000-byte request target", "CAFE04",
     b"POST /device/status/get?" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + add_card("CAFE04"),
     {400, 414, 431}),
    # Read as no length at all, the length's body would be the next request.
    ("a blank before the colon of a length, the next request as its body", "CAFE05",
     b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length : %d\r\n\r\n"
     % len(add_card("CAFE05")) + add_card("CAFE05"), {400}),
    ("a header line folded onto the one before", "CAFE06",
     b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: a\r\n b\r\n\r\n" + add_card("CAFE06"), {400}),
    ("a NUL in a header value", "CAFE07",
     b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: a\x00b\r\n\r\n" + add_card("CAFE07"), {400}),
    # A line that one reader of the head would pass over and the other take.
    ("a foreign Host ended by a bare LF", "CAFE08",
     adding("CAFE08", b"POST /rfid/card/add HTTP/1.1\r\nHost: evil.example\nContent-Length: %d\r\n\r\n"), {400}),
    ("a foreign Host behind a line cut by a bare CR", "CAFE09",
     adding("CAFE09", b"POST /rfid/card/add HTTP/1.1\r\nX-A: b\rHost: evil.example\r\nContent-Length: %d\r\n\r\n"),
     {400}),
    ("a length ended by a bare LF", "CAFE0A",
     adding("CAFE0A", b"POST /rfid/card/add HTTP/1.1\r\nContent-Length: %d\nHost: 127.0.0.1\r\n\r\n"), {400}),
    ("two loopback Hosts", "CAFE0B",
     adding("CAFE0B", b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"),
     {400}),
    ("a loopback Host and a foreign one", "CAFE0C",
     adding("CAFE0C",
            b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nContent-Length: %d\r\n\r\n"),
     {400}),
    ("a header line without a colon", "CAFE0D",
     adding("CAFE0D", b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nX-No-Colon\r\nContent-Length: %d\r\n\r\n"),
     {400}),
    ("a target in absolute form", "CAFE0E",
     adding("CAFE0E", b"POST http://127.0.0.1:25430/rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Length: %d\r\n\r\n"), {400}),
]


def test_nothing_behind_a_refused_head_is_read(absent):
    station, wd = absent
    wrong = []
    for name, uid, data, statuses in REFUSED_HEADS:
        replies, ended, _ = exchange(station, data)
        why = refused_alone(replies, ended, statuses)
        if why is not None:
            wrong.append((name, why))
    listed, stored = stored_cards(station, wd)
    smuggled = [uid for _, uid, _, _ in REFUSED_HEADS if uid in listed or uid in stored]
    assert (wrong, smuggled) == ([], []), (wrong, "stored: %s" % smuggled)


# Paths as sent, each served as the route it names once decoded as HTTP's
# library reads a path.
DECODED_PATHS = [("a slash escaped", "/device/status%2Fget"), ("a letter escaped", "/device/status/%67et"),
                 ("a fragment", "/device/status/get#x")]


def test_a_path_is_decoded_before_it_is_routed(absent):
    station, _ = absent
    answers = []
    for name, path in DECODED_PATHS:
        reply, _ = local_api.first_reply(station, request(path), 10)
        answers.append((name, (reply[0], json.loads(reply[2])["status"]) if isinstance(reply, tuple) else reply))
    assert answers == [(name, (200, 1)) for name, _ in DECODED_PATHS], answers


# Blanks before a chunk's extensions, on every chunk, the last one too.
CHUNK_EXTENSIONS = [("a blank", "CAFE20", b" ;ext=1"), ("a tab", "CAFE21", b"\t;ext=1"),
                    ("blanks and tabs before two", "CAFE22", b" \t ;a=1;b")]


def test_blanks_before_a_chunk_extension_are_taken(absent):
    station, wd = absent
    answers = []
    for name, uid, extension in CHUNK_EXTENSIONS:
        body = b'{"args":{"expire_at":0,"rfid":["%s"]}}' % uid.encode()
        data = (b"POST /rfid/card/add HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"%x%s\r\n%s\r\n0%s\r\n\r\n" % (len(body), extension, body, extension))
        reply, _ = local_api.first_reply(station, data, 10)
        answers.append((name, (reply[0], json.loads(reply[2])["status"]) if isinstance(reply, tuple) else reply))
    listed, stored = stored_cards(station, wd)
    assert answers == [(name, (200, 1)) for name, _, _ in CHUNK_EXTENSIONS], answers
    assert [uid for _, uid, _ in CHUNK_EXTENSIONS if uid in listed and uid in stored] == \
        [uid for _, uid, _ in CHUNK_EXTENSIONS], listed


# Routes and methods answered 404 whatever their body.
ANNOUNCED_BODIES = [("GET", "/device/status/get"), ("OPTIONS", "/device/status/get"), ("GET", "/no/route"),
                    ("DELETE", "/device/status/get"), ("PUT", "/device/status/get"),
                    ("PATCH", "/device/status/get"), ("POST", "/no/route")]


def after_a_refusal_with_a_body(station, method, path):
    """A request with a small body that is answered 404, then, unless the
    station says it closes the connection, the next request on it: the
    statuses answered, "closed" where the station ended the connection."""
    connection = local_api.connect(station)[0]
    try:
        with connection.makefile("rb") as stream:
            connection.sendall(request(path, b"{}", method))
            first = read_reply(stream)
            if first is None:
                return ["closed"]
            if first[1].get("connection", "").lower() == "close":
                replies, ended = replies_until_closed(connection, 10, stream)
                return [first[0]] + [status for status, _, _ in replies] + (["closed"] if ended else [])
            connection.sendall(local_api.STATUS_REQUEST)
            following = read_reply(stream)
            if following is None:
                return [first[0], "closed"]
            return [first[0], (following[0], json.loads(following[2])["status"])]
    except OSError as error:
        return [repr(error)]
    finally:
        connection.close()


def test_a_body_announced_on_any_method_is_never_read_as_a_request(absent):
    station, _ = absent
    outcomes = [(method, path, after_a_refusal_with_a_body(station, method, path))
                for method, path in ANNOUNCED_BODIES]
    # Either the connection closes after the 404, or the next request is the
    # next thing read there.
    wrong = [outcome for outcome in outcomes if outcome[2] not in ([404, "closed"], [404, (200, 1)])]
    assert wrong == [], wrong


def plain_post(path, length, headers=b""):
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %s\r\n\r\n" % (path.encode(), headers, length)


SMUGGLED_AFTER_TWO_LENGTHS = add_card("CAFE10")
# Lengths judged from the head alone: refused at once, the connection closed.
LENGTHS = [
    ("-1", plain_post("/device/status/get", b"-1"), 400),
    ("beyond any integer", plain_post("/device/status/get", b"99999999999999999999999"), 400),
    ("1e3", plain_post("/device/status/get", b"1e3"), 400),
    ("+5", plain_post("/device/status/get", b"+5"), 400),
    ("0x10", plain_post("/device/status/get", b"0x10"), 400),
    ("two that differ", b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
     b"Content-Length: %d\r\n\r\n{}" % (2 + len(SMUGGLED_AFTER_TWO_LENGTHS)) + SMUGGLED_AFTER_TWO_LENGTHS, 400),
    ("one byte over the body bound", plain_post("/device/status/get", b"1048577"), 413),
    ("one byte over the body bound, the client waiting to be asked for it",
     plain_post("/device/status/get", b"1048577", b"Expect: 100-continue\r\n"), 413),
]


# The station's own refusals, each of a request for a path of its own:
# (name, path, what is sent, status).
OWN_REFUSALS = [
    ("misshapen framing", "/rfid/card/add", plain_post("/rfid/card/add", b"-1"), 400),
    ("a length over the body bound", "/public/device/config/set", plain_post("/public/device/config/set", b"1048577"),
     413),
    ("a compressed body", "/rfid/card/remove",
     plain_post("/rfid/card/remove", b"2", b"Content-Encoding: gzip\r\n") + b"{}", 415),
    ("a head over its bound", "/device/info/get",
     b"POST /device/info/get HTTP/1.1\r\nHost: 127.0.0.1\r\n"
     + b"".join(b"X-Pad-%d: %s\r\n" % (line, b"a" * 4000) for line in range(10)) + b"\r\n", 431),
    ("a head that does not end in time", "/device/status/get",
     b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408),
    ("one header line over 8 KiB in a head under 32 KiB", "/rfid/card/list",
     b"POST /rfid/card/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + PAD + b"\r\n", 431),
    # Not the station's refusal but the library's, after the route answered:
    # an error answer all the same.
    ("a range that names no part of the answer", "/device/measurement/get",
     request("/device/measurement/get", headers=b"Range: bytes=100000-100001\r\n"), 416),
]

HASHES = "#" * 54
LOG_PREFIX = re.compile(r"^\[[^\]]* #\d+: [^\]]*\] ")


def error_block(path):
    """The lines the station logs for a request for `path` answered with an
    error: the request, the warning with the result 9, the request not
    processed, its end, then the answer."""
    hashes = re.escape(HASHES)
    named = "Path: " + re.escape(path)
    return [re.compile(line, re.DOTALL) for line in (
        r"\[Info\] HTTP service received following request: ", hashes, named, r"Body: .*", hashes,
        r"\[Warning\] HTTP service error \[\d+\] 9", r"\[Error\] Request: " + re.escape(path) + " NOT processed",
        r"\[Success\] HTTP service processed following request: ", hashes, named, hashes,
        r"\[Info\] HTTP service sending following response: ", hashes, named,
        re.escape('Body: {\n    "status": 9\n}'), hashes)]


def logged_as_an_error(station, path):
    """Whether the station's log holds the lines of an error answer for
    `path`, one after another among the local API's lines."""
    block = error_block(path)
    messages = [LOG_PREFIX.sub("", line) for line in station.lines()]
    api = [message for message in messages if message == HASHES or "HTTP service" in message
           or "NOT processed" in message or message.startswith(("Path: ", "Body: "))]
    return any(all(line.fullmatch(message) for line, message in zip(block, api[at:at + len(block)]))
               for at in range(len(api) - len(block) + 1))


def test_the_stations_own_refusals_carry_the_default_headers_and_are_logged(absent):
    station, _ = absent
    wrong = []
    for name, path, data, status in OWN_REFUSALS:
        reply, _ = local_api.first_reply(station, data, 15)
        if not isinstance(reply, tuple):
            wrong.append((name, reply))
            continue
        headers = {header: reply[1].get(header) for header in DEFAULT_HEADERS}
        # Each request's lines are all written before the next one is sent.
        logged = wait_until(lambda: logged_as_an_error(station, path), timeout=5)
        body = json.loads(reply[2]) if reply[2] else reply[2]
        if (reply[0], headers, body, logged) != (status, DEFAULT_HEADERS, {"status": 9}, True):
            wrong.append((name, reply[0], headers, reply[2], "logged" if logged else "not logged"))
    assert wrong == [], wrong


def test_a_length_refused_by_its_head_is_answered_at_once(absent):
    station, wd = absent
    wrong = []
    for name, data, status in LENGTHS:
        replies, ended, took = exchange(station, data)
        why = refused_alone(replies, ended, {status})
        if why is None and took > AT_ONCE:
            why = "answered after %.1f s" % took
        if why is not None:
            wrong.append((name, why))
    listed, stored = stored_cards(station, wd)
    smuggled = "CAFE10" in listed or "CAFE10" in stored
    assert (wrong, smuggled) == ([], False), (wrong, "CAFE10 stored: %s" % smuggled)


# Neither a length nor a transfer coding: an empty body. The parsed route
# refuses the empty body, the other ignores it.
UNFRAMED = [
    ("HTTP/1.1", b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1),
    ("HTTP/1.1, a parsed route", b"POST /public/device/config/set HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 9),
    ("HTTP/1.0", b"POST /device/status/get HTTP/1.0\r\n\r\n", 1),
    ("HTTP/1.0, a parsed route", b"POST /public/device/config/set HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 9),
]


def test_a_request_without_length_or_coding_has_an_empty_body_and_is_answered_at_once(absent):
    station, _ = absent
    answers = []
    for name, data, _ in UNFRAMED:
        connection = local_api.connect(station)[0]
        try:
            with connection.makefile("rb") as stream:
                began = time.monotonic()
                connection.sendall(data)
                reply = read_reply(stream)
                took = time.monotonic() - began
        finally:
            connection.close()
        answers.append((name, reply[0] if reply else None, json.loads(reply[2])["status"] if reply else None,
                        took <= AT_ONCE or "after %.1f s" % took))
    assert answers == [(name, 200, status, True) for name, _, status in UNFRAMED], answers


def compressed(size, wbits):
    """`size` zero bytes, compressed: a few hundred bytes a megabyte."""
    packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
    zeros = bytes(1 << 20)
    return b"".join(packer.compress(zeros) for _ in range(size >> 20)) + packer.flush()


# Bodies a client says are compressed; each would inflate to 100 MiB.
COMPRESSED = [
    ("gzip, a path without a route", "POST", "/no/route", b"gzip", 31),
    ("deflate, a method no route takes", "PUT", "/device/status/get", b"deflate", 15),
    ("gzip, a route that reads its body", "POST", "/rfid/card/add", b"GZIP", 31),
]


def test_a_compressed_body_is_refused_at_once_and_never_inflated(absent):
    station, _ = absent
    pid = station.process.pid
    wrong = []
    for name, method, path, coding, wbits in COMPRESSED:
        data = request(path, compressed(100 << 20, wbits), method, b"Content-Encoding: %s\r\n" % coding)
        replies, ended, took = exchange(station, data)
        why = refused_alone(replies, ended, {415})
        if why is None and took > AT_ONCE:
            why = "answered after %.1f s" % took
        if why is not None:
            wrong.append((name, why))
    peak = peak_memory_kib(pid)
    assert wrong == [], wrong
    if not sanitized(pid):
        assert peak < 64 * 1024, peak
    assert local_api.post(station, "/device/status/get").http_status == 200


# Requests whose client asks that the connection end with the reply, each
# followed on the connection by another that must not be read.
CLOSING = [
    ("Connection: Close", request("/device/status/get", headers=b"Connection: Close\r\n")),
    ("close in a list", request("/device/status/get", headers=b"Connection: keep-alive, close\r\n")),
    ("HTTP/1.0", b"POST /device/status/get HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}"),
    ("HTTP/1.0 asking to be kept", b"POST /device/status/get HTTP/1.0\r\nConnection: keep-alive\r\n"
     b"Content-Length: 2\r\n\r\n{}"),
]


def test_a_reply_says_close_whenever_the_connection_ends_with_it(absent):
    station, _ = absent
    outcomes = []
    for name, data in CLOSING:
        replies, ended, _ = exchange(station, data + local_api.STATUS_REQUEST)
        outcomes.append((name, [(status, headers.get("connection", "").lower()) for status, headers, _ in replies],
                         ended))
    assert outcomes == [(name, [(200, "close")], True) for name, _ in CLOSING], outcomes


# Heads whose client may wait to be asked for its two-byte body: the replies
# it must get, an interim 100 Continue among them, once it sends the body
# after being asked or after a short wait of its own.
EXPECTING = [
    ("asked twice over, once in the library's own reading",
     b"Expect: 100-continue\r\nExpect: 100%2Dcontinue\r\n", b"HTTP/1.1", [100, 200]),
    ("an HTTP/1.0 client", b"Expect: 100-continue\r\n", b"HTTP/1.0", [200]),
    ("an expectation in an encoding that no client uses", b"Expect: 100%2dcontinue\r\n", b"HTTP/1.1", [200]),
]


def test_a_client_is_asked_for_its_body_once_and_only_over_http_1_1(absent):
    station, _ = absent
    outcomes = []
    for name, lines, version, _ in EXPECTING:
        connection = local_api.connect(station)[0]
        statuses = []
        try:
            with connection.makefile("rb") as stream:
                connection.sendall(b"POST /device/status/get %s\r\nHost: 127.0.0.1\r\n%sContent-Length: 2\r\n\r\n"
                                   % (version, lines))
                if select.select([connection], [], [], 0.5)[0]:
                    reply = read_reply(stream)
                    statuses.append(reply[0] if reply else "closed")
                connection.sendall(b"{}")
                connection.settimeout(10)
                while not statuses or statuses[-1] == 100:
                    reply = read_reply(stream)
                    statuses.append(reply[0] if reply else "closed")
        finally:
            connection.close()
        outcomes.append((name, statuses))
    assert outcomes == [(name, statuses) for name, _, _, statuses in EXPECTING], outcomes


CARD_VALUES = b'{"args":{"expire_at":0,"rfid":['


def test_bodies_gathered_while_the_request_threads_are_held_stay_within_the_budget(absent):
    station, _ = absent
    pid = station.process.pid
    body = many_values(CARD_VALUES, 1000000)
    # Chunked bodies that drip: on a station that gives them request threads,
    # all 8 are taken while the 200 bodies arrive.
    with Drippers(station, 8, CHUNKED_HEAD, CHUNK):
        statuses = send_at_once(station, [request("/rfid/card/add", body)] * 200)
    peak = peak_memory_kib(pid)
    assert station.process.poll() is None
    answers = collections.Counter(map(str, statuses))
    if not sanitized(pid):
        assert peak < 64 * 1024, (peak, answers)
    assert all(isinstance(status, int) for status in statuses), answers
    assert local_api.post(station, "/device/status/get").http_status == 200


def test_every_request_sent_whole_is_answered(absent):
    station, _ = absent
    # Connections opened a while before, as a client's pool holds them: a
    # socket that the station has not read yet is no idle one, however
    # long it has been open. Each request leaves its client a second before
    # the station's 5 s for a silent connection run out, so the station has
    # that second to read them all or must see that they wait unread.
    statuses = send_at_once(station, [request("/device/status/get", b"{}" + b" " * (1000000 - 2))] * 200,
                            opened_before=4)
    assert all(isinstance(status, int) for status in statuses), collections.Counter(map(str, statuses))


def test_a_flood_of_connections_costs_the_served_clients_no_request(absent):
    station, _ = absent
    # The station's 256 places are taken before the clients begin.
    with Flood(station, threads=4) as flood:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            kept = pool.submit(served_client, station, 30, 0.5, True)
            new = pool.submit(served_client, station, 30, 0.2, False)
            kept, new = kept.result(), new.result()
    assert flood.opened > 2 * 256
    assert (kept.lost, new.lost, new.retried) == ([], [], []), {"kept connection": kept, "new connections": new}
    # At its bound the station gives the kept connection's place away
    # whenever it is idle; a request that goes out at the very moment its
    # place is given away finds the connection ended unanswered, and is sent
    # again as HTTP clients do. The station shuts the socket as it decides,
    # so that moment is a sliver: a sound station had none of these 30
    # retried in 73 runs, also beside a busy loop on the same cores, where
    # one that ended the kept requests it had begun to read had 5 to 12 (of
    # 6 to 16 sent on a kept connection). The margin is for a machine slower
    # than any measured.
    assert len(kept.retried) <= KEPT_RETRIED_MAX, kept


def test_a_kept_alive_client_below_the_bound_has_every_request_answered_on_its_connection(absent):
    station, _ = absent
    # Below its bound the station ends an idle connection only after its
    # keep-alive, far longer than the client's pause: nothing may be lost,
    # retried or found ended.
    served = served_client(station, 12, 0.2, True)
    assert (served.lost, served.retried, served.reopened) == ([], [], 0), served


# A server on the local API's port in a network namespace of its own,
# answering /device/status/get as argv[1] says: "answers" keeps every
# connection; "ends idle" ends each connection right after its reply (sent
# corked, so the reply and the end arrive together); "ends the second"
# answers the first request on a connection and ends it unanswered at the
# next; "ends unanswered" ends every request unanswered.
FAKE_STATION = r"""
import socket, sys
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
mode = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[2])))
server.listen(16)
print("ready", flush=True)
while True:
    connection, _ = server.accept()
    with connection, connection.makefile("rb") as stream:
        served = 0
        while True:
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                line = stream.readline()
                if not line:
                    break
                head += line
            if not head.endswith(b"\r\n\r\n"):
                break
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")]
            stream.read(length[0] if length else 0)
            if mode == "ends unanswered" or (mode == "ends the second" and served == 1):
                break
            if mode == "ends idle":
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            connection.sendall(REPLY)
            served += 1
            if mode == "ends idle":
                break
"""

# (server's way, what a kept-alive client of 4 requests counts: lost,
# retried, reopened, reused).
SERVERS = [
    ("answers", [], [], 0, 3),
    ("ends idle", [], [], 3, 0),
    ("ends the second", [], [1, 2, 3], 0, 3),
    ("ends unanswered", [(number, "closed without a reply") for number in range(4)], [], 0, 0),
]


@pytest.mark.parametrize("mode, lost, retried, reopened, reused", SERVERS, ids=[server[0] for server in SERVERS])
def test_the_kept_alive_client_opens_anew_what_was_ended_idle_and_counts_what_was_ended_unanswered(
        mode, lost, retried, reopened, reused):
    server = subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1" "$2" "$3"',
                               sys.executable, FAKE_STATION, mode, str(local_api.PORT)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline() == "ready\n"
        served = served_client(types.SimpleNamespace(process=server), 4, 0.05, True)
    finally:
        server.kill()
        server.wait()
    assert (served.lost, served.retried, served.reopened, served.reused) == (lost, retried, reopened, reused), served


def test_normal_requests_are_answered_while_bodies_drip(absent):
    station, _ = absent
    with Drippers(station, 16, CHUNKED_HEAD, CHUNK) as chunked, \
            Drippers(station, 16, expect_head(64), b" "):
        # Before the drippers' body deadline could free anything.
        deadline = chunked.heads_sent_at + BODY_DEADLINE - 1
        for number in range(10):
            left = deadline - time.monotonic()
            try:
                status = local_api.post(station, "/device/status/get", "{}", timeout=max(0.1, left)).http_status
            except OSError as error:
                status = repr(error)
            assert status == 200 and time.monotonic() < deadline, (
                "request %d: %s %.1f s after the drippers' heads" % (number, status,
                                                                      time.monotonic() - chunked.heads_sent_at))


def test_a_client_that_expects_to_be_asked_for_its_body_is_asked_and_served_while_bodies_drip(absent):
    station, _ = absent
    with Drippers(station, 16, CHUNKED_HEAD, CHUNK), Drippers(station, 16, expect_head(2)) as expecting:
        streams = [connection.makefile("rb") for connection in expecting.connections]
        try:
            # Asked soon enough to send the body well within its deadline.
            asked_by = expecting.heads_sent_at + BODY_DEADLINE - 2
            invited = []
            for connection, stream in zip(expecting.connections, streams):
                connection.settimeout(max(0.1, asked_by - time.monotonic()))
                try:
                    reply = read_reply(stream)
                except socket.timeout:
                    reply = ("nothing in time",)
                invited.append(reply[0] if reply else "closed")
            assert invited == [100] * 16, invited
            for connection in expecting.connections:
                connection.sendall(b"{}")
            answers = []
            for connection, stream in zip(expecting.connections, streams):
                connection.settimeout(20)
                reply = read_reply(stream)
                answers.append((reply[0], json.loads(reply[2])["status"]) if reply else None)
            assert answers == [(200, 1)] * 16, answers
        finally:
            for stream in streams:
                stream.close()
