"""Modbus TCP Security requirement by requirement against the real ioboard-sim, for the table of
docs/modbus-security.md: what the board refuses (old protocol versions, masters without a
certificate, suites it does not serve, resumption after a fatal alert, roles it cannot read) and what
it negotiates, seen on the wire: raw hellos, openssl s_client, Python's ssl module."""

import os
import re
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

import pki
from modbus_security_test import (BOUND_S, ILLEGAL_FUNCTION, LINE_SPEED, client_context, connect_tls, eventually,
                                  raw_request, secure_status, start_sim, stopped_cleanly)

BOARD_PROGRAM = os.environ.get("IOBOARD_BOARD_PROGRAM")

# TLS record types and handshake messages.
ALERT, HANDSHAKE, APPLICATION_DATA = 21, 22, 23
SERVER_HELLO, SERVER_HELLO_DONE = 2, 14
FATAL = 2
ALERT_HANDSHAKE_FAILURE, ALERT_PROTOCOL_VERSION = 40, 70
# ClientHello extensions and values.
EXT_MAX_FRAGMENT_LENGTH, EXT_SUPPORTED_GROUPS, EXT_POINT_FORMATS = 0x0001, 0x000A, 0x000B
EXT_SIGNATURE_ALGORITHMS, EXT_RENEGOTIATION_INFO = 0x000D, 0xFF01
FRAGMENT_512 = 1  # RFC 6066: 2^9
P256 = 0x0017
UNCOMPRESSED_POINTS = 0
NULL_COMPRESSION, DEFLATE = 0, 1
TLS_NULL_WITH_NULL_NULL = 0x0000
ECDHE_ECDSA_AES128_GCM_SHA256, ECDHE_RSA_AES128_GCM_SHA256 = 0xC02B, 0xC02F
# What a record may add to the bytes it carries: a TLS 1.2 AEAD's nonce and tag, a TLS 1.3 record's
# type byte and tag, a CBC suite's IV, MAC and padding.
RECORD_OVERHEAD_MAX = 64

READ = struct.pack(">BHH", 3, 0, 1)


def u8(data):
    return bytes([len(data)]) + data


def u16(data):
    return struct.pack(">H", len(data)) + data


def u24(data):
    return struct.pack(">I", len(data))[1:] + data


def extension(kind, data):
    return struct.pack(">H", kind) + u16(data)


HELLO_EXTENSIONS = (
    extension(EXT_SUPPORTED_GROUPS, u16(struct.pack(">H", P256))),
    extension(EXT_POINT_FORMATS, u8(bytes([UNCOMPRESSED_POINTS]))),
    extension(EXT_SIGNATURE_ALGORITHMS, u16(struct.pack(">3H", 0x0403, 0x0804, 0x0401))),
)


def client_hello(suites, version=0x0303, compression=bytes([NULL_COMPRESSION]), extensions=HELLO_EXTENSIONS):
    """A ClientHello record as a master's first bytes; SSL 3.0 (version 0x0300) carries no extensions."""
    body = (struct.pack(">H", version) + os.urandom(32) + u8(b"") +
            u16(b"".join(struct.pack(">H", suite) for suite in suites)) + u8(compression))
    if version > 0x0300:
        body += u16(b"".join(extensions))
    message = bytes([1]) + u24(body)
    return struct.pack(">BHH", HANDSHAKE, min(version, 0x0301), len(message)) + message


def sslv2_client_hello():
    """An SSL 2.0 CLIENT-HELLO offering SSL 2.0 alone, in that protocol's own record format."""
    kinds = bytes([0x07, 0x00, 0xC0, 0x01, 0x00, 0x80])  # SSL_CK_DES_192_EDE3_CBC_WITH_MD5, SSL_CK_RC4_128_WITH_MD5
    challenge = os.urandom(16)
    body = bytes([1]) + struct.pack(">HHHH", 0x0002, len(kinds), 0, len(challenge)) + kinds + challenge
    return struct.pack(">H", 0x8000 | len(body)) + body


