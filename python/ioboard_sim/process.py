"""The ioboard-sim process: started, its output gathered line by line, its endpoints file read, stopped.

The sim prints where everything is and then "ioboard-sim: ready" once it serves; the start waits
for that line, fails with the sim's own words when the sim ends first, and then reads what the sim
serves where from the file it wrote for harnesses before that line, ROOT/endpoints.json. The stop is SIGTERM,
after which the sim must exit 0; its output must hold no sanitizer report and nothing on
standard error but its warnings (or lines the caller allows).
"""

import atexit
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time

from .errors import IoboardSimError

PROGRAM = "ioboard-sim"
# Bounds for a loaded machine and a sanitizer build, not speed goals.
READY_TIMEOUT_S = 60
STOP_TIMEOUT_S = 30
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "LeakSanitizer",
                   "ERROR: ThreadSanitizer")
# What the sim prints on standard error during a sound run: its warnings.
ALLOWED_STDERR = (r"^ioboard-sim: warning: ",)

ENDPOINTS_FILE = "endpoints.json"
# Far more than the sim writes there; a bound on what is read.
_ENDPOINTS_MAX = 1 << 20


class SimError(IoboardSimError):
    """Something went wrong with the sim process. `output` holds the lines it printed."""

    def __init__(self, message, output=()):
        super().__init__(message)
        self.output = list(output)


class SimStartError(SimError):
    """The sim did not get ready: not found, ended at once (`status`) or never printed ready.

    `line` is what the sim said about it (its last line on standard error), when it said anything.
    """

    def __init__(self, message, output=(), status=None, line=None):
        super().__init__(message, output)
        self.status = status
        self.line = line


class SimStopError(SimError):
    """The stop found a fault: a status other than 0, a sanitizer report or an error line.

    `status` is the exit status (negative: killed by that signal, as subprocess gives it) and
    `problems` the lines that make the run unsound.
    """

    def __init__(self, message, output=(), status=None, problems=()):
        super().__init__(message, output)
        self.status = status
        self.problems = list(problems)


class SimDiedError(SimStopError):
    """The stop found the sim already ended: it died on its own before anyone stopped it."""


# The builds of a source tree that hold the sim, the one scripts/run-sim makes first.
TREE_BUILDS = ("release", "dev", "tsan")


def tree_builds():
    """Where the sim of the source tree this package lies in would be, when it lies in one (its
    python/ folder beside scripts/run-sim); an empty list for an installed package."""
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if not os.path.isfile(os.path.join(tree, "scripts", "run-sim")):
        return []
    return [os.path.join(tree, "build", name, PROGRAM) for name in TREE_BUILDS]


def find_program(executable=None):
    """The sim to run: `executable`, else $IOBOARD_SIM, else, for the package of a source tree,
    the tree's own build (build/release, as scripts/run-sim makes it, then build/dev and
    build/tsan), else ioboard-sim on PATH.

    Raises SimStartError, naming every place it looked, when none is there.
    """
    chosen = executable or os.environ.get("IOBOARD_SIM")
    if chosen:
        if os.sep not in chosen:
            found = shutil.which(chosen)
            if found:
                return found
        if os.path.isfile(chosen) and os.access(chosen, os.X_OK):
            return os.path.abspath(chosen)
        origin = "executable=" if executable else "IOBOARD_SIM"
        raise SimStartError(f"{origin} names {chosen!r}, which is no program")
    builds = tree_builds()
    for candidate in builds:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    found = shutil.which(PROGRAM)
    if not found:
        looked = [f"{PROGRAM} on PATH ({os.environ.get('PATH', '')})"]
        if builds:
            looked.insert(0, "this tree's builds (" + ", ".join(builds) + "; scripts/run-sim makes the first)")
        raise SimStartError(f"found no {PROGRAM}: looked in " + " and ".join(looked) + "; install it, build "
                            "it, or name the program (IOBOARD_SIM, --ioboard-sim or Sim(executable=...))")
    return found


def describe_status(status):
    """An exit status as subprocess gives it, in words: "status 1", "signal 9 (SIGKILL)"."""
    if status is None:
        return "no status"
    if status < 0:
        try:
            return f"signal {-status} ({signal.Signals(-status).name})"
        except ValueError:
            return f"signal {-status}"
    return f"status {status}"


