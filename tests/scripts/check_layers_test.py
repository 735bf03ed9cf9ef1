#!/usr/bin/env python3
"""scripts/check-layers on small trees of its own: a board folder's direct clock reads and timed
waits are refused with their file and line, the seam's calls, untimed waits and comments pass."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            target = pathlib.Path(root) / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
        result = subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)
        return result.returncode, result.stderr


def main():
    failures = []
    refused = {
        "poll(fds, 2, 100);": "calls poll",
        "clock_gettime(CLOCK_MONOTONIC, &now);": "calls clock_gettime",
        "std::this_thread::sleep_for(OLED_RESET_LOW);": "calls this_thread::sleep_for",
        "const auto now = std::chrono::steady_clock::now();": "calls steady_clock",
        "epoll_wait(epoll_fd, events, 10, timeout_ms);": "calls epoll_wait",
        "changed.wait_for(lock, std::chrono::milliseconds(5));": "calls wait_for",
        "nanosleep(&left, &left);": "calls nanosleep",
    }
    for line, said in refused.items():
        code, errors = run({"can/link.cpp": f"void f() {{\n    {line}\n}}\n"})
        if code == 0 or f"can/link.cpp:2 {said}" not in errors:
            failures.append(f"{line!r} was not refused as '{said}' (exit {code}): {errors}")
    passed = [
        "board_poll(fds, 2, 100);",
        "board_clock_gettime(CLOCK_MONOTONIC, &now);",
        "poll(fds, 2, -1);",
        "epoll_wait(epoll_fd, &got, 1, -1);",
        "// poll(fds, 2, 100) would not follow the board clock",
        "const int64_t board_time_ms = monotonic_ns();",
    ]
    for line in passed:
        code, errors = run({"zigbee/wait.cpp": f"void f() {{\n    {line}\n}}\n"})
        if code != 0:
            failures.append(f"{line!r} was refused: {errors}")
    # The seam's own body on the board is the system calls.
    code, errors = run({"platform/board_linux.cpp": "int board_poll() { return poll(f, n, t); }\n"})
    if code != 0:
        failures.append(f"the board's seam was refused: {errors}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
