// The board program's console: its two streams taken from pipes, cut into lines, kept and logged.
#include "sim/runtime/console.h"

#include "sim/runtime/board_clock.h"
#include "sim/runtime/thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

// Where a sanitizer writes its reports; present in sanitizer builds only.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

constexpr const char SIM_PREFIX[] = "ioboard-sim: ";
// Room for a burst of the board's output while the console's thread is busy.
constexpr int PIPE_BYTES = 1 << 20;

// A slow or stalled sink (a terminal nobody reads, a disk that hangs) holds only its own thread:
// the console queues what it writes there up to SIM_CONSOLE_SINK_BYTES, drops the lines beyond
// and counts them, so that reading the board's pipes never waits.
struct Piece {
    bool error;        // for the terminal's standard error (else its standard output)
    std::string bytes; // whole lines
};
struct Sink {
    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    std::deque<Piece> queue;
    size_t queued = 0;    // the queue's memory: each piece's bytes and its own size
    bool writing = false; // the thread writes a piece it took
    bool stopping = false;
    uint64_t dropped = 0;       // lines dropped since the last note about it
    uint64_t dropped_total = 0; // and ever

    // The thread's own, set before it starts.
    SimThread thread{};
    int out_fd = -1, err_fd = -1; // the terminal's
    int log_fd = -1;              // the log's, and its state
    std::string log_path;
    size_t log_cap = 0, log_size = 0;
    bool log_failing = false; // the last write failed, and it was said
    uint64_t log_lost = 0;    // lines lost to failed writes since it was said
    uint64_t log_lost_total = 0;
};

struct Console {
    std::mutex mutex; // guards what follows, and the sinks' pointers
    SimConsoleLog ring;
    std::string partial[2]; // [error]: bytes waiting for their line end
    std::string log_path;
    Sink *log = nullptr;      // while a log is open
    Sink *terminal = nullptr; // while the capture is on
    bool echo = false;
};
Console console;

// The capture's own state: only sim_console_capture and sim_console_stop change it.
std::mutex capture_mutex;
SimThread reader;
int pipe_out = -1;
int pipe_err = -1;
int stop_event = -1;
int capture_out = -1, capture_err = -1; // the terminal's descriptors, put back at the stop
FILE *terminal_stream = nullptr;
std::atomic<int> terminal_error_fd{STDERR_FILENO};
static_assert(std::atomic<int>::is_always_lock_free);

// Writes all of `bytes`; how many were written (fewer, with errno, when the descriptor fails).
size_t write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// The length of the UTF-8 sequence at text[at], or 0 when the bytes there are not one.
size_t utf8_length(const std::string &text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing beyond U+10FFFF
    } else
        return 0;
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return length;
}

// The text with every byte that is not part of a UTF-8 sequence replaced by U+FFFD, so that the
// control interface can always send it as JSON.
std::string valid_utf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

int64_t board_now_ns() {
    return sim_clock_realtime_ns();
}

// Opens the log for appending, regular files alone: a FIFO or device would hold its writer, a
// symbolic link would write elsewhere. -1 with the reason on `why`.
int open_log(const std::string &path, int extra_flags, std::string &why) {
    const int fd = open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags, 0666);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
    const int reason = errno;
    if (fd >= 0) close(fd);
    if (fd >= 0 || reason == ENXIO)
        why = "it is not a regular file";
    else if (reason == ELOOP)
        why = "it is a symbolic link";
    else
        why = strerror(reason);
    return -1;
}

// What a piece holds of a queue's bound: short lines cost their bookkeeping too.
size_t queued_size(const std::string &bytes) {
    return sizeof(Piece) + bytes.size();
}

// Queues `bytes` on a sink; false when they do not fit, and are dropped.
bool sink_push(Sink &sink, bool error, std::string bytes) {
    std::lock_guard lock(sink.mutex);
    if (sink.queued + queued_size(bytes) > SIM_CONSOLE_SINK_BYTES) {
        ++sink.dropped;
        ++sink.dropped_total;
        return false;
    }
    sink.queued += queued_size(bytes);
    sink.queue.push_back({error, std::move(bytes)});
    sink.changed.notify_all();
    return true;
}

