"""The front panel's views in headless Chromium against the real ioboard-sim, which runs in New York's
time zone while the browser runs in Tokyo's: the layout at three screen widths, the trends, the
board's local time on the page, the decoded serial monitor, the fault controls of a serial line, the
capture download and the console card.

Usage: panel_views_test.py (IOBOARD_SIM_PROGRAM names the sim, IOBOARD_ARTIFACTS the artifact folder)."""

import datetime
import os
import re
import shutil
import struct
import subprocess
import tempfile
import termios
import unittest

import panel_browser

from ioboard_sim.rtu import RtuMaster, crc16

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

ARTIFACTS = panel_browser.ARTIFACTS
BOUND_S = panel_browser.BOUND_S
BOARD_ZONE = "America/New_York"
BOARD_OFFSET = "-05:00"  # New York in January, where the sim's clock starts
LOCAL_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?[+-]\d\d:\d\d")
MILLIAMPS_TOLERANCE = 0.05  # the input stage's error at the default calibration, with its resolution
READ_TWO = b"\x01\x03\x00\x00\x00\x02"  # unit 1 reads 40001..40002

# Every table in a scrolling box inside its card, that box inside the card, and (when `fit`) the
# table whole in its box; nothing else in a card reaching past its edge; each card as tall as its
# content; the page no wider than the screen.
LAYOUT_PROBLEMS = """
const fit = arguments[0];
const out = [];
const page = document.documentElement;
if (page.scrollWidth > window.innerWidth) out.push(`the page is ${page.scrollWidth} px wide at ${window.innerWidth} px`);
for (const card of document.querySelectorAll('.card')) {
  const name = card.querySelector('h2').textContent;
  const box = card.getBoundingClientRect();
  for (const table of card.querySelectorAll('table')) {
    const wrapper = table.closest('.scroll');
    if (!wrapper || !card.contains(wrapper)) { out.push(`${name}: a table outside a scrolling box`); continue; }
    const w = wrapper.getBoundingClientRect();
    if (w.left < box.left - 0.5 || w.right > box.right + 0.5) out.push(`${name}: a table's box reaches past the card`);
    if (fit && wrapper.scrollWidth > wrapper.clientWidth) out.push(`${name}: a table cut (${wrapper.scrollWidth} px in ${wrapper.clientWidth} px)`);
  }
  for (const node of card.querySelectorAll('*')) {
    if (node.closest('.scroll') || node.getClientRects().length === 0) continue;
    const r = node.getBoundingClientRect();
    if (r.width > 0 && r.right > box.right + 0.5) out.push(`${name}: <${node.tagName.toLowerCase()} id="${node.id}"> reaches ${Math.round(r.right - box.right)} px past the card`);
    if (node.tagName === 'PRE' && node.scrollWidth > node.clientWidth) out.push(`${name}: <pre id="${node.id}"> cut`);
  }
  const last = card.lastElementChild.getBoundingClientRect();
  if (box.bottom - last.bottom > 24) out.push(`${name}: ${Math.round(box.bottom - last.bottom)} px empty below the content`);
}
return out;"""




