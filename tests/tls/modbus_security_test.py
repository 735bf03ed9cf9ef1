"""Modbus TCP Security against the real ioboard-sim: pymodbus's TLS client (with the socket framer,
which keeps the MBAP header) and openssl s_client as masters; roles, refusals in the handshake, the
same map as the plain port, resumption, reload, the limits."""

import os
import re
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

from pymodbus.client import ModbusTcpClient  # noqa: E402
from pymodbus.pdu import ExceptionResponse  # noqa: E402
from pymodbus.transaction import ModbusSocketFramer  # noqa: E402

import ioboard_sim  # noqa: E402
import pki  # noqa: E402

PROGRAM = os.environ["IOBOARD_SIM_PROGRAM"]
BOUND_S = 60
ILLEGAL_FUNCTION = 0x01
# Wire addresses of holding registers (reference less 40001).
LINE_SPEED = 40121 - 40001  # a setting the operator may change
CLEAR_ALL = 40100 - 40001  # a command register
AI_CALIBRATION = 42305 - 40001  # the first word of a calibration image


def start_sim(*args, **options):
    """A started sim with a free secure port; the board's own lines come on its standard output
    too (--console), where the tests wait for them."""
    return ioboard_sim.Sim(executable=PROGRAM, args=[*args, "--console"], ready_timeout=BOUND_S, **options).start()


def eventually(condition, what):
    """Polls condition() until it holds; its value, or WaitTimeout (a failed check) after BOUND_S."""
    return ioboard_sim.wait_until(condition, BOUND_S, what)


def line_with(board, text):
    """Waits for a line of the sim's output that contains `text`; the line (WaitTimeout after BOUND_S)."""
    return board.wait_for_line(re.escape(text), BOUND_S).string


