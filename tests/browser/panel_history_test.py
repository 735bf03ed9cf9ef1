"""The panel's history and register browser in headless Chromium against the real ioboard-sim: a page
opened after five minutes of activity shows those five minutes (put into the sim's history before
the page loads, as a sim running that long would hold them) and exports them as CSV and PNG; on a
390 px screen the register browser shows AI1 in mA with its raw word, without a horizontal scroll,
and says who last wrote a register.

Usage: panel_history_test.py (IOBOARD_SIM_PROGRAM names the sim, IOBOARD_ARTIFACTS the artifact folder)."""

import csv
import io
import os
import shutil
import struct
import tempfile
import unittest

import panel_browser

MINUTES = 5
AI_SCALE = 2500  # counts per mA in the register table
MILLIAMPS_TOLERANCE = 0.05


def ai1_at(k):
    return 4.0 + (k % 160) / 10


def temperature_at(k):
    return 20.0 + k / 100


class PanelHistoryTest(panel_browser.PanelBrowserTest):
    WINDOW = (1366, 900)

    @classmethod
    def browser_started(cls):
        cls.downloads = tempfile.mkdtemp(prefix="ioboard-downloads-")
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})
        # Five minutes of points, one a second, ending a second before the first the sim took itself.
        kept = cls.sim.control.get("/api/history", query={"series": "AI1"})["points"]
        end = kept[0][0] - 1000 if kept else cls.sim.get("/api/clock")["unix"] * 1000
        cls.times = [end - 1000 * (MINUTES * 60 - 1 - k) for k in range(MINUTES * 60)]
        points = [[t, ai1_at(k), temperature_at(k)] for k, t in enumerate(cls.times)]
        held = cls.sim.control.post("/api/history", {"series": ["AI1", "TEMPERATURE"], "points": points})["points"]
        assert held >= MINUTES * 60, held

    @classmethod
    def sim_stopped(cls):
        if hasattr(cls, "downloads"):
            shutil.rmtree(cls.downloads, ignore_errors=True)

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        self.wait_for(lambda: os.path.exists(path) and not os.path.exists(path + ".crdownload") and os.path.getsize(path),
                      f"{name} was never saved")
        with open(path, "rb") as file:
            return file.read()

    def test_a_page_opened_after_five_minutes_shows_them(self):
        self.wait_for(lambda: self.script("return window.panel.historyLoaded"), "the page never took the history")
        rows = self.script("""const off = window.panel.state.utc_offset_s * 1000;
            return [window.panel.trends.analog.rows.map(r => [r[0].getTime() - off, r[1]]),
                    window.panel.trends.temperature.rows.map(r => [r[0].getTime() - off, r[1]])]""")
        analog, temperature = rows
        self.assertEqual([t for t, _ in analog[:len(self.times)]], self.times)
        for k, (_, value) in enumerate(analog[:len(self.times)]):
            self.assertAlmostEqual(value, ai1_at(k), places=4)
        for k, (_, value) in enumerate(temperature[:len(self.times)]):
            self.assertAlmostEqual(value, temperature_at(k), places=4)
        # The stream goes on after the history: later seconds, in order, one each.
        self.wait_for(lambda: self.script("return window.panel.trends.analog.rows.length") > len(self.times) + 1,
                      "the stream added no point after the history")
        times = self.script("const off = window.panel.state.utc_offset_s * 1000;"
                            "return window.panel.trends.analog.rows.map(r => r[0].getTime() - off)")
        self.assertEqual(times, sorted(set(times)))
        self.wait_for(lambda: self.script("return window.panel.trends.analog.chart.numRows()") > MINUTES * 60,
                      "the chart never drew the five minutes")
        self.assertIn("10 minutes", self.element("h-trends").text)

    def test_the_trends_export_as_csv_and_png(self):
        self.wait_for(lambda: self.script("return window.panel.historyLoaded"), "the page never took the history")
        self.element("trends-csv").click()
        table = list(csv.reader(io.StringIO(self.downloaded("ioboard-history.csv").decode("utf-8"))))
        header = table[0]
        self.assertEqual(header[:3], ["clock_ms", "time", "AI1"])
        by_time = {int(r[0]): r for r in table[1:]}
        column = header.index("TEMPERATURE")
        for k in (0, 150, MINUTES * 60 - 1):
            row = by_time[self.times[k]]
            self.assertAlmostEqual(float(row[2]), ai1_at(k), places=4)
            self.assertAlmostEqual(float(row[column]), temperature_at(k), places=4)
        self.element("trends-png").click()
        png = self.downloaded("ioboard-trends.png")
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        charts = self.script("return document.querySelectorAll('#trends .plot').length")
        self.assertGreater(width, 300)
        self.assertGreater(height, 200 * charts)

    def test_zz_no_console_errors(self):
        self.assert_no_console_errors()


