"""Waiting for an event: poll a condition until it holds or a time-out passes.

Every wait of the package polls for the very thing it waits for; none sleeps a fixed time and
hopes. A wait that runs out raises WaitTimeout, which says what was awaited and what was last seen.
"""

import time

# How often a condition is polled: often enough that a wait ends soon after its event, seldom
# enough that a loaded machine is not kept busier.
POLL_INTERVAL_S = 0.02


class WaitTimeout(TimeoutError, AssertionError):
    """A wait ran out before its condition held.

    It is an AssertionError too, so that pytest and unittest report it as a failed check.
    `last` is the last value the condition gave.
    """

    def __init__(self, message, last=None):
        super().__init__(message)
        self.last = last


def wait_until(condition, timeout=10.0, what="the condition", interval=POLL_INTERVAL_S):
    """Calls condition() until it gives a true value, and returns that value.

    Raises WaitTimeout once `timeout` seconds have passed without one (None waits without end);
    the message names `what` and the last value seen. The condition is always called at least
    once after the time-out has passed, so a slow machine never loses an event that did happen.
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
            raise WaitTimeout(f"{what} did not come within {timeout:g} s (last seen: {value!r})", value)
        time.sleep(interval)
