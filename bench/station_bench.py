"""The running station on simulated hardware (two boards and a D4R reader on
the simulated line, the default LED strip, a fake network meter), measured
as a user runs it:

- the time from the process's first line (its banner) to "All services
  started!";
- the CPU share of one core and the peak resident memory, idle and then
  under load (charging sessions started by card, HTTP gets and sets);
- the card-to-authorization latency: from a card shown at the reader to the
  first control request that lets the board charge (median and 99th
  percentile);
- HTTP requests per second of the local API against the HTTP library alone
  (wrk, keep-alive, in the station's network namespace);
- the instructions per simulated minute under callgrind;
- "/device/info/get" from 8 keep-alive connections while board 2 of the two
  configured is silent, against the same with both boards answering: the
  requests per second and the 50th and 99th percentile.

Run through bench/station.sh (root: private mount and network namespaces)."""
import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "process"))
import station as rig  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
BARE_HTTP = os.environ.get("VESK_BARE_HTTP", "vesk_bare_http")
WRK_SCRIPT = 'wrk.method = "POST"\nwrk.body = ""\n'


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Sampler:
    """CPU share and peak resident memory of a process over a phase."""

    def __init__(self, pid):
        self.pid = pid
        self.cpu0, self.t0 = cpu_seconds(pid), time.monotonic()
        self.peak = rss_kib(pid)

    def sample(self):
        self.peak = max(self.peak, rss_kib(self.pid))

    def share(self):
        return (cpu_seconds(self.pid) - self.cpu0) / (time.monotonic() - self.t0)


def start_station(wrapper=(), bus_args=()):
    bus = rig.BusSim(*bus_args)
    wd = rig.workdir(pathlib.Path(tempfile.gettempdir()))
    rig.station_files(wd, meter=True)
    # Breakers that leave the charging point current beside the building's
    # load the fake meter reports.
    (wd / "device.conf").write_text(
        '{"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 32, '
        '"charger_circuit_breaker_current_max": 32, "auto_authorize": false, "charging_current_user": 16, '
        '"charging_stratgy": 1, "log_level_max": 1}')
    began = time.monotonic()
    station = rig.Station(str(wd), bus.path, meter_args="--host 127.0.0.2 --port 80 --scenario good",
                         wrapper=wrapper)
    if not station.wait_for("All services started!", timeout=300):
        station.kill()
        bus.close()
        raise SystemExit("the station did not start:\n" + station.output()[-3000:])
    started = time.monotonic() - began
    # The process's own share: from its first line (the banner) on, without
    # the namespaces' and the fake meter's set-up.
    banner = station.first_output_at - began if station.first_output_at else 0.0
    return bus, station, started - banner