def handshake_messages(records):
    """The handshake messages of the records, as (type, body)."""
    data = b"".join(body for kind, body in records if kind == HANDSHAKE)
    messages = []
    while len(data) >= 4:
        length = int.from_bytes(data[1:4], "big")
        if len(data) < 4 + length:
            break
        messages.append((data[0], data[4:4 + length]))
        data = data[4 + length:]
    return messages


def board_answer(port, first_bytes):
    """Sends a new client's first bytes and reads what the board answers, until it closes, sends an
    alert or ends its first flight: (the raw bytes, [(record type, body)])."""
    raw, records = b"", []
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND_S) as s:
        s.sendall(first_bytes)
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                piece = b""
            if not piece:
                break
            raw += piece
            records, rest = [], raw
            while len(rest) >= 5:
                kind, _, length = struct.unpack(">BHH", rest[:5])
                if len(rest) < 5 + length:
                    break
                records.append((kind, rest[5:5 + length]))
                rest = rest[5 + length:]
            if any(kind == ALERT for kind, _ in records) or \
                    any(kind == SERVER_HELLO_DONE for kind, _ in handshake_messages(records)):
                break
    return raw, records


def alert_of(records):
    """The description of the first alert among the records, with its level; None without one."""
    for kind, body in records:
        if kind == ALERT:
            return body[0], body[1]
    return None


def server_hello(records):
    """The board's ServerHello: (version, suite, compression, {extension: data}); None without one."""
    for kind, body in handshake_messages(records):
        if kind != SERVER_HELLO:
            continue
        at = 2 + 32
        at += 1 + body[at]
        suite, compression = struct.unpack(">HB", body[at:at + 3])
        at += 3
        extensions = {}
        if at < len(body):
            end = at + 2 + struct.unpack(">H", body[at:at + 2])[0]
            at += 2
            while at < end:
                kind, length = struct.unpack(">HH", body[at:at + 4])
                extensions[kind] = body[at + 4:at + 4 + length]
                at += 4 + length
        return struct.unpack(">H", body[:2])[0], suite, compression, extensions
    return None


def s_client(port, folder, *options, role="monitor", data=b""):
    """openssl s_client against the board as a master of `role` (None: without a certificate), with
    `data` as its input; (exit status, standard output bytes, all its text)."""
    command = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", os.path.join(folder, "ca.pem"),
               *options]
    if role is not None:
        command += ["-cert", os.path.join(folder, role + ".pem"), "-key", os.path.join(folder, role + ".key")]
    done = subprocess.run(command, input=data, capture_output=True, timeout=BOUND_S)
    return done.returncode, done.stdout, (done.stdout + done.stderr).decode(errors="replace")


def certificates_in(text):
    """The DER of each PEM certificate in the text, in order."""
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)
    return [x509.load_pem_x509_certificate(b.encode()).public_bytes(serialization.Encoding.DER) for b in blocks]


def mbap(transaction, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, 1) + pdu


# A header whose length frames no ADU: the board answers what came before it and closes, which ends
# s_client.
CLOSING_HEADER = struct.pack(">HHH", 99, 0, 0)


