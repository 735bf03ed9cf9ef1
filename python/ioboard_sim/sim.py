"""Sim: one ioboard-sim for a test, started on free ports in its own board root.

    with ioboard_sim.Sim() as sim:
        sim.di[3] = True
        sim.wait_register(30023, 1)

Leaving the block stops the sim and raises SimStopError unless it exited 0 with a clean output.
Plant accessors go through the control interface; register reads and writes go over Modbus TCP,
as a master sees the board, by the map's reference numbers.
"""

import os
import shutil
import ssl
import subprocess
import tempfile

from . import scenario as _scenario
from .control import ControlClient
from .events import EventStream
from .modbus import (READ_COILS, READ_DISCRETE_INPUTS, READ_HOLDING_REGISTERS, READ_INPUT_REGISTERS, ModbusClient,
                     table_of_reference, tls_context)
from .plant import AnalogInputs, CanNode, DigitalInputs, DigitalOutputs, PulseCounters
from .process import ALLOWED_STDERR, READY_TIMEOUT_S, STOP_TIMEOUT_S, SimError, SimProcess, find_program
from .waiting import POLL_INTERVAL_S, WaitTimeout, describe, shown, wait_until

# The default bound of a wait for a register: several scan passes of the board on a loaded machine.
WAIT_TIMEOUT_S = 10
# Writes asked for at once from the write log.
WRITES_PAGE = 1000


def _duration_s(text):
    """The seconds of a duration such as "24h" (s, m, h, d); raises ValueError for anything else."""
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    if not isinstance(text, str) or len(text) < 2 or text[-1] not in units:
        raise ValueError(f"not a duration: {text!r} (a number and s, m, h or d, or seconds)")
    return float(text[:-1]) * units[text[-1]]


