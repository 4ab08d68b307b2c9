"""The card store as a station that ran before finds it: rfid.conf loads
whatever it holds within the station's bounds, an entry beyond one is left
out alone with a warning and kept in the copy beside the file, and the
cards' energies and uses reach the file on the usual period whatever any
reader does."""
import glob
import json
import re
import signal

import pytest

from local_api import args, wait_listening
from station import BusSim, Station, charge, station_files, wait_until, workdir

# A card object of the file with every key; ADBEEF is the card the
# simulated reader shows.
def card(uid, name="", number=0):
    return {"uid": uid, "added_at": 1700000000000, "expire_at": 0, "last_use_at": 1700000000000,
            "last_session_energy": 0, "overall_energy": 0, "name": name, "internal_id": number}


THE_CARD = card("ADBEEF", "test card")
NAME_66 = "Ж" * 33            # 66 bytes
NAME_255 = "é" * 127 + "x"    # 255 bytes
NAME_256 = "é" * 128          # 256 bytes
ODD_UID = "AD\u0007B\u00e9EF"  # no reader hands it over; it simply never matches

# Each kind of file: its cards, and what one Warning each names as left out.
KINDS = {
    "name of 66 bytes": ([dict(THE_CARD, name=NAME_66)], []),
    "odd identifier": ([card(ODD_UID, "odd", 0), dict(THE_CARD, internal_id=1)], []),
    "101 cards": ([THE_CARD] + [card("C%03d" % i, "", i) for i in range(1, 101)],
                  ["card 101 left out, the store keeps at most 100 cards"]),
    "name at 255 bytes": ([dict(THE_CARD, name=NAME_255)], []),
    "name at 256 bytes": ([THE_CARD, card("C0DE", NAME_256, 1)],
                          ["card 2 left out, a card name is at most 255 bytes long"]),
}


def left_out(output):
    return re.findall(r'\[Warning\] Config "\./rfid\.conf": (.* left out, .*?)\r?\n', output)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_card_store_beyond_a_bound_loads_the_rest_and_keeps_the_text(tmp_path, kind):
    cards, warnings = KINDS[kind]
    bus = BusSim("--boards", "1")
    wd = workdir(tmp_path)
    station_files(wd, boards=(1,))
    rfid = json.loads((wd / "rfid.conf").read_text())
    rfid["card"] = cards
    text = json.dumps(rfid, ensure_ascii=False)
    (wd / "rfid.conf").write_text(text, encoding="utf-8")
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_for("All services started!"), station.output()
        # A card of the file authorizes a charge.
        charge(bus, station, board=1)
        assert wait_until(lambda: bus.send("allowed 1") == "allowed yes"), station.output()[-4000:]
        out = station.output()
        assert left_out(out) == warnings, out
        # The station saved what it keeps when it loaded; the text as it was
        # is the file itself or the copy beside it.
        saved = json.loads((wd / "rfid.conf").read_text(encoding="utf-8"))
        kept = [c for c in cards if c["name"] != NAME_256][:100]
        assert [(c["uid"], c["name"]) for c in saved["card"]] == [(c["uid"], c["name"]) for c in kept]
        assert saved["hardware"] == rfid["hardware"]
        invalid = wd / "rfid.conf.invalid"
        if warnings:
            assert invalid.read_text(encoding="utf-8") == text
        else:
            assert not invalid.exists()
            assert (wd / "rfid.conf.backup").read_text(encoding="utf-8") == text
        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
        bus.close()


D4R = {"enable": True, "led_zone_index": 0, "manufacturer": 1, "model": 1, "volume": 40, "communication": 2,
       "rs485_id": 9, "internal_id": 0, "serial": "/dev/ttyS0"}
# A USB reader that is not plugged in, after the working one; a reader the
# bus does not take (a serial model on RS485), before it.
OTHER_READERS = {
    "absent USB reader": (1, {"enable": True, "led_zone_index": 1, "manufacturer": 2, "model": 2, "volume": 70,
                              "communication": 1, "rs485_id": 0, "internal_id": 1,
                              "serial": "/dev/serial/by-id/usb-TWN4-if00"}),
    "reader the bus does not take": (0, {"enable": True, "led_zone_index": 1, "manufacturer": 2, "model": 2,
                                         "volume": 70, "communication": 2, "rs485_id": 12, "internal_id": 0,
                                         "serial": ""}),
}


def file_card(wd):
    cards = json.loads((wd / "rfid.conf").read_text())["card"]
    return next(c for c in cards if c["uid"] == "ADBEEF")


def station_card(station):
    return next(c for c in args(station, "/rfid/card/list", {}).data["rfid"] if c["uid"] == "ADBEEF")


@pytest.mark.parametrize("other", list(OTHER_READERS))
def test_a_reader_that_does_not_start_holds_up_no_card_record(tmp_path, other):
    if other == "absent USB reader" and glob.glob("/dev/ttyACM*"):
        pytest.skip("a serial reader's driver tries this machine's /dev/ttyACM devices")
    position, reader = OTHER_READERS[other]
    bus = BusSim("--boards", "1")
    wd = workdir(tmp_path)
    station_files(wd, boards=(1,))
    hardware = [dict(D4R, internal_id=1 - position)]
    hardware.insert(position, reader)
    (wd / "rfid.conf").write_text(json.dumps({"hardware": hardware, "card": [THE_CARD]}))
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_for("All services started!"), station.output()
        assert wait_listening(station)
        charge(bus, station, board=1)
        assert wait_until(lambda: station_card(station)["last_session_energy"] > 0), station.output()[-4000:]
        held = station_card(station)
        # Within two periods the energy and the use are in the file.
        assert wait_until(lambda: file_card(wd)["overall_energy"] >= held["overall_energy"]
                          and file_card(wd)["last_use_at"] == held["last_use_at"], timeout=10), \
            (held, file_card(wd), station.output()[-4000:])
        assert held["last_use_at"] > THE_CARD["last_use_at"]
        # Every reader as configured, the one that did not start included.
        assert json.loads((wd / "rfid.conf").read_text())["hardware"] == hardware
        assert bus.send("unplug 1") == "ok"
        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()

    saved = file_card(wd)
    assert saved["overall_energy"] >= held["overall_energy"] > 0
    again = Station(str(wd), bus.path)
    try:
        assert again.wait_for("All services started!"), again.output()
        assert wait_listening(again)
        after = station_card(again)
        assert (after["overall_energy"], after["last_use_at"]) == (saved["overall_energy"], saved["last_use_at"])
        assert json.loads((wd / "rfid.conf").read_text())["hardware"] == hardware
        again.signal(signal.SIGTERM)
        assert again.wait() == 0
    finally:
        again.kill()
        bus.close()
