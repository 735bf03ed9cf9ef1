"""The real ioboard-sim for the front panel's tests: a temporary board root, free ports read from its
start-up lines, a raw Modbus TCP master, the control interface, and a stop by SIGTERM that must end
with status 0."""

import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# Bounds for a loaded machine and a sanitizer build; every wait polls for the event it asserts.
READY_BOUND_S = 60
STOP_BOUND_S = 10
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "LeakSanitizer")


def eventually(condition, bound_s, step_s=0.02):
    """Polls condition() until it gives a true value (returned) or bound_s passes (None)."""
    deadline = time.monotonic() + bound_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step_s)


class SimBoard:
    def __init__(self, program, control="127.0.0.1:0", extra_args=(), plain_port=True):
        self.root = tempfile.mkdtemp(prefix="ioboard-browser-")
        self.lines = queue.Queue()
        self.output = []
        self.process = subprocess.Popen(
            [program, "--root", self.root, "--modbus-port", "0", "--control", control, *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        self.errors = []  # the lines of standard error, also in self.output
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.error_reader.start()
        self.control_port = self.modbus_port = self.panel_url = self.tls_port = None
        deadline = time.monotonic() + READY_BOUND_S
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError("ioboard-sim ended before it was ready:\n" + "".join(self.output))
            if "ioboard-sim: control interface http://" in line:
                self.control_port = int(line.split("http://")[1].split("/")[0].rsplit(":", 1)[1])
            if "ioboard-sim: front panel " in line:
                self.panel_url = line.split("front panel ")[1].strip()
            if "ioboard-sim: Modbus TCP on port " in line:
                self.modbus_port = int(line.split("port ")[1])
            if "ioboard-sim: Modbus TCP Security on port " in line:
                self.tls_port = int(line.split("port ")[1].split(",")[0])
            if "ioboard-sim: ready" in line:
                break
        if not self.control_port or (plain_port and not self.modbus_port) or not self.panel_url:
            raise RuntimeError("no ports printed:\n" + "".join(self.output))
        self.url = f"http://127.0.0.1:{self.control_port}"
        self.transaction = 0

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line)
            self.output.append(line)

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def stop(self):
        """SIGTERM; the exit status (0 expected), or None when it did not end within the bound."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.reader.join(timeout=STOP_BOUND_S)
        self.error_reader.join(timeout=STOP_BOUND_S)
        if not self.reader.is_alive() and not self.error_reader.is_alive():
            self.process.stdout.close()
            self.process.stderr.close()
        if status != 0 or self.sanitizer_reports():
            sys.stderr.write(f"--- ioboard-sim ended with status {status}:\n" + "".join(self.output[-200:]))
        shutil.rmtree(self.root, ignore_errors=True)
        return status

    def sanitizer_reports(self):
        return [line for line in self.output if any(mark in line for mark in SANITIZER_MARKS)]

    # ---- the control interface ----

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as reply:
            return json.loads(reply.read())

    # ---- Modbus TCP (unit 1), as a master on the wire: zero-based addresses ----

    def _modbus(self, pdu):
        self.transaction = (self.transaction + 1) & 0xFFFF
        adu = struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu
        with socket.create_connection(("127.0.0.1", self.modbus_port), timeout=30) as s:
            s.sendall(adu)
            header = _receive(s, 7)
            transaction, _, length, _ = struct.unpack(">HHHB", header)
            body = _receive(s, length - 1)
        if transaction != self.transaction:
            raise RuntimeError("reply to another transaction")
        return body

    def read_registers(self, function, address, count):
        body = self._modbus(struct.pack(">BHH", function, address, count))
        if body[0] != function or body[1] != 2 * count:
            raise RuntimeError(f"bad reply {body.hex()}")
        return list(struct.unpack(f">{count}H", body[2:]))

    def read_input_registers(self, address, count=1):
        return self.read_registers(4, address, count)

    def read_holding_registers(self, address, count=1):
        return self.read_registers(3, address, count)

    def write_coil(self, address, on):
        body = self._modbus(struct.pack(">BHH", 5, address, 0xFF00 if on else 0))
        if body[0] != 5:
            raise RuntimeError(f"bad reply {body.hex()}")


def _receive(s, n):
    data = b""
    while len(data) < n:
        piece = s.recv(n - len(data))
        if not piece:
            raise RuntimeError("connection closed")
        data += piece
    return data


def events(url, bound_s=30):
    """Opens GET /api/events; a reader of its 'state' events as dicts (next_state(bound) or None)."""
    return EventStream(url, bound_s)


class EventStream:
    def __init__(self, url, bound_s):
        host, port = url.split("//")[1].split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=bound_s)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
        self.buffer = b""
        self.status = None
        self.headers = b""
        self.ended = False
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.headers = head
        self.chunked = b"chunked" in head.lower()

    def _fill(self):
        piece = self.sock.recv(65536)
        if not piece:
            self.ended = True
            raise EOFError
        self.buffer += piece

    def _until(self, mark):
        while mark not in self.buffer:
            self._fill()
        at = self.buffer.index(mark) + len(mark)
        out, self.buffer = self.buffer[:at], self.buffer[at:]
        return out

    def body(self):
        """The body of a reply that is not a stream (an error), by its Content-Length."""
        length = 0
        for line in self.headers.decode().split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":")[1])
        while len(self.buffer) < length:
            self._fill()
        return self.buffer[:length]

    def next_chunk(self):
        size = int(self._until(b"\r\n").strip(), 16)
        while len(self.buffer) < size + 2:
            self._fill()
        data, self.buffer = self.buffer[:size], self.buffer[size + 2:]
        if size == 0:
            self.ended = True
            raise EOFError
        return data

    def next_state(self):
        """The next 'state' event as a dict; EOFError once the stream ends."""
        pending = getattr(self, "pending", b"")
        while True:
            if b"\n\n" in pending:
                event, pending = pending.split(b"\n\n", 1)
                self.pending = pending
                lines = event.decode().split("\n")
                if "event: state" in lines:
                    data = "".join(line[6:] for line in lines if line.startswith("data: "))
                    return json.loads(data)
                continue
            pending += self.next_chunk()

    def close(self):
        self.sock.close()
