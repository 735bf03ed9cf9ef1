"""The pytest plugin in a pytest run of its own: the fixture serves a test, and a sim that did not
stop cleanly fails the test at its teardown."""

import textwrap

pytest_plugins = ["pytester"]


def run_inner(pytester, body):
    pytester.makepyfile(test_inner=textwrap.dedent(body))
    # The plugin is loaded as from a source tree; the sim comes from IOBOARD_SIM, as here.
    return pytester.runpytest_subprocess("-p", "ioboard_sim.pytest_plugin", "-p", "no:cacheprovider")


def test_the_fixture_serves_and_a_dead_sim_fails_the_teardown(pytester):
    result = run_inner(pytester, """
        import os, signal

        def test_uses_the_sim(ioboard_sim):
            ioboard_sim.di[3] = True
            ioboard_sim.wait_register(30023, 1)

        def test_kills_its_sim(ioboard_sim):
            os.kill(ioboard_sim.pid, signal.SIGKILL)
            ioboard_sim.wait_exit()
    """)
    result.assert_outcomes(passed=2, errors=1)
    result.stdout.fnmatch_lines(["*ERROR at teardown of test_kills_its_sim*", "*SimDiedError*had already ended*"])


def test_the_program_option_names_the_sim(pytester):
    result = pytester.runpytest_subprocess("-p", "ioboard_sim.pytest_plugin", "--ioboard-sim", "/no/such/sim",
                                           pytester.makepyfile(test_inner="def test_x(ioboard_sim):\n    pass\n"))
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*SimStartError*/no/such/sim*"])
