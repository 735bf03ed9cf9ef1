"""The package's Modbus TCP client: every function against the real ioboard-sim, and the replies the
board never gives (exception responses, foreign or broken replies) from a small server of the test's
own."""

import socket
import struct
import threading

import pytest

import ioboard_sim
from ioboard_sim import ExceptionReply, ModbusClient, ModbusError, ModbusTimeout, WaitTimeout, table_of_reference


def test_reads_and_writes_of_every_function(ioboard_sim):
    client = ioboard_sim.modbus
    client.write_register(299, 12345)
    assert client.read_holding_registers(299) == [12345]
    client.write_registers(300, [1, 2, 65535])
    assert client.read_holding_registers(299, 4) == [12345, 1, 2, 65535]
    client.write_coil(0, True)
    assert client.read_coils(0, 2) == [True, False]
    client.write_coils(2, [True, False, True, True, False, False, False, False, True])
    assert client.read_coils(0, 11) == [True, False, True, False, True, True, False, False, False, False, True]
    # Discrete inputs 10001..10004 follow CAN node 2, input registers 30021.. the digital inputs.
    ioboard_sim.can_node(2).set(discrete_inputs=[1, 0, 1, 1])
    ioboard_sim.wait(lambda: client.read_discrete_inputs(0, 4) == [True, False, True, True], what="node 2's inputs")
    ioboard_sim.di[2] = True
    ioboard_sim.wait(lambda: client.read_input_registers(20, 3) == [0, 1, 0], what="DI2 in 30022")


def test_reads_and_writes_by_reference_number(ioboard_sim):
    sim = ioboard_sim
    sim.write(40301, [7, 8])
    assert sim.read(40301, 2) == [7, 8]
    sim.write(40301, 9)
    assert sim.read(40301) == 9
    sim.write(3, 1)
    assert sim.read(1, 3) == [0, 0, 1]
    with pytest.raises(ValueError, match="only reads"):
        sim.write(30001, 1)
    assert sim.wait_register(40301, lambda v: v == 9, timeout=5) == 9


def test_reference_numbers_name_their_table():
    cases = ((1, ("coils", 0x01, 0)), (4096, ("coils", 0x01, 4095)), (10001, ("discrete_inputs", 0x02, 0)),
             (30023, ("input_registers", 0x04, 22)), (40001, ("holding_registers", 0x03, 0)),
             (49999, ("holding_registers", 0x03, 9998)))
    for reference, expected in cases:
        assert table_of_reference(reference) == expected
    for reference in (0, 10000, 20000, 29999, 50000):
        with pytest.raises(ValueError):
            table_of_reference(reference)


def test_a_wait_that_runs_out_names_the_last_value(ioboard_sim):
    ioboard_sim.write(40302, 5)
    with pytest.raises(AssertionError, match=r"waited 0.2 s for register 40302 to meet == 6; .*last read: 5\)"):
        ioboard_sim.wait_register(40302, 6, timeout=0.2)
    with pytest.raises(WaitTimeout) as caught:
        ioboard_sim.wait_register(40302, lambda value: value > 5, timeout=0.2)
    assert caught.value.last == 5 and caught.value.timeout == 0.2
    assert caught.value.what == "register 40302 to meet lambda value: value > 5"


def test_requests_the_board_leaves_unanswered_time_out_and_the_client_goes_on(ioboard_sim):
    client = ModbusClient("127.0.0.1", ioboard_sim.modbus_port, timeout=1)
    with client:
        # Function 7 is not served, and a coil takes only FF00 or 0000: the board sends nothing.
        for pdu in (b"\x07", struct.pack(">BHH", 5, 0, 0x1234)):
            with pytest.raises(ModbusTimeout):
                client.request(pdu)
            client.write_register(310, 42)
            assert client.read_holding_registers(310) == [42]


def test_a_reply_cut_short_by_the_board_is_refused(ioboard_sim):
    # The board answers at most 127 registers a read, fewer than asked here.
    with pytest.raises(ModbusError, match="not 400"):
        ioboard_sim.modbus.read_holding_registers(0, 200)
    assert len(ioboard_sim.modbus.read_holding_registers(0, 125)) == 125


def test_a_closed_server_is_a_modbus_error():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    with pytest.raises(ModbusError, match="cannot connect"):
        ModbusClient("127.0.0.1", port, timeout=5).read_coils(0)


