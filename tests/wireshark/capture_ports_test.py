"""The tcp bus of a real ioboard-sim's capture, read by tshark with its default preferences: a
Modbus TCP master and a Modbus TCP Security master, each on the sim's own port, show as the
board's ports 502 and 802, each request told from its reply, between IPv4 addresses, and the
first packet of each connection names the sim's port it came to."""

import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

READY_S = 60


class CapturePorts(unittest.TestCase):
    def setUp(self):
        if shutil.which("tshark") is None:
            self.skipTest("no tshark")
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.capture = os.path.join(self.folder, "tcp.pcapng")
        self.sim = subprocess.Popen(
            [os.environ["IOBOARD_SIM"], "--root", os.path.join(self.folder, "root"), "--modbus-port", "0",
             "--tls-port", "0", "--control", "127.0.0.1:0", "--capture", self.capture, "--capture-buses", "tcp"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.drain = None
        self.addCleanup(self.stop)
        self.ports = {}
        # The start-up lines, read until the sim says it is ready.
        for line in self.sim.stdout:
            for name, pattern in (("plain", r"Modbus TCP on port (\d+)"), ("secure", r"Security on port (\d+)")):
                found = re.search(pattern, line)
                if found:
                    self.ports[name] = int(found.group(1))
            if "ioboard-sim: ready" in line:
                break
        # What it says after, read on so that it never waits on a full pipe.
        self.drain = threading.Thread(target=self.sim.stdout.read, daemon=True)
        self.drain.start()
        self.assertEqual(set(self.ports), {"plain", "secure"})

    def stop(self):
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            self.sim.wait(timeout=READY_S)
        if self.drain is not None:
            self.drain.join(timeout=READY_S)
        self.sim.stdout.close()

    @staticmethod
    def read_two_registers(sock):
        sock.sendall(bytes([0, 7, 0, 0, 0, 6, 1, 3, 0, 10, 0, 2]))
        reply = b""
        while len(reply) < 13:
            more = sock.recv(64)
            if not more:
                break
            reply += more
        return reply

    def test_the_board_ports_and_the_sims_in_the_first_comment(self):
        with socket.create_connection(("127.0.0.1", self.ports["plain"])) as plain:
            self.assertEqual(self.read_two_registers(plain)[7], 3)
        tls = os.path.join(self.folder, "root", "tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(os.path.join(tls, "ca.pem"))
        context.load_cert_chain(os.path.join(tls, "monitor.pem"), os.path.join(tls, "monitor.key"))
        context.check_hostname = False
        with context.wrap_socket(socket.create_connection(("127.0.0.1", self.ports["secure"]))) as secure:
            self.assertEqual(self.read_two_registers(secure)[7], 3)
        self.stop()
        self.assertEqual(self.sim.returncode, 0)

        env = dict(os.environ, HOME=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, "config"))
        out = subprocess.run(
            ["tshark", "-r", self.capture, "-T", "fields", "-E", "separator=|", "-e", "_ws.col.Protocol",
             "-e", "ip.src", "-e", "ip.dst", "-e", "exported_pdu.src_port", "-e", "exported_pdu.dst_port",
             "-e", "_ws.col.Info", "-e", "frame.comment"],
            env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split("|") for line in out.stdout.splitlines()]
        self.assertEqual(len(rows), 4, out.stdout)
        for (protocol, board, sim_port, name), (request, reply) in zip(
                (("Modbus/TCP", "502", self.ports["plain"], "Modbus TCP"),
                 ("Modbus/TCP Security", "802", self.ports["secure"], "Modbus TCP Security")),
                (rows[0:2], rows[2:4])):
            self.assertEqual((request[0], reply[0]), (protocol, protocol))
            self.assertEqual(request[1:3], ["127.0.0.1", "127.0.0.1"])
            self.assertEqual((request[4], reply[3]), (board, board), protocol)
            self.assertTrue(request[5].strip().startswith("Query"), request[5])
            self.assertTrue(reply[5].startswith("Response"), reply[5])
            self.assertEqual(request[6], f"connection to the sim's {name} port {sim_port} (the board's {board})")
            self.assertEqual(reply[6], "")


if __name__ == "__main__":
    sys.exit(unittest.main())
