"""The pytest plugin of ioboard_sim: the `ioboard_sim` fixture.

Installed with the package it is found through its `pytest11` entry point; from a source tree,
`pytest -p ioboard_sim.pytest_plugin` (with the tree's python/ folder on PYTHONPATH) loads it.

    def test_di3_reaches_the_map(ioboard_sim):
        ioboard_sim.di[3] = True
        ioboard_sim.wait_register(30023, 1)

The fixture starts a Sim for each test and stops it afterwards; a sim that did not stop cleanly
(status 0, no sanitizer report, no error line) fails the test at teardown. The marker
`@pytest.mark.ioboard_sim(args=[...], allow_stderr=[...], ...)` passes its keywords to Sim, and
`--ioboard-sim PROGRAM` names the program for the whole run.
"""

import pytest

from .sim import Sim


def pytest_addoption(parser):
    group = parser.getgroup("ioboard_sim", "the simulated ioboard")
    group.addoption("--ioboard-sim", dest="ioboard_sim_program", default=None, metavar="PROGRAM",
                    help="the ioboard-sim the ioboard_sim fixture runs (default: $IOBOARD_SIM, else PATH)")


def pytest_configure(config):
    config.addinivalue_line("markers", "ioboard_sim(**options): options of the ioboard_sim fixture's Sim "
                                       "(args, allow_stderr, root, ...)")


@pytest.fixture
def ioboard_sim(request):
    """A started ioboard_sim.Sim for this test, stopped and checked after it."""
    options = {}
    for marker in reversed(list(request.node.iter_markers("ioboard_sim"))):
        options.update(marker.kwargs)
    options.setdefault("executable", request.config.getoption("ioboard_sim_program"))
    sim = Sim(**options)
    sim.start()
    yield sim
    sim.stop()