# The sims still running, ended when the interpreter exits, so that a test that never stopped its
# sim leaves no process behind.
_running = set()


@atexit.register
def _end_the_running():
    for process in list(_running):
        process.kill()


def _port(value, may_be_null):
    if value is None and may_be_null:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 65535:
        raise ValueError(f"{value!r} is no port")
    return value


def _text(value, may_be_null):
    if value is None and may_be_null:
        return None
    if not isinstance(value, str):
        raise ValueError(f"{value!r} is no text")
    return value


def read_endpoints(root, pid):
    """What the sim of process `pid` serves where, from ROOT/endpoints.json: a dict of root, pid,
    modbus_port, tls_port, tls_dir, control_url, panel_url, serial ({"rs485-1": terminal, ...}),
    can_socket, console_log. A port not served and a bus that did not start are None.

    Raises ValueError saying why when the file is missing, not a regular file, another run's or
    not as the sim writes it.
    """
    path = os.path.join(root, ENDPOINTS_FILE)
    try:
        # Without blocking, so that a FIFO in its place is refused rather than waited on.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as error:
        raise ValueError(f"{path}: cannot be opened: {error.strerror}") from None
    with os.fdopen(fd, "rb") as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_size > _ENDPOINTS_MAX:
            raise ValueError(f"{path}: not a regular file of at most 1 MiB")
        text = file.read(_ENDPOINTS_MAX + 1)
    try:
        body = json.loads(text)
    except (ValueError, RecursionError):
        raise ValueError(f"{path}: not JSON") from None
    if not isinstance(body, dict):
        raise ValueError(f"{path}: not a JSON object")
    if isinstance(body.get("pid"), bool) or body.get("pid") != pid:
        raise ValueError(f"{path}: not written by process {pid} (left by an earlier run?)")
    try:
        serial = body.get("serial")
        if not isinstance(serial, dict):
            raise ValueError("'serial' is no object")
        return {
            "pid": pid,
            "root": _text(body.get("root"), False),
            "modbus_port": _port(body.get("modbus_port"), True),
            "tls_port": _port(body.get("tls_port"), True),
            "tls_dir": _text(body.get("tls_dir"), True),
            "control_url": _text(body.get("control_url"), False),
            "panel_url": _text(body.get("panel_url"), False),
            "serial": {name: _text(terminal, False) for name, terminal in serial.items()},
            "can_socket": _text(body.get("can_socket"), True),
            "console_log": _text(body.get("console_log"), False),
        }
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None


