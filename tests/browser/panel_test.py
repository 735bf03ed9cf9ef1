"""The front panel in a real browser: headless Chromium driven by Selenium against the real
ioboard-sim, with Modbus TCP on the other side. A screenshot of the panel is kept as an artifact.

Usage: panel_test.py (IOBOARD_SIM_PROGRAM names the sim, IOBOARD_ARTIFACTS the artifact folder)."""

import base64
import os
import statistics
import struct
import time
import unittest
import urllib.request
import zlib

import panel_browser

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ARTIFACTS = panel_browser.ARTIFACTS
BOUND_S = panel_browser.BOUND_S
OLED_SCALE = 4

REF_DIGITAL_INPUTS = 30021


def png_pixels(png):
    """Width, height and grey levels of an 8-bit greyscale PNG (as /api/oled.png writes them)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data)
            assert (depth, colour, interlace) == (8, 0, 0), "not an 8-bit grey PNG"
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(width)
    for y in range(height):
        kind, line = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            a = line[x - 1] if x else 0
            b, c = previous[x], previous[x - 1] if x else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, b"".join(rows)


class PanelTest(panel_browser.PanelBrowserTest):
    WINDOW = (1500, 3600)

    @classmethod
    def browser_ending(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, "panel.png")
        cls.driver.save_screenshot(path)
        print(f"screenshot of the panel: {os.path.abspath(path)}")

    def test_switching_di3_in_the_page_sets_30023(self):
        switch = self.element("di-3")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "label[for='di-3']").text, "DI3")
        self.assertEqual(self.sim.modbus.read_input_registers(REF_DIGITAL_INPUTS + 2 - 30001)[0], 0)
        for expected in (1, 0):
            switch.send_keys(Keys.SPACE)  # by keyboard, as every control can be reached
            self.wait_for(lambda: self.sim.modbus.read_input_registers(REF_DIGITAL_INPUTS + 2 - 30001)[0] == expected,
                          f"30023 never read {expected}")
            self.wait_for(lambda: self.element("di-pub-3").text == str(expected),
                          "the page never showed the published input")
        self.assertEqual(self.sim.modbus.read_input_registers(REF_DIGITAL_INPUTS - 30001, 12), [0] * 12)

    def test_a_coil_written_over_modbus_lights_its_output(self):
        for coil, on in ((5, True), (5, False), (10, True)):
            written = time.monotonic()
            self.sim.modbus.write_coil(coil - 1, on)
            # The coil's button follows the map; the lamp follows the output, which the board drives
            # from the coil once a second.
            self.wait_for(lambda: self.element(f"coil-{coil}").get_attribute("aria-pressed") == ("true" if on else "false"),
                          f"the page never showed coil {coil} {'on' if on else 'off'}")
            coil_shown = time.monotonic() - written
            self.wait_for(lambda: ("on" in self.element(f"do-{coil}").get_attribute("class").split()) == on,
                          f"DO{coil} never went {'on' if on else 'off'} on the page")
            lamp_shown = time.monotonic() - written
            print(f"coil {coil} {'on' if on else 'off'} over Modbus: on the page's button after {1000 * coil_shown:.0f} ms,"
                  f" its output's lamp after {1000 * lamp_shown:.0f} ms")
        self.sim.modbus.write_coil(9, False)

    def test_the_leds_blink_at_half_a_second(self):
        # The page keeps the LED writes it received with the model's time stamps; the periods between
        # changes of the red LED are compared, not a window of wall-clock time.
        def changes():
            seen = self.script("return window.panel.ledChanges.filter(c => c.led === 'red')")
            flips = [c for i, c in enumerate(seen) if i == 0 or c["value"] != seen[i - 1]["value"]]
            return flips if len(flips) >= 9 else None
        flips = self.wait_for(changes, "the red LED did not change 9 times")
        periods = [b["t_ms"] - a["t_ms"] for a, b in zip(flips, flips[1:])]
        median = statistics.median(periods)
        print(f"red LED half-periods (ms): {[round(p, 1) for p in periods]}")
        self.assertLess(abs(median - 500), 50, periods)
        # The lamp itself blinks on the page.
        lamp = self.element("led-red")
        first = "on" in lamp.get_attribute("class")
        self.wait_for(lambda: ("on" in lamp.get_attribute("class")) != first, "the red LED never blinked on the page")
        self.wait_for(lambda: ("on" in lamp.get_attribute("class")) == first, "the red LED never blinked back")

    def test_a_slider_moves_the_scaled_value(self):
        # Under the default calibration 4 mA reads 10000 and 20 mA 50000.
        before = int(self.wait_for(lambda: self.element("ai-scaled-2").text.isdigit() and self.element("ai-scaled-2").text,
                                   "no scaled value shown"))
        slider = self.element("ai-2")
        self.assertEqual(slider.get_attribute("aria-label"), "AI2 loop current in mA")
        for milliamps, scaled in ((12.0, 30000), (20.0, 50000), (4.0, 10000)):
            self.script("const s = arguments[0]; s.focus(); s.value = arguments[1];"
                        "s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));", slider, milliamps)
            shown = self.wait_for(
                lambda: (lambda t: t.isdigit() and abs(int(t) - scaled) <= scaled * 0.01 and int(t))(
                    self.element("ai-scaled-2").text),
                f"AI2 scaled never came near {scaled} at {milliamps} mA (was {before})")
            over_modbus = self.sim.modbus.read_input_registers(1)[0]
            self.assertLessEqual(abs(over_modbus - scaled), scaled * 0.01)
            print(f"AI2 at {milliamps} mA: scaled {shown} on the page, {over_modbus} over Modbus")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)

    def test_the_oled_canvas_matches_the_png(self):
        def canvas():
            data = self.script(
                "const c = document.getElementById('oled');"
                "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                "let s = ''; for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2], d[i + 3]);"
                "return [c.width, c.height, btoa(s)];")
            return data[0], data[1], base64.b64decode(data[2])

        def matching():
            width, height, rgba = canvas()
            with urllib.request.urlopen(f"{self.sim.control_url}/api/oled.png?scale={OLED_SCALE}", timeout=30) as reply:
                png_width, png_height, grey = png_pixels(reply.read())
            if (width, height) != (png_width, png_height):
                raise AssertionError(f"canvas {width}x{height}, PNG {png_width}x{png_height}")
            # The picture may change between the two reads; the next event redraws the canvas.
            rgb_of_png = bytes(b for g in grey for b in (g, g, g, 255))
            return (grey, rgba) if rgba == rgb_of_png else None

        grey, _ = self.wait_for(matching, "the canvas never matched /api/oled.png pixel for pixel")
        lit = sum(1 for g in grey if g)
        self.assertGreater(lit, 0, "the panel shows nothing to compare")
        print(f"OLED canvas equals oled.png?scale={OLED_SCALE}: {len(grey)} pixels, {lit} lit")

    def test_editing_a_holding_register_reads_back_over_modbus(self):
        search = self.element("reg-search")
        search.clear()
        search.send_keys("40300")
        self.wait_for(lambda: self.element("reg-row-0").get_attribute("data-reference") == "40300",
                      "the browser did not show 40300")
        view = self.element("reg-view")
        # (view, typed, the words 40300.. then hold over Modbus, low word first for 32-bit values)
        cases = (("u16", "12345", [12345]), ("s16", "-2", [65534]), ("hex", "0xBEEF", [0xBEEF]),
                 ("u32", "305419896", [0x5678, 0x1234]), ("float", "1.5", [0x0000, 0x3FC0]))
        for shown_as, typed, words in cases:
            view.send_keys(shown_as)
            self.wait_for(lambda: view.get_attribute("value") == shown_as, f"view {shown_as} not chosen")
            field = self.wait_for(lambda: self.element("reg-input-0"), "no input for 40300")
            self.assertEqual(field.get_attribute("aria-label"), "new value of 40300")
            field.clear()
            field.send_keys(typed, Keys.ENTER)
            self.wait_for(lambda: self.sim.modbus.read_holding_registers(299, len(words)) == words,
                          f"{typed} as {shown_as} never read back as {words}")
            self.wait_for(lambda: self.element("reg-value-0").text.lower() == typed.lower(),
                          f"the browser never showed {typed} as {shown_as}")
        view.send_keys("u16")

    def test_the_register_browser_finds_tags_by_name_from_the_map(self):
        search = self.element("reg-search")
        view = self.element("reg-view")
        view.send_keys("u16")
        # A float tag is shown as its type says, whatever the view: the voltage the board publishes.
        search.clear()
        search.send_keys("VOLTAGE_A")
        self.wait_for(lambda: self.element("reg-row-0").get_attribute("data-reference") == "40041",
                      "VOLTAGE_A not found by name")
        volts = self.wait_for(lambda: (lambda t: t not in ("…", "–") and t)(self.element("reg-value-0").text),
                              "no value shown for VOLTAGE_A")
        self.assertAlmostEqual(float(volts), 230.0, delta=0.5)
        # A read-only tag has no input; a read-write one is written by name and reads back.
        self.assertEqual(self.driver.find_elements(By.ID, "reg-input-0"), [])
        search.clear()
        search.send_keys("RS485_2_SPEED")
        self.wait_for(lambda: self.element("reg-row-0").get_attribute("data-reference") == "40131",
                      "RS485_2_SPEED not found by name")
        field = self.element("reg-input-0")
        self.assertEqual(field.get_attribute("aria-label"), "new value of RS485_2_SPEED")
        field.send_keys("19200", Keys.ENTER)
        self.wait_for(lambda: self.sim.modbus.read_holding_registers(130) == [19200], "40131 never read 19200")
        self.wait_for(lambda: self.element("reg-value-0").text == "19200", "the browser never showed 19200")

    def test_every_control_is_labelled_and_reachable_by_keyboard(self):
        unlabelled = self.script("""
            const out = [];
            for (const c of document.querySelectorAll('input, select, button, textarea')) {
              const name = c.getAttribute('aria-label') || (c.labels && c.labels.length ? c.labels[0].textContent.trim() : '')
                || (c.tagName === 'BUTTON' ? c.textContent.trim() : '');
              if (!name || c.tabIndex < 0 || c.disabled) out.push(c.outerHTML.slice(0, 120));
            }
            return [out, document.querySelectorAll('input, select, button').length];""")
        self.assertEqual(unlabelled[0], [])
        self.assertGreater(unlabelled[1], 80)
        # Tabbing from the top reaches the first DI switch, as it reaches every control in order.
        self.script("document.activeElement.blur(); window.scrollTo(0, 0);")
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        reached = []
        for _ in range(40):
            reached.append(self.driver.switch_to.active_element.get_attribute("id"))
            if reached[-1] == "di-1":
                break
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertIn("coil-1", reached)
        self.assertEqual(reached[-1], "di-1")

    def test_zz_no_console_errors(self):
        # Last by name: everything the other cases did has been logged by now.
        self.assert_no_console_errors()
        self.assertGreater(self.script("return window.panel.events"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