class PanelViewsTest(panel_browser.PanelBrowserTest):
    WINDOW = (1366, 900)
    SIM_ENV = {"TZ": BOARD_ZONE}
    # The browser in another zone than the board: the page must show the board's.
    BROWSER_ENV = {"TZ": "Asia/Tokyo"}

    @classmethod
    def browser_started(cls):
        cls.downloads = tempfile.mkdtemp(prefix="ioboard-downloads-")
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})

    @classmethod
    def sim_stopped(cls):
        if hasattr(cls, "downloads"):
            shutil.rmtree(cls.downloads, ignore_errors=True)

    def screen(self, width, height=900):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.wait_for(lambda: self.script("return window.innerWidth") == width, f"the screen never became {width} px")

    def test_layout_at_three_widths(self):
        try:
            for width, fit in ((390, False), (1366, True), (1920, True)):
                with self.subTest(width=width):
                    self.screen(width)
                    # The CAN tables fill in with the first events; wait until every card has its rows.
                    self.wait_for(lambda: self.script("return document.querySelectorAll('#can tbody tr').length") >= 15,
                                  "the CAN tables never filled")
                    problems = self.script(LAYOUT_PROBLEMS, fit)
                    os.makedirs(ARTIFACTS, exist_ok=True)
                    self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                                {"width": width, "height": self.script("return document.documentElement.scrollHeight"),
                                                 "deviceScaleFactor": 1, "mobile": False})
                    self.driver.save_screenshot(os.path.join(ARTIFACTS, f"panel-{width}.png"))
                    self.screen(width)
                    self.assertEqual(problems, [])
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_times_carry_the_board_offset(self):
        # The same moment as the board's clock: once the page shows a time from after a reading of
        # the clock, that time is no later than a reading after it.
        before = self.sim.request("GET", "/api/clock")["unix"]

        def shown_after():
            shown = self.element("clock").text
            return LOCAL_TIME.fullmatch(shown) and datetime.datetime.fromisoformat(shown).timestamp() >= before and shown
        shown = self.wait_for(shown_after, "the board clock never showed a local time with its offset")
        after = self.sim.request("GET", "/api/clock")["unix"]
        self.assertTrue(shown.endswith(BOARD_OFFSET), shown)
        self.assertLessEqual(datetime.datetime.fromisoformat(shown).timestamp(), after)
        # The watchdog's last keep-alive and the radio module's events carry the offset too.
        watchdog = self.wait_for(lambda: (lambda t: "last at" in t and t)(self.element("watchdog").text),
                                 "no keep-alive time shown")
        stamp = watchdog.split("last at ")[1].split(",")[0]
        self.assertRegex(stamp, LOCAL_TIME)
        self.assertTrue(stamp.endswith(BOARD_OFFSET), stamp)
        events = self.wait_for(lambda: self.element("zigbee-events").text, "no radio module events shown")
        for line in events.splitlines():
            self.assertTrue(LOCAL_TIME.fullmatch(line.split(" ")[0]) and line.split(" ")[0].endswith(BOARD_OFFSET), line)
        # The trends' hover value shows the time with the offset.
        legend = self.hover_trend("temperature")
        self.assertIn(BOARD_OFFSET, legend)

    def hover_trend(self, trend):
        self.wait_for(lambda: self.script(f"return window.panel.trends['{trend}'].rows.length") >= 2,
                      f"the {trend} trend has no points")
        plot = self.element(f"trend-{trend}")
        self.script("arguments[0].scrollIntoView({block: 'center'})", plot)
        ActionChains(self.driver).move_to_element(plot).move_by_offset(plot.size["width"] // 2 - 20, 0).perform()
        return self.wait_for(lambda: (lambda t: ":" in t and t)(self.element(f"trend-{trend}-legend").text),
                             f"hovering the {trend} trend showed no value")

    def test_a_trend_gains_points_while_an_analog_input_moves(self):
        def rows():
            return self.script("return window.panel.trends.analog.rows.map(r => [r[0].getTime(), r[3]])")

        # The pointer off the charts, which hold still under it.
        ActionChains(self.driver).move_to_element(self.element("h-trends")).perform()

        # Each point is what the board publishes in 30003, in mA by the map's scale (2500 per mA).
        published = []
        for milliamps in (8.0, 16.0, 12.0):
            self.sim.request("PUT", "/api/adc", {"channel": 3, "milliamps": milliamps})

            def reached():
                scaled = self.sim.modbus.read_input_registers(2)[0]
                last = rows()
                return (abs(scaled / 2500 - milliamps) < MILLIAMPS_TOLERANCE and last and last[-1][1] == scaled / 2500
                        and scaled / 2500)
            published.append(self.wait_for(reached, f"the AI3 trend never showed the board's value at {milliamps} mA"))
        seen = rows()
        times = [t for t, _ in seen]
        self.assertEqual(times, sorted(times))
        self.assertEqual(len(set(times)), len(times))  # one point a second
        for value in published:
            self.assertIn(value, [v for _, v in seen])
        # The chart draws what was sampled; paused it stays as it was while the samples go on.
        drawn = self.wait_for(lambda: (lambda n: n >= 3 and n)(self.script("return window.panel.trends.analog.chart.numRows()")),
                              "the chart never drew the samples")
        pause = self.element("trends-pause")
        pause.click()
        self.assertEqual(pause.get_attribute("aria-pressed"), "true")
        held = self.script("return window.panel.trends.analog.chart.numRows()")
        sampled = self.script("return window.panel.trends.analog.rows.length")
        self.wait_for(lambda: self.script("return window.panel.trends.analog.rows.length") >= sampled + 2,
                      "no samples while paused")
        self.assertEqual(self.script("return window.panel.trends.analog.chart.numRows()"), held)
        pause.click()
        self.assertEqual(pause.get_attribute("aria-pressed"), "false")
        self.wait_for(lambda: self.script("return window.panel.trends.analog.chart.numRows()") > held,
                      "the chart never caught up after the pause")
        self.assertGreaterEqual(held, drawn)
        self.assertIn("mA", self.hover_trend("analog"))

    def test_the_decoded_monitor_shows_a_request_a_master_sent(self):
        master = RtuMaster(self.sim, "rs485-1")
        try:
            master.send(READ_TWO + crc16(READ_TWO))
            reply = master.receive(9, BOUND_S)
            self.assertEqual(reply[:3], b"\x01\x03\x04")
            # A request with a bad CRC, which the board drops.
            bad = READ_TWO + bytes(b ^ 0xFF for b in crc16(READ_TWO))
            master.send(bad)
            self.wait_for(lambda: self.sim.request("GET", "/api/serial/rs485-1/faults")["frames"]["requests"] >= 2,
                          "the relay never cut the second request")
        finally:
            master.close()

        def lines():
            return self.script("return [...document.querySelectorAll('#serial-0-monitor > div')].map(d => d.textContent)")

        expected = ("→ board unit 1, function 3 (read holding registers), address 0, count 2, CRC good",
                    "board → unit 1, function 3 (read holding registers), 4 data bytes, CRC good",
                    "→ board unit 1, function 3 (read holding registers), address 0, count 2, CRC bad")
        shown = self.wait_for(lambda: (lambda l: all(any(e in x for x in l) for e in expected) and l)(lines()),
                              f"the monitor never showed {expected}; it shows {lines()}")
        request = next(x for x in shown if expected[0] in x)
        self.assertTrue(LOCAL_TIME.match(request) and request.split(" ")[0].endswith(BOARD_OFFSET), request)
        self.assertIn("01 03 00 00 00 02 C4 0B", request)
        frames = self.script("return window.panel.frames.filter(f => f.line === 0)")
        first = next(f for f in frames if not f["from_board"] and f["crc_good"])
        self.assertEqual((first["unit"], first["function"], first["address"], first["count"]), (1, 3, 0, 2))

    def test_the_line_card_shows_a_master_at_other_settings(self):
        check = self.element("serial-2-line-check")
        fd = os.open(self.sim.serial["rs485-3"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attributes = termios.tcgetattr(fd)
            attributes[0] |= termios.INPCK  # even parity, as libmodbus sets it
            attributes[4] = attributes[5] = termios.B19200
            termios.tcsetattr(fd, termios.TCSANOW, attributes)
            self.wait_for(lambda: check.text == "master 19200 8E1 against board 9600 8N1: each end receives garbled "
                          "bytes or none", f"the line card never showed the mismatch; it shows {check.text!r}")
            self.assertIn("fault", check.get_attribute("class").split())
            attributes[0] &= ~termios.INPCK
            attributes[4] = attributes[5] = termios.B9600
            termios.tcsetattr(fd, termios.TCSANOW, attributes)
            self.wait_for(lambda: check.text == "master and board both at 9600 8N1",
                          f"the line card never showed the match; it shows {check.text!r}")
            self.assertNotIn("fault", check.get_attribute("class").split())
        finally:
            os.close(fd)

    def faults(self):
        return self.sim.request("GET", "/api/serial/rs485-2/faults")

    def test_the_fault_controls_arm_and_clear_a_fault(self):
        index = 1  # RS-485-2
        armed = self.element(f"serial-{index}-armed")
        self.wait_for(lambda: armed.text == "armed: nothing", f"faults shown armed at start: {armed.text}")
        cases = (("drop_replies", "drop_replies", 1, "drop replies 1"), ("delay_ms", "delay_ms", 300, "delay ms 300"),
                 ("split_replies", "split_replies", 1, "split replies 1"))
        for button, member, value, shown in cases:
            self.element(f"serial-{index}-arm-{button}").click()
            self.wait_for(lambda: self.faults()["armed"][member] == value, f"{member} never armed through the page")
            self.wait_for(lambda: shown in armed.text, f"the page never showed {shown}: {armed.text}")
        self.assertEqual(self.faults()["armed"]["split_gap_chars"], 5)
        # A master's request meets the dropped reply; the page shows the count injected.
        master = RtuMaster(self.sim, "rs485-2")
        try:
            master.send(READ_TWO + crc16(READ_TWO))
            self.wait_for(lambda: self.faults()["injected"]["drop_replies"] == 1, "the reply was never dropped")
        finally:
            master.close()
        self.wait_for(lambda: "drop replies 1" in self.element(f"serial-{index}-injected").text,
                      "the page never showed the dropped reply")
        self.element(f"serial-{index}-clear").click()
        self.wait_for(lambda: not any(v for k, v in self.faults()["armed"].items() if k != "split_gap_chars"),
                      "the faults were never cleared")
        self.wait_for(lambda: armed.text == "armed: nothing", f"the page still shows {armed.text}")
        self.assertEqual(self.faults()["injected"]["drop_replies"], 1)  # the counts stay

    def test_the_capture_button_saves_a_file_tshark_reads(self):
        self.element("capture-bus").send_keys("Modbus TCP")
        seconds = self.element("capture-seconds")
        seconds.clear()
        seconds.send_keys("0")  # until stopped
        button = self.element("capture-start")
        button.click()
        self.wait_for(lambda: button.text == "Stop and download", "the capture never started")
        # Requests over Modbus TCP while it runs, until the stream has carried some.
        def captured():
            self.sim.modbus.read_holding_registers(0, 2)
            seen = re.search(r"(\d+) B so far", self.element("capture-state").text)
            return seen and int(seen.group(1)) > 500

        self.wait_for(captured, "the capture never received the traffic")
        button.click()
        name = self.wait_for(lambda: self.script("return window.panel.capture && window.panel.capture.name"),
                             "no file saved")
        self.assertRegex(name, r"^ioboard-\d{8}-\d{6}\.pcapng$")
        path = os.path.join(self.downloads, name)
        self.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) == self.script("return window.panel.capture.bytes"),
                      f"the browser never saved {path}")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack("<I", data[:4])[0], 0x0A0D0D0A)  # a section header block first
        if shutil.which("tshark"):
            # With Wireshark's defaults: the capture writes the board's end as port 502.
            out = subprocess.run(["tshark", "-r", path,
                                  "-Y", "mbtcp && modbus.func_code == 3", "-T", "fields", "-e", "modbus.func_code"],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("3", out.stdout.split(), out.stdout)

    def test_the_console_card_shows_and_searches_board_lines(self):
        endpoints = self.sim.request("GET", "/api")["endpoints"]
        if not any(e["method"] == "GET" and e["path"].startswith("/api/console") for e in endpoints):
            self.skipTest("this build serves no GET /api/console")
        pane = self.element("console")
        first = self.wait_for(lambda: (lambda lines: lines and lines[0])(
            self.script("return window.panel.console.map(l => l.text)")), "the console card never showed a board line")
        self.wait_for(lambda: first in pane.text, "the console card never drew the board's line")
        shown = self.script("return window.panel.console[0].time")
        self.assertTrue(LOCAL_TIME.fullmatch(shown) and shown.endswith(BOARD_OFFSET), shown)
        search = self.element("console-search")
        word = first.split()[0]
        search.send_keys(word)
        self.wait_for(lambda: pane.text and all(word.lower() in line.lower() for line in pane.text.splitlines()),
                      f"the search for {word} left other lines")
        search.clear()
        search.send_keys("no line holds this")
        self.wait_for(lambda: pane.text == "", "a search that matches nothing still shows lines")
        search.clear()

    def test_a_32_bit_value_is_one_row_in_the_register_browser(self):
        search, view = self.element("reg-search"), self.element("reg-view")

        def references():
            return self.script("return [...document.querySelectorAll('#registers tr')].map(r => Number(r.dataset.reference))")

        # (view, search, the first references shown): a float tag covers its high word; in the u32
        # and float views plain holding registers pair up.
        cases = (("u16", "40041", [40041, 40043, 40045]), ("u16", "40042", [40041, 40043, 40045]),
                 ("u32", "40300", [40300, 40302, 40304]), ("float", "40301", [40301, 40303, 40305]),
                 ("u16", "40300", [40300, 40301, 40302]))
        try:
            for shown_as, typed, expected in cases:
                with self.subTest(view=shown_as, search=typed):
                    view.send_keys(shown_as)
                    self.wait_for(lambda: view.get_attribute("value") == shown_as, f"view {shown_as} not chosen")
                    search.clear()
                    search.send_keys(typed)
                    self.wait_for(lambda: references()[:3] == expected, f"rows {references()[:3]}, not {expected}")
                    if typed == "40042":
                        self.assertEqual(self.element("reg-row-0").find_element(By.TAG_NAME, "td").text, "VOLTAGE_A")
                        self.assertEqual(self.driver.find_elements(By.ID, "reg-input-0"), [])  # read-only
        finally:
            view.send_keys("u16")
            search.clear()

    def test_the_clock_registers_tick_in_the_register_browser(self):
        # The clock fields are left out of the map's digest; their rows follow the event stream.
        search = self.element("reg-search")
        search.clear()
        search.send_keys("30107")
        try:
            self.wait_for(lambda: self.element("reg-row-0").get_attribute("data-reference") == "30107",
                          "the browser did not show 30107")
            first = self.wait_for(lambda: (lambda t: t.isdigit() and t)(self.element("reg-value-0").text),
                                  "no seconds shown")
            shown = self.wait_for(lambda: (lambda t: t.isdigit() and t != first and t)(self.element("reg-value-0").text),
                                  "the seconds never moved on the page")
            self.assertLess(int(shown), 60)
        finally:
            search.clear()

    def test_zz_no_console_errors(self):
        self.assert_no_console_errors()


if __name__ == "__main__":
    unittest.main(verbosity=2)