class SimProcess:
    """One running ioboard-sim on the board root `root` with its output.

    Lines are kept as (stream, text) in `output`, stream being "out" or "err", in the order read.
    """

    def __init__(self, program, args, env=None, root=None):
        self.program = program
        self.args = list(args)
        self.root = root
        self.output = []
        self._changed = threading.Condition()
        self._open_streams = 2
        try:
            self.process = subprocess.Popen([program, *self.args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, errors="replace", env=env)
        except OSError as error:
            raise SimStartError(f"cannot run {program}: {error}") from None
        self._readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True,
                                          name=f"ioboard-sim-{name}")
                         for stream, name in ((self.process.stdout, "out"), (self.process.stderr, "err"))]
        for reader in self._readers:
            reader.start()
        self.stopped_by_us = False
        self.status = None
        _running.add(self.process)

    @property
    def pid(self):
        return self.process.pid

    def _read(self, stream, name):
        for line in stream:
            with self._changed:
                self.output.append((name, line.rstrip("\n")))
                self._changed.notify_all()
        with self._changed:
            self._open_streams -= 1
            self._changed.notify_all()

    def lines(self, stream=None):
        """The lines printed so far, of one stream ("out", "err") or of both."""
        with self._changed:
            return [text for name, text in self.output if stream is None or name == stream]

    def wait_for_line(self, pattern, timeout, stream=None):
        """Waits for a line matching the regular expression `pattern`; the match object.

        None when the time-out passes or the sim closes its output without such a line.
        """
        compiled = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._changed:
            while True:
                for name, text in self.output[seen:]:
                    if stream is None or name == stream:
                        match = compiled.search(text)
                        if match:
                            return match
                seen = len(self.output)
                left = deadline - time.monotonic()
                if self._open_streams == 0 or left <= 0:
                    return None
                self._changed.wait(left)

    def wait_ready(self, timeout):
        """Waits for the ready line and returns what the sim serves where (startup()).

        Raises SimStartError when the sim ends first or the time-out passes (the sim is then killed).
        """
        ready = self.wait_for_line(r"^ioboard-sim: ready$", timeout, "out")
        if ready is None:
            if self.process.poll() is None and not self._wait_closed(1):
                self.process.kill()
                self._finish()
                raise SimStartError(f"{self.program} did not get ready within {timeout:g} s "
                                    f"(killed):\n{self.tail()}", self.lines(), self.process.returncode)
            self._finish()
            said = self.lines("err")
            line = said[-1] if said else None
            status = self.process.returncode
            raise SimStartError(f"{self.program} ended before it was ready ({describe_status(status)}): "
                                f"{line or 'it said nothing on standard error'}\n{self.tail()}",
                                self.lines(), status, line)
        return self.startup()

    def _wait_closed(self, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while self._open_streams:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def startup(self):
        """What the sim serves where, from its endpoints file in `root` (read_endpoints).

        Raises SimStartError when there is no root or the file cannot be read."""
        if self.root is None:
            raise SimStartError(f"{self.program} was started without a root to read its endpoints from",
                                self.lines())
        try:
            return read_endpoints(self.root, self.pid)
        except ValueError as error:
            raise SimStartError(f"{self.program} got ready without its endpoints: {error}\n{self.tail()}",
                                self.lines()) from None

    def _finish(self):
        self.process.wait()
        _running.discard(self.process)
        for reader in self._readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        self.status = self.process.returncode

    def stop(self, timeout=STOP_TIMEOUT_S, allowed_stderr=ALLOWED_STDERR):
        """Stops the sim with SIGTERM and checks how it ended; the exit status (0).

        Raises SimDiedError when the sim had ended before the stop, and SimStopError when it did
        not end within `timeout` (it is then killed), ended with another status than 0, printed a
        sanitizer report or printed on standard error a line no pattern of `allowed_stderr` matches.
        A second stop answers as the first did.
        """
        if self.status is not None:
            return self._check(self.status, died=not self.stopped_by_us, allowed_stderr=allowed_stderr)
        died = self.process.poll() is not None
        if not died:
            self.stopped_by_us = True
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self._finish()
                raise SimStopError(f"{self.program} (pid {self.pid}) did not end within {timeout:g} s of "
                                   f"SIGTERM and was killed:\n{self.tail()}", self.lines(), self.status)
        self._finish()
        return self._check(self.status, died, allowed_stderr)

    def _check(self, status, died, allowed_stderr):
        if died:
            raise SimDiedError(f"{self.program} (pid {self.pid}) had already ended, with "
                               f"{describe_status(status)}, before the stop:\n{self.tail()}",
                               self.lines(), status)
        problems = self.problems(allowed_stderr)
        if status != 0 or problems:
            what = [f"ended with {describe_status(status)} on SIGTERM"] if status != 0 else []
            if problems:
                what.append(f"printed {len(problems)} error line(s), the first: {problems[0]}")
            raise SimStopError(f"{self.program} (pid {self.pid}) " + " and ".join(what) + f":\n{self.tail()}",
                               self.lines(), status, problems)
        return status

    def problems(self, allowed_stderr=ALLOWED_STDERR):
        """The lines that make a run unsound: sanitizer reports, and error lines not allowed."""
        allowed = [re.compile(pattern) for pattern in allowed_stderr]
        found = []
        for name, text in list(self.output):
            if any(mark in text for mark in SANITIZER_MARKS):
                found.append(text)
            elif name == "err" and text.strip() and not any(p.search(text) for p in allowed):
                found.append(text)
        return found

    def tail(self, count=40):
        """The last lines of output, for a message."""
        lines = self.lines()[-count:]
        return "\n".join(f"  | {text}" for text in lines) if lines else "  (no output)"

    def kill(self):
        """Ends the sim at once (SIGKILL) without any check; for a clean-up after a failure."""
        if self.status is None:
            if self.process.poll() is None:
                self.stopped_by_us = True
                self.process.kill()
            self._finish()
