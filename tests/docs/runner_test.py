#!/usr/bin/env python3
"""The documents' runner itself: a page of small blocks, each run as the suite runs README's, must
pass, fail or be skipped as written. A runner that let a broken command or a changed output through
would leave the documents untested."""

import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_doc_blocks.py")
PROGRAMS = [a for name in ("ioboard-sim", "ioboard-cal", "can-monitor")
            for a in ("--program", f"{name}={os.environ[name.upper().replace('-', '_')]}")]

PAGE = """\
# A page

<!-- doc-test sim: none -->

    echo one; echo two

<!-- doc-test sim: none -->

    false

<!-- doc-test sim: none -->

    $ printf 'a 1\\nb 2\\n'
    a …
    b 2

<!-- doc-test sim: none -->

    $ printf 'a 1\\nb 3\\n'
    a …
    b 2

<!-- doc-test sim: none -->

    $ printf 'a 1\\n'
    a 1
    b 2

<!-- doc-test skip: on a board -->

    systemctl reload ioboard

<!-- doc-test sim: none -->
<!-- doc-test replace: FILE => out.txt -->
<!-- doc-test after: grep -qx hello out.txt -->

    echo hello > FILE

<!-- doc-test sim: none -->
<!-- doc-test after: test -s never-written -->

    echo hello > written

Against the sim started for the block:

    mbpoll -1 -p 1502 -t 4:float -r 41 -c 3 127.0.0.1

and a route it does not have:

    curl -s localhost:1503/api/no-such-route

<!-- doc-test sim: none -->
<!-- doc-test upto: false -->

    true
    false

<!-- doc-test sim: none -->
<!-- doc-test output-of: printf 'x\\nstart /abs/path\\ny\\nend\\n' -->
<!-- doc-test ignore: (a note) -->

    start /…/path      (a note)
    end

<!-- doc-test sim: none -->
<!-- doc-test output-of: printf 'end\\nstart /abs/path\\n' -->

    start /…/path
    end

<!-- doc-test sim: none -->
<!-- doc-test stop-when: waiting -->

    sh -c 'echo waiting; exec sleep 600'

<!-- doc-test sim: none -->
<!-- doc-test answer: press Enter => echo answered > answer -->
<!-- doc-test after: test -f answer -->

    $ sh -c 'echo press Enter; read line; echo got it'
    press Enter
    got it

<!-- doc-test sim: none -->

    import sys
    sys.exit(3)

<!-- doc-test file: the-file -->

    one
    two

<!-- doc-test file: the-file -->

    one
    three
"""


class Runner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = tempfile.mkdtemp(prefix="doc-runner-")
        with open(os.path.join(cls.source, "page.md"), "w", encoding="utf-8") as f:
            f.write(PAGE)
        with open(os.path.join(cls.source, "the-file"), "w", encoding="utf-8") as f:
            f.write("one\ntwo\n")
        listed = subprocess.run([sys.executable, RUNNER, "--list", cls.source, "page.md"], capture_output=True,
                                text=True, check=True)
        cls.blocks = listed.stdout.split()

    def run_block(self, index):
        run = subprocess.run([sys.executable, RUNNER, "--block", self.blocks[index], "--source", self.source]
                             + PROGRAMS, capture_output=True, text=True, timeout=280)
        return run.returncode, run.stdout + run.stderr

    def test_every_block_is_listed_with_its_line(self):
        self.assertEqual(len(self.blocks), 18)
        self.assertEqual(self.blocks[0], "page.md:5")

    def test_each_block_passes_fails_or_is_skipped_as_written(self):
        cases = [  # (block, exit status, what its report says)
            (0, 0, ""),
            (1, 1, "page.md:9: `false` exited 1"),
            (2, 0, ""),
            (3, 1, "where the document shows"),
            (4, 1, "where the document shows"),  # a shown line that did not come
            (5, 77, "not run here: on a board"),
            (6, 0, ""),
            (7, 1, "the check after the block"),
            (10, 0, ""),  # upto leaves out the line for a board
            (11, 0, ""),
            (12, 1, "where the document shows"),  # shown lines out of order
            (13, 0, ""),
            (14, 0, ""),
            (15, 1, "exited 3"),
            (16, 0, ""),
            (17, 1, "no longer the-file word for word"),
        ]
        for block, status, says in cases:
            with self.subTest(block=self.blocks[block]):
                got, report = self.run_block(block)
                self.assertEqual(got, status, report)
                self.assertIn(says, report)

    def test_commands_against_the_sim_fail_when_the_sim_refuses_them(self):
        status, report = self.run_block(8)  # mbpoll against the sim started for the block
        self.assertEqual(status, 0, report)
        status, report = self.run_block(9)  # an unknown route: curl fails on the HTTP error
        self.assertEqual(status, 1, report)
        self.assertIn("exited 22", report)


if __name__ == "__main__":
    unittest.main()
