"""Raw Modbus RTU frames on one of the board's serial lines, for tests that need the bytes themselves
(a corrupted CRC, a frame in pieces, the board's exact reply) rather than a Modbus library.

    with RtuMaster(sim, "rs485-1") as master:           # the line's user-side terminal, raw
        reply = master.exchange(with_crc(bytes([1, 3, 0, 0, 0, 2])), 9)

The terminal is opened raw; `baud` sets its speed (the line then compares it with the board's),
and without it the terminal keeps the speed it has, which the line reads as "master settings
unknown" and serves as before.
"""

import os
import select
import termios
import time
import tty

from .errors import IoboardSimError


def crc16(frame):
    """The Modbus RTU CRC of frame, as the two bytes (low first) that end it."""
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def with_crc(frame):
    """frame with its CRC appended."""
    return bytes(frame) + crc16(frame)


class RtuTimeout(IoboardSimError, TimeoutError):
    """A reply that did not come whole within its bound."""


class RtuMaster:
    """A master on one of the board's serial lines: its user-side terminal (`sim.serial[line]`), raw."""

    def __init__(self, sim, line, baud=None):
        self.fd = os.open(sim.serial[line], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(self.fd)
            if baud is not None:
                attributes = termios.tcgetattr(self.fd)
                attributes[4] = attributes[5] = getattr(termios, f"B{baud}")
                termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
            termios.tcflush(self.fd, termios.TCIOFLUSH)
        except BaseException:
            os.close(self.fd)
            raise

    def send(self, frame):
        os.write(self.fd, frame)

    def receive(self, count, bound_s):
        """Up to count bytes, waiting at most bound_s for them (fewer when the line stays quiet)."""
        data = b""
        deadline = time.monotonic() + bound_s
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            data += os.read(self.fd, count - len(data))
        return data

    def exchange(self, request, count, bound_s=10.0):
        """Sends a frame and returns the `count` bytes of its reply; RtuTimeout when they do not come."""
        self.send(request)
        reply = self.receive(count, bound_s)
        if len(reply) < count:
            raise RtuTimeout(f"a reply of {len(reply)} bytes, not {count}, within {bound_s} s: {reply.hex(' ')}")
        return reply

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