def client_context(folder, name, ca="ca.pem", minimum=None, maximum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(os.path.join(folder, ca))
    if name is not None:
        context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    if minimum is not None:
        context.minimum_version = minimum
    if maximum is not None:
        context.maximum_version = maximum
    return context


class TlsMaster(ModbusTcpClient):
    """pymodbus's client with its socket framer (the MBAP header kept, as the secure port carries it)
    over an ssl-wrapped socket. Its receive blocks on the TLS layer: the plain client's select()
    would wake for a record without Modbus bytes (a TLS 1.3 session ticket) and fail."""

    def __init__(self, port, context):
        super().__init__("127.0.0.1", port=port, framer=ModbusSocketFramer, timeout=BOUND_S)
        self.context = context

    def connect(self):
        if self.socket:
            return True
        raw = socket.create_connection(("127.0.0.1", self.params.port), timeout=BOUND_S)
        self.socket = self.context.wrap_socket(raw, server_hostname="localhost")
        return True

    def recv(self, size):
        data = b""
        while size is None or len(data) < size:
            piece = self.socket.recv(4096 if size is None else size - len(data))
            if not piece:
                break
            data += piece
            if size is None:
                break
        return data


def master(board, folder, role):
    client = TlsMaster(board.tls_port, client_context(folder, role))
    assert client.connect(), f"no TLS connection as {role}"
    return client


def exception_code(response):
    return response.exception_code if isinstance(response, ExceptionResponse) else None


def raw_request(tls_socket, transaction, pdu):
    """Sends one ADU (unit 1) and returns the reply's PDU."""
    tls_socket.sendall(struct.pack(">HHHB", transaction, 0, len(pdu) + 1, 1) + pdu)
    header = receive(tls_socket, 7)
    got, protocol, length, _ = struct.unpack(">HHHB", header)
    assert got == transaction and protocol == 0
    return receive(tls_socket, length - 1)


def receive(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def connect_tls(board, context, source="127.0.0.1"):
    raw = socket.create_connection(("127.0.0.1", board.tls_port), timeout=BOUND_S, source_address=(source, 0))
    return context.wrap_socket(raw, server_hostname="localhost")


def refused(board, context):
    """True when the board refuses the handshake: it fails, or (TLS 1.3, where the master's side ends
    before the board has checked its certificate) the first request gets an alert and no reply."""
    try:
        with connect_tls(board, context) as s:
            raw_request(s, 1, struct.pack(">BHH", 3, 0, 1))
    except (ssl.SSLError, ConnectionError, OSError):
        return True
    return False


def closed_by_peer(sock):
    """Waits (the socket's time-out bounds it) for the peer to close; True when it did."""
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def secure_status(board):
    return board.get("/api/modbus-tls")


def stopped_cleanly(board):
    """The stop's own checks: status 0 on SIGTERM, no sanitizer report, no error line."""
    assert board.stop() == 0


class TestCertificatesMadeByTheSim(unittest.TestCase):
    """The sim's own throwaway certificates and the default roles."""

    @classmethod
    def setUpClass(cls):
        cls.board = start_sim()
        cls.folder = os.path.join(cls.board.root, "tls")

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.board)

    def test_the_start_up_line_names_the_folder_and_says_the_certificates_are_for_tests(self):
        line = next(l for l in self.board.output if "Modbus TCP Security on port" in l)
        self.assertIn(f"test certificates in {self.folder}", line)
        self.assertEqual(self.board.tls_dir, self.folder)
        self.assertIn(f"on port {self.board.tls_port},", line)
        self.assertIn("testing only", line)
        for name in ("ca.pem", "board.pem", "board.key", "monitor.pem", "monitor.key", "operator.pem",
                     "operator.key", "engineer.pem", "engineer.key"):
            self.assertTrue(os.path.exists(os.path.join(self.folder, name)), name)
        # The board's key is its owner's alone; the clients' the group may read, nobody else.
        self.assertEqual(os.stat(os.path.join(self.folder, "board.key")).st_mode & 0o077, 0)
        for key in ("monitor.key", "operator.key", "engineer.key"):
            self.assertEqual(os.stat(os.path.join(self.folder, key)).st_mode & 0o037, 0, key)

    def test_a_monitor_reads_and_is_refused_every_write(self):
        before = secure_status(self.board)["refusals"]
        client = master(self.board, self.folder, "monitor")
        try:
            read = client.read_holding_registers(LINE_SPEED, 1, slave=1)
            self.assertFalse(read.isError(), read)
            for response in (client.write_register(LINE_SPEED, 9600, slave=1),
                             client.write_coil(0, True, slave=1),
                             client.write_registers(LINE_SPEED, [9600, 3], slave=1),
                             client.write_register(CLEAR_ALL, 0, slave=1)):
                self.assertEqual(exception_code(response), ILLEGAL_FUNCTION, response)
            # The connection goes on after its refusals.
            self.assertFalse(client.read_input_registers(0, 8, slave=1).isError())
            # Each refusal is counted before its reply is sent, against the monitor alone.
            after = secure_status(self.board)["refusals"]
            self.assertGreaterEqual(after["monitor"] - before["monitor"], 4)
        finally:
            client.close()

    def test_an_operator_writes_a_holding_register_but_no_command_register(self):
        client = master(self.board, self.folder, "operator")
        try:
            written = client.write_register(LINE_SPEED, 19200, slave=1)
            self.assertFalse(written.isError(), written)
            self.assertEqual(client.read_holding_registers(LINE_SPEED, 1, slave=1).registers, [19200])
            self.assertFalse(client.write_coil(0, True, slave=1).isError())
            self.assertEqual(exception_code(client.write_register(CLEAR_ALL, 165, slave=1)), ILLEGAL_FUNCTION)
            self.assertEqual(exception_code(client.write_register(AI_CALIBRATION, 0, slave=1)),
                             ILLEGAL_FUNCTION)
            # Nothing was cleared: the value written before is still there.
            self.assertEqual(client.read_holding_registers(LINE_SPEED, 1, slave=1).registers, [19200])
        finally:
            client.close()

    def test_a_write_that_wraps_past_65535_into_clear_all_is_refused_whole(self):
        # 101 registers from address 65535 land on 65535, then 0..99: 40001..40100, clear-all last.
        marks = list(range(1001, 1004)) + list(range(1005, 1041))  # 40001..40003, 40005..40040
        with connect_tls(self.board, client_context(self.folder, "operator")) as s:
            self.assertEqual(raw_request(s, 1, struct.pack(">BHHB", 16, 0, 3, 6) + struct.pack(">3H", *marks[:3]))[0], 16)
            self.assertEqual(raw_request(s, 2, struct.pack(">BHHB", 16, 4, 36, 72) + struct.pack(">36H", *marks[3:]))[0], 16)
            wrapping = struct.pack(">BHHB", 16, 65535, 101, 202) + struct.pack(">101H", *([165] * 101))
            self.assertEqual(raw_request(s, 3, wrapping), bytes([0x90, ILLEGAL_FUNCTION]))
            # Nothing of it landed: a write, or the clear it would have set off, would show here.
            first = raw_request(s, 4, struct.pack(">BHH", 3, 0, 40))
            words = struct.unpack(">40H", first[2:])
            self.assertEqual(list(words[:3]) + list(words[4:]), marks)
            self.assertEqual(raw_request(s, 5, struct.pack(">BHH", 3, CLEAR_ALL, 1)), bytes([3, 2, 0, 0]))
            # 121 registers from 65535 reach RS485-1's line trigger (40120): refused as well.
            wrapping = struct.pack(">BHHB", 16, 65535, 121, 242) + struct.pack(">121H", *([1] * 121))
            self.assertEqual(raw_request(s, 6, wrapping), bytes([0x90, ILLEGAL_FUNCTION]))
            self.assertEqual(struct.unpack(">40H", raw_request(s, 7, struct.pack(">BHH", 3, 0, 40))[2:]), words)

    def test_an_engineer_may_write_the_command_registers_and_the_calibration_images(self):
        client = master(self.board, self.folder, "engineer")
        try:
            # 0 in clear-all does nothing: the write itself is what an engineer may make.
            self.assertFalse(client.write_register(CLEAR_ALL, 0, slave=1).isError())
            image = client.read_holding_registers(AI_CALIBRATION, 1, slave=1).registers
            self.assertFalse(client.write_register(AI_CALIBRATION, image[0], slave=1).isError())
        finally:
            client.close()

    def test_the_secure_and_the_plain_port_serve_the_same_map(self):
        secure = master(self.board, self.folder, "operator")
        plain = ModbusTcpClient("127.0.0.1", port=self.board.modbus_port, timeout=BOUND_S)
        self.assertTrue(plain.connect())
        try:
            self.assertFalse(secure.write_register(LINE_SPEED + 1, 2, slave=1).isError())
            self.assertEqual(plain.read_holding_registers(LINE_SPEED + 1, 1, slave=1).registers, [2])
            self.assertFalse(plain.write_register(LINE_SPEED + 1, 3, slave=1).isError())
            self.assertEqual(secure.read_holding_registers(LINE_SPEED + 1, 1, slave=1).registers, [3])
            # The plain port keeps its behaviour: no role, no refusal.
            self.assertFalse(plain.write_register(CLEAR_ALL, 0, slave=1).isError())
        finally:
            secure.close()
            plain.close()

    def test_a_master_without_a_certificate_is_refused(self):
        failed = secure_status(self.board)["handshake_failed"]
        self.assertTrue(refused(self.board, client_context(self.folder, None)))
        eventually(lambda: secure_status(self.board)["handshake_failed"] > failed, "a failed handshake counted")

    def test_tls_below_1_2_is_refused_in_the_handshake(self):
        # openssl s_client, allowed to offer TLS 1.1 with its old suites: the board answers with
        # a protocol version alert.
        result = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{self.board.tls_port}", "-tls1_1", "-cipher",
             "DEFAULT@SECLEVEL=0", "-cert", os.path.join(self.folder, "engineer.pem"), "-key",
             os.path.join(self.folder, "engineer.key"), "-CAfile", os.path.join(self.folder, "ca.pem")],
            input=b"", capture_output=True, timeout=BOUND_S)
        text = (result.stdout + result.stderr).decode(errors="replace")
        self.assertNotEqual(result.returncode, 0, text)
        self.assertIn("protocol version", text)

    def test_plain_modbus_on_the_secure_port_gets_no_reply_and_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.board.tls_port), timeout=BOUND_S) as s:
            s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 1))
            reply = b""
            try:
                while piece := s.recv(4096):
                    reply += piece
            except ConnectionResetError:
                pass  # closed with the request unread
        # At most a TLS alert record (content type 21), never a Modbus reply.
        self.assertTrue(reply == b"" or reply[0] == 21, reply.hex())

    def test_openssl_s_client_sees_the_board_certificate_and_gets_replies(self):
        # A read, then a header whose length frames no ADU: the board answers the read and closes,
        # which ends s_client.
        adu = struct.pack(">HHHBBHH", 7, 0, 6, 1, 3, LINE_SPEED, 1) + struct.pack(">HHH", 8, 0, 0)
        result = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{self.board.tls_port}", "-quiet", "-verify_return_error",
             "-verify_hostname", "localhost", "-cert", os.path.join(self.folder, "monitor.pem"), "-key",
             os.path.join(self.folder, "monitor.key"), "-CAfile", os.path.join(self.folder, "ca.pem")],
            input=adu, capture_output=True, timeout=BOUND_S)
        # The reply to transaction 7: MBAP, function 3, two bytes.
        self.assertIn(struct.pack(">HHHBBB", 7, 0, 5, 1, 3, 2), result.stdout, result.stderr.decode())

    def test_sessions_resume_on_tls_1_2_and_1_3(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            context = client_context(self.folder, "monitor", maximum=version)
            with connect_tls(self.board, context) as first:
                self.assertEqual(first.version(), "TLSv1.2" if version == ssl.TLSVersion.TLSv1_2 else "TLSv1.3")
                raw_request(first, 1, struct.pack(">BHH", 3, 0, 1))  # a TLS 1.3 ticket comes with it
                session = first.session
            raw = socket.create_connection(("127.0.0.1", self.board.tls_port), timeout=BOUND_S)
            with context.wrap_socket(raw, server_hostname="localhost", session=session) as second:
                self.assertTrue(second.session_reused, version)
                # A resumed session keeps the role: still a monitor.
                self.assertEqual(raw_request(second, 2, struct.pack(">BHH", 6, LINE_SPEED, 1)),
                                 bytes([0x86, ILLEGAL_FUNCTION]))


class TestCertificatesOfThePlant(unittest.TestCase):
    """A folder of the plant's own: a root CA, an intermediate that signs the board, masters with and
    without a role, an expired one, one of another CA; then a reload."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ioboard-tls-")
        cls.root = pki.issue("plant root", ca=True, days=365)
        cls.intermediate = pki.issue("plant issuing CA", issuer=cls.root, ca=True, days=365)
        with open(os.path.join(cls.folder, "ca.pem"), "wb") as f:
            f.write(cls.root.certificate.public_bytes(pki.serialization.Encoding.PEM))
        cls.board_certificate = pki.issue("board", issuer=cls.intermediate, server=True)
        cls.board_certificate.write(cls.folder, "board")
        pki.issue("engineer", issuer=cls.root, role="engineer").write(cls.folder, "engineer")
        pki.issue("auditor", issuer=cls.root, role="auditor").write(cls.folder, "auditor")
        pki.issue("reader", issuer=cls.root, role="reader").write(cls.folder, "reader")
        pki.issue("inspector", issuer=cls.root, role="inspector").write(cls.folder, "inspector")
        pki.issue("nobody", issuer=cls.root).write(cls.folder, "norole")
        pki.issue("late", issuer=cls.root, role="engineer", expired=True).write(cls.folder, "expired")
        stranger = pki.issue("another root", ca=True)
        pki.issue("stranger", issuer=stranger, role="engineer").write(cls.folder, "stranger")
        with open(os.path.join(cls.folder, "roles.conf"), "w") as f:
            f.write("# the plant's roles\nreader = read\ninspector = read\nengineer = all\n")
        cls.board = start_sim("--tls-dir", cls.folder)

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.board)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_the_start_up_line_names_the_plant_folder(self):
        line = next(l for l in self.board.output if "Modbus TCP Security on port" in l)
        self.assertIn(f"certificates in {self.folder}", line)
        self.assertEqual(self.board.tls_dir, self.folder)
        self.assertNotIn("test certificates", line)

    def test_the_board_sends_its_whole_chain(self):
        # The master knows the root alone: the handshake succeeds only with the intermediate sent.
        with connect_tls(self.board, client_context(self.folder, "engineer")) as s:
            self.assertEqual(raw_request(s, 1, struct.pack(">BHH", 3, 0, 1))[0], 3)

    def test_certificates_that_do_not_qualify_are_refused_in_the_handshake(self):
        for name, ca in (("stranger", "ca.pem"), ("expired", "ca.pem")):
            for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                context = client_context(self.folder, name, ca=ca, maximum=version)
                self.assertTrue(refused(self.board, context), f"{name} over {version}")

    def test_roles_come_from_roles_conf_and_a_role_not_listed_or_none_may_do_nothing(self):
        reader = master(self.board, self.folder, "reader")
        try:
            self.assertFalse(reader.read_holding_registers(0, 1, slave=1).isError())
            self.assertEqual(exception_code(reader.write_register(LINE_SPEED, 1, slave=1)), ILLEGAL_FUNCTION)
        finally:
            reader.close()
        for name in ("auditor", "norole"):
            client = master(self.board, self.folder, name)
            try:
                self.assertEqual(exception_code(client.read_holding_registers(0, 1, slave=1)), ILLEGAL_FUNCTION)
                self.assertEqual(exception_code(client.read_coils(0, 1, slave=1)), ILLEGAL_FUNCTION)
            finally:
                client.close()

    def test_refusals_are_logged_once_per_role_and_peer_however_often_it_reconnects(self):
        context = client_context(self.folder, "inspector")
        write = struct.pack(">BHH", 6, LINE_SPEED, 1)
        counted = self.board.get("/api/modbus-tls?role=inspector")["refusals"]["inspector"]
        for transaction in range(1, 9):  # a new connection for every two refusals
            with connect_tls(self.board, context) as s:
                self.assertEqual(raw_request(s, transaction, write), bytes([0x86, ILLEGAL_FUNCTION]))
                self.assertEqual(raw_request(s, transaction + 100, write), bytes([0x86, ILLEGAL_FUNCTION]))
        # Another peer address is another source, with a line of its own; the board's output is one
        # stream, so once that line is there every line of the first peer is there before it.
        with connect_tls(self.board, context, source="127.0.0.2") as s:
            self.assertEqual(raw_request(s, 1, write), bytes([0x86, ILLEGAL_FUNCTION]))
        line_with(self.board, "role 'inspector' from 127.0.0.2 may not use function 0x06")
        first_peer = [l for l in self.board.output if "role 'inspector' from 127.0.0.1" in l]
        self.assertEqual(len(first_peer), 1, first_peer)
        self.assertIn("further refusals are counted", first_peer[0])
        # Every refusal is still counted.
        self.assertEqual(self.board.get("/api/modbus-tls?role=inspector")["refusals"]["inspector"] - counted, 17)

    def test_sighup_reloads_the_certificates_and_connected_masters_stay(self):
        connected = connect_tls(self.board, client_context(self.folder, "engineer"))
        try:
            self.assertEqual(raw_request(connected, 1, struct.pack(">BHH", 3, 0, 1))[0], 3)
            renewed = pki.issue("board renewed", issuer=self.intermediate, server=True)
            renewed.write(self.folder, "board")
            os.kill(self.board.pid, signal.SIGHUP)
            wanted = renewed.certificate.serial_number

            def served_with_renewed():
                with connect_tls(self.board, client_context(self.folder, "engineer")) as s:
                    der = s.getpeercert(binary_form=True)
                return pki.x509.load_der_x509_certificate(der).serial_number == wanted

            eventually(served_with_renewed, "the renewed certificate served")
            line_with(self.board, "certificates and roles reloaded")
            self.assertGreaterEqual(secure_status(self.board)["reloads"], 1)
            # The master connected before the reload is still served.
            self.assertEqual(raw_request(connected, 2, struct.pack(">BHH", 3, 0, 1))[0], 3)
        finally:
            connected.close()


class TestLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = start_sim("--tls-max-connections", "3")
        cls.folder = os.path.join(cls.board.root, "tls")

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.board)

    def test_a_client_that_never_starts_its_handshake_is_closed(self):
        timed_out = secure_status(self.board)["handshake_timed_out"]
        with socket.create_connection(("127.0.0.1", self.board.tls_port), timeout=BOUND_S) as s:
            self.assertTrue(closed_by_peer(s))
        # Closed for the handshake's time-out, not for anything else.
        eventually(lambda: secure_status(self.board)["handshake_timed_out"] > timed_out, "a handshake time-out counted")

    def test_a_client_that_stops_in_the_middle_of_its_handshake_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.board.tls_port), timeout=BOUND_S) as s:
            s.sendall(bytes([22, 3, 1, 0, 200]) + b"\x01")  # a record of 200 bytes begun, one sent
            self.assertTrue(closed_by_peer(s))

    def test_the_connection_cap_holds_with_tls_clients(self):
        context = client_context(self.folder, "monitor")
        masters = []
        try:
            for i in range(3):
                masters.append(connect_tls(self.board, context))
                raw_request(masters[-1], 1, struct.pack(">BHH", 3, 0, 1))
            # The newest three serve; the fourth takes the place of the one idle the longest.
            for i in (1, 2):
                raw_request(masters[i], 2, struct.pack(">BHH", 3, 0, 1))
            masters.append(connect_tls(self.board, context))
            self.assertEqual(raw_request(masters[3], 3, struct.pack(">BHH", 3, 0, 1))[0], 3)
            self.assertTrue(closed_by_peer(masters[0]))
            status = secure_status(self.board)
            self.assertEqual(status["limit"], 3)
            self.assertLessEqual(status["open"], 3)
            for i in (1, 2):
                self.assertEqual(raw_request(masters[i], 4, struct.pack(">BHH", 3, 0, 1))[0], 3)
        finally:
            for m in masters:
                m.close()


class TestHandshakesApartFromMasters(unittest.TestCase):
    """Clients that never finish a handshake have slots of their own: they close one another, never
    an authenticated master."""

    def test_silent_clients_make_room_among_themselves_and_masters_stay(self):
        board = start_sim("--tls-max-connections", "3")  # three masters, eight handshakes beside them
        folder = os.path.join(board.root, "tls")
        read = struct.pack(">BHH", 3, 0, 1)
        masters, silent = [], []
        try:
            for i in range(3):
                masters.append(connect_tls(board, client_context(folder, "monitor")))
                self.assertEqual(raw_request(masters[-1], 1, read)[0], 3)
            for _ in range(20):
                silent.append(socket.create_connection(("127.0.0.1", board.tls_port), timeout=BOUND_S))
            # The twelve oldest silent clients made room for the later ones, in the order they came.
            for s in silent[:12]:
                self.assertTrue(closed_by_peer(s))
            self.assertLessEqual(secure_status(board)["open"], 3 + 8)
            for i, m in enumerate(masters):
                self.assertEqual(raw_request(m, 2, read)[0], 3, f"master {i} was closed")
            # A fourth master that authenticates takes the place of the master idle the longest.
            masters.append(connect_tls(board, client_context(folder, "monitor")))
            self.assertEqual(raw_request(masters[-1], 3, read)[0], 3)
            self.assertTrue(closed_by_peer(masters[0]))
            for m in masters[1:]:
                self.assertEqual(raw_request(m, 4, read)[0], 3)
            # The twelve, the master, and (unless the handshake time-out was first) the oldest handshake
            # that the fourth's arrival closed.
            self.assertIn(secure_status(board)["evicted"], (12 + 1, 12 + 1 + 1))
        finally:
            for s in masters + silent:
                s.close()
            stopped_cleanly(board)

    def test_a_flood_of_silent_clients_renewed_beside_a_polling_master_misses_no_poll(self):
        flood, polls = 1100, 12
        board = start_sim()  # the board's limits: 256 masters, 64 handshakes
        folder = os.path.join(board.root, "tls")
        read = struct.pack(">BHH", 3, 0, 1)
        stop = threading.Event()
        renewed = [0]
        failures = []

        def keep_flooding():
            selector = selectors.DefaultSelector()

            def open_one():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", board.tls_port))
                selector.register(s, selectors.EVENT_READ)

            try:
                for _ in range(flood):
                    open_one()
                while not stop.is_set():
                    for key, _ in selector.select(timeout=0.2):
                        s = key.fileobj
                        try:
                            data = s.recv(1)
                        except BlockingIOError:
                            continue
                        except OSError:
                            data = b""
                        if data == b"":  # closed by the board: a new silent client takes its place
                            selector.unregister(s)
                            s.close()
                            renewed[0] += 1
                            open_one()
            except Exception as error:  # the test fails with it, not the thread alone
                failures.append(error)
            finally:
                for key in list(selector.get_map().values()):
                    key.fileobj.close()

        with connect_tls(board, client_context(folder, "engineer")) as master_socket:
            self.assertEqual(raw_request(master_socket, 1, read)[0], 3)
            flooder = threading.Thread(target=keep_flooding)
            flooder.start()
            try:
                # The board is rotating the silent clients: most of the first ones are closed already.
                eventually(lambda: renewed[0] >= flood - 64 or failures, "the flood rotating")
                self.assertEqual(failures, [])
                before = renewed[0]
                for i in range(polls):
                    self.assertEqual(raw_request(master_socket, 10 + i, read)[0], 3, f"poll {i}")
                    time.sleep(1)  # the master's own pace, as a SCADA poll cycle
                self.assertGreater(renewed[0], before, "the flood stopped while the master polled")
                status = secure_status(board)
                self.assertLessEqual(status["open"], 256 + 64, status)
                self.assertGreater(status["evicted"], 0, status)
            finally:
                stop.set()
                flooder.join()
        self.assertEqual(failures, [])
        stopped_cleanly(board)


class TestStartingConditions(unittest.TestCase):
    def test_without_valid_files_the_secure_port_stays_off_with_its_reason_and_the_plain_port_serves(self):
        folder = tempfile.mkdtemp(prefix="ioboard-tls-empty-")
        board = start_sim("--tls-dir", folder)
        try:
            # The board's line comes through its console, after the sim's own start-up lines maybe.
            line_with(board, f"not started: {folder}/ca.pem: No such file or directory")
            lines = [l for l in board.output if "Modbus TCP Security" in l]
            self.assertTrue(any("ioboard-sim: Modbus TCP Security off:" in l for l in lines), lines)
            self.assertIsNone(board.tls_port)
            self.assertIsNone(board.tls_dir)
            status = secure_status(board)
            self.assertEqual(status["state"], "off")
            self.assertIn("ca.pem", status["reason"])
            self.assertIsNotNone(board.modbus_port)
            self.assertEqual(len(board.modbus.read_holding_registers(0, 1)), 1)
        finally:
            stopped_cleanly(board)
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_bad_roles_conf_keeps_the_secure_port_off(self):
        board_root = tempfile.mkdtemp(prefix="ioboard-tls-roles-")
        folder = os.path.join(board_root, "tls")
        # The sim's own certificates, with a roles.conf that has a fault on line 2.
        self.assertEqual(start_sim(root=board_root).stop(), 0)
        with open(os.path.join(folder, "roles.conf"), "w") as f:
            f.write("monitor = read\noperator = steer\n")
        board = start_sim(root=board_root)
        try:
            line_with(board, "roles.conf line 2: unknown right 'steer'")
            self.assertIsNone(board.tls_port)
        finally:
            stopped_cleanly(board)
            shutil.rmtree(board_root, ignore_errors=True)

    def test_plain_port_off_leaves_the_secure_port_alone(self):
        board_root = tempfile.mkdtemp(prefix="ioboard-tls-plain-")
        self.assertEqual(start_sim(root=board_root).stop(), 0)
        with open(os.path.join(board_root, "tls", "roles.conf"), "w") as f:
            f.write("monitor = read\nengineer = all\nplain-port = off\n")
        board = start_sim(root=board_root)
        try:
            self.assertIsNone(board.modbus_port)
            self.assertFalse(any("ioboard-sim: Modbus TCP on port" in l for l in board.output), board.output)
            self.assertIsNotNone(board.tls_port)
            line_with(board, "Modbus TCP: port 0 off, Modbus TCP Security serves")
            client = master(board, os.path.join(board_root, "tls"), "engineer")
            try:
                self.assertFalse(client.read_holding_registers(0, 1, slave=1).isError())
            finally:
                client.close()
        finally:
            stopped_cleanly(board)
            shutil.rmtree(board_root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
