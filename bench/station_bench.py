"""The running station on simulated hardware (two boards and a D4R reader on
the simulated line, the default LED strip, a fake network meter): the time
from start to "All services started!", the steady-state CPU share and
resident memory, and the instructions per simulated minute under callgrind.
Run through bench/station.sh (root: private mount and network namespaces)."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import pathlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "process"))
import station as rig  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def service_pid(station):
    """The station itself: unshare execs sh, which execs the station."""
    return station.process.pid


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def run(seconds, wrapper=()):
    bus = rig.BusSim()
    wd = rig.workdir(pathlib.Path(tempfile.gettempdir()))
    rig.station_files(wd, meter=True)
    began = time.monotonic()
    station = rig.Station(str(wd), bus.path, meter_args="--host 127.0.0.2 --port 80 --scenario good",
                          wrapper=wrapper)
    try:
        if not station.wait_for("All services started!", timeout=300):
            raise SystemExit("the station did not start:\n" + station.output()[-3000:])
        started = time.monotonic() - began
        pid = service_pid(station)
        # Let the boards come up before measuring the steady state.
        time.sleep(5)
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        peak = 0
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
            peak = max(peak, rss_kib(pid))
        cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
        station.signal(2)
        status = station.wait(timeout=120)
        return started, cpu, peak, status, time.monotonic() - t0, wd
    finally:
        station.kill()
        bus.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--callgrind-seconds", type=int, default=60)
    args = parser.parse_args()

    # A first start writes the ring file and every configuration file; the
    # figure is that of a station that has run before, as in the field.
    started, cpu, peak, status, _, _ = run(1)
    started, cpu, peak, status, _, _ = run(args.seconds)
    print(f"start to 'All services started!': {started * 1000:.0f} ms")
    print(f"steady-state CPU over {args.seconds} s: {cpu * 100:.2f} % of one core")
    print(f"resident memory (peak): {peak / 1024:.1f} MiB")
    print(f"exit status after SIGINT: {status}")

    if args.callgrind_seconds and subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
        out = tempfile.mkdtemp(prefix="vesk-callgrind-")
        wrapper = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}/callgrind.out")
        _, _, _, _, measured, _ = run(args.callgrind_seconds, wrapper=wrapper)
        summary = subprocess.run(["callgrind_annotate", f"{out}/callgrind.out"], capture_output=True, text=True)
        total = re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", summary.stdout)
        if total:
            instructions = int(total.group(1).replace(",", ""))
            # Start-up included; the run lasted the measured time plus the
            # start and the five seconds of settling.
            print(f"instructions under callgrind: {instructions:,} in about {measured + 5:.0f} s "
                  f"({instructions / ((measured + 5) / 60):,.0f} per minute, start-up included)")


if __name__ == "__main__":
    main()
