"""A small Modbus TCP client: the eight function codes the board serves, and nothing else needed.

Addresses here are the zero-based wire addresses of the protocol (holding register 40001 is
address 0 of function 3); `table_of_reference` turns the map's reference numbers into them.
Over TLS (an ssl.SSLContext given, see tls_context) it is a master of Modbus TCP Security: the
same MBAP header inside the TLS records. One connection is kept open and opened again when it was
lost; a request waits at most `timeout` seconds for its reply. Failures raise ModbusError or one of its kinds:
ExceptionReply (the server answered with an exception code), ModbusTimeout (no reply).
"""

import os
import socket
import ssl
import struct
import threading

from .errors import IoboardSimError

READ_COILS = 0x01
READ_DISCRETE_INPUTS = 0x02
READ_HOLDING_REGISTERS = 0x03
READ_INPUT_REGISTERS = 0x04
WRITE_SINGLE_COIL = 0x05
WRITE_SINGLE_REGISTER = 0x06
WRITE_MULTIPLE_COILS = 0x0F
WRITE_MULTIPLE_REGISTERS = 0x10

# The MBAP header: transaction, protocol (0 for Modbus), length of what follows, unit identifier.
MBAP = struct.Struct(">HHHB")
# The length field counts the unit and the PDU, which is at most 253 bytes in a request. A reply
# is read up to what its one-byte byte count can describe, so that an oversized one is told apart.
MAX_ADU_LENGTH = 1 + 253
MAX_REPLY_LENGTH = 1 + 2 + 255
COIL_ON = 0xFF00
COIL_OFF = 0x0000

EXCEPTION_NAMES = {
    0x01: "illegal function",
    0x02: "illegal data address",
    0x03: "illegal data value",
    0x04: "server device failure",
    0x05: "acknowledge",
    0x06: "server device busy",
    0x08: "memory parity error",
    0x0A: "gateway path unavailable",
    0x0B: "gateway target device failed to respond",
}

# The map's reference numbers: (first reference, last reference, table, read function).
REFERENCE_TABLES = (
    (1, 9999, "coils", READ_COILS),
    (10001, 19999, "discrete_inputs", READ_DISCRETE_INPUTS),
    (30001, 39999, "input_registers", READ_INPUT_REGISTERS),
    (40001, 49999, "holding_registers", READ_HOLDING_REGISTERS),
)


class ModbusError(IoboardSimError):
    """A request that did not get a sound reply: the connection failed or the reply was wrong."""


class ExceptionReply(ModbusError):
    """The server answered with an exception response (pymodbus calls such a reply an
    ExceptionResponse; its ModbusException is the base of all its errors, which ModbusError is here).

    `function` is the request's function code, `code` the exception code and `name` its meaning.
    """

    def __init__(self, function, code):
        self.function = function
        self.code = code
        self.name = EXCEPTION_NAMES.get(code, "unknown exception")
        super().__init__(f"function 0x{function:02X}: exception 0x{code:02X} ({self.name})")


# The name of earlier versions, kept for the tests that use it.
ModbusException = ExceptionReply


class ModbusTimeout(ModbusError, TimeoutError):
    """No reply came within the client's time-out (the board answers some requests with none)."""


def table_of_reference(reference):
    """The table, read function and zero-based address of a reference number (40001 -> holding 0).

    Raises ValueError for a number outside the four tables.
    """
    for first, last, table, function in REFERENCE_TABLES:
        if first <= reference <= last:
            return table, function, reference - first
    raise ValueError(f"{reference} is no reference number (1.., 10001.., 30001.. or 40001..)")