// Under console.mutex: one of the sim's own lines to the terminal's standard error, or straight to
// descriptor 2 when the capture is off (it is the terminal then).
void say_locked(const std::string &line) {
    if (console.terminal != nullptr)
        sink_push(*console.terminal, true, line + "\n");
    else
        write_all(STDERR_FILENO, line + "\n");
}

void say(const std::string &line) {
    std::lock_guard lock(console.mutex);
    say_locked(line);
}

// Under console.mutex: what the terminal should show. After lines were dropped there, a note of
// how many comes first, once it takes output again.
void to_terminal(bool error, std::string bytes) {
    Sink &sink = *console.terminal;
    {
        std::lock_guard lock(sink.mutex);
        if (sink.dropped > 0) {
            const std::string note = "ioboard-sim: " + std::to_string(sink.dropped) +
                                     " lines were dropped while the terminal took no output\n";
            if (sink.queued + queued_size(note) + queued_size(bytes) > SIM_CONSOLE_SINK_BYTES) {
                ++sink.dropped;
                ++sink.dropped_total;
                return;
            }
            sink.dropped = 0;
            sink.queued += queued_size(note);
            sink.queue.push_back({true, note});
        }
    }
    sink_push(sink, error, std::move(bytes));
}

// Under console.mutex: one entry for the log. Its first line dropped is said, and so is the end of
// the dropping, with the count.
void to_log(std::string entry) {
    Sink &sink = *console.log;
    uint64_t dropped_before;
    {
        std::lock_guard lock(sink.mutex);
        dropped_before = sink.dropped;
    }
    const bool taken = sink_push(sink, false, std::move(entry));
    if (!taken && dropped_before == 0)
        say_locked("ioboard-sim: the console log " + console.log_path +
                   " does not keep up: the board's lines are dropped from it until it does (GET "
                   "/api/console has them)");
    if (taken && dropped_before > 0) {
        {
            std::lock_guard lock(sink.mutex);
            sink.dropped = 0;
        }
        say_locked("ioboard-sim: the console log " + console.log_path + " keeps up again; " +
                   std::to_string(dropped_before) + " lines were dropped from it");
    }
}

// On the log's thread: one entry, rotating the file first when the entry would pass the cap. A
// write that fails (a full disk, a file size limit) is said once, and its end too.
void write_log(Sink &sink, const std::string &entry) {
    if (sink.log_fd >= 0 && sink.log_size > 0 && sink.log_size + entry.size() > sink.log_cap) {
        close(sink.log_fd);
        const std::string old = sink.log_path + ".1";
        rename(sink.log_path.c_str(), old.c_str());
        std::string why;
        sink.log_fd = open_log(sink.log_path, O_TRUNC, why);
        sink.log_size = 0;
        if (sink.log_fd < 0)
            say("ioboard-sim: cannot open the console log " + sink.log_path + " again: " + why +
                "; the board's lines are kept for GET /api/console alone");
    }
    if (sink.log_fd < 0) return;
    const size_t wrote = write_all(sink.log_fd, entry);
    if (wrote == entry.size()) {
        sink.log_size += wrote;
        if (sink.log_failing)
            say("ioboard-sim: the console log " + sink.log_path + " is written again; " +
                std::to_string(sink.log_lost) + " lines were lost");
        sink.log_failing = false;
        sink.log_lost = 0;
        return;
    }
    const int reason = errno;
    // No torn line: what part of it went in is cut off again.
    if (wrote > 0 && ftruncate(sink.log_fd, static_cast<off_t>(sink.log_size)) != 0) sink.log_size += wrote;
    ++sink.log_lost;
    ++sink.log_lost_total;
    if (!sink.log_failing)
        say("ioboard-sim: cannot write the console log " + sink.log_path + ": " + strerror(reason) +
            "; the board's lines are kept for GET /api/console, and the log goes on when it can");
    sink.log_failing = true;
}

