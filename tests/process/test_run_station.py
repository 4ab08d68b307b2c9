"""scripts/run-station.sh as a new user runs it, each run in a network
namespace of its own so that its fixed port 127.0.0.1:25430 is nobody
else's."""
import fcntl
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import termios
import threading
import uuid

import pytest

from station import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "run-station.sh"
SERVICE = os.environ.get("VESK_SERVICE", "")
# The build that holds the station binary under test.
BUILD = str(pathlib.Path(SERVICE).resolve().parents[1]) if SERVICE else str(ROOT / "build")


# The shells the script meets as /bin/sh: Debian's, and bash where sh is
# bash (which runs in its POSIX mode when called sh).
SHELLS = [pytest.param("/usr/bin/dash", id="dash-as-sh"), pytest.param("/usr/bin/bash", id="bash-as-sh")]


def shell_as_sh(tmp_path, shell):
    """A directory holding `shell` under the name sh, to go first in PATH, so
    that the script and every sh it starts is that shell."""
    bin_dir = tmp_path / "shell"
    bin_dir.mkdir(exist_ok=True)
    if not (bin_dir / "sh").exists():
        (bin_dir / "sh").symlink_to(shell)
    return bin_dir


def run_script(directory, before="", log=None, shell=None, env=None, **popen):
    """Runs the script in a network namespace of its own, after the shell
    text `before` (run in that namespace too); returns the process, started
    in a session of its own. Its output goes to pipes, or to the file `log`
    for a station that runs on: its log would fill a pipe nobody reads and
    stall it. `shell`: a directory from shell_as_sh, whose sh runs the script
    and every sh it starts; `env`: more environment (a VESK_BUILD_DIR of its
    own builds elsewhere)."""
    env = {**os.environ, "VESK_BUILD_DIR": BUILD, **(env or {})}
    interpreter = []
    if shell:
        env["PATH"] = str(shell) + os.pathsep + env["PATH"]
        interpreter = [str(shell / "sh")]
    command = ["unshare", "-n", "sh", "-c", "ip link set lo up || exit 1\n" + before + '\nexec "$@"', "sh",
               *interpreter, str(SCRIPT), str(directory)]
    if "stdout" in popen:
        return subprocess.Popen(command, env=env, text=True, **popen)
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


# Another program holds the port, as a second station's neighbour would.
HOLDER = ("/usr/bin/python3 -c 'import socket, time; s = socket.socket(); "
          "s.bind((\"127.0.0.1\", 25430)); s.listen(); print(\"held\", flush=True); time.sleep(600)' "
          "> holder.out 2>&1 & "
          "while ! grep -q held holder.out 2>/dev/null; do sleep 0.05; done;")


@pytest.mark.parametrize("name,there", [
    ("station", []),
    ("new/station", []),
    ("station", ["notes.txt"]),
])
def test_a_run_refused_because_the_port_is_taken_leaves_nothing_behind(tmp_path, name, there):
    directory = tmp_path / name
    for file in there:
        directory.mkdir(parents=True, exist_ok=True)
        (directory / file).write_text("the user's own\n")
    # The holder's files lie beside the station's directory, never in it.
    process = run_script(directory, before="cd " + str(tmp_path) + "\n" + HOLDER)
    try:
        out, err = process.communicate(timeout=600)
    finally:
        end(process)
    assert process.returncode == 1, (out, err)
    assert "127.0.0.1:25430 is already taken" in err, err
    # Refused before anything started: no station, no simulated line, and
    # nothing made on the way: no directory, no lock.
    assert "station PID" not in out, out
    if there:
        assert sorted(p.name for p in directory.iterdir()) == there
    else:
        assert not (tmp_path / name.split("/")[0]).exists()


def answer(pid, command):
    """What a shell command run in the station's network namespace printed."""
    return subprocess.run(["nsenter", "-t", pid, "-n", "sh", "-c", command], capture_output=True, text=True,
                          timeout=30).stdout


def wait_for_station(directory, output):
    """The station's PID once it answers and both boards and the reader are
    on the line; `output` tells what the run printed so far."""
    pid_file = directory / "station.pid"
    assert wait_until(lambda: pid_file.exists() and pid_file.read_text().strip() != "", timeout=600), \
        output()[-3000:]
    pid = pid_file.read_text().strip()
    points = "curl -s -X POST -d '{}' http://127.0.0.1:25430/public/evse/status/get"
    reader = "curl -s -X POST -d '{}' http://127.0.0.1:25430/rfid/status/get"
    assert wait_until(lambda: answer(pid, points).count('"socket_state": 4') == 2, timeout=60), output()[-3000:]
    assert wait_until(lambda: '"connection_status": 2' in answer(pid, reader), timeout=60), output()[-3000:]
    return pid


