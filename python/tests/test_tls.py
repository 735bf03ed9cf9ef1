"""Modbus TCP Security from Python: the sim's own TLS client by role, the README's pymodbus master
and openssl exchange run as they stand, and the README's certificate recipe serving the sim."""

import os
import re
import subprocess
import sys

import pytest

import ioboard_sim
from ioboard_sim import ExceptionReply, ModbusClient, ModbusError, SimError, tls_context

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")
ILLEGAL_FUNCTION = 0x01
# Holding 40081..40086: the default hardware address, one byte a register.
DEFAULT_MAC = [0x02, 0x49, 0x4F, 0x42, 0x00, 0x01]
SCRATCH = 40300
BOUND_S = 120


def readme_blocks():
    """The README's indented code blocks, their indentation taken off."""
    with open(README, encoding="utf-8") as file:
        lines = file.read().split("\n")
    blocks, current, previous = [], None, ""
    for line in lines:
        if current is not None and (line.startswith("    ") or not line.strip()):
            current.append(line[4:])
            continue
        if current is not None:
            blocks.append("\n".join(current).rstrip("\n") + "\n")
            current = None
        if line.startswith("    ") and not previous.strip():
            current = [line[4:]]
        previous = line
    if current is not None:
        blocks.append("\n".join(current).rstrip("\n") + "\n")
    return blocks


def readme_block(containing):
    """The one README block that contains `containing`."""
    found = [code for code in readme_blocks() if containing in code]
    assert len(found) == 1, f"{len(found)} README blocks contain {containing!r}"
    return found[0]


def shell_session(block):
    """A block of `$ command` lines (continued by a trailing backslash or pipe) and their output:
    [(command, expected output)]."""
    sessions = []
    lines = block.rstrip("\n").split("\n")
    index = 0
    while index < len(lines):
        assert lines[index].startswith("$ "), lines[index]
        command = lines[index][2:]
        while command.rstrip().endswith(("\\", "|")):
            index += 1
            command += "\n" + lines[index]
        index += 1
        output = []
        while index < len(lines) and not lines[index].startswith("$ "):
            output.append(lines[index])
            index += 1
        sessions.append((command, "\n".join(output)))
    return sessions


def as_the_sim(command, sim):
    """A README command against the sim at its default place (./board, port 1802), aimed at `sim`."""
    return command.replace("127.0.0.1 1802", f"127.0.0.1 {sim.tls_port}").replace(
        "127.0.0.1:1802", f"127.0.0.1:{sim.tls_port}").replace("board/tls/", sim.tls_dir + "/")


@pytest.fixture(scope="module")
def board():
    with ioboard_sim.Sim(ready_timeout=BOUND_S) as sim:
        yield sim


@pytest.mark.parametrize("role, writes", [("monitor", False), ("operator", True), ("engineer", True)])
def test_the_sims_client_speaks_as_each_role(board, role, writes):
    with board.secure_modbus(role) as master:
        assert master.read_holding_registers(80, 6) == DEFAULT_MAC
        if writes:
            master.write_register(SCRATCH - 40001, 77)
            assert board.read(SCRATCH) == 77
        else:
            with pytest.raises(ExceptionReply) as refused:
                master.write_register(SCRATCH - 40001, 77)
            assert refused.value.code == ILLEGAL_FUNCTION and refused.value.function == 0x06
            assert board.get("/api/modbus-tls")["refusals"]["monitor"] >= 1


def test_the_sims_client_refuses_what_it_cannot_do(board, tmp_path):
    with pytest.raises(SimError, match="no certificate of role 'nobody'"):
        board.secure_modbus("nobody")
    for bad in ("../ca", "", None):
        with pytest.raises(ValueError):
            board.secure_modbus(bad)
    # A CA the board's certificate does not chain to: no session, a ModbusError that says so.
    with ioboard_sim.Sim(ready_timeout=BOUND_S) as other:
        context = tls_context(os.path.join(other.tls_dir, "ca.pem"), os.path.join(other.tls_dir, "operator.pem"),
                              os.path.join(other.tls_dir, "operator.key"))
    with ModbusClient("127.0.0.1", board.tls_port, ssl_context=context, timeout=BOUND_S) as master:
        with pytest.raises(ModbusError, match="no TLS session") as failed:
            master.read_holding_registers(80, 1)
        assert not isinstance(failed.value, ExceptionReply)
    with ioboard_sim.Sim(ready_timeout=BOUND_S, args=["--tls-port", "0", "--tls-dir", str(tmp_path / "none")],
                         allow_stderr=[r"Modbus TCP Security off"]) as off:
        assert off.tls_port is None
        with pytest.raises(SimError, match="secure port is off"):
            off.secure_modbus("operator")


@pytest.mark.parametrize("role, write", [("monitor", "refused, exception 01"), ("operator", "done"),
                                         ("engineer", "done")])