class RecordTap:
    """A relay between one master and the board that notes the type and length of every record the
    board sends. It ends when either side closes, or after BOUND_S of silence."""

    def __init__(self, board_port):
        self.board_port = board_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(BOUND_S)
        self.port = self.listener.getsockname()[1]
        self.records = []  # (type, length) of each record from the board
        self.raw = b""  # every byte from the board
        self.failure = None
        self.thread = threading.Thread(target=self._relay)
        self.thread.start()

    def _relay(self):
        try:
            master, _ = self.listener.accept()
            board = socket.create_connection(("127.0.0.1", self.board_port), timeout=BOUND_S)
            selector = selectors.DefaultSelector()
            selector.register(master, selectors.EVENT_READ, board)
            selector.register(board, selectors.EVENT_READ, master)
            from_board = b""
            with master, board:
                while True:
                    ready = selector.select(timeout=BOUND_S)
                    if not ready:
                        return
                    for key, _ in ready:
                        try:
                            data = key.fileobj.recv(65536)
                        except ConnectionResetError:
                            data = b""
                        if not data:
                            return
                        key.data.sendall(data)
                        if key.fileobj is board:
                            self.raw += data
                            from_board += data
                            while len(from_board) >= 5:
                                kind, _, length = struct.unpack(">BHH", from_board[:5])
                                if len(from_board) < 5 + length:
                                    break
                                self.records.append((kind, length))
                                from_board = from_board[5 + length:]
        except Exception as error:  # the test fails with it
            self.failure = error
        finally:
            self.listener.close()

    def join(self):
        self.thread.join()
        if self.failure is not None:
            raise self.failure


