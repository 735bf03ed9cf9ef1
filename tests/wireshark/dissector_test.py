"""The Lua dissectors of the board's serial devices (packaging/wireshark/ioboard-sim.lua), run by
tshark on packets written as ioboard-sim writes them (exported PDUs naming the dissector): each
frame type of the Zigbee module, command-mode text, several frames in a packet, API mode 2
escapes, the voice module's frame, and the faults each must say (bad checksum, refused command,
cut-short and empty frames, wrong length), with none of them ending in a Lua error."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN = os.path.join(HERE, "..", "..", "packaging", "wireshark", "ioboard-sim.lua")
LINK_UPPER_PDU = 252


def block(kind, body):
    body += b"\0" * (-len(body) % 4)
    total = 12 + len(body)
    return struct.pack("<II", kind, total) + body + struct.pack("<I", total)


def exported(protocol, payload):
    """The tags ioboard-sim puts ahead of a serial frame: the dissector's name, then the end."""
    name = protocol.encode()
    return struct.pack(">HH", 12, len(name)) + name + struct.pack(">HH", 0, 0) + payload


def pcapng(packets):
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", LINK_UPPER_PDU, 0, 0))
    for i, data in enumerate(packets):
        out += block(6, struct.pack("<IIIII", 0, 0, i, len(data), len(data)) + data)
    return out


def api_frame(data, checksum_off_by=0):
    checksum = (0xFF - sum(data) + checksum_off_by) & 0xFF
    return bytes([0x7E]) + struct.pack(">H", len(data)) + bytes(data) + bytes([checksum])


def voice_frame(text, check_off_by=0, length=None):
    frame = bytes([0xFD, 0x00, length if length is not None else len(text) + 3, 0x01, 0x00]) + text
    check = 0
    for b in frame:
        check ^= b
    return frame + bytes([check ^ check_off_by])


FIELDS = ["_ws.col.Protocol", "_ws.col.Info", "xbee_api.frame_type", "xbee_api.frame_id",
          "xbee_api.at_command", "xbee_api.at_status", "xbee_api.modem_status",
          "xbee_api.checksum.status", "xbee_api.text", "voice_module.text",
          "voice_module.check.status", "_ws.expert.message"]