def test_the_readme_pymodbus_master_talks_to_the_secure_port(board, tmp_path, role, write):
    script = tmp_path / "secure_master.py"
    script.write_text(readme_block("class SecureMaster(ModbusTlsClient)"))
    (command, expected), = shell_session(readme_block("$ python3 secure_master.py"))
    command = as_the_sim(command, board).replace("monitor", role)
    # python3 is this interpreter (Debian's, with python3-pymodbus), whatever else PATH holds.
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    os.symlink(sys.executable, bin_folder / "python3")
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1", "PATH": f"{bin_folder}{os.pathsep}{os.environ['PATH']}"}
    done = subprocess.run(["bash", "-c", command], cwd=tmp_path, capture_output=True, text=True, timeout=BOUND_S,
                          env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    expected = expected.replace("refused, exception 01", write)
    assert done.stdout.strip() == expected.strip(), done.stderr


def test_the_readme_openssl_exchange_gets_the_reply_it_shows(board):
    (command, expected), = shell_session(readme_block("openssl s_client -quiet"))
    # s_client's own status tells of the close, not of the exchange: the reply is what counts.
    done = subprocess.run(["bash", "-c", as_the_sim(command, board)], capture_output=True, text=True,
                          timeout=BOUND_S)
    assert done.stdout.rstrip("\n") == expected, done.stderr


def readme_recipe(folder):
    """Runs the README's certificate recipe in `folder`, less its last line, which installs on a board."""
    block = readme_block("openssl req -x509 -newkey ec")
    lines = block.rstrip("\n").split("\n")
    assert lines[-1].startswith("install -m 600 server.key /etc/ioboard/tls/"), lines[-1]
    done = subprocess.run(["bash", "-e", "-c", "\n".join(lines[:-1])], cwd=folder, capture_output=True, text=True,
                          timeout=BOUND_S)
    assert done.returncode == 0, done.stderr


def test_the_readme_certificates_serve_the_sim_by_their_names_and_by_the_older_ones(tmp_path):
    folder = tmp_path / "pki"
    folder.mkdir()
    readme_recipe(folder)
    context = tls_context(folder / "ca.pem", folder / "scada.pem", folder / "scada.key")
    with ioboard_sim.Sim(ready_timeout=BOUND_S, args=["--tls-dir", str(folder)]) as sim:
        assert sim.tls_dir == str(folder)
        # The board's certificate names ioboard-17.plant.example; the role of scada-1 is operator.
        with ModbusClient("127.0.0.1", sim.tls_port, ssl_context=context, server_hostname="ioboard-17.plant.example",
                          timeout=BOUND_S) as master:
            assert master.read_holding_registers(80, 6) == DEFAULT_MAC
            master.write_register(SCRATCH - 40001, 1234)
        assert sim.read(SCRATCH) == 1234
    # A folder with the sim's older names alone still serves.
    older = tmp_path / "older"
    older.mkdir()
    for name in ("ca.pem", "server.pem", "server.key"):
        target = older / name.replace("server.", "board.")
        target.write_bytes((folder / name).read_bytes())
        target.chmod(0o600)
    with ioboard_sim.Sim(ready_timeout=BOUND_S, args=["--tls-dir", str(older)]) as sim:
        with ModbusClient("127.0.0.1", sim.tls_port, ssl_context=context, server_hostname="ioboard-17.plant.example",
                          timeout=BOUND_S) as master:
            assert master.read_holding_registers(80, 6) == DEFAULT_MAC
    # A folder with neither is reported by the board's names.
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "ca.pem").write_bytes((folder / "ca.pem").read_bytes())
    with ioboard_sim.Sim(ready_timeout=BOUND_S, args=["--tls-dir", str(empty)],
                         allow_stderr=[r"Modbus TCP Security off"]) as sim:
        assert sim.tls_port is None
        line = sim.wait_for_line(r"Modbus TCP Security off: ", BOUND_S).string
        assert str(empty / "server.pem") in line, line


def test_the_test_certificates_are_the_groups_to_read_but_the_board_key(tmp_path):
    root = tmp_path / "board"
    # The modes follow the umask, as an installed instance's (umask 0007) do.
    with ioboard_sim.Sim(root=str(root), ready_timeout=BOUND_S) as sim:
        folder = sim.tls_dir
        modes = {name: os.stat(os.path.join(folder, name)).st_mode & 0o777 for name in os.listdir(folder)}
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(folder).st_mode & 0o777 == 0o750 & ~umask
    assert modes["board.key"] == 0o600
    for role in ("monitor", "operator", "engineer"):
        assert modes[role + ".key"] == 0o640 & ~umask, modes
        assert modes[role + ".pem"] == 0o644 & ~umask, modes
    # A set an older sim made (a folder for its owner alone) gets the group's modes at the next start.
    os.chmod(folder, 0o700)
    os.chmod(os.path.join(folder, "operator.key"), 0o600)
    with ioboard_sim.Sim(root=str(root), ready_timeout=BOUND_S):
        pass
    assert os.stat(folder).st_mode & 0o777 == 0o750 & ~umask
    assert os.stat(os.path.join(folder, "operator.key")).st_mode & 0o777 == 0o640 & ~umask


@pytest.mark.parametrize("planted", ["link_folder", "link_key"])
def test_links_planted_in_the_certificates_place_are_never_followed(tmp_path, planted):
    root = tmp_path / "board"
    root.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("not a key\n")
    victim.chmod(0o600)
    if planted == "link_folder":
        os.symlink(tmp_path, root / "tls")
    else:
        (root / "tls").mkdir(mode=0o700)
        os.symlink(victim, root / "tls" / "board.key")
    sim = ioboard_sim.Sim(root=str(root), ready_timeout=BOUND_S)
    if planted == "link_folder":
        with pytest.raises(ioboard_sim.SimStartError, match="symbolic link"):
            sim.start()
    else:
        # The link is replaced by a key of the sim's own; the file it named is untouched.
        with sim:
            assert not os.path.islink(root / "tls" / "board.key")
    assert victim.read_text() == "not a key\n"
    assert victim.stat().st_mode & 0o777 == 0o600