class TestTheHandshake(unittest.TestCase):
    """The board's default set: the sim's own test certificates (P-256) and the default roles."""

    @classmethod
    def setUpClass(cls):
        cls.board = start_sim()
        cls.folder = cls.board.tls_dir
        cls.port = cls.board.tls_port

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.board)

    def test_tls_1_1_and_1_0_are_refused_with_a_protocol_version_alert(self):
        # s_client is let offer the old versions with their old suites (security level 0).
        for option in ("-tls1_1", "-tls1"):
            status, _, text = s_client(self.port, self.folder, option, "-cipher", "DEFAULT@SECLEVEL=0")
            self.assertNotEqual(status, 0, text)
            self.assertIn(f"SSL alert number {ALERT_PROTOCOL_VERSION}", text, option)
            self.assertNotIn("Cipher is ECDHE", text)

    def test_ssl_3_and_ssl_2_hellos_get_no_server_hello(self):
        _, records = board_answer(self.port, client_hello([0x002F, 0x0035], version=0x0300))
        self.assertIsNone(server_hello(records))
        self.assertEqual(alert_of(records)[0], FATAL, records)
        raw, records = board_answer(self.port, sslv2_client_hello())
        # At most a TLS alert: never an SSL 2.0 SERVER-HELLO (a record of its own format, 0x80 first).
        self.assertTrue(raw == b"" or raw[0] == ALERT, raw[:16].hex())
        self.assertIsNone(server_hello(records))

    def test_a_hello_offering_only_tls_null_with_null_null_is_refused(self):
        _, records = board_answer(self.port, client_hello([TLS_NULL_WITH_NULL_NULL]))
        self.assertIsNone(server_hello(records))
        self.assertEqual(alert_of(records), (FATAL, ALERT_HANDSHAKE_FAILURE))

    def test_the_server_hello_takes_no_compression_and_answers_the_extensions_asked_for(self):
        extensions = HELLO_EXTENSIONS + (extension(EXT_MAX_FRAGMENT_LENGTH, bytes([FRAGMENT_512])),
                                         extension(EXT_RENEGOTIATION_INFO, u8(b"")))
        # Compression offered first: the board takes none.
        _, records = board_answer(self.port, client_hello([ECDHE_ECDSA_AES128_GCM_SHA256], extensions=extensions,
                                                          compression=bytes([DEFLATE, NULL_COMPRESSION])))
        hello = server_hello(records)
        self.assertIsNotNone(hello, records)
        version, suite, compression, answered = hello
        self.assertEqual((version, suite, compression), (0x0303, ECDHE_ECDSA_AES128_GCM_SHA256, NULL_COMPRESSION))
        self.assertEqual(answered.get(EXT_RENEGOTIATION_INFO), u8(b""))  # secure renegotiation, a first handshake
        self.assertEqual(answered.get(EXT_MAX_FRAGMENT_LENGTH), bytes([FRAGMENT_512]))
        self.assertIn(UNCOMPRESSED_POINTS, answered.get(EXT_POINT_FORMATS, b"")[1:])
        # The CertificateRequest is in the same flight.
        self.assertIn(13, [kind for kind, _ in handshake_messages(records)])
        # A hello that offers compression alone is refused.
        _, records = board_answer(self.port, client_hello([ECDHE_ECDSA_AES128_GCM_SHA256],
                                                          compression=bytes([DEFLATE])))
        self.assertIsNone(server_hello(records))
        self.assertIsNotNone(alert_of(records))

    def test_openssl_sees_secure_renegotiation_no_compression_and_a_renegotiation_declined(self):
        _, _, text = s_client(self.port, self.folder, "-tls1_2")
        self.assertIn("Secure Renegotiation IS supported", text)
        self.assertIn("Compression: NONE", text)
        # "R" asks s_client to renegotiate: the board declines with a warning.
        _, _, text = s_client(self.port, self.folder, "-tls1_2", "-msg", data=b"R\n")
        self.assertIn("RENEGOTIATING", text)
        self.assertIn("Alert [length 0002], warning no_renegotiation", text)

    def test_the_certificate_request_names_the_masters_ca(self):
        with open(os.path.join(self.folder, "ca.pem"), "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        for version in ("-tls1_2", "-tls1_3"):
            _, _, text = s_client(self.port, self.folder, version)
            names = text.split("Acceptable client certificate CA names", 1)
            self.assertEqual(len(names), 2, text)
            self.assertIn(ca.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value,
                          names[1].split("---")[0], version)

    def test_a_master_without_a_certificate_gets_a_fatal_alert_and_no_session(self):
        failed = secure_status(self.board)["handshake_failed"]
        request = mbap(1, READ)
        for version, alert in (("-tls1_2", "alert handshake failure"), ("-tls1_3", "alert certificate required")):
            status, output, text = s_client(self.port, self.folder, version, "-ign_eof", role=None, data=request)
            self.assertNotEqual(status, 0, text)
            self.assertIn(alert, text, version)
            self.assertNotIn(b"\x00\x01\x00\x00\x00\x05\x01\x03", output, "a reply without a certificate")
        eventually(lambda: secure_status(self.board)["handshake_failed"] >= failed + 2, "both refusals counted")

    def test_a_session_that_ended_in_a_fatal_alert_does_not_resume(self):
        def resume(context, session):
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=BOUND_S)
            return context.wrap_socket(raw, server_hostname="localhost", session=session)

        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            context = client_context(self.folder, "monitor", maximum=version)
            # A session closed in order resumes ...
            with connect_tls(self.board, context) as first:
                raw_request(first, 1, READ)  # a TLS 1.3 ticket comes with the reply
                original = first.session
            with resume(context, original) as resumed:
                self.assertTrue(resumed.session_reused, version)
                raw_request(resumed, 2, READ)
                continued = resumed.session
                # ... until a record the board cannot authenticate ends it in the board's fatal alert.
                with socket.socket(fileno=os.dup(resumed.fileno())) as beneath:
                    beneath.sendall(struct.pack(">BHH", APPLICATION_DATA, 0x0303, 40) + bytes(40))
                with self.assertRaisesRegex(ssl.SSLError, "BAD_RECORD_MAC"):
                    resumed.recv(1)
            # Neither the ticket it was resumed with nor the one it got resumes now.
            for session in (original, continued):
                with resume(context, session) as again:
                    self.assertFalse(again.session_reused, version)
                    self.assertEqual(raw_request(again, 4, READ)[0], 3)  # a full handshake serves

    def test_the_board_sends_its_whole_chain_as_board_pem_holds_it(self):
        with open(os.path.join(self.folder, "board.pem"), encoding="ascii") as f:
            held = certificates_in(f.read())
        self.assertGreaterEqual(len(held), 2)  # the board's certificate and its CA, the root
        for version in ("-tls1_2", "-tls1_3"):
            _, _, text = s_client(self.port, self.folder, version, "-showcerts")
            self.assertEqual(certificates_in(text.split("Server certificate")[0]), held, version)

    def test_max_fragment_length_512_carries_a_modbus_exchange(self):
        # Four reads of 100 registers: 836 bytes of replies, more than one record of 512 may carry.
        requests = b"".join(mbap(10 + i, struct.pack(">BHH", 3, 0, 100)) for i in range(4))
        for version in ("-tls1_2", "-tls1_3"):
            tap = RecordTap(self.port)
            _, output, text = s_client(tap.port, self.folder, version, "-maxfraglen", "512", "-tlsextdebug",
                                       "-ign_eof", data=requests + CLOSING_HEADER)
            tap.join()
            self.assertIn('TLS server extension "max fragment length" (id=1), len=1', text, version)
            for i in range(4):
                self.assertIn(struct.pack(">HHHBBB", 10 + i, 0, 203, 1, 3, 200), output, version)
            lengths = [length for kind, length in tap.records if kind == APPLICATION_DATA]
            self.assertTrue(lengths, tap.records)
            self.assertLessEqual(max(lengths), 512 + RECORD_OVERHEAD_MAX, (version, lengths))
            self.assertGreaterEqual(sum(lengths), 4 * 209, (version, lengths))

    def test_a_master_offering_p256_alone_is_served_with_ecdhe_ecdsa(self):
        status, output, text = s_client(self.port, self.folder, "-tls1_2", "-groups", "P-256", "-cipher",
                                        "ECDHE-ECDSA-AES128-GCM-SHA256", "-ign_eof",
                                        data=mbap(5, READ) + CLOSING_HEADER)
        self.assertIn("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", text)
        self.assertIn("Server Temp Key: ECDH, prime256v1", text)
        self.assertIn(struct.pack(">HHHBBB", 5, 0, 5, 1, 3, 2), output)

    def test_the_suites_the_board_takes_are_its_own_and_none_weaker(self):
        self.assertEqual(accepted_tls12_suites(self.board, self.folder),
                         {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                          "ECDHE-ECDSA-CHACHA20-POLY1305"})

    def test_the_sims_role_certificates_carry_the_role_as_a_utf8string(self):
        for role in ("monitor", "operator", "engineer"):
            with open(os.path.join(self.folder, role + ".pem"), "rb") as f:
                certificate = x509.load_pem_x509_certificate(f.read())
            self.assertEqual(certificate.version, x509.Version.v3)
            value = certificate.extensions.get_extension_for_oid(pki.ROLE_OID).value.value
            self.assertEqual(value, pki.der_string(role), role)