// A sink's thread: writes what is queued, in order, until the stop and the queue's end.
void *drain_sink(void *sink_record) {
    Sink &sink = *static_cast<Sink *>(sink_record);
    for (;;) {
        Piece piece;
        {
            std::unique_lock lock(sink.mutex);
            sink.changed.wait(lock, [&] { return sink.stopping || !sink.queue.empty(); });
            if (sink.queue.empty()) return nullptr;
            piece = std::move(sink.queue.front());
            sink.queue.pop_front();
            sink.queued -= queued_size(piece.bytes);
            sink.writing = true;
        }
        if (sink.log_path.empty())
            write_all(piece.error ? sink.err_fd : sink.out_fd, piece.bytes);
        else
            write_log(sink, piece.bytes);
        std::lock_guard lock(sink.mutex);
        sink.writing = false;
        sink.changed.notify_all();
    }
}

// Waits until a sink has written what it holds, up to SIM_CONSOLE_DRAIN_MS; false when it has not.
bool sink_drained(Sink &sink) {
    std::unique_lock lock(sink.mutex);
    return sink.changed.wait_for(lock, std::chrono::milliseconds(SIM_CONSOLE_DRAIN_MS),
                                 [&] { return sink.queue.empty() && !sink.writing; });
}

// Stops a sink's thread once it has written what it holds; one that stays stuck in a write is left
// to it (the process ends it), with its descriptors. True when the sink was ended.
bool sink_end(Sink *sink) {
    if (sink == nullptr) return true;
    const bool drained = sink_drained(*sink);
    {
        std::lock_guard lock(sink->mutex);
        sink->stopping = true;
        sink->changed.notify_all();
    }
    if (!drained) {
        pthread_detach(sink->thread.id);
        return false;
    }
    sim_thread_join(sink->thread);
    for (int fd : {sink->out_fd, sink->err_fd, sink->log_fd})
        if (fd >= 0) close(fd);
    delete sink;
    return true;
}

Sink *sink_start(Sink *sink, const char *name) {
    if (sim_thread_start(sink->thread, name, drain_sink, sink)) return sink;
    delete sink;
    return nullptr;
}

// Under console.mutex: one whole line of a stream.
void take_line(bool error, const std::string &raw, int64_t now_ns) {
    const bool captured = console.terminal != nullptr;
    if (raw.compare(0, sizeof SIM_PREFIX - 1, SIM_PREFIX) == 0) {
        if (captured) to_terminal(error, raw + "\n");
        return;
    }
    if (captured && (error || console.echo)) to_terminal(error, raw + "\n");
    SimConsoleLine line{now_ns, error, valid_utf8(raw)};
    if (console.log != nullptr)
        to_log(sim_console_time_text(line.board_ns) + (error ? " stderr " : " stdout ") + raw + "\n");
    console.ring.recent.push_back(std::move(line));
    if (console.ring.recent.size() > SIM_CONSOLE_KEEP) console.ring.recent.pop_front();
    ++console.ring.total;
}

// Under console.mutex: whole lines, and pieces of SIM_CONSOLE_LINE_MAX of a longer one; with
// `flush` also what is left.
void take_lines(bool error, bool flush) {
    std::string &partial = console.partial[error];
    const int64_t now_ns = board_now_ns();
    size_t start = 0;
    for (;;) {
        const size_t end = partial.find('\n', start);
        const size_t length = (end == std::string::npos ? partial.size() : end) - start;
        if (length >= SIM_CONSOLE_LINE_MAX) {
            take_line(error, partial.substr(start, SIM_CONSOLE_LINE_MAX), now_ns);
            start += SIM_CONSOLE_LINE_MAX;
            continue;
        }
        if (end == std::string::npos) break;
        take_line(error, partial.substr(start, length), now_ns);
        start = end + 1;
    }
    partial.erase(0, start);
    if (flush && !partial.empty()) {
        take_line(error, partial, now_ns);
        partial.clear();
    }
}