def start_station(directory, log, shell=None):
    """The script run on, once its station answers and both boards and the
    reader are on the line; returns the script's process and the station's PID."""
    process = run_script(directory, log=log, shell=shell)
    return process, wait_for_station(directory, log.read_text)


def gone(pid):
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return True
    return False


def assert_nothing_left(directory, text):
    """The line ended after the station, and nothing of the run is left but
    its lock, which nobody holds."""
    assert "write error" not in text, text[-3000:]
    assert "write error" not in (directory / "bus-sim.log").read_text()
    assert not (directory / "bus-pty").exists()
    assert not (directory / "station.pid").exists()
    assert not (directory / "bus-commands").exists()
    with open(directory / "run-station.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


# How each stop ends the station: in order (its status 0), or at once by
# the signal (Ctrl-\ means quit now).
STOPS = [
    pytest.param(signal.SIGINT, "group", 0, id="ctrl-c"),
    pytest.param(signal.SIGTERM, "group", 0, id="sigterm-to-the-group"),
    pytest.param(signal.SIGTERM, "script", 0, id="sigterm-to-the-script"),
    pytest.param(signal.SIGTERM, "station", 0, id="sigterm-to-the-station"),
    pytest.param(signal.SIGHUP, "script", 0, id="hang-up-to-the-script"),
    pytest.param(signal.SIGHUP, "group", 0, id="hang-up-to-the-group"),
    pytest.param(signal.SIGQUIT, "group", 128 + signal.SIGQUIT, id="ctrl-backslash"),
    pytest.param(signal.SIGQUIT, "script", 128 + signal.SIGQUIT, id="sigquit-to-the-script"),
]


def assert_ended(directory, text, status):
    assert "station ended with status %d" % status in text, text[-3000:]
    assert ("VESK service stopped." in text) == (status == 0), text[-3000:]
    assert_nothing_left(directory, text)


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("signal_number,to,status", STOPS)
def test_each_stop_ends_the_station_then_its_line(tmp_path, signal_number, to, status, shell):
    directory = tmp_path / "station"
    log = tmp_path / "station.log"
    process, pid = start_station(directory, log, shell=shell_as_sh(tmp_path, shell))
    try:
        # A second run in the same directory is refused, and leaves the
        # running station's files as they are.
        second = run_script(directory)
        try:
            out, err = second.communicate(timeout=600)
        finally:
            end(second)
        assert second.returncode == 1, (out, err)
        assert "a station already runs in %s (PID %s)" % (directory, pid) in err, err
        assert (directory / "station.pid").read_text().strip() == pid

        if to == "group":
            os.killpg(process.pid, signal_number)
        elif to == "script":
            process.send_signal(signal_number)
        else:
            os.kill(int(pid), signal_number)
        assert process.wait(60) == status, log.read_text()[-3000:]
    finally:
        end(process)
    assert gone(pid)
    # The station stopped over a line that still answered: every last
    # exchange went through, and it said so itself.
    assert_ended(directory, log.read_text(), status)


# Run by the script at its test moments ($1, the station's PID in $2). It
# waits until the station catches SIGINT and SIGTERM: its own handlers are
# set, so a stop passed on to it is seen.
WAIT_FOR_HANDLERS = """
import sys, time
end = time.monotonic() + 120
while time.monotonic() < end:
    try:
        caught = [int(line.split()[1], 16) for line in open("/proc/%s/status" % sys.argv[1])
                  if line.startswith("SigCgt:")][0]
    except OSError:
        sys.exit(1)
    if caught & (1 << (2 - 1)) and caught & (1 << (15 - 1)):
        sys.exit(0)
    time.sleep(0.01)
sys.exit(1)
"""


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("signal_number,status", [
    pytest.param(signal.SIGINT, 0, id="sigint"),
    pytest.param(signal.SIGTERM, 0, id="sigterm"),
    pytest.param(signal.SIGHUP, 0, id="hang-up"),
    pytest.param(signal.SIGQUIT, 128 + signal.SIGQUIT, id="sigquit"),
])
def test_a_stop_while_the_station_starts_is_passed_on_once_its_pid_is_known(tmp_path, signal_number, status, shell):
    # The script has started the station, which has set its handlers, but
    # does not know its PID yet: the stop to the script comes right then.
    directory = tmp_path / "station"
    log = tmp_path / "station.log"
    (tmp_path / "wait_for_handlers.py").write_text(WAIT_FOR_HANDLERS)
    hook = ('[ "$1" = starting ] || exit 0\n'
            '/usr/bin/python3 %s "$2" && echo "$2" > %s && kill -%d $PPID'
            % (tmp_path / "wait_for_handlers.py", tmp_path / "stopped", signal_number))
    process = run_script(directory, log=log, shell=shell_as_sh(tmp_path, shell),
                         env={"VESK_RUN_STATION_HOOK": hook})
    try:
        assert process.wait(600) == status, log.read_text()[-3000:]
    finally:
        end(process)
    pid = (tmp_path / "stopped").read_text().strip()
    assert gone(pid)
    assert_ended(directory, log.read_text(), status)


@pytest.mark.parametrize("shell", SHELLS)
def test_ctrl_c_before_the_station_sets_its_handler_ends_it_at_once(tmp_path, shell):
    # In the station's own process just before it becomes the station: the
    # signals a program it starts ignores from its start (as the station
    # does until it sets its handlers), then a Ctrl-C to the whole process
    # group (the hook's shell included, as Ctrl-C reaches every program of
    # the terminal's job).
    directory = tmp_path / "station"
    log = tmp_path / "station.log"
    hook = ('[ "$1" = exec ] || exit 0\n'
            'grep "^SigIgn:" /proc/self/status > %s\n'
            'kill -INT 0' % (tmp_path / "ignored"))
    process = run_script(directory, log=log, shell=shell_as_sh(tmp_path, shell),
                         env={"VESK_RUN_STATION_HOOK": hook})
    try:
        assert process.wait(120) == 128 + signal.SIGINT, log.read_text()[-3000:]
    finally:
        end(process)
    ignored = int((tmp_path / "ignored").read_text().split()[1], 16)
    # Ctrl-C and Ctrl-\ act on the station; a hang-up reaches it only from
    # the script.
    assert [bool(ignored & (1 << (number - 1))) for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP)] == \
        [False, False, True]
    text = log.read_text()
    assert "VESK service" not in text, text[-3000:]
    assert_ended(directory, text, 128 + signal.SIGINT)


