"""The running station on simulated hardware (two boards and a D4R reader on
the simulated line, the default LED strip, a fake network meter), measured
as a user runs it:

- the time from the process's first line (its banner) to "All services
  started!";
- the CPU share of one core and the peak resident memory, idle and then
  under load (charging sessions started by card, HTTP gets and sets); the
  resident memory after the load, and with 64 and then 256 connections
  held open that have each made two requests back to back (each keeps its
  read buffer);
- the card-to-authorization latency: from a card shown at the reader to the
  first control request that lets the board charge (median and 99th
  percentile), the vehicle plugged in at a random phase of the station's
  cycles and the card laid 1.5 s later; under load with the Normal strategy,
  and without load for the Normal and the Boost strategy;
- HTTP requests per second of the local API against the HTTP library alone
  (vesk_http_load: 8 keep-alive connections back to back, in the station's
  network namespace);
- the instructions per simulated minute under callgrind;
- "/device/info/get" from 8 keep-alive connections while board 2 of the two
  configured is silent, against the same with both boards answering: the
  requests per second and the 50th and 99th percentile (vesk_http_load, a
  client well above the station's rate).

Every HTTP figure carries the machine's load average; VESK_BENCH_CPUS and
VESK_BENCH_CLIENT_CPUS pin the station and the load client (taskset lists).

With --reference-service, only the idle phase, run for this station and a
reference build's side by side in the same window (scripts/idle-figures.sh):
the CPU share of each, and per thread its CPU and its wake-ups a second
(threads told apart by their stacks, taken once with gdb).

Run through bench/station.sh (root: private mount and network namespaces)."""
import argparse
import os
import pathlib
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "process"))
import local_api  # noqa: E402
import station as rig  # noqa: E402
from cloud_server import CloudServer, make_pki  # noqa: E402

SERIAL = "VESK-BENCH-1"
STRATEGIES = {"normal": 1, "eko": 2, "boost": 3}

TICKS = os.sysconf("SC_CLK_TCK")
BARE_HTTP = os.environ.get("VESK_BARE_HTTP", "vesk_bare_http")
HTTP_LOAD = os.environ.get("VESK_HTTP_LOAD", "vesk_http_load")
SERVER_CPUS = os.environ.get("VESK_BENCH_CPUS", "")
CLIENT_CPUS = os.environ.get("VESK_BENCH_CLIENT_CPUS", "")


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


class Run:
    """One station on its own simulated line, and its cloud server if it has one."""

    def __init__(self, wrapper=(), service=None, strategy=1, cloud=False, wd=None, bus_args=(), cpus=""):
        self.bus = rig.BusSim(*bus_args)
        self.server = None
        self.wd = wd or rig.workdir(pathlib.Path(tempfile.gettempdir()), SERIAL, nested=cloud)
        rig.station_files(self.wd, meter=True)
        # Breakers that leave the charging point current beside the building's
        # load the fake meter reports.
        (self.wd / "device.conf").write_text(
            '{"hardware": "Quorra", "input_phase_count": 3, "main_circuit_breaker_current_max": 32, '
            '"charger_circuit_breaker_current_max": 32, "auto_authorize": false, "charging_current_user": 16, '
            f'"charging_stratgy": {strategy}, "log_level_max": 1}}')
        server_dir = make_pki(str(self.wd.parent), SERIAL) if cloud else None
        began = time.monotonic()
        self.station = rig.Station(str(self.wd), self.bus.path,
                                   meter_args="--host 127.0.0.2 --port 80 --scenario good",
                                   wrapper=pinned(cpus) + tuple(wrapper),
                                   service=service)
        if not self.station.wait_for("All services started!", timeout=300):
            self.close()
            raise SystemExit("the station did not start:\n" + self.station.output()[-3000:])
        started = time.monotonic() - began
        # The process's own share: from its first line (the banner) on,
        # without the namespaces' and the fake meter's set-up.
        banner = self.station.first_output_at - began if self.station.first_output_at else 0.0
        self.started = started - banner
        if cloud:
            self.server = CloudServer(self.station.process.pid, server_dir)

    def close(self):
        self.station.kill()
        self.bus.close()
        if self.server is not None:
            self.server.close()