def accepted_tls12_suites(board, folder):
    """The TLS 1.2 suites the board completes a handshake with, each offered alone by a master that
    knows every suite of its OpenSSL, the weakest too."""
    every = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    every.set_ciphers("ALL:COMPLEMENTOFALL:@SECLEVEL=0")
    names = sorted({c["name"] for c in every.get_ciphers() if c["protocol"] == "TLSv1.2"})
    assert len(names) > 20, names
    accepted = set()
    for name in names:
        context = client_context(folder, "monitor", maximum=ssl.TLSVersion.TLSv1_2)
        try:
            context.set_ciphers(name + "@SECLEVEL=0")
            with connect_tls(board, context) as s:
                raw_request(s, 1, READ)
                accepted.add(s.cipher()[0])
        except (ssl.SSLError, ConnectionError, OSError):
            pass
    return accepted


class TestRoles(unittest.TestCase):
    """Masters of one CA whose certificates name their role right, wrongly, twice or not at all,
    against the default roles."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ioboard-tls-roles-")
        root = pki.issue("plant root", ca=True, days=365)
        with open(os.path.join(cls.folder, "ca.pem"), "wb") as f:
            f.write(root.certificate.public_bytes(serialization.Encoding.PEM))
        pki.issue("board", issuer=root, server=True).write(cls.folder, "board")
        pki.issue("engineer", issuer=root, role="engineer").write(cls.folder, "engineer")
        pki.issue("monitor", issuer=root, role="monitor").write(cls.folder, "monitor")
        pki.issue("nobody", issuer=root).write(cls.folder, "norole")
        pki.issue("printable", issuer=root,
                  role_values=[pki.der_string("engineer", pki.PRINTABLE_STRING)]).write(cls.folder, "printable")
        pki.issue("two in one", issuer=root, role="monitor,engineer").write(cls.folder, "two_in_one")
        pki.issue("twice", issuer=root, role_values=[pki.der_string("monitor"), pki.der_string("engineer")]) \
            .write(cls.folder, "twice")
        cls.board = start_sim("--tls-dir", cls.folder)

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.board)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def exchange(self, role, requests):
        """Each request's reply PDU on one connection as `role`."""
        with connect_tls(self.board, client_context(self.folder, role)) as s:
            return [raw_request(s, i + 1, pdu) for i, pdu in enumerate(requests)]

    def test_each_refused_function_gets_exception_01(self):
        every_function = [
            struct.pack(">BHH", 1, 0, 1), struct.pack(">BHH", 2, 0, 1), struct.pack(">BHH", 3, 0, 1),
            struct.pack(">BHH", 4, 0, 1), struct.pack(">BHH", 5, 0, 0xFF00), struct.pack(">BHH", 6, LINE_SPEED, 9600),
            struct.pack(">BHHBB", 15, 0, 1, 1, 1), struct.pack(">BHHBH", 16, LINE_SPEED, 1, 2, 9600),
            bytes([7]), struct.pack(">BHH", 8, 0, 0x1234), bytes([11]), bytes([17]),
            struct.pack(">BHHH", 22, LINE_SPEED, 0xFFFF, 0), struct.pack(">BHHHHBH", 23, 0, 1, LINE_SPEED, 1, 2, 9600),
            bytes([0x2B, 0x0E, 1, 0]),
        ]
        writes_and_others = every_function[4:]
        # No role, a role not as a UTF8String, a string of two roles, the extension twice: no rights.
        for role in ("norole", "printable", "two_in_one", "twice"):
            for pdu, reply in zip(every_function, self.exchange(role, every_function)):
                self.assertEqual(reply, bytes([pdu[0] | 0x80, ILLEGAL_FUNCTION]), f"{role}, function {pdu[0]}")
        # A monitor reads; every write and every function the board does not serve is refused.
        replies = self.exchange("monitor", every_function)
        for pdu, reply in zip(every_function[:4], replies[:4]):
            self.assertEqual(reply[0], pdu[0], f"monitor, function {pdu[0]}")
        for pdu, reply in zip(writes_and_others, replies[4:]):
            self.assertEqual(reply, bytes([pdu[0] | 0x80, ILLEGAL_FUNCTION]), f"monitor, function {pdu[0]}")
        # The same name as a UTF8String is served.
        self.assertEqual(self.exchange("engineer", [every_function[5]]), [every_function[5]])

    def test_the_default_roles_are_only_defaults_that_roles_conf_replaces(self):
        write = struct.pack(">BHH", 6, LINE_SPEED, 9600)
        roles_conf = os.path.join(self.folder, "roles.conf")
        try:
            for text, engineer, monitor in (("engineer = read\n", ILLEGAL_FUNCTION, ILLEGAL_FUNCTION),
                                            (None, None, None)):
                if text is None:
                    os.remove(roles_conf)
                else:
                    with open(roles_conf, "w") as f:
                        f.write(text)
                before = secure_status(self.board)["reloads"]
                os.kill(self.board.pid, signal.SIGHUP)
                eventually(lambda: secure_status(self.board)["reloads"] > before, "the roles reloaded")
                # The engineer of the defaults writes; demoted, it is refused. The monitor of the
                # defaults reads; unlisted, it may do nothing.
                self.assertEqual(self.exchange("engineer", [write]),
                                 [write if engineer is None else bytes([0x86, engineer])], text)
                self.assertEqual(self.exchange("monitor", [READ])[0][0], 3 if monitor is None else 0x83, text)
        finally:
            if os.path.exists(roles_conf):
                os.remove(roles_conf)

    def test_refusals_of_masters_without_a_readable_role_are_counted_as_no_role(self):
        before = secure_status(self.board)["refusals"].get("", 0)
        self.exchange("printable", [READ])
        after = secure_status(self.board)["refusals"].get("", 0)
        self.assertEqual(after - before, 1)


