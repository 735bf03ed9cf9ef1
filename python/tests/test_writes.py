"""The write log from Python: the exact writes a libmodbus master made over Modbus TCP and over
RS-485-1, an operator's write refused on the secure port with its role, the write events of the
stream, and the sim's history of the trends as JSON and CSV."""

import ctypes
import ctypes.util
import csv
import io
import re

import pytest

import ioboard_sim
from ioboard_sim import ExceptionReply
from ioboard_sim.rtu import RtuMaster, with_crc

BOUND_S = 120
ILLEGAL_FUNCTION = 0x01
FC_WRITE_SINGLE_COIL, FC_WRITE_SINGLE_REGISTER, FC_WRITE_MULTIPLE_COILS, FC_WRITE_MULTIPLE_REGISTERS = 5, 6, 15, 16


class LibModbus:
    """The few calls of libmodbus (Debian's libmodbus5) a master makes to write."""

    def __init__(self):
        path = ctypes.util.find_library("modbus") or "libmodbus.so.5"
        lib = ctypes.CDLL(path, use_errno=True)
        lib.modbus_new_tcp.restype = ctypes.c_void_p
        lib.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.modbus_new_rtu.restype = ctypes.c_void_p
        lib.modbus_new_rtu.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char, ctypes.c_int, ctypes.c_int]
        for name, args in (("modbus_set_slave", [ctypes.c_int]), ("modbus_connect", []),
                           ("modbus_set_response_timeout", [ctypes.c_uint32, ctypes.c_uint32]),
                           ("modbus_write_bit", [ctypes.c_int, ctypes.c_int]),
                           ("modbus_write_register", [ctypes.c_int, ctypes.c_uint16]),
                           ("modbus_write_bits", [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_uint8)]),
                           ("modbus_write_registers", [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_uint16)])):
            getattr(lib, name).argtypes = [ctypes.c_void_p] + args
            getattr(lib, name).restype = ctypes.c_int
        for name in ("modbus_close", "modbus_free"):
            getattr(lib, name).argtypes = [ctypes.c_void_p]
            getattr(lib, name).restype = None
        self.lib = lib


class Master:
    """One libmodbus context, connected, for unit 1."""

    def __init__(self, lib, context):
        assert context, "libmodbus made no context"
        self.lib, self.ctx = lib, context
        lib.modbus_set_slave(context, 1)
        lib.modbus_set_response_timeout(context, 10, 0)
        assert lib.modbus_connect(context) == 0, f"libmodbus cannot connect (errno {ctypes.get_errno()})"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.modbus_close(self.ctx)
        self.lib.modbus_free(self.ctx)

    def run(self, writes):
        """Each write (function, address, value or values) in turn; every one must be answered."""
        for function, address, values in writes:
            if function == FC_WRITE_SINGLE_COIL:
                done = self.lib.modbus_write_bit(self.ctx, address, values)
            elif function == FC_WRITE_SINGLE_REGISTER:
                done = self.lib.modbus_write_register(self.ctx, address, values)
            elif function == FC_WRITE_MULTIPLE_COILS:
                done = self.lib.modbus_write_bits(self.ctx, address, len(values), (ctypes.c_uint8 * len(values))(*values))
            else:
                done = self.lib.modbus_write_registers(self.ctx, address, len(values),
                                                       (ctypes.c_uint16 * len(values))(*values))
            assert done == (1 if function in (FC_WRITE_SINGLE_COIL, FC_WRITE_SINGLE_REGISTER) else len(values)), \
                f"libmodbus write {function} at {address} failed (errno {ctypes.get_errno()})"


def expected(writes, first_ref):
    """The log's reading of each write: (unit, function, ref, values, result)."""
    rows = []
    for function, address, values in writes:
        ref = address + (1 if function in (FC_WRITE_SINGLE_COIL, FC_WRITE_MULTIPLE_COILS) else 40001)
        rows.append((1, function, ref, values if isinstance(values, list) else [values], "written"))
    return rows


def logged(writes):
    return [(w["unit"], w["function"], w["ref"], w["values"], w["result"]) for w in writes]


@pytest.fixture(scope="module")
def board():
    with ioboard_sim.Sim(ready_timeout=BOUND_S) as sim:
        yield sim


@pytest.fixture(scope="module")
def libmodbus():
    return LibModbus().lib