def wait_bus(bus, command, predicate, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        answer = bus.send(command)
        if predicate(answer):
            return answer
        time.sleep(0.02)
    return None


def card_sessions(bus, count, stop, latencies, failures):
    """Plug in, show the card, time its authorization, unplug: `count` times.
    Each vehicle arrives at a random moment of the station's cycles (reader
    200 ms, exchange 1 s, meter 1.5 s): not in step with the last unplug."""
    for _ in range(count):
        if stop.is_set():
            return
        time.sleep(random.uniform(0.0, 3.0))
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


def pinned(cpus):
    return ("taskset", "-c", cpus) if cpus else ()


def load_average():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def http_load(station, port, seconds, path="/device/status/get", connections=8):
    """(requests per second, p50 ms, p99 ms) of keep-alive connections
    POSTing `path` back to back, or None when the client failed."""
    done = station.netns(*pinned(CLIENT_CPUS), HTTP_LOAD, str(port), path, "--body", "{}", "--connections",
                         str(connections), "--seconds", str(seconds), capture_output=True, text=True,
                         timeout=seconds + 300)
    figures = dict(item.split("=", 1) for item in done.stdout.split() if "=" in item)
    if done.returncode != 0 or "rate" not in figures:
        print(f"{HTTP_LOAD} said: {done.stdout}{done.stderr}", flush=True)
        return None
    return float(figures["rate"]), float(figures["p50_ms"]), float(figures["p99_ms"])


def held_connections_rss(station, count):
    """The station's resident memory with `count` connections held open that
    have each made two requests; they are closed again."""
    pid = station.process.pid
    request = (b"POST /device/status/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}")

    def make():
        # One connection at a time, two requests back to back: the second
        # is read while the request thread waits a moment for it, as a lone
        # client's is.
        made = []
        for _ in range(count):
            connection = socket.create_connection(("127.0.0.1", 25430), timeout=20)
            for _ in range(2):
                connection.sendall(request)
                data = b""
                while b"\r\n\r\n" not in data:
                    data += connection.recv(65536)
            made.append(connection)
        return made

    # Each is answered within the station's 2 s of idleness, and measured
    # before it is closed for it.
    held = local_api._in_namespace(pid, make)
    kib = rss_kib(pid)
    for connection in held:
        connection.close()
    return kib


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def report_latencies(what, latencies, failures):
    if latencies:
        print(f"{what} over {len(latencies)} cards: median {statistics.median(latencies):.0f} ms, "
              f"99th percentile {percentile(latencies, 0.99):.0f} ms, max {max(latencies):.0f} ms", flush=True)
    if failures:
        print(f"card sessions that went wrong: {len(failures)} ({sorted(set(failures))})", flush=True)


def stop_run(run):
    run.station.signal(2)
    status = run.station.wait(timeout=120)
    run.close()
    return status


def silent_board(seconds):
    """The station info route with both boards answering, then with board 2 silent."""
    figures = {}
    for label, bus_args in (("both boards answering", ()), ("board 2 silent", ("--boards", "1"))):
        run = Run(bus_args=bus_args, cpus=SERVER_CPUS)
        station = run.station
        try:
            time.sleep(5)  # the boards come up, or the silent one starts failing
            taken = http_load(station, 25430, seconds, "/device/info/get")
            if taken is None:
                raise SystemExit("the load client failed")
            rate, p50, p99 = taken
            figures[label] = rate
            print(f"/device/info/get, 8 connections, {label}: {rate:.0f} requests/s, p50 {p50:.2f} ms, "
                  f"p99 {p99:.2f} ms (load average {load_average()})", flush=True)
            stop_run(run)
        finally:
            run.close()
    both = figures["both boards answering"]
    if both:
        print(f"/device/info/get with a silent board: {figures['board 2 silent'] / both:.2f} of the rate with "
              f"both answering", flush=True)


def measure(args):
    # A first start writes the ring file and every configuration file; the
    # start figure is that of a station that has run before, as in the field.
    first = Run()
    stop_run(first)

    run = Run(wd=first.wd)
    bus, station = run.bus, run.station
    try:
        pid = station.process.pid
        print(f"start (banner) to 'All services started!': {run.started * 1000:.0f} ms", flush=True)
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
        report_latencies("card to authorization, Normal strategy, loaded", latencies, failures)
        print(f"resident memory after the load: {rss_kib(pid) / 1024:.1f} MiB", flush=True)
        for count in (64, 256):
            print(f"resident memory with {count} connections held open after two requests each: "
                  f"{held_connections_rss(station, count) / 1024:.1f} MiB", flush=True)
            time.sleep(3)  # the station closes what it still holds
        print(f"resident memory once they are closed: {rss_kib(pid) / 1024:.1f} MiB", flush=True)

        if args.http_seconds:
            ours = http_load(station, 25430, args.http_seconds)
            bare = subprocess.Popen(["nsenter", "-t", str(pid), "-n", *pinned(SERVER_CPUS), BARE_HTTP, "25431"])
            time.sleep(0.5)
            alone = http_load(station, 25431, args.http_seconds)
            bare.terminate()
            bare.wait(timeout=10)
            if ours and alone:
                print(f"HTTP requests per second (8 connections back to back, /device/status/get): station "
                      f"{ours[0]:.0f}, bare HTTP library {alone[0]:.0f}, {ours[0] / alone[0]:.2f}x "
                      f"(load average {load_average()})", flush=True)
        print(f"exit status after SIGINT: {stop_run(run)}", flush=True)
    finally:
        run.close()


def strategy_latencies(args):
    """Card sessions alone, one station per charging strategy."""
    for name in args.strategies.split(","):
        run = Run(strategy=STRATEGIES[name])
        try:
            time.sleep(5)  # the boards come up
            latencies, failures = [], []
            card_sessions(run.bus, args.strategy_cards, threading.Event(), latencies, failures)
            report_latencies(f"card to authorization, {name.capitalize()} strategy, no other load", latencies,
                             failures)
            stop_run(run)
        finally:
            run.close()


# A thread's role, by the first of these its stack holds.
ROLES = (
    ("CloudStreamClient::worker", "cloud client"),
    ("LEDStripManager::worker", "LED worker"),
    ("RS485::worker", "bus worker"),
    ("EVSEManager::worker", "EVSE manager"),
    ("EnergymeterNetworkBase::worker", "network meter"),
    ("RFIDSerialBase::worker", "serial card reader"),
    ("httplib::", "HTTP server"),
    ("VESKHTTPService::worker", "HTTP server"),
    (" in main (", "main loop"),
)


def thread_roles(pid):
    """Each thread's role, from one look at every stack with gdb."""
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                              capture_output=True, text=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired):
        return {}
    roles = {}
    for block in re.split(r"\nThread \d+ ", "\n" + done.stdout):
        found = re.search(r"\(LWP (\d+)\)", block)
        if found:
            roles[int(found.group(1))] = next((role for needle, role in ROLES if needle in block), "other")
    return roles