// Takes what fd holds now; false at its end or on an error other than "nothing yet".
bool read_stream(int fd, bool error) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sim_console_take(error, buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The console's thread: reads both pipes until the stop, then what they still hold.
void *read_pipes(void *) {
    bool open[2] = {true, true};
    for (;;) {
        struct pollfd fds[3] = {{open[0] ? pipe_out : -1, POLLIN, 0},
                                {open[1] ? pipe_err : -1, POLLIN, 0},
                                {stop_event, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i)
            if (open[i] && fds[i].revents != 0) open[i] = read_stream(i == 0 ? pipe_out : pipe_err, i == 1);
        if (fds[2].revents != 0) break;
    }
    // The stop put the terminal back on descriptors 1 and 2 first: what the pipes hold is all.
    for (int i = 0; i < 2; ++i)
        if (open[i]) read_stream(i == 0 ? pipe_out : pipe_err, i == 1);
    return nullptr;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void set_report_fd(int fd) {
    if (__sanitizer_set_report_fd != nullptr)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
}

// Under console.mutex.
void end_partial_lines() {
    take_lines(false, true);
    take_lines(true, true);
}

} // namespace

bool sim_console_open(const std::string &log_path, size_t log_cap) {
    Sink *old;
    {
        std::lock_guard lock(console.mutex);
        old = console.log;
        console.log = nullptr;
        console.ring = {};
        console.partial[0].clear();
        console.partial[1].clear();
        console.log_path = log_path;
    }
    sink_end(old);
    std::string why;
    const int fd = open_log(log_path, 0, why);
    if (fd < 0) {
        say("ioboard-sim: cannot open the console log " + log_path + ": " + why +
            "; the board's lines are kept for GET /api/console alone");
        return false;
    }
    auto *sink = new Sink;
    sink->log_fd = fd;
    sink->log_path = log_path;
    sink->log_cap = log_cap;
    struct stat info;
    if (fstat(fd, &info) == 0) sink->log_size = static_cast<size_t>(info.st_size);
    sink = sink_start(sink, "console-log");
    if (sink == nullptr) {
        const int reason = errno;
        close(fd);
        say("ioboard-sim: cannot open the console log " + log_path + ": " + strerror(reason));
        return false;
    }
    std::lock_guard lock(console.mutex);
    console.log = sink;
    return true;
}

void sim_console_take(bool error, const char *bytes, size_t length) {
    std::lock_guard lock(console.mutex);
    console.partial[error].append(bytes, length);
    take_lines(error, false);
}

bool sim_console_flush() {
    Sink *log, *terminal;
    {
        std::lock_guard lock(console.mutex);
        end_partial_lines();
        log = console.log;
        terminal = console.terminal;
    }
    // The sinks live until sim_console_open or sim_console_stop, which are not called meanwhile.
    const bool logged = log == nullptr || sink_drained(*log);
    return (terminal == nullptr || sink_drained(*terminal)) && logged;
}

SimConsoleDrops sim_console_drops() {
    std::lock_guard lock(console.mutex);
    SimConsoleDrops drops = {};
    if (console.log != nullptr) {
        std::lock_guard sink_lock(console.log->mutex);
        drops.log_dropped = console.log->dropped_total;
    }
    if (console.terminal != nullptr) {
        std::lock_guard sink_lock(console.terminal->mutex);
        drops.terminal_dropped = console.terminal->dropped_total;
    }
    return drops;
}

bool sim_console_capture(bool echo) {
    std::lock_guard capture_lock(capture_mutex);
    if (reader.running) return true;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int terminal_out = -1, terminal_err = -1;
    const auto undo = [&] {
        const int reason = errno;
        for (int *fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &terminal_out, &terminal_err})
            close_fd(*fd);
        close_fd(stop_event);
        errno = reason;
        return false;
    };
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return undo();
    stop_event = eventfd(0, EFD_CLOEXEC);
    terminal_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    terminal_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stop_event < 0 || terminal_out < 0 || terminal_err < 0) return undo();
    for (int fd : {out_pipe[0], err_pipe[0]}) {
        fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES); // a smaller pipe only makes the board wait sooner
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    auto *sink = new Sink;
    sink->out_fd = terminal_out;
    sink->err_fd = terminal_err;
    sink = sink_start(sink, "console-tty");
    if (sink == nullptr) return undo();
    pipe_out = out_pipe[0];
    pipe_err = err_pipe[0];
    {
        std::lock_guard lock(console.mutex);
        console.echo = echo;
        console.terminal = sink;
    }
    if (!sim_thread_start(reader, "console", read_pipes, nullptr)) {
        const int reason = errno;
        {
            std::lock_guard lock(console.mutex);
            console.terminal = nullptr;
        }
        sink->out_fd = sink->err_fd = -1; // undo closes them
        sink_end(sink);
        pipe_out = pipe_err = -1;
        errno = reason;
        return undo();
    }
    capture_out = terminal_out;
    capture_err = terminal_err;
    // From here on every write to descriptors 1 and 2, the board's and its children's, is a line
    // of the console; a sanitizer's report still goes straight to the terminal.
    fflush(stdout);
    fflush(stderr);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[1]);
    close(err_pipe[1]);
    set_report_fd(terminal_err);
    terminal_error_fd.store(terminal_err);
    if (terminal_stream == nullptr) {
        const int stream_fd = fcntl(terminal_out, F_DUPFD_CLOEXEC, 3);
        terminal_stream = stream_fd < 0 ? nullptr : fdopen(stream_fd, "w");
        if (terminal_stream != nullptr) setvbuf(terminal_stream, nullptr, _IOLBF, 0);
    }
    return true;
}

