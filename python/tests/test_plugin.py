"""The pytest plugin in a pytest run of its own: the fixture serves a test, a sim that did not stop
cleanly fails the test at its teardown, a failed test's report shows the board, the factory gives
several sims at once."""

import os
import re
import shutil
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


KEPT = re.compile(r"board root kept: (\S+) \(")
REMOVED = re.compile(r"board root (\S+), removed after the test")


def test_a_failed_test_reports_the_board_and_keeps_its_root_when_asked(pytester, tmp_path):
    passed_root = tmp_path / "passed_root"
    pytester.makepyfile(test_inner=textwrap.dedent(f"""
        def test_passes(ioboard_sim):
            open({str(passed_root)!r}, "w").write(ioboard_sim.root)

        def test_fails(ioboard_sim):
            ioboard_sim.serial_faults("rs485-2", drop_replies=3)
            ioboard_sim.run_scenario("steps:\\n  - after: 3600\\n    set: {{/api/dido/inputs/7: {{value: 1}}}}\\n",
                                     wait=False, name="hour")
            assert ioboard_sim.do[5], "DO5 stayed off"
    """))
    for options, kept, captured in (([], False, False), (["--ioboard-sim-keep"], True, False),
                                    (["--ioboard-sim-capture"], True, True)):
        result = pytester.runpytest_subprocess("-p", "ioboard_sim.pytest_plugin", "-p", "no:cacheprovider", *options)
        result.assert_outcomes(passed=1, failed=1)
        output = result.stdout.str()
        result.stdout.fnmatch_lines([
            "*ioboard-sim 1 (pid *): board root, scenario and faults*",
            "scenario: 'hour' running*",
            "faults armed:",
            '  serial line rs485-2: {"drop_replies": 3}',
            "*ioboard-sim 1 (pid *): board console, last 40 lines*",
            "*rs485-1 open device successful.*",
        ])
        # A passing test's root goes whatever the options.
        assert not os.path.exists(passed_root.read_text())
        if kept:
            root = KEPT.search(output).group(1)
            assert os.path.isfile(os.path.join(root, "console.log"))
            assert "rs485-1 open device successful." in open(os.path.join(root, "console.log")).read()
            capture = os.path.join(root, "capture.pcapng")
            assert os.path.isfile(capture) == captured, output
            if captured:
                with open(capture, "rb") as file:
                    assert file.read(4) == b"\x0a\x0d\x0d\x0a"  # a pcapng section header
            shutil.rmtree(root)
        else:
            assert not os.path.exists(REMOVED.search(output).group(1))


def test_a_sim_that_died_shows_its_standard_error_at_the_teardown(pytester):
    result = run_inner(pytester, """
        import os, signal

        def test_kills_its_sim(ioboard_sim):
            os.kill(ioboard_sim.pid, signal.SIGKILL)
            ioboard_sim.wait_exit()
    """)
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*ioboard-sim 1 (pid *): board root, scenario and faults*",
                                 "(the sim has ended)", "*ioboard-sim 1 (pid *): standard error*"])


def test_the_factory_gives_several_sims_at_once_and_stops_each(pytester):
    result = run_inner(pytester, """
        import os, signal

        def test_three_boards(ioboard_sim, ioboard_sim_factory):
            second = ioboard_sim_factory(args=["--mac", "02:00:5E:10:20:2A"])
            third = ioboard_sim_factory()
            assert len({ioboard_sim.pid, second.pid, third.pid}) == 3
            assert second.read(40081, 6) == [0x02, 0x00, 0x5E, 0x10, 0x20, 0x2A]
            second.di[3] = True
            second.wait_register(30023, 1)
            assert third.read(30023) == 0 and ioboard_sim.read(30023) == 0

        def test_one_of_them_dies(ioboard_sim_factory):
            first, second = ioboard_sim_factory(), ioboard_sim_factory()
            os.kill(second.pid, signal.SIGKILL)
            second.wait_exit()
            test_one_of_them_dies.first = first

        def test_the_other_was_stopped_all_the_same():
            first = test_one_of_them_dies.first
            assert first.process.status == 0
    """)
    result.assert_outcomes(passed=3, errors=1)
    result.stdout.fnmatch_lines(["*ERROR at teardown of test_one_of_them_dies*", "*SimDiedError*"])


def test_a_hung_sim_is_asked_one_question_for_the_report(pytester):
    result = run_inner(pytester, """
        import os, signal

        def test_hangs_its_sim(ioboard_sim, request):
            os.kill(ioboard_sim.pid, signal.SIGSTOP)
            request.addfinalizer(lambda: os.kill(ioboard_sim.pid, signal.SIGCONT))
            assert False, "the board hangs"
    """)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["scenario: unknown (GET /api/scenario: no answer from *"])
    assert "faults armed" not in result.stdout.str()
