"""The largest configuration document a cloud server may legitimately send
with "dev.cfg.set": the station's full data document with every list at the
station's own bounds, every text at its length bound and every number at
its widest. The bounds are read from the C++ headers that define them, so
that the document grows with them. Run as a program it prints the sizes of
the document in the serialisations a server may use."""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = ROOT / "lib" / "vesk_stl" / "include" / "vesk"
# Readers the station drives at once.
READER_COUNT = 4

UINT32_WIDEST = 4294967295
INT64_WIDEST = -9223372036854775808
DOUBLE_WIDEST = -2.2250738585072014e-308
FEATURES = ["current_measurement", "voltage_measurement", "energy_measurement", "socket_state",
            "temperature_measurement", "line_frequency_measurement"]


def _constant(header, name):
    found = re.search(rf"\b{name}\s*=\s*(\d+)", (INCLUDE / header).read_text())
    assert found, (header, name)
    return int(found.group(1))


def bounds():
    """The counts and text lengths (bytes) the station keeps at most."""
    header = (INCLUDE / "vesk_record_bounds.h").read_text()
    texts = {name: int(length) for name, length in re.findall(r"\{TextE::(\w+),\s*\"[^\"]*\",\s*(\d+)\}", header)}
    counts = {name: _constant("vesk_record_bounds.h", name)
              for name in ("WEEKDAY_COUNT_MAX", "CARD_COUNT_MAX", "TIMER_COUNT_MAX", "METER_COUNT_MAX")}
    counts["EVSE_MAX_COUNT"] = _constant("vesk_evse_manager.h", "EVSE_MAX_COUNT")
    counts["READER_COUNT"] = READER_COUNT
    return texts, counts


