// The board program's console: what it writes on standard output and standard error, cut into
// lines stamped with the board clock, kept in a ring for the control interface and appended to a
// log file that is rotated at a size cap (LOG -> LOG.1). Standard error always goes on to the
// terminal, standard output only when echo is asked for. Lines that begin "ioboard-sim: " are the
// sim's own: they go to the terminal alone and are neither kept nor logged.
// The board never waits for the log or the terminal: each is written by a thread of its own from a
// bounded queue, and what does not fit is dropped, counted and said on the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

// The lines the ring keeps, the longest line (a longer one is cut into pieces of this length) and
// the log's default cap: the log and its one rotated file hold at most twice the cap.
constexpr size_t SIM_CONSOLE_KEEP = 2000;
constexpr size_t SIM_CONSOLE_LINE_MAX = 4096;
constexpr size_t SIM_CONSOLE_LOG_CAP = 4 * 1024 * 1024;
// The bytes queued for the log and for the terminal, each; and how long the stop waits for a sink
// to write what it holds before it leaves the rest.
constexpr size_t SIM_CONSOLE_SINK_BYTES = 1024 * 1024;
constexpr int SIM_CONSOLE_DRAIN_MS = 2000;

struct SimConsoleLine {
    int64_t board_ns; // the board clock when the line was read, ns since the epoch
    bool error;       // from standard error
    std::string text; // without its line end; valid UTF-8 (a byte that is not becomes U+FFFD)
};
struct SimConsoleLog {
    std::deque<SimConsoleLine> recent; // the newest SIM_CONSOLE_KEEP lines, oldest first
    uint64_t total = 0; // lines ever kept; line i of `recent` is number total - recent.size() + i
};

// Opens (appending) the log at `log_path` with its cap, and empties the ring. False, with a line
// on standard error, when the log cannot be opened or is not a regular file (a symbolic link, a
// FIFO, a device): the console then keeps lines in the ring alone.
bool sim_console_open(const std::string &log_path, size_t log_cap = SIM_CONSOLE_LOG_CAP);

// Takes `length` bytes the board wrote on one stream: whole lines are kept and logged, the rest
// waits for its line end. Safe from any thread.
void sim_console_take(bool error, const char *bytes, size_t length);
// Ends a line left waiting for its line end on each stream, and waits (up to SIM_CONSOLE_DRAIN_MS)
// until the log and the terminal have been written what is queued for them: false when one has not.
bool sim_console_flush();

// Lines dropped because the log or the terminal did not take them fast enough, since they opened.
struct SimConsoleDrops {
    uint64_t log_dropped;
    uint64_t terminal_dropped;
};
SimConsoleDrops sim_console_drops();

// Puts descriptors 1 and 2 onto pipes read by a thread of the console, which takes what arrives;
// the terminal's descriptors are kept for the echo and for sim_console_terminal. With `echo` the
// board's standard output goes on to the terminal too. False (with errno) when the pipes or the
// thread cannot be had: descriptors 1 and 2 then stay as they were.
bool sim_console_capture(bool echo);
// Puts descriptors 1 and 2 back onto the terminal, takes what the pipes still hold and stops the
// thread; closes the log. Nothing when the console was never started.
void sim_console_stop();

// The stream for the sim's own lines to the terminal's standard output: stdout until the capture,
// then one on the terminal's descriptor, line-buffered.
FILE *sim_console_terminal();

// The terminal's standard error descriptor: 2, or its copy while the capture is on, for a line
// that must reach the terminal from a signal handler. Async-signal-safe.
int sim_console_terminal_error_fd();

// A copy of the ring.
SimConsoleLog sim_console_lines();

// The board clock's reading as local time with its offset, "2027-01-01T05:40:12.345-05:00".
std::string sim_console_time_text(int64_t board_ns);