# Scratch registers and coils that drive nothing, the same one written twice: the log must keep
# both writes and their order.
TCP_WRITES = [(FC_WRITE_SINGLE_REGISTER, 299, 5), (FC_WRITE_MULTIPLE_REGISTERS, 300, [1, 2, 3]),
              (FC_WRITE_SINGLE_REGISTER, 299, 5), (FC_WRITE_SINGLE_COIL, 99, 1),
              (FC_WRITE_MULTIPLE_COILS, 100, [1, 0, 1, 1, 0, 0, 0, 0, 1])]
SERIAL_WRITES = [(FC_WRITE_MULTIPLE_REGISTERS, 310, [7, 8]), (FC_WRITE_SINGLE_COIL, 110, 0),
                 (FC_WRITE_SINGLE_REGISTER, 312, 65535)]


def test_the_writes_of_a_libmodbus_master_over_tcp_in_order(board, libmodbus):
    since = board.writes_next()
    with Master(libmodbus, libmodbus.modbus_new_tcp(b"127.0.0.1", board.modbus_port)) as master:
        master.run(TCP_WRITES)
    writes = board.writes(since)
    assert logged(writes) == expected(TCP_WRITES, 40001)
    assert {w["port"] for w in writes} == {"tcp"}
    peers = {w["peer"] for w in writes}
    assert len(peers) == 1 and re.fullmatch(r"127\.0\.0\.1:\d+", peers.pop()), peers
    assert [w["n"] for w in writes] == list(range(since, since + len(writes)))
    assert all(w["role"] is None and w["reason"] is None for w in writes)
    # By register: the two writes of 40300, and the one write that reached 40302 inside a block.
    assert [w["n"] for w in board.writes(since, ref=40300)] == [writes[0]["n"], writes[2]["n"]]
    assert [w["values"] for w in board.writes(since, ref=40302)] == [[1, 2, 3]]
    assert board.writes(since, ref=105)[0]["values"] == [1, 0, 1, 1, 0, 0, 0, 0, 1]
    assert board.wait_write(40300, 5, since=since)["function"] == FC_WRITE_SINGLE_REGISTER


def test_the_writes_of_a_libmodbus_master_over_rs485_1(board, libmodbus):
    since = board.writes_next()
    terminal = board.serial["rs485-1"].encode()
    with Master(libmodbus, libmodbus.modbus_new_rtu(terminal, 9600, b"N", 8, 1)) as master:
        master.run(SERIAL_WRITES)
    writes = board.writes(since)
    assert logged(writes) == expected(SERIAL_WRITES, 40001)
    assert {(w["port"], w["peer"]) for w in writes} == {("rs485-1", None)}
    assert board.read(40311, 3) == [7, 8, 65535]



def test_the_calibration_functions_defaults_command_is_logged_against_the_stored_image(board):
    since = board.writes_next()
    # Function 0x89, group 0xA1 (analog calibration), command 5: the defaults, saved into the image.
    request = bytes([1, 0x89, 0x5A, 0xA1, 5, 0, 0, 0])
    with RtuMaster(board, "rs485-1", baud=9600) as master:
        master.send(with_crc(request))
        write = board.wait_write(42305, since=since)
    assert (write["port"], write["function"], write["group"], write["command"]) == ("rs485-1", 0x89, 0xA1, 5)
    assert (write["ref"], write["count"], write["values"]) == (42305, 128, [])
    assert board.writes(since, ref=42432) == [write]


def test_an_operators_writes_on_the_secure_port_carry_its_role_and_a_command_register_is_refused(board):
    since = board.writes_next()
    with board.secure_modbus("operator") as master:
        master.write_register(299, 11)  # a plain register: the role may
        with pytest.raises(ExceptionReply) as refused:
            master.write_register(99, 1)  # 40100 is the clear-all command: the role may not
        assert refused.value.code == ILLEGAL_FUNCTION
    refusal = board.wait_write(40100, 1, since=since, result="refused")
    assert refusal["port"] == "tls" and refusal["role"] == "operator" and refusal["unit"] == 1
    assert refusal["function"] == FC_WRITE_SINGLE_REGISTER and refusal["values"] == [1]
    assert "operator" in refusal["reason"] and "01" in refusal["reason"]
    assert re.fullmatch(r"127\.0\.0\.1:\d+", refusal["peer"])
    assert [(w["port"], w["ref"], w["result"], w["role"]) for w in board.writes(since)] == [
        ("tls", 40300, "written", "operator"), ("tls", 40100, "refused", "operator")]
    assert board.read(40300) == 11