def wide_text(length, tag=""):
    """`length` bytes of two-byte characters (one ASCII byte to make up an
    odd length): the text whose \\u escapes are the longest per byte of
    UTF-8. `tag` starts it, so that texts of one document differ."""
    head = tag[:length]
    rest = length - len(head.encode())
    return head + "\u0416" * (rest // 2) + "x" * (rest % 2)


def ascii_text(length, tag=""):
    return (tag + "x" * length)[:length]


def document(texts=None, counts=None):
    """The full data document at the bounds; values distinct per item so
    that a test can see each in force."""
    if texts is None:
        texts, counts = bounds()
    floats = [DOUBLE_WIDEST] * 3

    def evse(i):
        return {
            "action": 1, "internal_id": i,
            "info": {"charging_mode_list": [1, 2, 3], "charging_current_min": UINT32_WIDEST,
                     "charging_current_max": UINT32_WIDEST, "features": FEATURES},
            "status": {"charging_state": UINT32_WIDEST, "socket_state": UINT32_WIDEST,
                       "connection_status": UINT32_WIDEST, "vehicle_state": UINT32_WIDEST,
                       "warning_list": list(range(1, 12)), "error_list": list(range(1, 10)),
                       "charging_current": UINT32_WIDEST, "token": wide_text(texts["Token"], f"t{i}"),
                       "rfid_id": UINT32_WIDEST, "timer_id": UINT32_WIDEST, "authorized_by": UINT32_WIDEST},
            "config": {"internal_id": i + 1, "enable": False, "charging_mode_default": 2, "charging_mode": 2,
                       "charging_current_max_custom": 10 + i, "charging_current_default": 6 + i,
                       "priority": 100 + i, "outlet_type": UINT32_WIDEST, "last_session_start": INT64_WIDEST,
                       "last_session_end": INT64_WIDEST},
            "last_measurement": {"voltage": floats, "current": floats, "line_frequency": floats,
                                 "last_session_energy": INT64_WIDEST, "overall_energy": INT64_WIDEST,
                                 "ambient_temperature": INT64_WIDEST, "charger_temperature": INT64_WIDEST},
        }

    def timer(i):
        return {"action": 1, "internal_id": i, "enable": i % 2 == 0, "start_time": 100 + i, "stop_time": 1000 + i,
                "day_of_week": [(i + d) % 7 for d in range(counts["WEEKDAY_COUNT_MAX"])]}

    def reader(i):
        return {"action": 1, "internal_id": i,
                "config": {"enable": False, "volume": 10 + i, "communication": "RS485"}}

    def card(i):
        return {"action": 1, "internal_id": i, "uid": ascii_text(texts["CardUid"], f"U{i}-"),
                "last_session_energy": INT64_WIDEST, "overall_energy": INT64_WIDEST, "added_at": INT64_WIDEST,
                "last_use_at": INT64_WIDEST, "expire_at": 4000000000000 + i,
                "name": wide_text(texts["CardName"], f"{i}.")}

    def meter(i):
        return {"action": 1, "internal_id": i,
                "config": {"pulses_per_kwh": 2000 + i, "usage": "ENet Monitor", "enable": False,
                           "communication": "Pulse", "ip": ascii_text(texts["Address"], f"m{i}."),
                           "internal_id_evse": UINT32_WIDEST},
                "last_measurement": {"voltage": floats, "current": floats, "line_frequency": floats,
                                     "active_power": DOUBLE_WIDEST, "total_active_power": DOUBLE_WIDEST,
                                     "power_factor": floats}}

    return {
        "internal_id": ascii_text(texts["SerialNumber"]), "update_scope": "full",
        "info": {"fw_version": "4294967295.4294967295.4294967295", "hw_config": "QRAX8Z8T18T2",
                 "charging_strategy_list": [1, 2, 3], "timer_max_count": counts["TIMER_COUNT_MAX"],
                 "rfid_card_max_count": counts["CARD_COUNT_MAX"]},
        "status": {"runtime": INT64_WIDEST, "status": UINT32_WIDEST, "warning_list": [], "error_list": []},
        "config": {"main_circuit_breaker_current_max": 63, "charger_circuit_breaker_current_max": 48,
                   "hw_type": UINT32_WIDEST, "input_phase_count": 3, "charging_strategy": 3,
                   "charging_current_user": 17, "auto_authorize": True, "charging_current_min": UINT32_WIDEST,
                   "charging_current_max": UINT32_WIDEST},
        "evse": [evse(i) for i in range(counts["EVSE_MAX_COUNT"])],
        "timer": [timer(i) for i in range(counts["TIMER_COUNT_MAX"])],
        "led": {"brightness_max": 77, "brightness_auto": False, "led_color_idle": [255, 254, 253],
                "led_color_charging": [252, 251, 250], "led_color_charging_done": [249, 248, 247]},
        "rfid_reader": [reader(i) for i in range(counts["READER_COUNT"])],
        "rfid_card": [card(i) for i in range(counts["CARD_COUNT_MAX"])],
        "energymeter": [meter(i) for i in range(counts["METER_COUNT_MAX"])],
    }


def command(doc, indent=8, escaped=True):
    """The "dev.cfg.set" command body as a server may write it."""
    return json.dumps({"cmd": "dev.cfg.set", "args": doc}, indent=indent, ensure_ascii=escaped).encode()


def value_count(value):
    """Values as the station's parser counts them: every scalar, object and
    array."""
    if isinstance(value, dict):
        return 1 + sum(value_count(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(value_count(v) for v in value)
    return 1


def main():
    doc = document()
    forms = [("compact, UTF-8", dict(indent=None, escaped=False)),
             ("compact, \\u escapes", dict(indent=None, escaped=True)),
             ("indent 4, \\u escapes", dict(indent=4, escaped=True)),
             ("indent 8, UTF-8", dict(indent=8, escaped=False)),
             ("indent 8, \\u escapes", dict(indent=8, escaped=True))]
    for name, form in forms:
        print(f"{name:24} {len(command(doc, **form)):8} bytes")
    print(f"{'values':24} {value_count({'cmd': 'dev.cfg.set', 'args': doc}):8}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