def thread_counters(pid):
    """Per thread: nanoseconds on a processor and times it went to sleep."""
    counters = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            runtime = int((task / "schedstat").read_text().split()[0])
            status = (task / "status").read_text()
        except OSError:
            continue  # ended meanwhile
        sleeps = int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", status).group(1))
        counters[int(task.name)] = (runtime, sleeps)
    return counters


def by_role(roles, before, after, seconds):
    """CPU share and wake-ups a second of each role, summed over its threads."""
    figures = {}
    for tid, (runtime, sleeps) in after.items():
        runtime0, sleeps0 = before.get(tid, (0, 0))
        role = roles.get(tid, "other")
        cpu, wakes = figures.get(role, (0.0, 0.0))
        figures[role] = (cpu + (runtime - runtime0) / 1e9 / seconds, wakes + (sleeps - sleeps0) / seconds)
    return figures


def compare_idle(args):
    """This station and the reference build's, idle side by side."""
    runs = {"this": Run(cloud=args.cloud), "reference": Run(service=args.reference_service, cloud=args.cloud)}
    try:
        # The boards come up; with a cloud server the link does too.
        time.sleep(20 if args.cloud else 5)
        roles = {name: thread_roles(run.station.process.pid) for name, run in runs.items()}
        pids = {name: run.station.process.pid for name, run in runs.items()}
        before = {name: (cpu_seconds(pid), thread_counters(pid)) for name, pid in pids.items()}
        began = time.monotonic()
        time.sleep(args.idle_seconds)
        seconds = time.monotonic() - began
        after = {name: (cpu_seconds(pid), thread_counters(pid)) for name, pid in pids.items()}
        share = {name: (after[name][0] - before[name][0]) / seconds for name in pids}
        link = "linked to a cloud server" if args.cloud else "no cloud server"
        print(f"idle side by side over {seconds:.0f} s ({link}): this {share['this'] * 100:.2f} % of one core, "
              f"reference {share['reference'] * 100:.2f} %, ratio {share['this'] / share['reference']:.2f}",
              flush=True)
        figures = {name: by_role(roles[name], before[name][1], after[name][1], seconds) for name in pids}
        for role in sorted(set(figures["this"]) | set(figures["reference"]),
                           key=lambda r: -figures["reference"].get(r, (0, 0))[0]):
            cpu, wakes = figures["this"].get(role, (0.0, 0.0))
            cpu0, wakes0 = figures["reference"].get(role, (0.0, 0.0))
            ratio = f", ratio {cpu / cpu0:.2f}" if cpu0 > 0 else ""
            print(f"  {role}: {cpu * 100:.3f} % and {wakes:.1f} wake-ups/s; reference {cpu0 * 100:.3f} % and "
                  f"{wakes0:.1f} wake-ups/s{ratio}", flush=True)
        for name, run in runs.items():
            print(f"exit status after SIGINT ({name}): {stop_run(run)}", flush=True)
    finally:
        for run in runs.values():
            run.close()


