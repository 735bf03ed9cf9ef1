"""The conformance table of docs/modbus-security.md against this build's suite, through
scripts/check-security-table: the table as it stands passes; a row that names a test the suite lacks,
a missing row, or a row without a status fails, naming the requirement."""

import os
import re
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(REPO, "scripts", "check-security-table")
TABLE = os.path.join(REPO, "docs", "modbus-security.md")
BUILD = os.environ["IOBOARD_BUILD_DIR"]
CTEST = os.environ.get("IOBOARD_CTEST", "ctest")


def run_checker(table):
    done = subprocess.run(["/usr/bin/python3", CHECKER, "--build", BUILD, "--ctest", CTEST, "--table", table],
                          capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


class TestTheConformanceTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TABLE, encoding="utf-8") as f:
            cls.text = f.read()

    def doctored(self, text):
        """Runs the checker on a copy of the table with `text` for its content."""
        with tempfile.NamedTemporaryFile("w", suffix=".md", encoding="utf-8", delete=False) as f:
            f.write(text)
        try:
            return run_checker(f.name)
        finally:
            os.remove(f.name)

    def test_every_requirement_names_tests_that_the_suite_has(self):
        status, output = run_checker(TABLE)
        self.assertEqual(status, 0, output)

    def test_a_row_naming_a_missing_test_fails(self):
        row = re.search(r"^\| R-11 \|.*$", self.text, re.M).group(0)
        gtest_row = re.search(r"^\| R-31 \|.*$", self.text, re.M).group(0)
        for kind, name in (("python", re.search(r"`([^`]+::[^`]+)`", row)),
                           ("ctest", re.search(r"`([A-Za-z]+\.[A-Za-z]+)` \|$", gtest_row))):
            self.assertIsNotNone(name, kind)
            status, output = self.doctored(self.text.replace(f"`{name.group(1)}`", f"`{name.group(1)}_gone`", 1))
            self.assertEqual(status, 1, output)
            self.assertIn(f"the suite has no test {name.group(1)}_gone", output)
        # A file that exists but that no ctest test runs does not count either.
        status, output = self.doctored(self.text.replace(row, row.replace(
            "tests/tls/", "tests/tls/pki.py::X::y` `tests/tls/", 1)))
        self.assertEqual(status, 1, output)
        self.assertIn("R-11", output)

    def test_a_missing_row_or_status_fails(self):
        row = re.search(r"^\| R-37 \|.*\n", self.text, re.M).group(0)
        status, output = self.doctored(self.text.replace(row, ""))
        self.assertEqual(status, 1, output)
        self.assertIn("R-37: no row", output)
        status, output = self.doctored(self.text.replace(row, re.sub(r"\*\*(met|deviation)[^*]*\*\*", "fine", row, 1)))
        self.assertEqual(status, 1, output)
        self.assertIn("R-37", output)
        status, output = self.doctored(self.text.replace(row, re.sub(r"`[^`]+`", "", row)))
        self.assertEqual(status, 1, output)
        self.assertIn("R-37 (line", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
