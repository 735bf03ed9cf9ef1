"""Scenario files on a running sim: post one, follow it to its end, stop it.

A scenario is YAML text (a file or a string) that the sim checks whole before anything runs: a bad
one raises ScenarioError with the line and column the sim names. A scenario that fails while it
runs raises ScenarioFailed with the sim's reason, once the wait sees it.
"""

import json
import os
import time

from .control import ControlError
from .errors import IoboardSimError
from .waiting import POLL_INTERVAL_S, WaitTimeout

ENDED = ("done", "failed", "stopped")


class ScenarioError(IoboardSimError, ValueError):
    """The sim refused the scenario file: `message` is "NAME:LINE:COLUMN: what is wrong"."""

    def __init__(self, message, line=None, column=None):
        super().__init__(message)
        self.message = message
        self.line = line
        self.column = column


class ScenarioFailed(IoboardSimError, AssertionError):
    """A scenario stopped on a step that failed; `state` is the sim's last GET /api/scenario."""

    def __init__(self, state):
        super().__init__(f"scenario {state.get('name')!r} failed: {state.get('error')}")
        self.state = state


def scenario_text(path_or_text):
    """The text and name of a scenario given as a path (str or os.PathLike) or as YAML text.

    A str is taken for a path when it holds no line end and names a file (or ends in .yaml or
    .yml, when FileNotFoundError says the file is missing); its name is then the file's name, else
    "scenario".
    """
    if isinstance(path_or_text, os.PathLike) or (
            isinstance(path_or_text, str) and "\n" not in path_or_text and os.path.isfile(path_or_text)):
        with open(path_or_text, encoding="utf-8") as file:
            return file.read(), os.path.basename(os.fspath(path_or_text))
    if isinstance(path_or_text, str) and "\n" not in path_or_text and path_or_text.endswith((".yaml", ".yml")):
        raise FileNotFoundError(f"no scenario file {path_or_text}")
    if isinstance(path_or_text, bytes):
        path_or_text = path_or_text.decode("utf-8")
    return path_or_text, "scenario"


def post(control, path_or_text, name=None):
    """Posts a scenario (stopping one that runs); the state the sim answers."""
    text, own_name = scenario_text(path_or_text)
    try:
        _, _, body = control.raw("POST", "/api/scenario", text.encode("utf-8"), "application/yaml",
                                 query={"name": name or own_name})
    except ControlError as error:
        if error.status == 400 and isinstance(error.body, dict):
            raise ScenarioError(error.message, error.body.get("line"), error.body.get("column")) from None
        raise
    return json.loads(body)


def wait(control, timeout=None):
    """Follows the running scenario until it is done, failed or stopped; its last state.

    Raises ScenarioFailed when it failed and WaitTimeout when `timeout` seconds (None: no limit)
    pass first; the scenario then goes on running.
    """
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        state = control.get("/api/scenario")
        if state["state"] in ENDED or state["state"] == "idle":
            if state["state"] == "failed":
                raise ScenarioFailed(state)
            return state
        if deadline is not None and time.monotonic() >= deadline:
            what = f"scenario {state.get('name')!r} to end"
            raise WaitTimeout(f"waited {timeout:g} s for {what}; it is still {state['state']}, "
                              f"at step {state.get('step')!r}", state, what, timeout)
        time.sleep(POLL_INTERVAL_S)
