"""Scenarios and the saved plant through the package, against the real ioboard-sim: a file or text
run to its end, a refused file with its line and column, a failing step, a stop, the plant saved and
restored."""

import pytest

from ioboard_sim import ScenarioError, ScenarioFailed, Sim, SimStartError

MORNING = """\
# DI3 on, then AI1 at 12 mA half a second later
steps:
  - set: {/api/dido/inputs/3: {value: 1}}
  - after: 0.5
    set: {/api/adc: {channel: 1, milliamps: 12}}
"""

# A wait for DI4, which nothing switches on, that gives up after a second.
NEVER = """\
steps:
  - wait: 30024
    until: 1
    timeout: 1
"""

LONG = """\
steps:
  - after: 3600
    set: {/api/dido/inputs/7: {value: 1}}
"""


def test_a_scenario_text_runs_to_its_end(ioboard_sim):
    sim = ioboard_sim
    state = sim.run_scenario(MORNING, timeout=60)
    assert state["state"] == "done" and state["error"] is None
    assert sim.di[3] is True
    sim.wait_register(30023, 1)
    sim.wait_register(30001, lambda v: abs(v - 30000) <= 300)


def test_a_scenario_file_runs_under_its_name(ioboard_sim, tmp_path):
    path = tmp_path / "morning.yaml"
    path.write_text(MORNING)
    assert ioboard_sim.run_scenario(path, timeout=60)["name"] == "morning.yaml"
    assert ioboard_sim.run_scenario(str(path), timeout=60)["state"] == "done"
    ioboard_sim.wait_register(30023, 1)


@pytest.mark.parametrize("text, line", [
    ("steps:\n  - set: {/api/dido/inputs/3: {value: 1}\n", None),  # YAML that never closes its brace
    ("steps:\n  - set: {/api/dido/inputs/3: {value: 1}}\n  - set: {/api/nowhere: {value: 1}}\n", 3),
    ("steps:\n  - set: {/api/dido/inputs/3: {value: 1}}\n  - after: soon\n    set: {/api/dido/inputs/4: {value: 1}}\n",
     3),
], ids=["unclosed brace", "unknown path", "time that is no number"])
def test_a_bad_scenario_is_refused_with_its_line_and_column(ioboard_sim, tmp_path, text, line):
    path = tmp_path / "bad.yaml"
    path.write_text(text)
    with pytest.raises(ScenarioError) as caught:
        ioboard_sim.run_scenario(path)
    error = caught.value
    assert isinstance(error.line, int) and isinstance(error.column, int) and error.column >= 1
    if line is not None:
        assert error.line == line
    assert error.message.startswith(f"bad.yaml:{error.line}:{error.column}: "), error.message
    # Nothing ran.
    assert ioboard_sim.di[3] is False
    with pytest.raises(ScenarioError, match=r"^scenario:\d+:\d+: "):
        ioboard_sim.run_scenario(text)


def test_a_failing_step_raises_with_the_sims_reason(ioboard_sim):
    with pytest.raises(ScenarioFailed) as caught:
        ioboard_sim.run_scenario(NEVER, timeout=60)
    assert caught.value.state["state"] == "failed"
    assert caught.value.state["error"]


def test_a_running_scenario_is_shown_and_stopped(ioboard_sim):
    sim = ioboard_sim
    state = sim.run_scenario(LONG, wait=False, name="long")
    assert state["state"] == "running" and state["name"] == "long"
    shown = sim.scenario()
    assert shown["state"] == "running" and shown["next_event"] is not None
    assert sim.stop_scenario()["state"] == "stopped"
    assert sim.scenario()["state"] == "stopped"
    assert sim.di[7] is False


def test_the_plant_saved_is_restored(ioboard_sim):
    sim = ioboard_sim
    sim.di[2] = True
    sim.adc[4].count = 23456
    sim.mains(voltage=225)
    saved = sim.plant()
    sim.di[2] = False
    sim.adc[4].count = 11111
    sim.mains(voltage=240)
    sim.run_scenario(saved, timeout=60)
    assert sim.di[2] is True
    assert sim.adc[4].count == 23456
    assert sim.mains()["phases"]["a"]["voltage"] == 225
    sim.wait_register(30014, 23456)


def test_a_bad_scenario_file_keeps_the_sim_from_starting(tmp_path):
    path = tmp_path / "bad.yaml"
    path.write_text("steps:\n  - set: {/api/nowhere: {value: 1}}\n")
    with pytest.raises(SimStartError) as caught:
        Sim(args=["--scenario", str(path)]).start()
    assert caught.value.status == 2
    assert "bad.yaml:2:" in caught.value.line, caught.value.line


def test_a_missing_scenario_file_is_named(ioboard_sim, tmp_path):
    missing = str(tmp_path / "missing.yaml")
    with pytest.raises(FileNotFoundError, match="missing.yaml"):
        ioboard_sim.run_scenario(missing)
