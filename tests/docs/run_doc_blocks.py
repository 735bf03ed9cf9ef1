#!/usr/bin/env python3
"""Runs the command blocks of the Markdown documents as a reader would type them.

Every indented code block of README.md and docs/*.md is one case. Each runs in a network namespace
of its own and a fresh folder laid out like a checkout (the tree's folders linked in, the built
programs on PATH and under build/release/), with a simulated board started there on its default
ports and root (./board), so the commands run verbatim. A block fails when a command fails, or
when the output it shows no longer matches (an ellipsis "…" stands for any text).

A block may be preceded by markers, one per line, before the blank line above it:

    <!-- doc-test skip: WHY -->            not run here (a real board, the CI command itself, ...)
    <!-- doc-test sim: ARGS -->            options for the sim started before the block; "none": no sim
    <!-- doc-test before: COMMAND -->      runs first, after the sim is ready (may repeat)
    <!-- doc-test stop-sim -->             stops the sim (cleanly) before the block runs
    <!-- doc-test after: COMMAND -->       a check that runs after the block (may repeat)
    <!-- doc-test replace: OLD => NEW -->  a placeholder of the text and what it stands for
    <!-- doc-test upto: TEXT -->           runs the block up to the line starting with TEXT (the
                                           rest is for a board)
    <!-- doc-test stop-when: TEXT -->      a command that prints TEXT is stopped with Ctrl-C (SIGINT)
    <!-- doc-test expect: TEXT -->         the block's output contains TEXT
    <!-- doc-test answer: TEXT => COMMAND -->  when a command asks with TEXT, runs COMMAND, then
                                           presses Enter
    <!-- doc-test run: COMMAND -->         the block is a file ({file}) that COMMAND runs
    <!-- doc-test file: PATH -->           the block is the tree's file PATH, word for word
    <!-- doc-test output-of: COMMAND -->   the block is what COMMAND prints: every line shown comes,
                                           in order
    <!-- doc-test in-output-of: COMMAND --> every line of the block is a line of what COMMAND prints
    <!-- doc-test ignore: TEXT -->         a reader's note inside the shown text, left out when matching

A block whose lines begin with "$ " is a session: each command's output is the lines below it, all
of them. Python (a block starting with import, from or def) runs with python3, or as `run:` says.

Usage: run_doc_blocks.py --list SOURCE FILE...
       run_doc_blocks.py --block FILE:LINE --source SOURCE --program NAME=PATH...
Exit status: 0 passed, 1 failed, 77 marked as not run here.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
MARKER = re.compile(r"^<!-- doc-test ([a-z-]+)(?::\s*(.*?))?\s*-->$")
ELLIPSIS = "…"
COMMAND_TIMEOUT_S = 120
SIM_READY_TIMEOUT_S = 60
SIM_STOP_TIMEOUT_S = 30
# What a sanitizer or the board prints when something went wrong inside the sim.
SIM_FAULTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")
# PATH inside a case: the programs under test first, then the system's own tools only.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    pass


# --- reading the blocks ---------------------------------------------------------------------------


class Block:
    def __init__(self, path, line, lines, markers):
        self.path = path  # as given, relative to the source tree
        self.line = line  # one-based line of the block's first line
        self.lines = lines  # the block's lines without their indent
        self.markers = markers  # [(key, value)] in the order written

    def values(self, key):
        return [value for k, value in self.markers if k == key]

    def value(self, key, default=None):
        found = self.values(key)
        return found[-1] if found else default

    def has(self, key):
        return any(k == key for k, _ in self.markers)

    def where(self, offset=0):
        return f"{self.path}:{self.line + offset}"


def read_blocks(source, path):
    """The indented code blocks of a Markdown file, with the markers above each."""
    with open(os.path.join(source, path), encoding="utf-8") as f:
        text = f.read().split("\n")
    blocks = []
    i = 0
    previous_blank = True
    in_fence = False
    while i < len(text):
        line = text[i]
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        if not in_fence and previous_blank and line.startswith("    ") and line.strip():
            start = i
            while i < len(text) and (text[i].startswith("    ") or not text[i].strip()):
                i += 1
            end = i
            while not text[end - 1].strip():
                end -= 1
            markers = []
            j = start - 1
            while j >= 0 and not text[j].strip():
                j -= 1
            while j >= 0 and MARKER.match(text[j].strip()):
                m = MARKER.match(text[j].strip())
                markers.insert(0, (m.group(1), m.group(2) or ""))
                j -= 1
            blocks.append(Block(path, start + 1, [l[4:] for l in text[start:end]], markers))
            previous_blank = False
            i = end
            continue
        previous_blank = not line.strip()
        i += 1
    return blocks


def find_block(source, where):
    path, _, line = where.rpartition(":")
    for block in read_blocks(source, path):
        if block.line == int(line):
            return block
    raise Failure(f"{where}: no code block starts there (the document changed: configure again)")


class Command:
    def __init__(self, offset, text, shown):
        self.offset = offset  # line of the command within its block
        self.text = text
        self.shown = shown  # the output a session shows, or None


def commands_of(block):
    """The block's commands: logical lines (a trailing backslash or pipe continues one) or, in a session,
    the lines after "$ " with the output below each."""
    lines = list(block.lines)
    upto = block.value("upto")
    if upto is not None:
        cut = [n for n, l in enumerate(lines) if l.startswith(upto)]
        if not cut:
            raise Failure(f"{block.where()}: no line starts with '{upto}' (upto)")
        lines = lines[: cut[0]]
    for old, new in (pair.split(" => ", 1) for pair in block.values("replace")):
        lines = [l.replace(old, new) for l in lines]
    commands = []
    session = any(l.startswith("$ ") for l in lines)
    n = 0
    while n < len(lines):
        line = lines[n]
        if session and not line.startswith("$ "):
            if not commands:
                raise Failure(f"{block.where(n)}: output before the first command of a session")
            commands[-1].shown.append(line)
            n += 1
            continue
        start = n
        text = line[2:] if session else line
        while text.endswith(("\\", "|")) and n + 1 < len(lines):
            n += 1
            text = text + "\n" + lines[n]
        n += 1
        if text.strip() and not text.lstrip().startswith("#"):
            commands.append(Command(start, text, [] if session else None))
    return commands


# --- matching shown text --------------------------------------------------------------------------


def pattern(shown, whole_line=True):
    parts = [re.escape(p) for p in shown.rstrip().split(ELLIPSIS)]
    return re.compile(("^" if whole_line else "") + ".*".join(parts) + (r"\Z" if whole_line else ""), re.S)


def without_notes(block, lines):
    out = []
    for line in lines:
        for note in block.values("ignore"):
            line = line.replace(note, "")
        out.append(line.rstrip())
    return out


def match_all(shown, got):
    """Every shown line matches its own line of the output, and there are as many."""
    if len(shown) != len(got):
        return False
    return all(pattern(s).match(g.rstrip()) for s, g in zip(shown, got))


def match_in_order(shown, got):
    """The shown lines come in the output in this order (other lines may come between)."""
    k = 0
    for line in got:
        if k < len(shown) and pattern(shown[k]).match(line.rstrip()):
            k += 1
    return k == len(shown)


# --- the case's folder, namespace and sim ---------------------------------------------------------


def in_own_network():
    """Re-runs this process in a new network namespace with loopback up (once)."""
    if os.environ.get("IOBOARD_DOC_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return None
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    env = dict(os.environ, IOBOARD_DOC_NETNS="1")
    return subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode


def lay_out(folder, source, programs):
    """A folder that looks like a checkout after scripts/run-sim: the tree's folders linked, the
    programs under build/release/ and on PATH (curl fails on an HTTP error, as a script would
    want)."""
    for name in os.listdir(source):
        if name in ("build", ".git") or name.startswith("."):
            continue
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    tools = os.path.join(folder, "build", "release", "tools")
    os.makedirs(tools)
    bin_dir = os.path.join(folder, ".doc-bin")
    os.makedirs(bin_dir)
    for name, path in programs.items():
        os.symlink(path, os.path.join(bin_dir, name))
        os.symlink(path, os.path.join(tools if name != "ioboard-sim" else os.path.dirname(tools), name))
    with open(os.path.join(bin_dir, "curl"), "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/curl --fail-with-body "$@"\n')
    os.chmod(os.path.join(bin_dir, "curl"), 0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("IOBOARD_")}
    env.update(PATH=bin_dir + ":" + SYSTEM_PATH, HOME=folder, PYTHONDONTWRITEBYTECODE="1", LC_ALL="C.UTF-8")
    env.pop("PYTHONPATH", None)
    return env


class Output:
    """A child's merged output, read as it comes."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, predicate, timeout):
        """Waits until predicate(lines) holds or the child ends; whether it held."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                if predicate(self.lines):
                    return True
                if not self.thread.is_alive() or time.monotonic() > deadline:
                    return predicate(self.lines)
                self.changed.wait(0.2)

    def text(self):
        with self.changed:
            return "\n".join(self.lines)


class Sim:
    def __init__(self, folder, env, args):
        self.process = subprocess.Popen(["ioboard-sim"] + args, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.output = Output(self.process)
        if not self.output.wait_for(lambda lines: "ioboard-sim: ready" in lines, SIM_READY_TIMEOUT_S):
            self.process.kill()
            self.process.wait()
            raise Failure("the sim did not get ready:\n" + self.output.text())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(SIM_STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the sim did not stop on SIGTERM:\n" + self.output.text())
        self.output.thread.join()
        text = self.output.text()
        if status != 0 or any(fault in text for fault in SIM_FAULTS):
            raise Failure(f"the sim ended with status {status}:\n{text}")


def run_command(text, folder, env, stop_when=None, answers=()):
    """Runs one command line with bash; its status (0 also when stopped on purpose) and output."""
    process = subprocess.Popen(["bash", "-o", "pipefail", "-c", text], cwd=folder, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    output = Output(process)
    pending = list(answers)
    if not pending:
        process.stdin.close()  # a command that reads its input meets its end at once
    stopped = False
    deadline = time.monotonic() + COMMAND_TIMEOUT_S

    def something_to_do(lines):
        if process.poll() is not None:
            return True
        joined = "\n".join(lines)
        return (stop_when is not None and stop_when in joined) or any(ask in joined for ask, _ in pending)

    while process.poll() is None and time.monotonic() < deadline:
        output.wait_for(something_to_do, max(0.0, deadline - time.monotonic()))
        joined = output.text()
        if stop_when is not None and stop_when in joined and not stopped:
            os.killpg(process.pid, signal.SIGINT)
            stopped = True
        for entry in list(pending):
            ask, answer = entry
            if ask in joined:
                pending.remove(entry)
                done = subprocess.run(["bash", "-o", "pipefail", "-c", answer], cwd=folder, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=COMMAND_TIMEOUT_S)
                if done.returncode != 0:
                    os.killpg(process.pid, signal.SIGKILL)
                    raise Failure(f"the answer `{answer}` failed ({done.returncode}):\n{done.stdout}{done.stderr}")
                try:
                    process.stdin.write(b"\n")
                    process.stdin.flush()
                except BrokenPipeError:
                    pass  # it ended meanwhile; its status tells
        if stopped:
            break
    try:
        status = process.wait(max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        output.thread.join()
        raise Failure(f"still running after {COMMAND_TIMEOUT_S} s:\n{output.text()}")
    try:  # what the command left running in the background ends with it
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    output.thread.join()
    if stopped and status in (-signal.SIGINT, 128 + signal.SIGINT):
        status = 0
    return status, output.lines


# --- one block ------------------------------------------------------------------------------------


def run_checked(command_text, folder, env, what):
    status, lines = run_command(command_text, folder, env)
    if status != 0:
        raise Failure(f"{what} `{command_text}` exited {status}:\n" + "\n".join(lines))


def run_block(block, source, programs):
    if block.has("skip"):
        print(f"{block.where()}: not run here: {block.value('skip')}")
        return SKIPPED
    if block.has("file"):
        with open(os.path.join(source, block.value("file")), encoding="utf-8") as f:
            want = f.read().rstrip("\n").split("\n")
        if [l.rstrip() for l in block.lines] != [l.rstrip() for l in want]:
            raise Failure(f"{block.where()}: the block is no longer {block.value('file')} word for word")
        return 0
    status = in_own_network()
    if status is not None:
        return status
    folder = tempfile.mkdtemp(prefix="doc-block-")
    try:
        env = lay_out(folder, source, programs)
        return run_in(block, folder, env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_in(block, folder, env):
    sim_args = block.value("sim", "")
    sim = None if sim_args == "none" else Sim(folder, env, sim_args.split())
    try:
        for command in block.values("before"):
            run_checked(command, folder, env, f"{block.where()}: the step before the block,")
        if block.has("stop-sim") and sim is not None:
            sim.stop()
            sim = None
        output = []
        if block.has("output-of") or block.has("in-output-of"):
            check_shown_output(block, folder, env, output)
        elif block.has("run"):
            run_as_file(block, folder, env, output)
        elif block.lines[0].startswith(("import ", "from ", "def ")):
            run_as_file(block, folder, env, output, "python3 {file}")
        else:
            run_commands(block, folder, env, output)
        for text in block.values("expect"):
            if text not in "\n".join(output):
                raise Failure(f"{block.where()}: the output lacks '{text}':\n" + "\n".join(output))
        for command in block.values("after"):
            run_checked(command, folder, env, f"{block.where()}: the check after the block,")
        if sim is not None:
            sim.stop()
            sim = None
    finally:
        if sim is not None and sim.process.poll() is None:
            sim.process.kill()
            sim.process.wait()
    return 0


def run_commands(block, folder, env, output):
    answers = [tuple(a.split(" => ", 1)) for a in block.values("answer")]
    for command in commands_of(block):
        status, lines = run_command(command.text, folder, env, block.value("stop-when"), answers)
        output.extend(lines)
        shown = "\n".join(lines)
        if status != 0 and not (command.shown and shown_refusal(command, lines)):
            raise Failure(f"{block.where(command.offset)}: `{command.text}` exited {status}:\n{shown}")
        if command.shown is not None and not match_all(without_notes(block, command.shown), lines):
            raise Failure(f"{block.where(command.offset)}: `{command.text}` printed\n{shown}\n"
                          "where the document shows\n" + "\n".join(command.shown))


def shown_refusal(command, lines):
    """A session may show a command that is refused: its one line, the program's name first."""
    program = command.text.split()[0]
    return len(command.shown) == 1 and command.shown[0].startswith(program + ": ") and match_all(command.shown, lines)