void sim_console_stop() {
    std::lock_guard capture_lock(capture_mutex);
    if (reader.running) {
        fflush(stdout);
        fflush(stderr);
        if (terminal_stream != nullptr) fflush(terminal_stream);
        dup2(capture_out, STDOUT_FILENO);
        dup2(capture_err, STDERR_FILENO);
        set_report_fd(STDERR_FILENO);
        terminal_error_fd.store(STDERR_FILENO);
        const uint64_t one = 1;
        if (write(stop_event, &one, sizeof one) < 0) {}
        sim_thread_join(reader);
        Sink *terminal;
        {
            std::lock_guard lock(console.mutex);
            end_partial_lines();
            terminal = console.terminal;
            console.terminal = nullptr;
        }
        // Ended, the sink closes the terminal's copies; stuck in a write, it keeps them.
        sink_end(terminal);
        capture_out = capture_err = -1;
        close_fd(pipe_out);
        close_fd(pipe_err);
        close_fd(stop_event);
    }
    Sink *log;
    {
        std::lock_guard lock(console.mutex);
        log = console.log;
        console.log = nullptr;
    }
    sink_end(log);
}

FILE *sim_console_terminal() {
    std::lock_guard capture_lock(capture_mutex);
    return reader.running && terminal_stream != nullptr ? terminal_stream : stdout;
}

int sim_console_terminal_error_fd() {
    return terminal_error_fd.load();
}

SimConsoleLog sim_console_lines() {
    std::lock_guard lock(console.mutex);
    return console.ring;
}

std::string sim_console_time_text(int64_t board_ns) {
    int64_t seconds = board_ns / 1000000000;
    int64_t rest = board_ns % 1000000000;
    if (rest < 0) rest += 1000000000, --seconds;
    const time_t when = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) return "";
    char text[64];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset_minutes = local.tm_gmtoff / 60;
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    snprintf(text + length, sizeof text - length, ".%03d%c%02ld:%02ld", static_cast<int>(rest / 1000000),
             offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}