class PanelNarrowRegistersTest(panel_browser.PanelBrowserTest):
    WINDOW = (390, 900)

    def setUp(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 390, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        self.wait_for(lambda: self.script("return window.innerWidth") == 390, "the screen never became 390 px")

    def search(self, typed, reference):
        field = self.element("reg-search")
        field.clear()
        field.send_keys(typed)
        self.wait_for(lambda: self.element("reg-row-0").get_attribute("data-reference") == str(reference),
                      f"the browser did not show {reference} for {typed!r}")

    def test_ai1_reads_in_ma_with_its_raw_word_and_nothing_scrolls_sideways(self):
        self.sim.request("PUT", "/api/adc", {"channel": 1, "milliamps": 12.0})
        # Every AI row, the raw counts and the calibration image's words among them.
        self.search("AI", 30001)
        self.wait_for(lambda: self.script("return [...document.querySelectorAll('#registers tr td:first-child')]"
                                          ".some(td => td.textContent.startsWith('AI_CALIBRATION'))"),
                      "the search for AI did not show the calibration image")

        def shown():
            value, raw = self.element("reg-value-0").text, self.element("reg-raw-0").text
            try:
                milliamps, word = float(value), int(raw)
            except ValueError:
                return None
            return (milliamps, word) if abs(milliamps - 12.0) < MILLIAMPS_TOLERANCE else None
        milliamps, word = self.wait_for(shown, "AI1 never showed 12 mA")
        self.assertAlmostEqual(milliamps, word / AI_SCALE, places=4)
        self.assertEqual(self.element("reg-unit-0").text, "mA")
        layout = self.script("""
            const page = document.documentElement, box = document.getElementById('reg-table').closest('.scroll');
            const value = document.getElementById('reg-value-0').getBoundingClientRect();
            const unit = document.getElementById('reg-unit-0').getBoundingClientRect();
            return [page.scrollWidth, window.innerWidth, box.scrollWidth, box.clientWidth,
                    value.left, value.right, value.width, unit.right];""")
        page_width, screen, box_width, box_room, left, right, width, unit_right = layout
        self.assertLessEqual(page_width, screen, "the page scrolls sideways")
        self.assertLessEqual(box_width, box_room, "the register table scrolls sideways")
        self.assertTrue(0 <= left and right <= screen and width > 0, f"the value column is off-screen: {layout}")
        self.assertLessEqual(unit_right, screen)

    def test_the_browser_says_who_last_wrote_a_register(self):
        self.sim.write(40300, 4321)
        self.search("40300", 40300)
        writer = self.wait_for(lambda: (lambda t: "FC6" in t and t)(self.element("reg-writer-0").text),
                               "the browser never said who wrote 40300")
        # Its reference's own column is hidden on a narrow screen; the name cell says it.
        self.assertEqual(self.script("return document.querySelector('#reg-row-0 td').innerText.trim()"), "40300")
        self.assertTrue(writer.startswith("tcp 127.0.0.1:"), writer)
        self.wait_for(lambda: self.element("reg-value-0").text == "4321", "40300 never showed 4321")
        # A later write arrives as a write event while the row is shown.
        self.sim.put("/api/registers/40300", {"value": 7})
        self.wait_for(lambda: self.element("reg-writer-0").text.startswith("control, set"),
                      f"the write event never reached the row (it says {self.element('reg-writer-0').text!r})")

    def test_zz_no_console_errors(self):
        self.assert_no_console_errors()


if __name__ == "__main__":
    unittest.main(verbosity=2)
