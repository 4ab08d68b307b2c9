"""The simulated line's own figures as a measurement reads them, with the
station on the line: `authorized` tells how long after a card was shown the
board was first let charge, and nothing for a board that no card let
charge."""
import json
import signal
import time

from station import BusSim, Station, station_files, wait_until, workdir

# Automatic authorization: the board is let charge as soon as a vehicle is
# there, without any card.
DEVICE = {"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 32,
          "charger_circuit_breaker_current_max": 32, "auto_authorize": True, "charging_current_user": 16,
          "charging_stratgy": 3}


def test_authorized_counts_from_the_card_shown_and_is_none_before_any(tmp_path):
    bus = BusSim("--boards", "1")
    wd = workdir(tmp_path)
    station_files(wd, boards=(1,))
    (wd / "device.conf").write_text(json.dumps(DEVICE))
    assert bus.send("charge 1 16") == "ok"
    station = Station(str(wd), bus.path)
    try:
        assert station.wait_started(), station.output()[-4000:]
        assert wait_until(lambda: bus.send("allowed 1") == "allowed yes"), station.output()[-4000:]
        assert bus.send("authorized 1") == "authorized none"

        shown = time.monotonic()
        assert bus.send("card ADBEEF") == "ok"
        answers = []
        assert wait_until(lambda: answers.append(bus.send("authorized 1")) or answers[-1] != "authorized none"), \
            station.output()[-4000:]
        waited_ms = (time.monotonic() - shown) * 1000
        words = answers[-1].split()
        assert words[0] == "authorized", words
        assert 0 <= float(words[1]) <= waited_ms, (words, waited_ms)
        station.signal(signal.SIGTERM)
        assert station.wait() == 0, station.output()[-4000:]
    finally:
        station.kill()
        bus.close()