@pytest.mark.parametrize("shell", SHELLS)
def test_closing_the_terminal_stops_the_station_in_order(tmp_path, shell):
    # The script runs on a terminal of its own, as the process that controls
    # it; the terminal is then closed.
    directory = tmp_path / "station"
    master, terminal = os.openpty()
    output = []
    done = threading.Event()

    def read():
        while not done.is_set():
            if select.select([master], [], [], 0.1)[0]:
                try:
                    output.append(os.read(master, 65536).decode(errors="replace"))
                except OSError:
                    return
    reader = threading.Thread(target=read)
    reader.start()
    try:
        process = run_script(directory, shell=shell_as_sh(tmp_path, shell), stdin=terminal, stdout=terminal,
                             stderr=terminal, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    finally:
        os.close(terminal)
    try:
        pid = wait_for_station(directory, lambda: "".join(output))
        done.set()
        reader.join()
        os.close(master)
        master = None
        status = process.wait(60)
    finally:
        done.set()
        reader.join()
        if master is not None:
            os.close(master)
        end(process)
    assert status == 0, "".join(output)[-3000:]
    assert gone(pid)
    assert_nothing_left(directory, "".join(output))


def run_processes(mark):
    """The arguments of each process of a run that still runs (one that has
    ended, or is ending, runs no more, reaped or not): each carries the run's
    mark in its environment, as everything the script starts inherits it."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if ("VESK_TEST_RUN=" + mark).encode() not in environ.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                argv = [part.decode(errors="replace") for part in cmdline.read().split(b"\0")[:-1]]
            # One that is ending has let go of its memory, arguments included,
            # before it turns into a zombie.
            if argv:
                found.append(argv)
        except (OSError, IndexError):
            continue
    return found


def end_run(mark):
    """Ends whatever of a run still runs, wherever it went."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if ("VESK_TEST_RUN=" + mark).encode() in environ.read().split(b"\0"):
                    os.kill(int(entry), signal.SIGKILL)
        except (OSError, ValueError):
            continue


@pytest.fixture(scope="module")
def unbuilt(tmp_path_factory):
    """A build directory configured as the script configures one, with
    nothing built yet: a run in it compiles from its start and for long."""
    build = tmp_path_factory.mktemp("unbuilt")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, capture_output=True, timeout=600)
    return build