class ScriptedServer:
    """A Modbus TCP server on loopback that answers each request with what `answer` makes of it:
    the bytes to send back (the whole ADU), a tuple (bytes, "close") to send them and close the
    connection, or None to close it at once."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            with connection:
                while True:
                    header = self._receive(connection, 7)
                    if header is None:
                        break
                    transaction, _, length, unit = struct.unpack(">HHHB", header)
                    pdu = self._receive(connection, length - 1)
                    reply = self.answer(transaction, unit, pdu)
                    if reply is None:
                        break
                    try:
                        connection.sendall(reply[0] if isinstance(reply, tuple) else reply)
                    except ConnectionError:  # the client went first
                        break
                    if isinstance(reply, tuple):
                        break

    @staticmethod
    def _receive(connection, count):
        data = b""
        while len(data) < count:
            try:
                piece = connection.recv(count - len(data))
            except ConnectionError:  # the client dropped a connection it found faulty
                return None
            if not piece:
                return None
            data += piece
        return data

    def close(self):
        self.listener.close()


def adu(transaction, unit, pdu, protocol=0):
    return struct.pack(">HHHB", transaction, protocol, len(pdu) + 1, unit) + pdu


@pytest.mark.parametrize("code, name", [(0x01, "illegal function"), (0x02, "illegal data address"),
                                        (0x03, "illegal data value"), (0x04, "server device failure"),
                                        (0x0B, "gateway target device failed to respond"), (0x7F, "unknown")])
def test_exception_replies_raise_with_their_code(code, name):
    server = ScriptedServer(lambda t, u, pdu: adu(t, u, bytes([pdu[0] | 0x80, code])))
    try:
        with ModbusClient("127.0.0.1", server.port, timeout=10) as client:
            for call, function in ((lambda: client.read_holding_registers(5, 2), 0x03),
                                   (lambda: client.write_coils(0, [1, 0]), 0x0F)):
                with pytest.raises(ExceptionReply) as caught:
                    call()
                assert (caught.value.function, caught.value.code) == (function, code)
                assert name in caught.value.name and name in str(caught.value)
    finally:
        server.close()


@pytest.mark.parametrize("answer, message", [
    (lambda t, u, pdu: adu(t + 1, u, b"\x03\x02\x00\x01"), "transaction"),
    (lambda t, u, pdu: adu(t, u + 1, b"\x03\x02\x00\x01"), "unit"),
    (lambda t, u, pdu: adu(t, u, b"\x04\x02\x00\x01"), "function 0x04"),
    (lambda t, u, pdu: adu(t, u, b"\x03\x02\x00\x01", protocol=1), "not a Modbus TCP reply"),
    (lambda t, u, pdu: adu(t, u, b"\x03\x04\x00\x01\x00\x02"), "claiming 4"),
    (lambda t, u, pdu: adu(t, u, b"\x83"), "exception reply of 1 bytes"),
    (lambda t, u, pdu: (adu(t, u, b"\x03\x02\x00\x01")[:9], "close"), "closed the connection within a reply"),
    (lambda t, u, pdu: None, "connection .* failed"),
])
def test_replies_that_do_not_belong_to_the_request_are_refused(answer, message):
    server = ScriptedServer(answer)
    try:
        with ModbusClient("127.0.0.1", server.port, timeout=10) as client:
            with pytest.raises(ModbusError, match=message):
                client.read_holding_registers(0, 1)
    finally:
        server.close()


def test_a_kept_connection_the_server_closed_is_opened_again():
    # The server closes each connection after one reply; the next request comes on a new one.
    served = []

    def answer(transaction, unit, pdu):
        served.append(transaction)
        if len(served) % 2 == 0:
            return None
        return adu(transaction, unit, b"\x03\x02\x12\x34")

    server = ScriptedServer(answer)
    try:
        with ModbusClient("127.0.0.1", server.port, timeout=10) as client:
            assert client.read_holding_registers(0) == [0x1234]
            assert client.read_holding_registers(0) == [0x1234]
        assert server.connections == 2
    finally:
        server.close()


def test_write_replies_must_repeat_the_request():
    server = ScriptedServer(lambda t, u, pdu: adu(t, u, pdu[:3] + b"\x00\x09"))
    try:
        with ModbusClient("127.0.0.1", server.port, timeout=10) as client:
            with pytest.raises(ModbusError, match="does not repeat"):
                client.write_register(1, 8)
    finally:
        server.close()


@pytest.mark.parametrize("error, kinds", [
    (ioboard_sim.ExceptionReply, (ModbusError,)), (ioboard_sim.ModbusTimeout, (ModbusError, TimeoutError)),
    (ioboard_sim.SimStartError, (ioboard_sim.SimError,)), (ioboard_sim.SimDiedError, (ioboard_sim.SimStopError,)),
    (ioboard_sim.ControlError, ()), (ioboard_sim.ScenarioError, (ValueError,)),
    (ioboard_sim.ScenarioFailed, (AssertionError,)), (ioboard_sim.WaitTimeout, (TimeoutError, AssertionError)),
])
def test_every_error_has_the_one_base_and_the_standard_kind(error, kinds):
    assert issubclass(error, ioboard_sim.IoboardSimError)
    for kind in kinds:
        assert issubclass(error, kind)
    # The earlier name of the exception reply is the same class.
    assert ioboard_sim.ModbusException is ioboard_sim.ExceptionReply