def run_as_file(block, folder, env, output, default=None):
    runner = block.value("run", default)
    name = "test_doc_block.py" if "pytest" in runner else "doc_block.py"
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write("\n".join(block.lines) + "\n")
    command = runner.replace("{file}", name)
    status, lines = run_command(command, folder, env)
    output.extend(lines)
    if status != 0:
        raise Failure(f"{block.where()}: `{command}` with the block exited {status}:\n" + "\n".join(lines))


def check_shown_output(block, folder, env, output):
    command = block.value("output-of") or block.value("in-output-of")
    status, lines = run_command(command, folder, env, block.value("stop-when"))
    output.extend(lines)
    if status != 0:
        raise Failure(f"{block.where()}: `{command}` exited {status}:\n" + "\n".join(lines))
    shown = without_notes(block, block.lines)
    if block.has("output-of"):
        ok = match_in_order(shown, lines)
    else:
        got = [" ".join(l.split()) for l in lines]
        ok = all(any(pattern(" ".join(s.split()), whole_line=False).search(g) for g in got) for s in shown)
    if not ok:
        raise Failure(f"{block.where()}: `{command}` printed\n" + "\n".join(lines) +
                      "\nwhere the document shows\n" + "\n".join(block.lines))


# --- the command line -----------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--list", nargs="+", metavar=("SOURCE", "FILE"))
    parser.add_argument("--block", metavar="FILE:LINE")
    parser.add_argument("--source")
    parser.add_argument("--program", action="append", default=[], metavar="NAME=PATH")
    args = parser.parse_args()
    if args.list:
        source, files = args.list[0], args.list[1:]
        for path in files:
            for block in read_blocks(source, path):
                print(block.where())
        return 0
    programs = dict(p.split("=", 1) for p in args.program)
    try:
        if args.block:
            return run_block(find_block(args.source, args.block), args.source, programs)
    except Failure as e:
        where = args.block
        message = str(e) if str(e).startswith(where.rpartition(":")[0]) else f"{where}: {e}"
        print(f"FAILED {message}", file=sys.stderr)
        return 1
    parser.print_usage()
    return 2


if __name__ == "__main__":
    sys.exit(main())
