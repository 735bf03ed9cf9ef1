"""The base class of every error the package raises, so that `except IoboardSimError` takes them all.

Each error also derives from the standard class its kind belongs to (TimeoutError for a wait that
ran out, AssertionError for a check that failed, ValueError for a refused file), so that code and
test runners that know only those treat it as they should.
"""


class IoboardSimError(Exception):
    """Any error of ioboard_sim: a sim that did not start or stop cleanly, a refused control
    request, a Modbus request without a sound reply, a scenario refused or failed, a wait that ran out."""