def test_control_writes_are_logged_and_streamed_as_write_events(board):
    with board.events() as stream:
        assert stream.next_event()[0] == "state"
        board.put("/api/registers/40305", {"values": [4, 5]})
        while True:
            name, data = stream.next_event()
            if name == "write":
                break
    assert (data["port"], data["ref"], data["values"], data["result"]) == ("control", 40305, [4, 5], "written")
    assert data["unit"] is None and data["function"] is None
    assert board.writes(data["n"])[0]["n"] == data["n"]


def test_a_scenarios_write_is_logged_as_the_scenarios(board):
    since = board.writes_next()
    board.run_scenario("steps:\n  - set:\n      /api/registers/40306: {value: 9}\n", timeout=BOUND_S)
    write = board.wait_write(40306, 9, since=since)
    assert (write["port"], write["values"], write["peer"]) == ("scenario", [9], None)


def test_a_wait_for_a_write_that_never_comes_names_what_it_saw(board):
    with pytest.raises(ioboard_sim.WaitTimeout) as timeout:
        board.wait_write(40399, 1, timeout=0.2)
    assert "40399" in str(timeout.value)


def test_the_history_comes_as_json_and_as_csv(board):
    board.wait(lambda: len(board.history("AI1")["points"]) >= 2, BOUND_S)
    kept = board.history(["AI1", "TEMPERATURE"])
    assert kept["series"] == [{"name": "AI1", "unit": "mA"}, {"name": "TEMPERATURE", "unit": "°C"}]
    times = [p[0] for p in kept["points"]]
    assert times == sorted(set(times)) and all(t % 1000 == 0 for t in times)
    # The default plant: 4 mA on every input.
    assert all(abs(p[1] - 4.0) < 0.01 for p in kept["points"][1:])
    rows = list(csv.reader(io.StringIO(board.history_csv(["AI1", "TEMPERATURE"], since=times[0] - 1))))
    assert rows[0] == ["clock_ms", "time", "AI1", "TEMPERATURE"]
    assert [int(r[0]) for r in rows[1:len(times) + 1]] == times
    with pytest.raises(ioboard_sim.ControlError) as refused:
        board.history("AI9")
    assert refused.value.status == 400


@pytest.mark.parametrize("method, path, body", [
    ("GET", "/api/modbus/writes?ref=0", None), ("GET", "/api/modbus/writes?ref=50000", None),
    ("GET", "/api/modbus/writes?ref=040121", None), ("GET", "/api/modbus/writes?ref=4%FF", None),
    ("GET", "/api/modbus/writes?since=-1", None), ("GET", "/api/modbus/writes?limit=0", None),
    ("GET", "/api/history?series=AI1,", None), ("GET", "/api/history?series=" + "AI1," * 2000 + "X", None),
    ("GET", "/api/history?series=AI%FF", None), ("GET", "/api/history?since=1e3", None),
    ("GET", "/api/history?format=xml", None),
    ("POST", "/api/history", {"series": ["AI1"], "points": [[-1, 4.0]]}),
    ("POST", "/api/history", {"series": ["AI1"], "points": [[10**16, 4.0]]}),
    ("POST", "/api/history", {"series": ["AI1"], "points": [[1000, 4.0, 5.0]]}),
    ("POST", "/api/history", {"series": ["AI1"], "points": [[1000, "4"]]}),
    ("POST", "/api/history", {"series": ["AI1"], "points": [[1000, 1e39]]}),
    ("POST", "/api/history", {"series": ["AI1", "AI1"], "points": []}),
    ("POST", "/api/history", {"series": [{"name": 7}], "points": []}),
    ("POST", "/api/history", {"series": ["AI1"], "points": [[1000, 4.0]] * 601}),
    ("POST", "/api/history", {"series": ["AI1"], "points": {"0": 1}}),
    ("POST", "/api/history", {"series": ["AI1"], "points": [], "extra": 1}),
])
def test_bad_asks_are_refused_and_change_nothing(board, method, path, body):
    with pytest.raises(ioboard_sim.ControlError) as refused:
        board.request(method, path, body)
    assert refused.value.status in (400, 413), refused.value
    # None of the refused points went in: every point the sim holds is one it took this year or later.
    assert all(point[0] > 1_700_000_000_000 for point in board.history(["AI1"])["points"])
    assert board.get("/api/status")["running"]
