"""What the front panel's browser tests share: ioboard-sim started for a test class, headless Chromium
(Debian's chromium and chromedriver, through Selenium) on the address the sim prints for its panel, and
the waits and look-ups every case uses. IOBOARD_SIM_PROGRAM names the sim, IOBOARD_ARTIFACTS the
artifact folder."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import ioboard_sim  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

PROGRAM = os.environ["IOBOARD_SIM_PROGRAM"]
SIM_ARGS = ["--tls-port", "0"]  # a free port each, for sims run side by side
ARTIFACTS = os.environ.get("IOBOARD_ARTIFACTS", ".")
BOUND_S = 30  # every wait polls for its event; the bound only stops a test that would hang


class PanelBrowserTest(unittest.TestCase):
    """One sim and one browser on its panel for a whole test class, the page loaded and its first
    state event in. A class sets WINDOW, and adds to the sim's or the browser's environment with
    SIM_ENV and BROWSER_ENV; browser_started and browser_ending run around the page's life."""

    WINDOW = (1366, 900)
    SIM_ENV = {}
    BROWSER_ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.sim = ioboard_sim.Sim(executable=PROGRAM, args=SIM_ARGS, env={**os.environ, **cls.SIM_ENV}).start()
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         f"--window-size={cls.WINDOW[0]},{cls.WINDOW[1]}", "--force-device-scale-factor=1"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            service = Service("/usr/bin/chromedriver", env={**os.environ, **cls.BROWSER_ENV})
            cls.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            cls.sim.stop()
            raise
        try:
            cls.browser_started()
            # The page as a user opens it: the address the sim prints at start.
            cls.driver.get(cls.sim.panel_url)
            cls.wait_for(lambda: cls.driver.execute_script("return window.panel && window.panel.events > 0"),
                         "the page never received a state event")
        except Exception:
            cls._end()
            raise

    @classmethod
    def tearDownClass(cls):
        status = cls._end()
        assert status == 0, f"ioboard-sim ended with status {status} on SIGTERM"
        assert not cls.sim.problems(), cls.sim.problems()

    @classmethod
    def _end(cls):
        """Ends the browser, then the sim; the sim's exit status."""
        try:
            try:
                cls.browser_ending()
            finally:
                cls.driver.quit()
        finally:
            status = cls.sim.stop()
            cls.sim_stopped()
        return status

    @classmethod
    def browser_started(cls):
        """Runs once the browser is up, before the page loads."""

    @classmethod
    def browser_ending(cls):
        """Runs before the browser quits."""

    @classmethod
    def sim_stopped(cls):
        """Runs once the sim has stopped."""

    @classmethod
    def wait_for(cls, condition, what):
        try:
            return ioboard_sim.wait_until(condition, BOUND_S, what)
        except ioboard_sim.WaitTimeout as timeout:
            raise AssertionError(str(timeout)) from None

    def script(self, code, *args):
        return self.driver.execute_script(code, *args)

    def element(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def assert_no_console_errors(self):
        """No error in the browser's log and no failure the page recorded itself."""
        errors = [m for m in self.driver.get_log("browser") if m["level"] in ("SEVERE", "ERROR")]
        self.assertEqual(errors, [])
        self.assertEqual(self.script("return window.panel.failures"), [])