def callgrind(seconds):
    out = tempfile.mkdtemp(prefix="vesk-callgrind-")
    wrapper = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}/callgrind.out")
    run = Run(wrapper=wrapper)
    try:
        began = time.monotonic()
        time.sleep(seconds)
        run.station.signal(2)
        run.station.wait(timeout=300)
        measured = time.monotonic() - began
    finally:
        run.close()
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
    parser.add_argument("--http-seconds", "--wrk-seconds", type=int, default=10, dest="http_seconds")
    parser.add_argument("--callgrind-seconds", type=int, default=60)
    parser.add_argument("--strategies", default="normal,boost", help="comma-separated: normal, eko, boost")
    parser.add_argument("--strategy-cards", type=int, default=100)
    parser.add_argument("--reference-service", help="a reference build's vesk_service: the idle phase only, "
                        "both side by side")
    parser.add_argument("--cloud", action="store_true", help="with --reference-service: each station linked to "
                        "a cloud server")
    parser.add_argument("--silent-seconds", type=int, default=30)
    parser.add_argument("--only-silent", action="store_true", help="only the silent-board figures")
    args = parser.parse_args()

    if args.reference_service:
        compare_idle(args)
        return
    if args.silent_seconds:
        silent_board(args.silent_seconds)
    if args.only_silent:
        return
    measure(args)
    if args.strategy_cards:
        strategy_latencies(args)
    if args.callgrind_seconds and subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
        callgrind(args.callgrind_seconds)


if __name__ == "__main__":
    main()