class Dissectors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("tshark") is None:
            raise unittest.SkipTest("no tshark")
        cls.home = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def decode(self, packets, *options):
        """Each packet's FIELDS, each field's occurrences joined by commas; and tshark's whole text."""
        path = os.path.join(self.home, "frames.pcapng")
        with open(path, "wb") as f:
            f.write(pcapng(packets))
        # Default preferences: a personal folder of its own, empty.
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        command = ["tshark", "-n", "-X", "lua_script:" + PLUGIN, "-r", path, *options]
        fields = subprocess.run(
            command + ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=,"]
            + [arg for field in FIELDS for arg in ("-e", field)],
            env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(fields.returncode, 0, fields.stderr)
        verbose = subprocess.run(command + ["-V"], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(verbose.returncode, 0, verbose.stderr)
        self.assertNotIn("Lua Error", verbose.stdout + verbose.stderr + fields.stdout)
        rows = [dict(zip(FIELDS, line.split("\t"))) for line in fields.stdout.splitlines()]
        self.assertEqual(len(rows), len(packets))
        return rows, verbose.stdout

    def test_each_frame_type_of_the_module_and_the_board(self):
        cases = [
            # (what, frame, expected fields)
            ("the board's AT command with a value", api_frame([0x08, 0x01, ord("A"), ord("P"), 0x01]),
             {"xbee_api.frame_type": "0x08", "xbee_api.frame_id": "1", "xbee_api.at_command": "AP",
              "xbee_api.checksum.status": "1", "_ws.col.Info": "AT Command ATAP id 1 value 01"}),
            ("a query", api_frame([0x08, 0x02, ord("Z"), ord("S")]),
             {"xbee_api.at_command": "ZS", "_ws.col.Info": "AT Command ATZS id 2"}),
            ("the module's answer", api_frame([0x88, 0x02, ord("Z"), ord("S"), 0x00, 0x02]),
             {"xbee_api.frame_type": "0x88", "xbee_api.at_status": "0", "xbee_api.checksum.status": "1",
              "_ws.col.Info": "AT Command Response ATZS id 2 OK value 02"}),
            ("a refused command", api_frame([0x88, 0x01, ord("A"), ord("P"), 0x01]),
             {"xbee_api.at_status": "1", "_ws.col.Info": "AT Command Response ATAP id 1 ERROR",
              "_ws.expert.message": "AT command not carried out"}),
            ("the module's reset", api_frame([0x8A, 0x00]),
             {"xbee_api.frame_type": "0x8a", "xbee_api.modem_status": "0x00",
              "_ws.col.Info": "Modem Status: Hardware reset"}),
            ("a bad checksum", api_frame([0x88, 0x01, ord("A"), ord("P"), 0x00], checksum_off_by=1),
             {"xbee_api.checksum.status": "0", "_ws.expert.message": "Bad checksum",
              "_ws.col.Info": "AT Command Response ATAP id 1 OK [bad checksum]"}),
            ("two frames written at once",
             api_frame([0x08, 0x01, ord("A"), ord("P"), 0x01]) + api_frame([0x08, 0x01, ord("W"), ord("R")]),
             {"xbee_api.at_command": "AP,WR",
              "_ws.col.Info": "AT Command ATAP id 1 value 01, AT Command ATWR id 1"}),
            ("command mode", b"+++", {"xbee_api.text": "+++", "_ws.col.Info": "Command mode: +++"}),
            ("command mode's answer", b"OK\r", {"xbee_api.text": "OK\\r"}),
        ]
        rows, _ = self.decode([exported("xbee_api", frame) for _, frame, _ in cases])
        for (what, _, expected), row in zip(cases, rows):
            self.assertEqual(row["_ws.col.Protocol"], "XBee API", what)
            for field, value in expected.items():
                self.assertEqual(row[field], value, f"{what}: {field}")

    def test_broken_frames_are_said_and_never_end_the_dissection(self):
        cases = [
            ("cut short", bytes([0x7E, 0x00, 0x09, 0x88, 0x01]), "Frame cut short"),
            ("only the delimiter", bytes([0x7E]), "Frame cut short"),
            ("length 0", bytes([0x7E, 0x00, 0x00]), "Frame of length 0"),
            ("a huge length", bytes([0x7E, 0xFF, 0xFF]) + bytes(100), "Frame cut short"),
            ("noise before a frame", bytes([0x00, 0xFF, 0x13]) + api_frame([0x8A, 0x00]),
             "Bytes outside an API frame"),
        ]
        rows, _ = self.decode([exported("xbee_api", frame) for _, frame, _ in cases])
        for (what, _, message), row in zip(cases, rows):
            self.assertIn(message, row["_ws.expert.message"], what)

    def test_api_mode_2_escapes_are_undone_when_asked(self):
        # 0x11 in the data is sent as 0x7D 0x31 in API mode 2.
        frame = api_frame([0x88, 0x11, ord("A"), ord("P"), 0x00])
        escaped = frame[:4] + bytes([0x7D, 0x31]) + frame[5:]
        rows, _ = self.decode([exported("xbee_api", escaped)], "-o", "xbee_api.escaped:TRUE")
        self.assertEqual(rows[0]["xbee_api.frame_id"], "17")
        self.assertEqual(rows[0]["xbee_api.checksum.status"], "1")

    def test_the_voice_frame(self):
        greeting = bytes([0xBB, 0xB6, 0xD3, 0xAD, 0xB9, 0xE2, 0xC1, 0xD9])  # GB2312
        cases = [
            ("the greeting", voice_frame(greeting), "1", "", 'Speak "\u6b22\u8fce\u5149\u4e34"'),
            ("a bad check byte", voice_frame(greeting, check_off_by=0x40), "0", "Bad check byte", None),
            ("a wrong length", voice_frame(greeting, length=3), "1", "Length does not match", None),
            ("too short", bytes([0xFD, 0x00]), "", "Not a voice module frame", None),
        ]
        rows, _ = self.decode([exported("voice_module", frame) for _, frame, _, _, _ in cases])
        for (what, _, check, message, info), row in zip(cases, rows):
            self.assertEqual(row["_ws.col.Protocol"], "Voice", what)
            self.assertEqual(row["voice_module.check.status"], check, what)
            if message:
                self.assertIn(message, row["_ws.expert.message"], what)
            if info:
                self.assertEqual(row["_ws.col.Info"], info, what)
        self.assertEqual(rows[0]["voice_module.text"], "\u6b22\u8fce\u5149\u4e34")


if __name__ == "__main__":
    sys.exit(unittest.main())
