"""The pytest plugin of ioboard_sim: the `ioboard_sim` and `ioboard_sim_factory` fixtures.

Installed with the package it is found through its `pytest11` entry point; from a source tree,
`pytest -p ioboard_sim.pytest_plugin` (with the tree's python/ folder on PYTHONPATH) loads it.

    def test_di3_reaches_the_map(ioboard_sim):
        ioboard_sim.di[3] = True
        ioboard_sim.wait_register(30023, 1)

    def test_two_boards(ioboard_sim_factory):
        first, second = ioboard_sim_factory(), ioboard_sim_factory(args=["--temperature", "40"])

The fixtures start a Sim (the factory one per call) and stop it after the test; a sim that did not
stop cleanly (status 0, no sanitizer report, no error line) fails the test at teardown. The marker
`@pytest.mark.ioboard_sim(args=[...], allow_stderr=[...], ...)` passes its keywords to Sim (the
factory's own keywords go over them), and `--ioboard-sim PROGRAM` names the program for the run.

When a test fails, its report shows for each of its sims the tail of the board's console
(ROOT/console.log), the sim's standard error, the scenario and the armed faults, and what became
of its board root. `--ioboard-sim-keep` keeps the root of every sim of a failed test;
`--ioboard-sim-capture` has every sim write ROOT/capture.pcapng of its buses too, kept likewise.
"""

import json
import os
import shutil
import stat
import tempfile

import pytest

from .control import ControlClient, ControlError
from .sim import Sim

# What a report shows of the board's console and of the sim's standard error.
TAIL_LINES = 40
# At most this much of the end of console.log is read for its tail.
TAIL_BYTES = 64 * 1024
# A bound for each question the report asks a sim, so that a hung sim cannot hold the run.
REPORT_REQUEST_TIMEOUT_S = 5
CAPTURE_FILE = "capture.pcapng"
SERIAL_LINES = ("rs485-1", "rs485-2", "rs485-3", "rs485-4", "rs232-1")
CAN_NODES = (1, 2, 3)
# The item's sims, as the fixtures started them.
_SIMS = "_ioboard_sims"
_FAILED = "_ioboard_sim_failed"


def pytest_addoption(parser):
    group = parser.getgroup("ioboard_sim", "the simulated ioboard")
    group.addoption("--ioboard-sim", dest="ioboard_sim_program", default=None, metavar="PROGRAM",
                    help="the ioboard-sim the fixtures run (default: $IOBOARD_SIM, else the source tree's "
                         "build, else PATH)")
    group.addoption("--ioboard-sim-keep", dest="ioboard_sim_keep", action="store_true", default=False,
                    help="keep the board root (console.log and all) of every sim of a failed test")
    group.addoption("--ioboard-sim-capture", dest="ioboard_sim_capture", action="store_true", default=False,
                    help=f"every sim writes ROOT/{CAPTURE_FILE} of its buses; kept with the root of a failed "
                         "test (implies --ioboard-sim-keep)")


def pytest_configure(config):
    config.addinivalue_line("markers", "ioboard_sim(**options): options of the ioboard_sim fixtures' Sim "
                                       "(args, allow_stderr, root, ...)")


class _Started:
    """One sim of a test: the Sim, the root the plugin made for it (None when the test named one
    or keeps it), its capture file, and whether it got ready."""

    def __init__(self, sim, own_root, capture):
        self.sim = sim
        self.own_root = own_root
        self.capture = capture
        self.ready = False


def _options(request, given):
    options = {}
    for marker in reversed(list(request.node.iter_markers("ioboard_sim"))):
        options.update(marker.kwargs)
    options.update(given)
    options.setdefault("executable", request.config.getoption("ioboard_sim_program"))
    return options


def _start(request, given, started_by):
    """Starts a Sim for the test and records it for the report and the clean-up."""
    options = _options(request, given)
    capture = request.config.getoption("ioboard_sim_capture")
    own_root = None
    if options.get("root") is None:
        # The plugin's own root (short, for the CAN socket's path), so that it outlives the stop
        # until the test's report is made.
        own_root = tempfile.mkdtemp(prefix="ioboard-sim-")
        options["root"] = own_root
    args = list(options.get("args", ()))
    capture_path = None
    if capture and "--capture" not in args:
        capture_path = os.path.join(options["root"], CAPTURE_FILE)
        args += ["--capture", capture_path]
    options["args"] = args
    if options.get("keep_root"):
        own_root = None  # the test keeps it itself
    sim = Sim(**options)
    started = _Started(sim, own_root, capture_path)
    request.node.__dict__.setdefault(_SIMS, []).append(started)
    started_by.append(started)
    sim.start()
    started.ready = True
    return sim


def _stop(started):
    """Stops every sim of a test (the last started first); the first failure is raised after all."""
    first = None
    for entry in reversed(started):
        if not entry.ready:
            continue
        try:
            entry.sim.stop()
        except Exception as error:  # noqa: BLE001 - every sim is stopped before one failure is raised
            first = first or error
    if first is not None:
        raise first


@pytest.fixture
def ioboard_sim(request):
    """A started ioboard_sim.Sim for this test, stopped and checked after it."""
    mine = []
    try:
        yield _start(request, {}, mine)
    finally:
        _stop(mine)


@pytest.fixture
def ioboard_sim_factory(request):
    """A function that starts one more Sim at each call (keywords as Sim takes them) for tests that
    need several boards at once; every sim it started is stopped and checked after the test."""
    mine = []

    def start(**options):
        return _start(request, options, mine)

    try:
        yield start
    finally:
        _stop(mine)


