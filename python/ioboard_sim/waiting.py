"""Waiting for an event: poll a condition until it holds or a time-out passes.

Every wait of the package polls for the very thing it waits for; none sleeps a fixed time and
hopes. A wait that runs out raises WaitTimeout, which says what was awaited and what was last seen.
"""

import inspect
import time

from .errors import IoboardSimError

# How often a condition is polled: often enough that a wait ends soon after its event, seldom
# enough that a loaded machine is not kept busier.
POLL_INTERVAL_S = 0.02
# A condition's source is shown up to this length in a message.
DESCRIPTION_MAX = 120


class WaitTimeout(IoboardSimError, TimeoutError, AssertionError):
    """A wait ran out before its condition held.

    It is an AssertionError too, so that pytest and unittest report it as a failed check.
    `what` is what was awaited, `last` the last value the condition gave and `timeout` the bound
    in seconds (None when the caller gave only a message).
    """

    def __init__(self, message, last=None, what=None, timeout=None):
        super().__init__(message)
        self.last = last
        self.what = what
        self.timeout = timeout


def describe(condition):
    """What a condition waits for, in words for a message: a function's name, or a lambda's own
    text as it stands in the caller's source ("lambda: sim.do[5]")."""
    name = getattr(condition, "__qualname__", None) or repr(condition)
    if getattr(condition, "__name__", None) != "<lambda>":
        return name
    try:
        source = inspect.getsource(condition)
    except (OSError, TypeError):
        return "a lambda"
    start = source.find("lambda")
    if start < 0:
        return "a lambda"
    # The lambda ends at the first comma or closing bracket outside its own brackets.
    depth = 0
    end = len(source)
    for index in range(start, len(source)):
        char = source[index]
        if char in "([{":
            depth += 1
        elif char in ")]}":
            if depth == 0:
                end = index
                break
            depth -= 1
        elif (char == "," and depth == 0) or char == "\n":
            end = index
            break
    text = " ".join(source[start:end].split())
    return text if len(text) <= DESCRIPTION_MAX else text[:DESCRIPTION_MAX - 3] + "..."


def shown(value):
    """A value for a message, cut short when its repr is long."""
    text = repr(value)
    return text if len(text) <= DESCRIPTION_MAX else text[:DESCRIPTION_MAX - 3] + "..."


def wait_until(condition, timeout=10.0, what=None, interval=POLL_INTERVAL_S):
    """Calls condition() until it gives a true value, and returns that value.

    Raises WaitTimeout once `timeout` seconds have passed without one (None waits without end);
    the message names `what` (by default the condition itself, see describe) and the last value
    seen. The condition is always called at least once after the time-out has passed, so a slow
    machine never loses an event that did happen.
    """
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if deadline is not None and time.monotonic() >= deadline:
            value = condition()
            if value:
                return value
            awaited = what if what is not None else describe(condition)
            raise WaitTimeout(f"waited {timeout:g} s for {awaited}; it did not hold (last seen: {shown(value)})",
                              value, awaited, timeout)
        time.sleep(interval)