class TestTheBoardProgram(unittest.TestCase):
    def test_its_only_cryptography_is_the_systems_openssl(self):
        if not BOARD_PROGRAM:
            self.skipTest("no board program in this build")
        done = subprocess.run(["readelf", "-d", BOARD_PROGRAM], capture_output=True, text=True, check=True)
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", done.stdout))
        self.assertTrue({"libssl.so.3", "libcrypto.so.3"} <= needed, needed)
        runtime = re.compile(r"lib(c|m|stdc\+\+|gcc_s|pthread|dl|asan|ubsan|tsan)\.so\.\d+$")
        self.assertEqual({name for name in needed if not runtime.match(name)}, {"libssl.so.3", "libcrypto.so.3"})


WARNING_NOT_ENCRYPTED = "null-suite = on: a master that offers only TLS_RSA_WITH_NULL_SHA256 (0x003B) is served " \
                        "and its traffic is NOT encrypted"
WARNING_NOT_RSA = "mandatory-suites = on, but the board's key is not RSA"


class TestMandatedSuites(unittest.TestCase):
    """The suites the standard makes mandatory, served only as roles.conf says: a board with an RSA
    certificate (and one with a P-256 one) and masters that offer nothing else."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ioboard-tls-suites-")
        cls.root = pki.issue("plant root", ca=True, days=365)
        with open(os.path.join(cls.folder, "ca.pem"), "wb") as f:
            f.write(cls.root.certificate.public_bytes(serialization.Encoding.PEM))
        cls.boards = {kind: pki.issue("board", issuer=cls.root, server=True, key_type=kind) for kind in ("rsa", "ec")}
        cls.boards["rsa"].write(cls.folder, "board")
        pki.issue("monitor", issuer=cls.root, role="monitor").write(cls.folder, "monitor")
        cls.board = start_sim("--tls-dir", cls.folder)

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.board)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def configure(self, settings, key="rsa"):
        """Puts the board certificate of that key and roles.conf with the settings in place, and
        waits until the board has reloaded them."""
        self.boards[key].write(self.folder, "board")
        with open(os.path.join(self.folder, "roles.conf"), "w") as f:
            f.write("monitor = read\n" + settings)
        before = secure_status(self.board)["reloads"]
        os.kill(self.board.pid, signal.SIGHUP)
        eventually(lambda: secure_status(self.board)["reloads"] > before, "the files reloaded")

    def master(self, ciphers):
        context = client_context(self.folder, "monitor", maximum=ssl.TLSVersion.TLSv1_2)
        context.set_ciphers(ciphers)
        return context

    def served(self, ciphers, port=None):
        """The suite the board serves a master that offers only `ciphers`, after one read; None
        when it refuses the handshake."""
        try:
            raw = socket.create_connection(("127.0.0.1", port or self.board.tls_port), timeout=BOUND_S)
            with self.master(ciphers).wrap_socket(raw, server_hostname="localhost") as s:
                self.assertEqual(raw_request(s, 1, READ)[0], 3)
                return s.cipher()[0]
        except (ssl.SSLError, ConnectionError):
            return None

    def warnings(self, text):
        return sum(text in line for line in self.board.output)

    def test_a_master_offering_only_0x003c_is_served_when_on_and_refused_when_off(self):
        self.configure("")
        self.assertIsNone(self.served("AES128-SHA256"))
        self.configure("mandatory-suites = on\n")
        self.assertEqual(self.served("AES128-SHA256"), "AES128-SHA256")
        # A master that offers better gets better.
        self.assertEqual(self.served("AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256"), "ECDHE-RSA-AES128-GCM-SHA256")
        # The unencrypted suite is not part of it.
        self.assertIsNone(self.served("NULL-SHA256@SECLEVEL=0"))
        self.configure("mandatory-suites = off\n")
        self.assertIsNone(self.served("AES128-SHA256"))

    def test_the_unencrypted_suite_needs_its_own_setting_is_last_and_warns(self):
        warned = self.warnings(WARNING_NOT_ENCRYPTED)
        self.configure("mandatory-suites = on\nnull-suite = on\n")
        eventually(lambda: self.warnings(WARNING_NOT_ENCRYPTED) > warned, "the warning of the reload")
        # Offered first, the unencrypted suite is still the board's last choice.
        self.assertEqual(self.served("NULL-SHA256:AES128-SHA256@SECLEVEL=0"), "AES128-SHA256")
        # Alone, it is served, and the Modbus reply crosses the wire as it is.
        for ciphers, in_the_clear in (("NULL-SHA256@SECLEVEL=0", True), ("AES128-SHA256", False)):
            tap = RecordTap(self.board.tls_port)
            self.assertIsNotNone(self.served(ciphers, port=tap.port))
            tap.join()
            self.assertEqual(struct.pack(">HHHBBB", 1, 0, 5, 1, 3, 2) in tap.raw, in_the_clear, ciphers)
        # Without mandatory-suites the setting is refused, and the files in use stay.
        with open(os.path.join(self.folder, "roles.conf"), "w") as f:
            f.write("monitor = read\nnull-suite = on\n")
        os.kill(self.board.pid, signal.SIGHUP)
        eventually(lambda: "needs mandatory-suites = on" in secure_status(self.board)["reason"], "the reload refused")
        self.assertEqual(self.served("NULL-SHA256@SECLEVEL=0"), "NULL-SHA256")

    def test_the_warning_comes_at_every_start(self):
        folder = tempfile.mkdtemp(prefix="ioboard-tls-null-")
        try:
            for name in ("ca.pem", "monitor.pem", "monitor.key"):
                shutil.copy(os.path.join(self.folder, name), folder)
            self.boards["rsa"].write(folder, "board")
            with open(os.path.join(folder, "roles.conf"), "w") as f:
                f.write("monitor = read\nmandatory-suites = on\nnull-suite = on\n")
            for _ in range(2):
                board = start_sim("--tls-dir", folder)
                try:
                    board.wait_for_line(re.escape(WARNING_NOT_ENCRYPTED), BOUND_S)
                finally:
                    stopped_cleanly(board)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_p256_board_serves_the_ecdsa_suite_of_the_standard_instead_and_says_why_not_0x003c(self):
        warned = self.warnings(WARNING_NOT_RSA)
        self.configure("mandatory-suites = on\n", key="ec")
        try:
            eventually(lambda: self.warnings(WARNING_NOT_RSA) > warned, "the warning of the reload")
            self.assertEqual(self.served("ECDHE-ECDSA-AES128-SHA256"), "ECDHE-ECDSA-AES128-SHA256")
            self.assertIsNone(self.served("AES128-SHA256"))
            self.configure("", key="ec")
            self.assertIsNone(self.served("ECDHE-ECDSA-AES128-SHA256"))
        finally:
            self.configure("")

    def test_the_suites_taken_with_both_settings_on_are_the_mandated_ones_and_none_weaker(self):
        self.configure("mandatory-suites = on\nnull-suite = on\n")
        try:
            self.assertEqual(accepted_tls12_suites(self.board, self.folder),
                             {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                              "ECDHE-RSA-CHACHA20-POLY1305", "AES128-SHA256", "NULL-SHA256"})
        finally:
            self.configure("")


if __name__ == "__main__":
    unittest.main(verbosity=2)
