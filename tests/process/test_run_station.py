"""scripts/run-station.sh as a new user runs it, each run in a network
namespace of its own so that its fixed port 127.0.0.1:25430 is nobody
else's."""
import json
import os
import pathlib
import re
import signal
import subprocess

from station import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "run-station.sh"
SERVICE = os.environ.get("VESK_SERVICE", "")
# The build that holds the station binary under test.
BUILD = str(pathlib.Path(SERVICE).resolve().parents[1]) if SERVICE else str(ROOT / "build")


def run_script(directory, before="", log=None):
    """Runs the script in a network namespace of its own, after the shell
    text `before` (run in that namespace too); returns the process, started
    in a session of its own. Its output goes to pipes, or to the file `log`
    for a station that runs on: its log would fill a pipe nobody reads and
    stall it."""
    env = dict(os.environ, VESK_BUILD_DIR=BUILD)
    command = ["unshare", "-n", "sh", "-c", "ip link set lo up || exit 1\n" + before + '\nexec "$@"', "sh",
               str(SCRIPT), str(directory)]
    output = open(log, "w") if log else subprocess.PIPE
    try:
        return subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT if log else output,
                                text=True, start_new_session=True)
    finally:
        if log:
            output.close()


def end(process):
    """Ends the script's session: the script, and what it left running."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def test_refuses_when_the_local_api_port_is_taken(tmp_path):
    # Another program holds the port, as a second station's neighbour would.
    holder = ("/usr/bin/python3 -c 'import socket, time; s = socket.socket(); "
              "s.bind((\"127.0.0.1\", 25430)); s.listen(); print(\"held\", flush=True); time.sleep(600)' "
              "> holder.out 2>&1 & "
              "while ! grep -q held holder.out 2>/dev/null; do sleep 0.05; done;")
    process = run_script(tmp_path / "station", before="cd " + str(tmp_path) + "\n" + holder)
    try:
        out, err = process.communicate(timeout=60)
    finally:
        end(process)
    assert process.returncode == 1, (out, err)
    assert "127.0.0.1:25430 is already taken" in err, err
    # Refused before anything started: no station, no simulated line.
    assert "station PID" not in out, out
    assert not (tmp_path / "station" / "station.pid").exists()
    assert not (tmp_path / "station" / "bus-commands").exists()


DOC = ROOT / "docs" / "local-api.md"
ANY = "\u0000any"


def doc_examples():
    """The examples of the local API's document, in order: each request as
    written (a command line starting with curl) and the reply shown under it."""
    text = DOC.read_text()
    lines = text[text.index("\n## Examples"):].splitlines()
    examples = []
    for number, line in enumerate(lines):
        if line.startswith("    curl "):
            reply = lines[number + 1]
            assert reply.startswith("    {"), (line, reply)
            examples.append((line.strip(), reply.strip()))
    return examples


def expected_reply(shown):
    # A value shown as <...> changes from run to run.
    return json.loads(re.sub(r"<[^>]*>", lambda _: json.dumps(ANY), shown))


def matches(expected, actual):
    if expected == ANY:
        return actual is not None and not isinstance(actual, (dict, list))
    if isinstance(expected, dict):
        return isinstance(actual, dict) and expected.keys() == actual.keys() and all(
            matches(value, actual[key]) for key, value in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(
            matches(e, a) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual


def test_the_local_api_document_answers_as_shown_on_a_fresh_station(tmp_path):
    examples = doc_examples()
    assert len(examples) > 40
    directory = tmp_path / "station"
    process = run_script(directory, log=tmp_path / "station.log")
    try:
        pid_file = directory / "station.pid"
        assert wait_until(lambda: pid_file.exists() and pid_file.read_text().strip() != "", timeout=120), \
            "no station"
        pid = pid_file.read_text().strip()

        def run(command):
            done = subprocess.run(["nsenter", "-t", pid, "-n", "sh", "-c", command], capture_output=True,
                                  text=True, timeout=30)
            return done.stdout

        # Up: the reader answers, and both boards have told their current
        # range and socket state.
        reader = "curl -s -X POST -d '{}' http://127.0.0.1:25430/rfid/status/get"
        assert wait_until(lambda: '"connection_status": 2' in run(reader), timeout=60), "reader never online"
        info = "curl -s -X POST -d '{}' http://127.0.0.1:25430/device/info/get"
        assert wait_until(lambda: '"charging_current_max": 64' in run(info), timeout=60), run(info)
        points = "curl -s -X POST -d '{}' http://127.0.0.1:25430/public/evse/status/get"
        assert wait_until(lambda: run(points).count('"socket_state": 4') == 2, timeout=60), run(points)
        for command, shown in examples:
            answer = json.loads(run(command))
            assert matches(expected_reply(shown), answer), "\n".join((command, shown, json.dumps(answer)))
    finally:
        end(process)