COMPILERS = {"cc1plus", "cc1", "c++", "g++", "gcc", "cc", "clang", "clang++"}

# Each moment before the station starts: which process of the run shows it
# has come. The package step is held there by a package query that never
# answers, first in PATH; the configure runs in a build directory of its
# own, the build in one configured with nothing built. At the configure's
# last moment the cache is written and nothing generated yet: a cmake first
# in PATH holds it there.
HELD = lambda argv: argv[:2] == ["sleep", "infinity"]
NEVER_ANSWERS = {
    "package step": ("dpkg-query", "#!/bin/sh\nexec sleep infinity\n"),
    "configure's end": ("cmake", """#!/bin/sh
case " $* " in *" -S "*) ;; *) exec /usr/bin/cmake "$@" ;; esac
while [ "$#" -gt 0 ]; do
    [ "$1" != -B ] || { mkdir -p "$2"; : > "$2/CMakeCache.txt"; }
    shift
done
exec sleep infinity
"""),
}
BEFORE_THE_STATION = [
    pytest.param("package step", HELD, id="package-step"),
    pytest.param("configure", lambda argv: os.path.basename(argv[0]) == "cmake" and "-S" in argv, id="configure"),
    pytest.param("configure's end", HELD, id="configure-end"),
    pytest.param("build", lambda argv: os.path.basename(argv[0]) in COMPILERS, id="build"),
]


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=["sigint", "sigterm", "hang-up", "sigquit"])
@pytest.mark.parametrize("moment,come", BEFORE_THE_STATION)
def test_a_stop_before_the_station_ends_what_the_script_started(tmp_path, request, moment, come, signal_number,
                                                                shell):
    # The stop goes to the script alone, as a service manager sends it, and
    # a second run follows at once in the same directory: it is not refused
    # but comes to the same moment, and is stopped there the same way.
    directory = tmp_path / "station"
    build = request.getfixturevalue("unbuilt") if moment == "build" else tmp_path / "build"
    # A compiler cache would answer without compiling.
    env = {"CCACHE_DISABLE": "1", "VESK_JOBS": "2", "VESK_BUILD_DIR": str(build)}
    if moment in NEVER_ANSWERS:
        never = tmp_path / "never"
        never.mkdir()
        name, text = NEVER_ANSWERS[moment]
        (never / name).write_text(text)
        (never / name).chmod(0o755)
        env["PATH"] = str(never) + os.pathsep + os.environ["PATH"]
    for run in ("first", "second"):
        mark = uuid.uuid4().hex
        log = tmp_path / (run + ".log")
        process = run_script(directory, log=log, shell=shell_as_sh(tmp_path, shell),
                             env=dict(env, VESK_TEST_RUN=mark))
        try:
            assert wait_until(lambda: process.poll() is not None or any(map(come, run_processes(mark))),
                              timeout=600), log.read_text()[-3000:]
            assert process.poll() is None, (run, log.read_text()[-3000:])
            process.send_signal(signal_number)
            assert process.wait(120) == 128 + signal_number, (run, log.read_text()[-3000:])
            # Nothing of the run is left the moment the script has ended, and
            # the lock is free (the package step comes before the directory).
            assert run_processes(mark) == [], run
            if moment == "package step":
                assert not directory.exists()
            else:
                with open(directory / "run-station.lock") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            end(process)
            end_run(mark)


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


# A value shown as <...> changes from run to run; what the placeholder says
# of it still holds (any other placeholder: a plain value).
PLACEHOLDERS = {
    "<6 digits>": lambda value: isinstance(value, str) and re.fullmatch("[0-9]{6}", value) is not None,
    "<ms>": lambda value: type(value) is int and value > 0,
    "<seconds>": lambda value: type(value) is int and value >= 0,
}


def expected_reply(shown):
    return json.loads(re.sub(r"<[^>]*>", lambda found: json.dumps(ANY + found.group(0)), shown))


def matches(expected, actual):
    if isinstance(expected, str) and expected.startswith(ANY):
        check = PLACEHOLDERS.get(expected[len(ANY):])
        if check:
            return check(actual)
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
