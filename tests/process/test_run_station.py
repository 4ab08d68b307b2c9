"""scripts/run-station.sh as a new user runs it, each run in a network
namespace of its own so that its fixed port 127.0.0.1:25430 is nobody
else's."""
import os
import pathlib
import signal
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "run-station.sh"
SERVICE = os.environ.get("VESK_SERVICE", "")
# The build that holds the station binary under test.
BUILD = str(pathlib.Path(SERVICE).resolve().parents[1]) if SERVICE else str(ROOT / "build")

def run_script(directory, before=""):
    """Runs the script in a network namespace of its own, after the shell
    text `before` (run in that namespace too); returns the process, started
    in a session of its own."""
    env = dict(os.environ, VESK_BUILD_DIR=BUILD)
    command = ["unshare", "-n", "sh", "-c", "ip link set lo up || exit 1\n" + before + '\nexec "$@"', "sh",
               str(SCRIPT), str(directory)]
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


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
