"""GET /api/events of the real ioboard-sim: a snapshot on connect, a change reaches the stream, the
limit on open streams leaves the control interface free for other requests, and a stop ends the
open streams with the sim exiting 0."""

import json
import os
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import ioboard_sim  # noqa: E402

PROGRAM = os.environ["IOBOARD_SIM_PROGRAM"]
SIM_ARGS = ["--tls-port", "0"]  # a free port each, for sims run side by side
MAX_STREAMS = 8
BOUND_S = 20
IDLE_WINDOW_S = 10
IDLE_BOUND_BYTES_PER_S = 2048


class EventsTest(unittest.TestCase):
    def setUp(self):
        self.sim = ioboard_sim.Sim(executable=PROGRAM, args=SIM_ARGS).start()
        self.streams = []

    def tearDown(self):
        for stream in self.streams:
            stream.close()
        status = self.sim.stop()
        self.assertEqual(status, 0, "ioboard-sim did not stop cleanly on SIGTERM")
        self.assertEqual(self.sim.problems(), [])

    def open_stream(self):
        stream = self.sim.events(BOUND_S)
        self.streams.append(stream)
        return stream

    def test_snapshot_on_connect_and_changes_reach_the_stream(self):
        stream = self.open_stream()
        self.assertEqual(stream.status, 200)
        self.assertIn(b"text/event-stream", stream.headers)
        first = stream.next_state()
        for key in ("leds", "dido", "adc", "mains", "temperature", "clock", "oled", "can", "zigbee", "serial",
                    "watchdog", "published", "traffic", "t_ms"):
            self.assertIn(key, first)
        self.assertEqual(len(first["dido"]["inputs"]), 12)
        self.assertEqual(len(first["serial"]), 6)
        # Each input in turn: the time from the reply of the PUT to the first event that shows it,
        # on the sim's own clock (t_ms of the events).
        delays = []
        for number in (1, 5, 12):
            for value in (1, 0):
                self.sim.request("PUT", f"/api/dido/inputs/{number}", {"value": value})
                after = time.monotonic()
                deadline = time.monotonic() + BOUND_S
                while True:
                    state = stream.next_state()
                    if state["dido"]["inputs"][number - 1] == value:
                        delays.append(time.monotonic() - after)
                        break
                    self.assertLess(time.monotonic(), deadline, "the change never reached the stream")
        print(f"PUT reply to event: median {1000 * statistics.median(delays):.0f} ms, "
              f"max {1000 * max(delays):.0f} ms over {len(delays)} changes")

    def test_snapshot_carries_the_state_the_routes_answer(self):
        # After each change the stream comes to show it, with the state as its GET answers it, every
        # member included (the settings only for the radio module, whose counters run on their own).
        stream = self.open_stream()
        stream.next_state()
        radio_settings = ("reply", "reply_delay_ms", "split_gap_ms", "parameters", "stored")
        changes = (  # what the stream carries, the PUT, the member it changes, the members compared
            ("mains", "/api/mains", {"frequency": 49.5, "phases": {"b": {"voltage": 231.5, "current_angle": 30}}},
             ("frequency", 49.5), None),  # every member, apparent power included
            ("temperature", "/api/temperature", {"celsius": 31.5}, ("celsius", 31.5),
             ("celsius", "answering", "configuration")),
            ("zigbee", "/api/zigbee", {"reply_delay_ms": 40, "split_gap_ms": 7}, ("reply_delay_ms", 40),
             radio_settings),
        )
        for key, path, body, (member, value), members in changes:
            with self.subTest(key):
                self.sim.request("PUT", path, body)
                deadline = time.monotonic() + BOUND_S
                while True:
                    # Read again each time: the board itself may change the sensor or the module.
                    expected = self.sim.request("GET", path)
                    self.assertEqual(expected[member], value)
                    shown = stream.next_state()[key]
                    if members is not None:
                        expected = {m: expected[m] for m in members}
                        shown = {m: shown.get(m) for m in members}
                    if shown == expected:
                        break
                    self.assertLess(time.monotonic(), deadline,
                                    f"the stream never showed {expected}; last {shown}")

    def test_a_stream_beyond_the_limit_takes_the_oldest_place_and_other_requests_still_served(self):
        streams = [self.open_stream() for _ in range(MAX_STREAMS)]
        for stream in streams:
            self.assertEqual(stream.status, 200)
            stream.next_state()
        # With every stream open, the rest of the interface answers, many requests at once too.
        for _ in range(20):
            status = self.sim.request("GET", "/api/status")
            self.assertEqual(status["running"], True)
            self.assertEqual(status["control"]["streams"], MAX_STREAMS)
        self.sim.request("PUT", "/api/dido/inputs/2", {"value": 1})
        for stream in streams:
            while stream.next_state()["dido"]["inputs"][1] != 1:
                pass
        # One more page is served in the place of the oldest, whose stream ends.
        newest = self.open_stream()
        self.assertEqual(newest.status, 200)
        newest.next_state()
        with self.assertRaises(EOFError):
            while True:
                streams[0].next_state()
        for stream in streams[1:]:
            self.assertFalse(stream.ended)
        ioboard_sim.wait_until(lambda: self.sim.request("GET", "/api/status")["control"]["streams"] == MAX_STREAMS,
                               BOUND_S, "the cut stream's place given back", 0.1)
        self.assertEqual(self.sim.request("GET", "/api/status")["control"]["evicted"], 1)
        # A stream closed by its client frees its place, which the next takes without a cut.
        streams[1].close()
        self.streams.remove(streams[1])
        ioboard_sim.wait_until(
            lambda: self.sim.request("GET", "/api/status")["control"]["streams"] == MAX_STREAMS - 1,
            BOUND_S, "the closed stream's place freed", 0.1)
        again = ioboard_sim.wait_until(lambda: self._stream_if_accepted(), BOUND_S, "a freed place taken", 0.1)
        self.assertIsNotNone(again, "a freed place was never taken again")
        self.assertEqual(self.sim.request("GET", "/api/status")["control"]["evicted"], 1)

    def _stream_if_accepted(self):
        stream = self.sim.events(BOUND_S)
        if stream.status == 200:
            self.streams.append(stream)
            return stream
        stream.close()
        return None

    def test_an_idle_board_costs_an_open_page_under_2_kb_a_second(self):
        # Every byte of the stream's body (chunk framing included) over a window the test times itself,
        # from the first event after start-up on; only the byte bound is asserted.
        stream = self.open_stream()
        stream.next_state()
        started = time.monotonic()
        received = 0
        while time.monotonic() - started < IDLE_WINDOW_S:
            before = len(stream.buffer)
            stream._fill()
            received += len(stream.buffer) - before
            stream.buffer = b""
        window = time.monotonic() - started
        print(f"idle event stream: {received} B in {window:.1f} s, {received / window:.0f} B/s")
        self.assertLess(received, IDLE_BOUND_BYTES_PER_S * IDLE_WINDOW_S)

    def test_a_change_event_carries_only_what_changed(self):
        stream = self.open_stream()
        stream.next_state()
        self.sim.request("PUT", "/api/dido/inputs/7", {"value": 1})
        while True:
            name, change = stream.next_event()
            self.assertEqual(name, "change")
            if "dido" in change and "inputs" in change["dido"]:
                break
        # The input as one element keyed by its index, nothing else of the inputs, no model that
        # did not change (the board may still be publishing its first values), and the converter's
        # conversion counters, which no card shows, never.
        self.assertEqual(change["dido"]["inputs"], {"6": 1})
        for unchanged in ("mains", "temperature", "adc"):
            self.assertNotIn(unchanged, change)
        for _ in range(5):  # the board's LEDs blink twice a second
            name, change = stream.next_event()
            self.assertNotIn("adc", change)
            self.assertIn("t_ms", change)
            self.assertIn("clock_ms", change)

    def test_the_changes_rebuild_the_snapshot_a_new_stream_gets(self):
        # A stream open through many changes, its changes applied to its first snapshot, comes to
        # hold what a stream opened afterwards gets as its snapshot (the members that move by
        # themselves, the LEDs, clock and counters, left out of the comparison).
        old = self.open_stream()
        old.next_state()
        for path, body in (("/api/dido/inputs/4", {"value": 1}), ("/api/adc", {"channel": 5, "milliamps": 17.5}),
                           ("/api/mains", {"phases": {"c": {"current": 2.5}}}), ("/api/temperature", {"celsius": 40}),
                           ("/api/can/nodes/2", {"silent": True}), ("/api/serial/rs485-3/faults", {"delay_ms": 120}),
                           ("/api/dido/inputs/4", {"value": 0}), ("/api/can/nodes/2", {"silent": False})):
            self.sim.request("PUT", path, body)
        new = self.open_stream()

        def stable(state):
            nodes = [{k: v for k, v in n.items() if k not in ("requests", "responses", "errors", "last_error")}
                     for n in state["can"]["nodes"]]
            lines = [{"settings": line["settings"], "faults": line["faults"] and line["faults"]["armed"]}
                     for line in state["serial"]]
            return {"dido": state["dido"], "adc": state["adc"], "mains": state["mains"],
                    "temperature": state["temperature"], "can": nodes, "serial": lines}

        # The snapshot is built at most once per check for every stream, so the new stream's first
        # may come from just before the last change; its next ones show them all.
        deadline = time.monotonic() + BOUND_S
        while True:
            expected = stable(new.next_state())
            if (expected["serial"][2]["faults"]["delay_ms"] == 120 and expected["temperature"]["celsius"] == 40
                    and expected["dido"]["inputs"][3] == 0 and not expected["can"][1]["silent"]):
                break
            self.assertLess(time.monotonic(), deadline, f"the new stream never showed the changes: {expected}")
        self.assertAlmostEqual(expected["mains"]["phases"]["c"]["current"], 2.5)
        deadline = time.monotonic() + BOUND_S
        while stable(old.next_state()) != expected:
            self.assertLess(time.monotonic(), deadline, "the changes never rebuilt the new stream's snapshot")

    def test_stop_ends_open_streams(self):
        streams = [self.open_stream() for _ in range(4)]
        for stream in streams:
            stream.next_state()
        self.assertEqual(self.sim.stop(), 0)
        for stream in streams:
            with self.assertRaises((EOFError, ConnectionError)):
                while True:
                    stream.next_state()


class ControlAddressTest(unittest.TestCase):
    """The control interface is bound to loopback unless told otherwise; elsewhere the sim warns."""

    WARNING = "anyone who reaches it can change the plant"

    def test_a_warning_only_when_bound_beyond_loopback(self):
        for control, warned in (("127.0.0.1:0", False), ("localhost:0", False), ("0.0.0.0:0", True)):
            sim = ioboard_sim.Sim(executable=PROGRAM, control=control, args=SIM_ARGS).start()
            try:
                self.assertEqual(sim.request("GET", "/api/status")["running"], True)
            finally:
                self.assertEqual(sim.stop(), 0)
            # After the stop the whole output has been read: one line on standard error, or none.
            lines = [line for line in sim.stderr_lines if self.WARNING in line]
            self.assertEqual(len(lines), 1 if warned else 0, (control, lines))
            self.assertEqual([line for line in sim.output if self.WARNING in line], lines)
            if warned:
                self.assertTrue(lines[0].startswith("ioboard-sim: warning: the control interface listens on 0.0.0.0:"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
