"""A device gone wrong floods the RS485 line with junk: the boards and the
D4R card reader sharing the line keep their polls, and a card laid on the
reader is still read."""
import signal
import time

from station import BusSim, Station, station_files, workdir


def answered(bus, board):
    words = bus.send(f"count {board}").split()
    assert words[0] == "count", words
    return int(words[1])


def test_the_boards_and_the_reader_keep_their_polls_on_a_flooded_line(tmp_path):
    bus = BusSim()
    wd = workdir(tmp_path)
    station_files(wd)
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_for("All services started!"), station.output()
        assert station.wait_for("[rfid] Setting RFID buzzer configuration", timeout=30), station.output()[-4000:]
        end = time.monotonic() + 30
        while answered(bus, 2) < 2 and time.monotonic() < end:
            time.sleep(0.2)
        for rate in (10, 100, 1000, 5000):
            assert bus.send(f"flood {rate}") == "ok"
            # A board is asked once a second; a reader stuck on junk holds the
            # bus for seconds at a time and leaves it a third of that.
            before = answered(bus, 2)
            time.sleep(12)
            polls = answered(bus, 2) - before
            assert polls >= 7, (rate, polls, station.output()[-4000:])

            seen = len(station.output())
            assert bus.send("card ADBEEF") == "ok"
            end = time.monotonic() + 15
            while "NETRONIX READ CARD UID: ADBEEF" not in station.output()[seen:] and time.monotonic() < end:
                time.sleep(0.1)
            assert "NETRONIX READ CARD UID: ADBEEF" in station.output()[seen:], (rate, station.output()[-4000:])
            assert bus.send("nocard") == "ok"
        assert bus.send("flood 0") == "ok"
        station.signal(signal.SIGTERM)
        assert station.wait() == 0
    finally:
        station.kill()
        bus.close()