def wait_bus(bus, command, predicate, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        answer = bus.send(command)
        if predicate(answer):
            return answer
        time.sleep(0.02)
    return None


def card_sessions(bus, count, stop, latencies, failures):
    """Plug in, show the card, time its authorization, unplug: `count` times."""
    for _ in range(count):
        if stop.is_set():
            return
        bus.send("plug 1")
        time.sleep(1.5)  # the board's next answers report the vehicle
        bus.send("card ADBEEF")
        answer = wait_bus(bus, "authorized 1", lambda a: a != "authorized none")
        bus.send("nocard")
        if answer is None:
            failures.append("no authorization")
        else:
            latencies.append(float(answer.split()[1]))
            bus.send("charge 1 16")
            time.sleep(0.5)
        bus.send("unplug 1")
        if wait_bus(bus, "mode 1", lambda a: a == "mode 1") is None:
            failures.append("not deauthorized after unplugging")


HTTP_MIX = [
    ("/device/status/get", ""),
    ("/public/energymeter/status/get", ""),
    ("/public/led/config/get", ""),
    ("/public/led/config/set", {"args": {"brightness_auto": False, "brightness_max": 80,
                                         "led_color_idle": [0, 255, 20], "led_color_charging": [0, 255, 20],
                                         "led_color_charging_done": [255, 255, 255]}}),
    ("/private/energymeter/config/get", ""),
    ("/private/button/get", {}),
]


def http_traffic(station, stop, counts):
    """A batch of gets and sets every second until stopped."""
    while not stop.is_set():
        answers = station.post_many(HTTP_MIX)
        counts["requests"] += len(answers)
        counts["ok"] += sum(1 for status, reply in answers if status == 200 and reply.get("status") == 1)
        stop.wait(1.0)


def wrk(station, port, seconds):
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write(WRK_SCRIPT)
    script.close()
    done = station.netns("wrk", "-t2", "-c8", f"-d{seconds}s", "-s", script.name,
                         f"http://127.0.0.1:{port}/device/status/get", capture_output=True, text=True)
    os.unlink(script.name)
    found = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
    return float(found.group(1)) if found else None


# Runs in the station's network namespace: `connections` keep-alive
# connections POST one route for `seconds`; prints the requests per second
# and the 50th and 99th percentile in ms.
LOADER = r"""
import http.client, sys, threading, time
path, seconds, connections = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
taken, lock = [], threading.Lock()
def run(end):
    connection = http.client.HTTPConnection("127.0.0.1", 25430, timeout=60)
    mine = []
    while time.monotonic() < end:
        began = time.monotonic()
        connection.request("POST", path, body=b"")
        connection.getresponse().read()
        mine.append(time.monotonic() - began)
    with lock:
        taken.extend(mine)
began = time.monotonic()
threads = [threading.Thread(target=run, args=(began + seconds,)) for _ in range(connections)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
elapsed = time.monotonic() - began
taken.sort()
at = lambda fraction: taken[min(len(taken) - 1, int(round(fraction * (len(taken) - 1))))] * 1000
print(f"{len(taken) / elapsed:.1f} {at(0.5):.2f} {at(0.99):.2f}")
"""


def silent_board(seconds):
    """The station info route with both boards answering, then with board 2 silent."""
    figures = {}
    for label, bus_args in (("both boards answering", ()), ("board 2 silent", ("--boards", "1"))):
        bus, station, _ = start_station(bus_args=bus_args)
        try:
            time.sleep(5)  # the boards come up, or the silent one starts failing
            done = station.netns("/usr/bin/python3", "-c", LOADER, "/device/info/get", str(seconds), "8",
                                 capture_output=True, text=True, timeout=seconds + 300)
            rate, p50, p99 = (float(v) for v in done.stdout.split())
            figures[label] = rate
            print(f"/device/info/get, 8 connections, {label}: {rate:.0f} requests/s, p50 {p50:.1f} ms, "
                  f"p99 {p99:.1f} ms", flush=True)
            station.signal(2)
            station.wait(timeout=120)
        finally:
            station.kill()
            bus.close()
    both = figures["both boards answering"]
    if both:
        print(f"/device/info/get with a silent board: {figures['board 2 silent'] / both:.2f} of the rate with "
              f"both answering", flush=True)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def measure(args):
    # A first start writes the ring file and every configuration file; the
    # start figure is that of a station that has run before, as in the field.
    bus, station, _ = start_station()
    station.signal(2)
    station.wait(timeout=120)
    bus.close()

    bus, station, started = start_station()
    try:
        pid = station.process.pid
        print(f"start (banner) to 'All services started!': {started * 1000:.0f} ms", flush=True)
        time.sleep(5)  # the boards come up

        idle = Sampler(pid)
        end = time.monotonic() + args.idle_seconds
        while time.monotonic() < end:
            time.sleep(1)
            idle.sample()
        print(f"idle over {args.idle_seconds} s: {idle.share() * 100:.2f} % of one core, "
              f"resident memory peak {idle.peak / 1024:.1f} MiB", flush=True)

        loaded = Sampler(pid)
        stop = threading.Event()
        latencies, failures, counts = [], [], {"requests": 0, "ok": 0}
        cards = threading.Thread(target=card_sessions, args=(bus, args.cards, stop, latencies, failures))
        traffic = threading.Thread(target=http_traffic, args=(station, stop, counts))
        cards.start()
        traffic.start()
        end = time.monotonic() + args.load_seconds
        while time.monotonic() < end:
            time.sleep(1)
            loaded.sample()
        stop.set()
        cards.join()
        traffic.join()
        print(f"loaded over {args.load_seconds} s ({len(latencies)} card sessions, {counts['requests']} HTTP "
              f"requests, {counts['ok']} answered 1): {loaded.share() * 100:.2f} % of one core, "
              f"resident memory peak {loaded.peak / 1024:.1f} MiB", flush=True)
        if latencies:
            print(f"card to authorization over {len(latencies)} cards: median "
                  f"{statistics.median(latencies):.0f} ms, 99th percentile {percentile(latencies, 0.99):.0f} ms, "
                  f"max {max(latencies):.0f} ms", flush=True)
        if failures:
            print(f"card sessions that went wrong: {len(failures)} ({sorted(set(failures))})", flush=True)

        if args.wrk_seconds and subprocess.run(["which", "wrk"], capture_output=True).returncode == 0:
            station_rate = wrk(station, 25430, args.wrk_seconds)
            bare = subprocess.Popen(["nsenter", "-t", str(pid), "-n", BARE_HTTP, "25431"])
            time.sleep(0.5)
            bare_rate = wrk(station, 25431, args.wrk_seconds)
            bare.terminate()
            bare.wait(timeout=10)
            print(f"HTTP requests per second (wrk, 8 connections, /device/status/get): station "
                  f"{station_rate:.0f}, bare HTTP library {bare_rate:.0f}", flush=True)
        station.signal(2)
        print(f"exit status after SIGINT: {station.wait(timeout=120)}", flush=True)
    finally:
        station.kill()
        bus.close()


def callgrind(seconds):
    out = tempfile.mkdtemp(prefix="vesk-callgrind-")
    wrapper = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}/callgrind.out")
    bus, station, _ = start_station(wrapper=wrapper)
    try:
        began = time.monotonic()
        time.sleep(seconds)
        station.signal(2)
        station.wait(timeout=300)
        measured = time.monotonic() - began
    finally:
        station.kill()
        bus.close()
    summary = subprocess.run(["callgrind_annotate", f"{out}/callgrind.out"], capture_output=True, text=True)
    total = re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", summary.stdout)
    if total:
        instructions = int(total.group(1).replace(",", ""))
        print(f"instructions under callgrind: {instructions:,} in about {measured:.0f} s idle after the start "
              f"({instructions / (measured / 60):,.0f} per minute, start-up included)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle-seconds", type=int, default=300)
    parser.add_argument("--load-seconds", type=int, default=300)
    parser.add_argument("--cards", type=int, default=100)
    parser.add_argument("--wrk-seconds", type=int, default=10)
    parser.add_argument("--callgrind-seconds", type=int, default=60)
    parser.add_argument("--silent-seconds", type=int, default=30)
    parser.add_argument("--only-silent", action="store_true", help="only the silent-board figures")
    args = parser.parse_args()

    if args.silent_seconds:
        silent_board(args.silent_seconds)
    if args.only_silent:
        return
    measure(args)
    if args.callgrind_seconds and subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
        callgrind(args.callgrind_seconds)


if __name__ == "__main__":
    main()
