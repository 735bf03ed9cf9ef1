#!/usr/bin/env python3
"""scripts/install-deps beside another apt that holds apt's locks, on an apt tree of its own (the
machine's apt is never touched): it says once which process it waits for, goes on when the lock
is freed, and fails with a line naming the holder when the lock stays held past its time-out."""
import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps")
LONG = 120  # seconds a step may take on a loaded machine; only a hang reaches it


def apt_tree(root):
    """An empty apt and dpkg state under root, and the configuration that points apt at it."""
    for d in ("lists/partial", "cache/archives/partial", "dpkg/updates", "dpkg/info", "etc/sources.list.d",
              "etc/apt.conf.d", "etc/preferences.d", "log"):
        os.makedirs(os.path.join(root, d))
    for f in ("dpkg/status", "etc/sources.list"):
        open(os.path.join(root, f), "w").close()
    conf = os.path.join(root, "apt.conf")
    with open(conf, "w") as out:
        out.write(f'''Dir::State::Lists "{root}/lists";
Dir::State::status "{root}/dpkg/status";
Dir::Cache "{root}/cache";
Dir::Etc::sourcelist "{root}/etc/sources.list";
Dir::Etc::sourceparts "{root}/etc/sources.list.d";
Dir::Etc::parts "{root}/etc/apt.conf.d";
Dir::Etc::preferencesparts "{root}/etc/preferences.d";
Dir::Log "{root}/log";
DPkg::Options:: "--admindir={root}/dpkg";
''')
    return conf


class Run:
    """install-deps running, its standard error read line by line as it comes."""

    def __init__(self, env):
        self.process = subprocess.Popen([SCRIPT, "sim"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.err = []
        self.out = ""

    def wait_for_line(self, start):
        """Reads standard error until a line starts so; False if the script ends first."""
        while True:
            for line in self.err:
                if line.startswith(start):
                    return True
            line = self.process.stderr.readline()
            if not line:
                return False
            self.err.append(line.rstrip("\n"))

    def finish(self):
        out, err = self.process.communicate(timeout=LONG)
        self.out += out
        self.err += err.splitlines()
        return self.process.returncode


class InstallDepsWaitsForApt(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="install-deps-test-")
        self.root = self.dir.name
        self.env = dict(os.environ, APT_CONFIG=apt_tree(self.root), IOBOARD_APT_LOCK_TIMEOUT="60")
        with open("/proc/self/comm") as comm:
            self.holder = f"process {os.getpid()} ({comm.read().strip()})"
        # Never the machine's apt: the tree must be the one apt is pointed at.
        lists = subprocess.run(["apt-config", "shell", "L", "Dir::State::Lists/d"], env=self.env,
                               capture_output=True, text=True, check=True).stdout
        self.assertIn(self.root, lists)

    def tearDown(self):
        self.dir.cleanup()

    def hold(self, name):
        """Holds the lock file as apt and dpkg do (an fcntl lock), until released."""
        fd = os.open(os.path.join(self.root, name), os.O_RDWR | os.O_CREAT, 0o640)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        return fd

    def test_a_held_lock_is_waited_for_and_said_once(self):
        # The lists' lock stops apt-get update, dpkg's front end's stops apt-get install.
        for name, before in (("lists/lock", ""), ("dpkg/lock-frontend", "Reading package lists")):
            with self.subTest(lock=name):
                held = self.hold(name)
                run = Run(self.env)
                waiting = f"install-deps: waiting up to 60 s for {self.root}/{name}, held by {self.holder}"
                self.assertTrue(run.wait_for_line(waiting), run.err)
                os.close(held)  # frees the lock
                status = run.finish()
                self.assertEqual([line for line in run.err if line.startswith("install-deps:")], [waiting])
                self.assertIn(before, run.out)
                # apt went on once the lock was free: it finds none of the packages in this empty tree.
                self.assertIn("E: Unable to locate package cmake", run.err)
                self.assertEqual(status, 100, run.err)

    def test_a_lock_held_past_the_time_out_fails_naming_the_holder(self):
        for name in ("lists/lock", "dpkg/lock-frontend"):
            with self.subTest(lock=name):
                held = self.hold(name)
                env = dict(self.env, IOBOARD_APT_LOCK_TIMEOUT="2")
                run = Run(env)
                status = run.finish()
                os.close(held)
                lines = [line for line in run.err if line.startswith("install-deps:")]
                self.assertEqual(lines, [
                    f"install-deps: waiting up to 2 s for {self.root}/{name}, held by {self.holder}",
                    f"install-deps: {self.root}/{name} is still held by {self.holder} after 2 s; "
                    "run this again once it is done",
                ])
                self.assertEqual(status, 1)
                self.assertNotIn("E: ", "\n".join(run.err))

    def test_a_time_out_that_is_not_a_number_is_refused(self):
        for value in ("0", "5m", "-1", "1e3", "9999999", "$(id)"):
            with self.subTest(value=value):
                result = subprocess.run([SCRIPT, "sim"], env=dict(self.env, IOBOARD_APT_LOCK_TIMEOUT=value),
                                        capture_output=True, text=True, timeout=LONG)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, "install-deps: IOBOARD_APT_LOCK_TIMEOUT must be a whole "
                                 f"number of seconds, not '{value}'\n")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("install-deps runs apt through sudo when not root, which leaves this test's apt tree: skipped")
        sys.exit(77)
    unittest.main()
