"""Sim against the real ioboard-sim: what a start gives, the checks of a stop, starts that fail."""

import os
import re
import shutil
import signal
import socket
import struct

import pytest

import ioboard_sim

SERIAL_LINES = ("rs485-1", "rs485-2", "rs485-3", "rs485-4", "rs232-1")


def test_the_fixture_gives_a_serving_sim_with_everything_it_printed(ioboard_sim):
    sim = ioboard_sim
    assert sim.get("/api/status")["running"] is True
    assert sim.control_url.startswith("http://127.0.0.1:")
    assert sim.panel_url == sim.control_url + "/"
    assert sorted(sim.serial) == sorted(SERIAL_LINES)
    for line, path in sim.serial.items():
        assert os.path.exists(path), line
    # The CAN bus is the socket the control interface names.
    assert sim.can_socket == sim.get("/api/can")["socket"]
    assert os.path.exists(sim.can_socket)
    # Holding 40081..40086: the default hardware address, one byte a register, over Modbus TCP.
    assert sim.read(40081, 6) == [0x02, 0x49, 0x4F, 0x42, 0x00, 0x01]
    assert sim.problems() == []


def test_a_with_block_stops_the_sim_cleanly_and_removes_its_temporary_root():
    with ioboard_sim.Sim() as sim:
        root, pid = sim.root, sim.pid
        assert os.path.exists(os.path.join(root, "dev", "fram"))
    assert sim.process.status == 0
    assert not os.path.exists(root)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    # A second stop answers as the first.
    assert sim.stop() == 0


def test_a_given_root_is_kept_with_its_fram_across_runs(tmp_path):
    root = str(tmp_path / "board")
    with ioboard_sim.Sim(root=root) as sim:
        sim.write(40300, 4321)
        assert sim.read(40300) == 4321
    assert os.path.exists(os.path.join(root, "dev", "fram"))
    with ioboard_sim.Sim(root=root) as sim:
        assert sim.read(40300) == 4321


@pytest.mark.ioboard_sim(args=["--temperature", "40", "--mac", "02:00:5E:10:20:2A"])
def test_the_marker_passes_options_to_the_fixtures_sim(ioboard_sim):
    assert ioboard_sim.read(40081, 6) == [0x02, 0x00, 0x5E, 0x10, 0x20, 0x2A]
    words = ioboard_sim.wait_register(30071, lambda w: w != [0, 0], count=2)
    assert struct.unpack(">f", struct.pack(">HH", words[1], words[0]))[0] == pytest.approx(40.0, abs=0.5)