class Sim:
    """One ioboard-sim process and the means to drive it.

    executable: the program (default: $IOBOARD_SIM, else ioboard-sim on PATH).
    root: the board root; by default a new temporary folder, removed after the stop unless
        keep_root. A given root is never removed (its FRAM image lasts across runs).
    args: more options for the sim, e.g. ["--temperature", "30"].
    modbus_port, control: the Modbus TCP port and the control address; 0 takes free ports.
    tls_port: the Modbus TCP Security port; 0 (the default) takes a free one, so that sims started
        side by side never contend for the sim's fixed default; None leaves the choice to the sim.
        A "--tls-port" in `args` takes precedence.
    allow_stderr: regular expressions of lines on standard error that are no fault (the sim's
        warnings always are), for a test that provokes messages on purpose.
    env: the environment of the sim (default: this process's).
    speed: the board clock's ratio to real time (--speed), board seconds per second; None leaves
        the sim's default, 1. Waits named in board time (sleep, wait_board_time) follow it.

    After start(), or inside a `with` block: modbus_port (None when the plain port is turned off),
    tls_port and tls_dir (the secure port and its certificates' folder, both None when the secure
    port is off), control_url, panel_url, serial (the user-side terminal of each line by name:
    "rs485-1".."rs485-4", "rs232-1"), can_socket (the simulated CAN bus's socket, or None), root,
    pid, modbus (a ModbusClient for unit 1 on the plain port, None without one).
    """

    def __init__(self, executable=None, root=None, args=(), modbus_port=0, control="127.0.0.1:0",
                 allow_stderr=(), env=None, ready_timeout=READY_TIMEOUT_S, stop_timeout=STOP_TIMEOUT_S,
                 keep_root=False, tls_port=0, speed=None):
        self.executable = executable
        self.args = list(args)
        self.speed = speed
        self.modbus_port = modbus_port
        self.tls_port = tls_port
        self.tls_dir = None
        self.control_address = control
        self.allowed_stderr = tuple(ALLOWED_STDERR) + tuple(allow_stderr)
        self.env = env
        self.ready_timeout = ready_timeout
        self.stop_timeout = stop_timeout
        self.keep_root = keep_root
        self.root = root
        self._own_root = None
        self.process = None
        self.modbus = None
        self.control = None
        self.control_url = self.panel_url = self.can_socket = None
        self.serial = {}
        self.di = self.do = self.counters = self.adc = None

    # ---- start and stop ----

    def start(self):
        """Starts the sim and waits until it serves. Raises SimStartError when it does not."""
        if self.process is not None:
            raise SimError("this Sim has been started already")
        program = find_program(self.executable)
        if self.root is None:
            # Short, for the CAN bus's socket path within the root.
            self.root = self._own_root = tempfile.mkdtemp(prefix="ioboard-sim-")
        args = ["--root", self.root, "--modbus-port", str(self.modbus_port), "--control", self.control_address]
        if self.tls_port is not None and "--tls-port" not in self.args:
            args += ["--tls-port", str(self.tls_port)]
        if self.speed is not None and "--speed" not in self.args:
            args += ["--speed", f"{self.speed:g}"]
        args += self.args
        try:
            self.process = SimProcess(program, args, self.env, root=self.root)
            found = self.process.wait_ready(self.ready_timeout)
        except BaseException:
            self._remove_root()
            raise
        self.modbus_port = found["modbus_port"]
        self.tls_port = found["tls_port"]
        self.tls_dir = found["tls_dir"]
        self.control_url = found["control_url"]
        self.panel_url = found["panel_url"]
        self.serial = found["serial"]
        self.can_socket = found["can_socket"]
        self.control = ControlClient(self.control_url)
        self.modbus = None if self.modbus_port is None else ModbusClient("127.0.0.1", self.modbus_port)
        self.di = DigitalInputs(self.control)
        self.do = DigitalOutputs(self.control)
        self.counters = PulseCounters(self.control)
        self.adc = AnalogInputs(self.control)
        return self

    def stop(self):
        """Stops the sim (SIGTERM) and returns its exit status, 0.

        Raises SimDiedError when the sim had already ended on its own, and SimStopError when it
        did not end in time, ended with another status or printed a sanitizer report or an error
        line. The temporary root is removed either way. A second stop answers as the first.
        """
        if self.process is None:
            raise SimError("this Sim was never started")
        if self.modbus is not None:
            self.modbus.close()
        try:
            return self.process.stop(self.stop_timeout, self.allowed_stderr)
        finally:
            self._remove_root()

    def wait_exit(self, timeout=STOP_TIMEOUT_S):
        """Waits for the sim to end on its own; its exit status (negative: the signal that ended it).

        Raises WaitTimeout when it is still running after `timeout` seconds. A stop() after it
        raises SimDiedError, as the sim ended without being stopped.
        """
        try:
            return self.process.process.wait(timeout)
        except subprocess.TimeoutExpired:
            what = f"ioboard-sim (pid {self.pid}) to end"
            raise WaitTimeout(f"waited {timeout:g} s for {what}; it still runs", None, what, timeout) from None

    def kill(self):
        """Ends the sim at once (SIGKILL), without the checks of stop()."""
        if self.process is not None:
            self.process.kill()
        self._remove_root()

    def _remove_root(self):
        if self._own_root is not None and not self.keep_root:
            shutil.rmtree(self._own_root, ignore_errors=True)
            self._own_root = None

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        if exc is None:
            self.stop()
            return False
        # The block's own failure is the one to report; what the stop found goes with it.
        try:
            self.stop()
        except SimError as stop_error:
            if hasattr(exc, "add_note"):
                exc.add_note(str(stop_error))
        return False

    def __repr__(self):
        if self.process is None:
            return "<Sim, not started>"
        return f"<Sim pid {self.pid}, Modbus TCP port {self.modbus_port}, control {self.control_url}>"

    @property
    def pid(self):
        """The sim's process id, None before the start."""
        return None if self.process is None else self.process.pid

    @property
    def output(self):
        """Every line the sim printed so far, both streams in the order read."""
        return self.process.lines()

    @property
    def stdout_lines(self):
        """The lines the sim printed on standard output so far."""
        return self.process.lines("out")

    @property
    def stderr_lines(self):
        """The lines the sim printed on standard error so far."""
        return self.process.lines("err")

    def problems(self):
        """The lines so far that stop() would call faults: sanitizer reports and error lines."""
        return self.process.problems(self.allowed_stderr)

    def wait_for_line(self, pattern, timeout=WAIT_TIMEOUT_S, stream=None):
        """Waits for a line of output matching the regular expression `pattern`; the match.

        Raises WaitTimeout when none comes within `timeout` seconds.
        """
        match = self.process.wait_for_line(pattern, timeout, stream)
        if match is None:
            lines = self.process.lines(stream)
            last = lines[-1] if lines else None
            what = f"a line matching {pattern!r}"
            raise WaitTimeout(f"waited {timeout:g} s for {what}; none came (last line: {last!r})", last, what,
                              timeout)
        return match

    # ---- the control interface ----

    def request(self, method, path, body=None):
        """Any control-interface request with a JSON body; its JSON answer (see GET /api)."""
        return self.control.request(method, path, body)

    def get(self, path):
        """GET a control-interface path; its JSON answer."""
        return self.control.get(path)

    def put(self, path, body):
        """PUT a JSON body to a control-interface path; its JSON answer."""
        return self.control.put(path, body)

    def events(self, timeout=30):
        """Opens GET /api/events: an EventStream whose next_state() gives the state after each event."""
        return EventStream(self.control_url, timeout)

    # ---- the plant ----

    def mains(self, voltage=None, current=None, frequency=None, phases=None):
        """Sets the three-phase supply: `voltage` and `current` for every phase, `frequency`, and
        `phases` as {"a": {"voltage": .., "current": .., "voltage_angle": .., "current_angle": ..}}.
        With nothing given, only reads it. Returns the supply as the sim then shows it."""
        body = {k: v for k, v in (("voltage", voltage), ("current", current), ("frequency", frequency),
                                  ("phases", phases)) if v is not None}
        return self.control.put("/api/mains", body) if body else self.control.get("/api/mains")

    def temperature(self, celsius=None, answering=None):
        """Sets the board's temperature sensor (celsius, and whether it answers); its state."""
        body = {k: v for k, v in (("celsius", celsius), ("answering", answering)) if v is not None}
        return self.control.put("/api/temperature", body) if body else self.control.get("/api/temperature")

    def can_node(self, number):
        """CAN expansion node 1..3: sim.can_node(3).silent = True."""
        return CanNode(self.control, number)

    def serial_faults(self, line, **faults):
        """Arms faults on a serial line ("rs485-1".., see GET /api); with none given, disarms them.
        Returns the line's faults as the sim then shows them."""
        path = f"/api/serial/{line}/faults"
        return self.control.put(path, faults) if faults else self.control.delete(path)

    def zigbee(self, **settings):
        """Sets how the radio module replies (reply=, reply_delay_ms=, ...); its settings."""
        return self.control.put("/api/zigbee", settings)

    # ---- scenarios and the saved plant ----

    def run_scenario(self, path_or_text, wait=True, timeout=None, name=None):
        """Runs a scenario, given as a file's path or as YAML text; a running one is stopped first.

        Raises ScenarioError (with line and column) when the sim refuses the file. With `wait`,
        follows it until it is done and returns its last state, raising ScenarioFailed when a
        step fails and WaitTimeout after `timeout` seconds (None: no limit). Without, returns the
        state at once. `name` names it in messages (default: the file's name, or "scenario").
        """
        state = _scenario.post(self.control, path_or_text, name)
        return _scenario.wait(self.control, timeout) if wait else state

    def scenario(self):
        """What runs: GET /api/scenario (state, name, step, time_s, next_event, error)."""
        return self.control.get("/api/scenario")

    def stop_scenario(self):
        """Stops the running scenario, leaving the plant as it is; the state after."""
        return self.control.delete("/api/scenario")

    def plant(self):
        """The whole plant as a scenario's YAML text, which run_scenario() restores."""
        return self.control.raw("GET", "/api/plant")[2].decode("utf-8")

    # ---- registers over Modbus, by reference number ----

    def read(self, reference, count=1):
        """Reads `count` coils, inputs or registers from a reference number (00001.., 10001..,
        30001.., 40001..) over Modbus TCP; ints (0 or 1 for bits), a list when count > 1."""
        _, function, address = table_of_reference(reference)
        modbus = self._plain_master()
        read = {READ_COILS: modbus.read_coils, READ_DISCRETE_INPUTS: modbus.read_discrete_inputs,
                READ_HOLDING_REGISTERS: modbus.read_holding_registers,
                READ_INPUT_REGISTERS: modbus.read_input_registers}[function]
        values = [int(v) for v in read(address, count)]
        return values[0] if count == 1 else values

    def write(self, reference, value):
        """Writes a coil (1..) or holding registers (40001..) over Modbus TCP: one value, or a list
        written with one request."""
        table, _, address = table_of_reference(reference)
        many = isinstance(value, (list, tuple))
        if table not in ("coils", "holding_registers"):
            raise ValueError(f"{reference} is in the {table}, which a master only reads")
        modbus = self._plain_master()
        if table == "coils":
            (modbus.write_coils(address, value) if many else modbus.write_coil(address, value))
        else:
            (modbus.write_registers(address, value) if many else modbus.write_register(address, value))

    def secure_modbus(self, role="operator", unit=1, timeout=10.0):
        """A ModbusClient on the secure port (Modbus TCP Security) as a master of `role`, with the
        role's test certificate from the sim's certificates' folder (ROLE.pem and ROLE.key, which
        the sim makes for "monitor", "operator" and "engineer"). Close it, or use it in a `with`.

        Raises SimError when the secure port is off or the folder has no such certificate.
        """
        if self.process is None:
            raise SimError("this Sim has not been started")
        if self.tls_port is None:
            raise SimError("this sim's secure port is off (see its start-up lines)")
        if not isinstance(role, str) or not role or os.sep in role or role.startswith("."):
            raise ValueError(f"a role is a plain name such as 'operator', not {role!r}")
        certificate, key = (os.path.join(self.tls_dir, role + suffix) for suffix in (".pem", ".key"))
        for path in (certificate, key):
            if not os.path.isfile(path):
                raise SimError(f"no certificate of role {role!r} in {self.tls_dir}: {path} is missing")
        try:
            context = tls_context(os.path.join(self.tls_dir, "ca.pem"), certificate, key)
        except (OSError, ssl.SSLError) as error:
            raise SimError(f"the certificates of role {role!r} in {self.tls_dir} do not load: {error}") from None
        return ModbusClient("127.0.0.1", self.tls_port, unit=unit, timeout=timeout, ssl_context=context)

    def _plain_master(self):
        if self.modbus is None:
            raise SimError("this sim serves no plain Modbus TCP port" if self.process is not None
                           else "this Sim has not been started")
        return self.modbus

    def wait_register(self, reference, condition, timeout=WAIT_TIMEOUT_S, count=1):
        """Reads `reference` over Modbus until `condition` holds; the value that met it.

        `condition` is a value to equal or a function of the value (a list when count > 1).
        Raises WaitTimeout after `timeout` seconds, naming the last value read.
        """
        test = condition if callable(condition) else (lambda value: value == condition)
        wanted = describe(condition) if callable(condition) else f"== {condition!r}"
        what = f"register {reference}" + (f" (count {count})" if count != 1 else "") + f" to meet {wanted}"
        seen = []

        def met():
            value = self.read(reference, count)
            seen[:] = [value]
            return (value,) if test(value) else None

        try:
            return wait_until(met, timeout, what, POLL_INTERVAL_S)[0]
        except WaitTimeout:
            last = seen[0] if seen else None
            raise WaitTimeout(f"waited {timeout:g} s for {what}; it did not (last read: {shown(last)})", last, what,
                              timeout) from None

    # ---- board time ----

    def clock(self):
        """GET /api/clock: the board clock, its `speed` and `board_s` (board seconds)."""
        return self.get("/api/clock")

    def board_time(self):
        """Board seconds now: the board's monotonic clock, which runs at the speed."""
        return self.clock()["board_s"]

    def set_speed(self, speed):
        """Sets the board clock's ratio to real time; the clock as it answers."""
        return self.put("/api/clock", {"speed": speed})

    def wait_board_time(self, board_s, timeout=None):
        """Waits until board time has reached `board_s` (a board_time() value); board time then.

        `timeout` bounds the wait in real seconds; by default the board seconds still to go at the
        present speed, and WAIT_TIMEOUT_S more for a loaded machine. Raises WaitTimeout."""
        clock = self.clock()
        speed = clock["speed"]
        left = board_s - clock["board_s"]
        if timeout is None:
            timeout = max(left, 0) / speed + WAIT_TIMEOUT_S
        seen = []

        def reached():
            now = self.board_time()
            seen[:] = [now]
            return (now,) if now >= board_s else None

        # Polled often enough to end soon after the time, and never faster than the sim can answer.
        interval = min(POLL_INTERVAL_S, max(left / speed / 20, 0.001))
        try:
            return wait_until(reached, timeout, f"board time {board_s:g} s", interval)[0]
        except WaitTimeout:
            last = seen[0] if seen else None
            raise WaitTimeout(f"waited {timeout:g} s for board time {board_s:g} s; it was {shown(last)}", last,
                              f"board time {board_s:g} s", timeout) from None

    def sleep(self, board_seconds, timeout=None):
        """Lets `board_seconds` of board time pass: at speed N they take board_seconds / N real
        seconds. Board time then."""
        return self.wait_board_time(self.board_time() + board_seconds, timeout)

    def advance(self, duration, timeout=None):
        """Runs the board ahead by `duration` ("24h", "90m", "30s", "2d" or seconds) at 100 times
        real time at least, and returns the clock once it is there. `timeout` bounds the request in
        real seconds (by default the jump's time at 100 times real time, and a minute more)."""
        if timeout is None:
            seconds = duration if isinstance(duration, (int, float)) else _duration_s(duration)
            timeout = seconds / 100 + 60
        client = ControlClient(self.control_url, timeout=timeout)
        return client.put("/api/clock", {"advance": duration})

    # ---- what the masters wrote, and the trends the sim keeps ----

    def writes(self, since=0, ref=None):
        """The write log from sequence number `since` on, oldest first: one dict per write that
        reached the map or was refused before it (GET /api/modbus/writes: "port", "peer", "role",
        "unit", "function", "ref", "values", "result", "reason", ...). `ref` keeps the writes that
        reached that coil or register. The log keeps the latest 4096."""
        found = []
        while True:
            query = {"since": since, "limit": WRITES_PAGE}
            if ref is not None:
                query["ref"] = ref
            page = self.control.get("/api/modbus/writes", query=query)
            found += page["writes"]
            if len(page["writes"]) < WRITES_PAGE:
                return found
            since = page["next"]

    def writes_next(self):
        """The sequence number the next write will get: writes(since=...) from it sees only later ones."""
        return self.control.get("/api/modbus/writes", query={"limit": 1})["next"]

    def wait_write(self, ref, value=None, timeout=WAIT_TIMEOUT_S, since=0, result="written"):
        """Waits for a write to `ref` (with `value` there, a value or a function of it; any value for
        None) whose result is `result` ("written", "refused" or "ignored"; None for any), among the
        writes from `since` on; the write's dict.

        Raises WaitTimeout after `timeout` seconds, naming the last writes to `ref` seen."""
        test = value if callable(value) else (lambda v: value is None or v == value)
        what = f"a write to {ref}" + ("" if value is None else f" of {describe(value) if callable(value) else value!r}")
        seen = []

        def met():
            writes = self.writes(since, ref)
            seen[:] = writes[-3:]
            for write in writes:
                values = write["values"]
                offset = ref - write["ref"] if write["ref"] is not None else -1
                if (result is None or write["result"] == result) and (
                        value is None or (0 <= offset < len(values) and test(values[offset]))):
                    return (write,)
            return None

        try:
            return wait_until(met, timeout, what, POLL_INTERVAL_S)[0]
        except WaitTimeout:
            raise WaitTimeout(f"waited {timeout:g} s for {what}; none came (last writes there: {shown(seen)})",
                              seen, what, timeout) from None

    def history(self, series=None, since=None):
        """The trends the sim keeps (GET /api/history): {"series": [{"name", "unit"}], "points":
        [[clock_ms, value or None, ...]]}, of every series or those named ("AI1", "TEMPERATURE", ...),
        after the board clock time `since` (milliseconds since 1970)."""
        return self.control.get("/api/history", query=self._history_query(series, since))

    def history_csv(self, series=None, since=None):
        """The same as CSV text: a "clock_ms,time,NAME,..." header and a row per point."""
        query = self._history_query(series, since)
        query["format"] = "csv"
        return self.control.raw("GET", "/api/history", query=query)[2].decode("utf-8")

    @staticmethod
    def _history_query(series, since):
        query = {}
        if series is not None:
            query["series"] = series if isinstance(series, str) else ",".join(series)
        if since is not None:
            query["since"] = int(since)
        return query

    def wait(self, condition, timeout=WAIT_TIMEOUT_S, what=None):
        """Polls condition() until it gives a true value, and returns that value.

        Raises WaitTimeout after `timeout` seconds, naming `what` (by default the condition's own
        text, "lambda: sim.do[5]") and the last value it gave."""
        return wait_until(condition, timeout, what)