# ---- the report of a failed test ----

def _tail_of_file(path, count=TAIL_LINES):
    """The last lines of a regular file (anything else in its place is not read: a FIFO would
    hold the report)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        return f"(cannot read {path}: {error.strerror})"
    with os.fdopen(fd, "rb") as file:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return f"({path} is not a regular file)"
        size = os.fstat(fd).st_size
        file.seek(max(0, size - TAIL_BYTES))
        data = file.read(TAIL_BYTES)
    lines = data.decode("utf-8", errors="replace").splitlines()
    if size > TAIL_BYTES and lines:
        lines = lines[1:]  # the first may be cut
    return "\n".join(lines[-count:]) if lines else "(empty)"


def _console(sim):
    root = sim.root
    if root is None:
        return "(the sim has no root)"
    return _tail_of_file(os.path.join(root, "console.log"))


def _stderr(sim):
    if sim.process is None:
        return "(the sim was not started)"
    lines = sim.stderr_lines[-TAIL_LINES:]
    return "\n".join(lines) if lines else "(nothing)"


def _armed(values):
    return {name: value for name, value in values.items() if value not in (0, None, False, "", [], {})}


def _armed_text(values):
    armed = _armed(values)
    return json.dumps(armed) if armed else None


def _state(sim):
    """The scenario and the faults armed in the plant, asked of the running sim."""
    if sim.process is None or sim.control_url is None:
        return "(the sim did not get ready)"
    if sim.process.status is not None or sim.process.process.poll() is not None:
        return "(the sim has ended)"
    control = ControlClient(sim.control_url, timeout=REPORT_REQUEST_TIMEOUT_S)
    faults = []
    lines = []

    unanswered = []

    def ask(label, path, found):
        """Asks one path; `found` gives the fault it shows, or None. After a question without an
        answer (a hung sim) nothing more is asked, so that the report waits once at most."""
        if unanswered:
            return
        try:
            fault = found(control.get(path))
        except ControlError as error:
            lines.append(f"{label}: unknown ({error})")
            if error.status is None:
                unanswered.append(path)
        except (KeyError, TypeError, ValueError, AttributeError) as error:
            lines.append(f"{label}: an answer not understood ({error!r})")
        else:
            if fault:
                faults.append(f"{label}: {fault}")

    def scenario(state):
        if state.get("state") in (None, "idle"):
            return "none"
        text = f"{state.get('name')!r} {state.get('state')}, step {state.get('step')}, at {state.get('time_s')} s"
        return text + (f"; error: {state['error']}" if state.get("error") else "")

    try:
        lines.append(f"scenario: {scenario(control.get('/api/scenario'))}")
    except ControlError as error:
        lines.append(f"scenario: unknown ({error})")
        if error.status is None:
            return "\n".join(lines)
    for line in SERIAL_LINES:
        ask(f"serial line {line}", f"/api/serial/{line}/faults",
            lambda state: _armed_text(state["armed"]))
    for node in CAN_NODES:
        ask(f"CAN node {node}", f"/api/can/nodes/{node}",
            lambda state: _armed_text({name: state[name] for name in ("silent", "delay_ms", "bad_crc")}))
    ask("converter", "/api/adc", lambda state: "failing" if state["failing"] else None)
    ask("temperature sensor", "/api/temperature", lambda state: None if state["answering"] else "not answering")
    ask("metering IC", "/api/metering", lambda state: "failing" if state["failing"] else None)
    ask("radio module", "/api/zigbee", lambda state: None if state["reply"] == "answer" else
        f"reply {state['reply']!r}")
    lines.append("faults armed:" + ("" if faults else " none"))
    lines.extend(f"  {fault}" for fault in faults)
    return "\n".join(lines)


def _root_fate(entry, keep):
    sim = entry.sim
    if sim.root is None:
        return "no board root"
    what = "console.log" + (f", {CAPTURE_FILE}" if entry.capture else "")
    if entry.own_root is None:
        return f"board root {sim.root} (kept: {what})"
    if keep:
        return f"board root kept: {sim.root} ({what})"
    return (f"board root {sim.root}, removed after the test (--ioboard-sim-keep keeps it, "
            "--ioboard-sim-capture adds a capture)")


def _describe(index, entry, keep):
    sim = entry.sim
    name = f"ioboard-sim {index}" + (f" (pid {sim.pid})" if sim.pid is not None else "")
    return [
        (f"{name}: board root, scenario and faults", f"{_root_fate(entry, keep)}\n{_state(sim)}"),
        (f"{name}: board console, last {TAIL_LINES} lines", _console(sim)),
        (f"{name}: standard error", _stderr(sim)),
    ]


def _keeping(config):
    return config.getoption("ioboard_sim_keep") or config.getoption("ioboard_sim_capture")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    started = item.__dict__.get(_SIMS)
    if not started:
        return
    keep = _keeping(item.config)
    if report.failed:
        item.__dict__[_FAILED] = True
        for index, entry in enumerate(started, 1):
            for title, text in _describe(index, entry, keep):
                report.sections.append((title, text))
    if call.when == "teardown":
        failed = item.__dict__.get(_FAILED, False)
        for entry in started:
            if entry.own_root is not None and not (failed and keep):
                shutil.rmtree(entry.own_root, ignore_errors=True)
        item.__dict__.pop(_SIMS, None)