def tls_context(ca, certificate=None, key=None):
    """A client context for Modbus TCP Security: the server must chain to `ca` (a PEM file) and
    match the host's name or address; `certificate` and `key` are the master's own (PEM files).
    TLS 1.2 at least, as the secure port requires."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(os.fspath(ca))
    if certificate is not None:
        context.load_cert_chain(os.fspath(certificate), None if key is None else os.fspath(key))
    return context


def _check_address(name, value, high=0xFFFF):
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= high:
        raise ValueError(f"{name} must be a whole number from 0 to {high}, not {value!r}")


class ModbusClient:
    """A Modbus TCP master for one server and unit.

    Use it as a context manager, or call close(). It is safe to share between threads: one
    request is on the wire at a time. With `ssl_context` the connection is TLS (port 802 on the
    board), its server checked against `server_hostname` (default: `host`).
    """

    def __init__(self, host="127.0.0.1", port=502, unit=1, timeout=10.0, ssl_context=None, server_hostname=None):
        self.host = host
        self.port = port
        self.unit = unit
        self.timeout = timeout
        self.ssl_context = ssl_context
        self.server_hostname = server_hostname or host
        self._socket = None
        self._transaction = 0
        self._lock = threading.Lock()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Closes the connection; the next request opens a new one."""
        with self._lock:
            self._drop()

    def _drop(self):
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    # ---- the wire ----

    def request(self, pdu):
        """Sends one PDU (function code and data) and returns the reply's PDU.

        Raises ExceptionReply for an exception response, ModbusTimeout when no reply comes and
        ModbusError for a reply that does not belong to the request.
        """
        if not 1 <= len(pdu) <= MAX_ADU_LENGTH - 1:
            raise ValueError(f"a PDU has 1 to {MAX_ADU_LENGTH - 1} bytes, not {len(pdu)}")
        with self._lock:
            fresh = self._socket is None
            try:
                return self._exchange(pdu)
            except (ConnectionError, _ClosedBeforeReply):
                # A kept connection the server has since closed: once more on a new one.
                self._drop()
                if fresh:
                    raise ModbusError(f"the connection to {self.host}:{self.port} failed") from None
            try:
                return self._exchange(pdu)
            except (ConnectionError, _ClosedBeforeReply) as error:
                self._drop()
                raise ModbusError(f"the connection to {self.host}:{self.port} failed: {error}") from None

    def __repr__(self):
        kind = "Modbus TCP Security" if self.ssl_context is not None else "Modbus TCP"
        state = "connected" if self._socket is not None else "not connected"
        return f"<ModbusClient {kind} {self.host}:{self.port} unit {self.unit}, {state}>"

    def _connect(self):
        try:
            plain = socket.create_connection((self.host, self.port), timeout=self.timeout)
        except OSError as error:
            raise ModbusError(f"cannot connect to {self.host}:{self.port}: {error}") from None
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_context is None:
            return plain
        try:
            return self.ssl_context.wrap_socket(plain, server_hostname=self.server_hostname)
        except (ssl.SSLError, ssl.CertificateError, OSError) as error:
            plain.close()
            raise ModbusError(f"no TLS session with {self.host}:{self.port}: {error}") from None

    def _exchange(self, pdu):
        if self._socket is None:
            self._socket = self._connect()
        self._transaction = (self._transaction + 1) & 0xFFFF
        transaction = self._transaction
        try:
            self._socket.sendall(MBAP.pack(transaction, 0, len(pdu) + 1, self.unit) + pdu)
            header = self._receive(MBAP.size, first=True)
            got_transaction, protocol, length, unit = MBAP.unpack(header)
            if protocol != 0 or not 2 <= length <= MAX_REPLY_LENGTH:
                self._drop()
                raise ModbusError(f"not a Modbus TCP reply: header {header.hex()}")
            body = self._receive(length - 1)
        except socket.timeout:
            # A late reply would be taken for the next one's: the connection goes.
            self._drop()
            raise ModbusTimeout(f"no reply from {self.host}:{self.port} within {self.timeout:g} s "
                                f"to function 0x{pdu[0]:02X}") from None
        except ssl.SSLEOFError:
            # The server ended the TCP connection without a TLS close: a closed connection.
            raise ConnectionResetError("the connection ended within the TLS session") from None
        except ssl.SSLError as error:
            # The TLS layer failed (a bad record, an alert from the server): the session is lost.
            self._drop()
            raise ModbusError(f"the TLS session with {self.host}:{self.port} failed: {error}") from None
        if got_transaction != transaction or unit != self.unit:
            self._drop()
            raise ModbusError(f"a reply to transaction {got_transaction} unit {unit}, "
                              f"not to {transaction} unit {self.unit}")
        if body[0] == pdu[0] | 0x80:
            if len(body) != 2:
                raise ModbusError(f"an exception reply of {len(body)} bytes: {body.hex()}")
            raise ExceptionReply(pdu[0], body[1])
        if body[0] != pdu[0]:
            raise ModbusError(f"a reply for function 0x{body[0]:02X} to function 0x{pdu[0]:02X}")
        return body

    def _receive(self, count, first=False):
        data = b""
        while len(data) < count:
            piece = self._socket.recv(count - len(data))
            if not piece:
                if first and not data:
                    raise _ClosedBeforeReply()
                self._drop()
                raise ModbusError(f"{self.host}:{self.port} closed the connection within a reply")
            data += piece
        return data

    # ---- reads ----

    def _read(self, function, address, count):
        _check_address("address", address)
        _check_address("count", count)
        body = self.request(struct.pack(">BHH", function, address, count))
        bits = function in (READ_COILS, READ_DISCRETE_INPUTS)
        expected = (count + 7) // 8 if bits else 2 * count
        if len(body) < 2 or body[1] != expected or len(body) != 2 + expected:
            raise ModbusError(f"function 0x{function:02X} of {count} from {address}: a reply of "
                              f"{len(body) - 2} data bytes claiming {body[1] if len(body) > 1 else '?'}, "
                              f"not {expected}")
        data = body[2:]
        if bits:
            return [bool(data[i // 8] >> (i % 8) & 1) for i in range(count)]
        return list(struct.unpack(f">{count}H", data))

    def read_coils(self, address, count=1):
        """Function 1: `count` coils from `address`, as a list of bools."""
        return self._read(READ_COILS, address, count)

    def read_discrete_inputs(self, address, count=1):
        """Function 2: `count` discrete inputs from `address`, as a list of bools."""
        return self._read(READ_DISCRETE_INPUTS, address, count)

    def read_holding_registers(self, address, count=1):
        """Function 3: `count` holding registers from `address`, as a list of ints."""
        return self._read(READ_HOLDING_REGISTERS, address, count)

    def read_input_registers(self, address, count=1):
        """Function 4: `count` input registers from `address`, as a list of ints."""
        return self._read(READ_INPUT_REGISTERS, address, count)

    # ---- writes ----

    def _write(self, pdu):
        body = self.request(pdu)
        # A write's reply repeats the address and the value or quantity.
        if body != pdu[:5]:
            raise ModbusError(f"function 0x{pdu[0]:02X}: the reply {body.hex()} does not repeat {pdu[:5].hex()}")

    def write_coil(self, address, on):
        """Function 5: switches one coil on or off."""
        _check_address("address", address)
        self._write(struct.pack(">BHH", WRITE_SINGLE_COIL, address, COIL_ON if on else COIL_OFF))

    def write_register(self, address, value):
        """Function 6: writes one holding register (0..65535)."""
        _check_address("address", address)
        _check_address("value", value)
        self._write(struct.pack(">BHH", WRITE_SINGLE_REGISTER, address, value))

    def write_coils(self, address, values):
        """Function 15: writes coils from `address`, one per item of `values` (true is on)."""
        _check_address("address", address)
        values = [bool(v) for v in values]
        packed = bytearray((len(values) + 7) // 8)
        for i, on in enumerate(values):
            packed[i // 8] |= on << (i % 8)
        if not values or len(packed) > 246:
            raise ValueError(f"write 1 to 1968 coils at once, not {len(values)}")
        self._write(struct.pack(">BHHB", WRITE_MULTIPLE_COILS, address, len(values), len(packed)) + packed)

    def write_registers(self, address, values):
        """Function 16: writes holding registers from `address`, one per item of `values`."""
        _check_address("address", address)
        values = list(values)
        if not 1 <= len(values) <= 123:
            raise ValueError(f"write 1 to 123 registers at once, not {len(values)}")
        for value in values:
            _check_address("value", value)
        self._write(struct.pack(f">BHHB{len(values)}H", WRITE_MULTIPLE_REGISTERS, address, len(values),
                                2 * len(values), *values))


class _ClosedBeforeReply(Exception):
    """The server closed the connection before a byte of the reply came."""