def test_sims_that_do_not_start_raise_with_the_sims_line(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    cases = (  # options, the exit status, what the sim's line says
        (dict(args=["--temperature", "warm"]), 2, "ioboard-sim: bad --temperature warm"),
        (dict(args=["--no-such-option"]), 2, "ioboard-sim: unknown option --no-such-option"),
        (dict(modbus_port=port), 1, f"ioboard-sim: cannot listen on Modbus TCP port {port}"),
    )
    try:
        for options, status, line in cases:
            sim = ioboard_sim.Sim(**options)
            with pytest.raises(ioboard_sim.SimStartError) as caught:
                sim.start()
            assert caught.value.status == status, options
            assert caught.value.line.startswith(line), caught.value.line
            assert line in str(caught.value)
            assert not os.path.exists(sim.root), "the temporary root was left behind"
    finally:
        taken.close()


def test_a_program_that_is_not_there_is_named(monkeypatch, tmp_path):
    missing = str(tmp_path / "no-sim")
    with pytest.raises(ioboard_sim.SimStartError, match="no-sim"):
        ioboard_sim.Sim(executable=missing).start()
    monkeypatch.setenv("IOBOARD_SIM", missing)
    with pytest.raises(ioboard_sim.SimStartError, match="IOBOARD_SIM"):
        ioboard_sim.Sim().start()
    monkeypatch.delenv("IOBOARD_SIM")
    monkeypatch.setenv("PATH", str(tmp_path))
    # As an installed package, which has no tree's build to fall back on.
    monkeypatch.setattr(ioboard_sim.process, "tree_builds", lambda: [])
    looked = re.escape(f"found no ioboard-sim: looked in ioboard-sim on PATH ({tmp_path})")
    with pytest.raises(ioboard_sim.SimStartError, match=looked):
        ioboard_sim.Sim().start()


def test_a_stop_that_finds_the_sim_dead_says_so():
    sim = ioboard_sim.Sim().start()
    os.kill(sim.pid, signal.SIGKILL)
    assert sim.wait_exit() == -signal.SIGKILL
    with pytest.raises(ioboard_sim.SimDiedError) as caught:
        sim.stop()
    message = str(caught.value)
    assert "had already ended" in message and "SIGKILL" in message, message
    assert caught.value.status == -signal.SIGKILL
    assert not os.path.exists(sim.root)
    # Asked again, the stop says the same.
    with pytest.raises(ioboard_sim.SimDiedError):
        sim.stop()


def test_a_block_whose_sim_died_raises_at_its_end():
    with pytest.raises(ioboard_sim.SimDiedError):
        with ioboard_sim.Sim() as sim:
            os.kill(sim.pid, signal.SIGKILL)
            sim.wait_exit()


def test_a_failure_in_the_block_is_kept_and_carries_what_the_stop_found():
    with pytest.raises(ZeroDivisionError) as caught:
        with ioboard_sim.Sim() as sim:
            os.kill(sim.pid, signal.SIGKILL)
            sim.wait_exit()
            1 / 0
    assert any("had already ended" in note for note in caught.value.__notes__)


def provoke_an_error_line(sim):
    # Line settings of RS-485-1 with parity 3, which the board refuses with a line on standard error.
    sim.write(40121, [9600, 3, 0, 3])
    sim.write(40120, 1)
    sim.wait_for_line(r"^Unsupported parity$", stream="err")


def test_an_error_line_fails_the_stop_unless_allowed():
    sim = ioboard_sim.Sim().start()
    provoke_an_error_line(sim)
    with pytest.raises(ioboard_sim.SimStopError) as caught:
        sim.stop()
    assert not isinstance(caught.value, ioboard_sim.SimDiedError)
    assert caught.value.status == 0
    assert caught.value.problems == ["Unsupported parity"]
    assert "Unsupported parity" in str(caught.value)

    with ioboard_sim.Sim(allow_stderr=[r"^Unsupported parity$"]) as sim:
        provoke_an_error_line(sim)
    assert sim.process.status == 0


def test_the_sims_warnings_are_no_fault():
    # Bound beyond loopback, the sim warns on standard error; the stop still passes.
    with ioboard_sim.Sim(control="0.0.0.0:0") as sim:
        assert sim.get("/api/status")["running"] is True
    assert any(line.startswith("ioboard-sim: warning: ") for line in sim.stderr_lines)


# ---- the secure port ----

def accepts(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10):
        return True


def test_sims_side_by_side_each_take_a_free_secure_port_with_the_sims_own_certificates():
    with ioboard_sim.Sim() as first, ioboard_sim.Sim() as second:
        ports = {first.tls_port, second.tls_port}
        assert None not in ports and len(ports) == 2
        # Each asked for a free one, not the sim's fixed default that sims side by side contend for.
        for sim in (first, second):
            assert sim.process.args[sim.process.args.index("--tls-port") + 1] == "0"
        for sim in (first, second):
            assert sim.tls_dir == os.path.join(sim.root, "tls")
            assert os.path.exists(os.path.join(sim.tls_dir, "ca.pem"))
            assert accepts(sim.tls_port)
            assert sim.get("/api/modbus-tls")["port"] == sim.tls_port
    for sim in (first, second):
        assert sim.problems() == []


def test_a_tls_port_in_args_is_the_one_passed():
    with ioboard_sim.Sim(args=["--tls-port", "0"], tls_port=1802) as sim:
        assert sim.process.args.count("--tls-port") == 1
        assert sim.process.args[sim.process.args.index("--tls-port") + 1] == "0"
        assert sim.tls_port not in (None, 0)


def test_a_secure_port_that_is_off_has_no_port_and_no_folder_and_the_plain_port_serves(tmp_path):
    empty = tmp_path / "no-certificates"
    empty.mkdir()
    with ioboard_sim.Sim(args=["--tls-dir", str(empty)]) as sim:
        assert any(line.startswith("ioboard-sim: Modbus TCP Security off: ") for line in sim.stdout_lines)
        assert sim.tls_port is None and sim.tls_dir is None
        assert sim.modbus_port is not None
        assert sim.read(40081, 6) == [0x02, 0x49, 0x4F, 0x42, 0x00, 0x01]


def test_a_given_tls_dir_is_the_one_exposed(tmp_path):
    # The sim's own certificates, made in a first run, then named as a folder of the plant's.
    root = str(tmp_path / "board")
    with ioboard_sim.Sim(root=root) as sim:
        made = sim.tls_dir
    plant = str(tmp_path / "plant tls")
    shutil.copytree(made, plant)
    with ioboard_sim.Sim(args=["--tls-dir", plant]) as sim:
        assert sim.tls_dir == plant
        assert accepts(sim.tls_port)


def test_a_sim_whose_plain_port_is_off_starts_without_one(tmp_path):
    root = str(tmp_path / "board")
    with ioboard_sim.Sim(root=root) as sim:
        folder = sim.tls_dir
    with open(os.path.join(folder, "roles.conf"), "w") as f:
        f.write("engineer = all\nplain-port = off\n")
    with ioboard_sim.Sim(root=root) as sim:
        assert sim.modbus_port is None and sim.modbus is None
        assert not any(line.startswith("ioboard-sim: Modbus TCP on port") for line in sim.stdout_lines)
        assert accepts(sim.tls_port)
        with pytest.raises(ioboard_sim.SimError, match="no plain Modbus TCP port"):
            sim.read(40081)
        with pytest.raises(ioboard_sim.SimError, match="no plain Modbus TCP port"):
            sim.write(40300, 1)
        # The control interface serves as ever.
        assert sim.get("/api/status")["running"] is True


def test_the_endpoints_file_is_read_for_its_own_run_only(tmp_path):
    from ioboard_sim.process import read_endpoints

    with ioboard_sim.Sim(root=str(tmp_path / "board")) as sim:
        found = read_endpoints(sim.root, sim.pid)
        assert found["control_url"] == sim.control_url and found["serial"] == sim.serial
        with pytest.raises(ValueError, match="not written by process"):
            read_endpoints(sim.root, sim.pid + 1)
    assert not os.path.exists(os.path.join(sim.root, "endpoints.json")), "the stop removes it"
    # What another run could leave there, or what is no file at all, is refused at once.
    path = tmp_path / "endpoints.json"
    for text, said in (("{\"pid\": 7, \"root\": 1, \"serial\": {}}", "1 is no text"), ("[" * 100000, "not JSON"),
                       ("{\"pid\": true}", "not written by process 1"), ("[]", "not a JSON object")):
        path.write_text(text)
        with pytest.raises(ValueError, match=re.escape(said)):
            read_endpoints(str(tmp_path), 7 if "root" in text else 1)
    path.unlink()
    os.mkfifo(path)
    with pytest.raises(ValueError, match="not a regular file"):
        read_endpoints(str(tmp_path), 1)


def test_board_time_runs_at_the_speed_and_the_waits_count_it():
    with ioboard_sim.Sim(speed=100) as sim:
        assert sim.clock()["speed"] == 100
        start = sim.board_time()
        # Two board minutes take 1.2 s here, not two minutes.
        reached = sim.sleep(120, timeout=60)
        assert reached >= start + 120
        assert sim.wait_board_time(reached + 30, timeout=60) >= reached + 30
        # The half-second timer's LED changes stand half a board second apart.
        changes = [c["t_ms"] for c in sim.get("/api/leds?since=0&limit=100000")["history"] if c["led"] == "red"]
        assert len(changes) > 100
        gaps = [b - a for a, b in zip(changes, changes[1:])]
        assert 425 < sum(gaps) / len(gaps) < 575
        assert sim.set_speed(1)["speed"] == 1
        assert sim.problems() == []


def test_advance_runs_the_board_ahead_and_returns_when_there():
    with ioboard_sim.Sim() as sim:
        before = sim.board_time()
        clock = sim.advance("10m")
        assert clock["board_s"] >= before + 600
        assert clock["speed"] == 1
        with pytest.raises(ioboard_sim.ControlError) as refused:
            sim.advance("ten minutes", timeout=10)
        assert refused.value.status == 400
