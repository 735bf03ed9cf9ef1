// The board program's console: its two streams taken from pipes, cut into lines, kept and logged.
#include "sim/seam/console.h"

#include "sim/seam/board_clock.h"
#include "sim/seam/thread.h"

#include <atomic>
#include <cerrno>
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

struct Console {
    std::mutex mutex;
    SimConsoleLog ring;
    std::string partial[2]; // [error]: bytes waiting for their line end
    std::string log_path;
    size_t log_cap = SIM_CONSOLE_LOG_CAP;
    size_t log_size = 0;
    int log_fd = -1;
    // Set while the capture is on, read by take() for the echo.
    bool echo = false;
    int terminal_out = -1;
    int terminal_err = -1;
};
Console console;

// The capture's own state: only sim_console_capture and sim_console_stop change it.
std::mutex capture_mutex;
SimThread reader;
int pipe_out = -1;
int pipe_err = -1;
int stop_event = -1;
FILE *terminal_stream = nullptr;
std::atomic<int> terminal_error_fd{STDERR_FILENO};
static_assert(std::atomic<int>::is_always_lock_free);

void write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the terminal or the log is gone: the line is lost, as with stdio
        done += static_cast<size_t>(n);
    }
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
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + sim_clock_offset_ns();
}

// Under console.mutex: the log file is renamed to LOG.1 and a new one begun.
void rotate_log() {
    close(console.log_fd);
    const std::string old = console.log_path + ".1";
    rename(console.log_path.c_str(), old.c_str());
    console.log_fd =
        open(console.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    console.log_size = 0;
}

// Under console.mutex.
void log_line(const SimConsoleLine &line, const std::string &raw) {
    if (console.log_fd < 0) return;
    const std::string entry =
        sim_console_time_text(line.board_ns) + (line.error ? " stderr " : " stdout ") + raw + "\n";
    if (console.log_size > 0 && console.log_size + entry.size() > console.log_cap) rotate_log();
    if (console.log_fd < 0) return;
    write_all(console.log_fd, entry);
    console.log_size += entry.size();
}

// What take() writes to the terminal once the lock is let go.
struct TerminalWrites {
    std::string out, err;
};

// Under console.mutex: one whole line of a stream.
void take_line(bool error, const std::string &raw, int64_t now_ns, TerminalWrites &terminal) {
    const bool captured = console.terminal_out >= 0;
    if (raw.compare(0, sizeof SIM_PREFIX - 1, SIM_PREFIX) == 0) {
        (error ? terminal.err : terminal.out) += raw + "\n";
        return;
    }
    if (captured && (error || console.echo)) (error ? terminal.err : terminal.out) += raw + "\n";
    SimConsoleLine line{now_ns, error, valid_utf8(raw)};
    log_line(line, raw);
    console.ring.recent.push_back(std::move(line));
    if (console.ring.recent.size() > SIM_CONSOLE_KEEP) console.ring.recent.pop_front();
    ++console.ring.total;
}

// Under console.mutex: whole lines, and pieces of SIM_CONSOLE_LINE_MAX of a longer one; with
// `flush` also what is left.
void take_lines(bool error, bool flush, TerminalWrites &terminal) {
    std::string &partial = console.partial[error];
    const int64_t now_ns = board_now_ns();
    size_t start = 0;
    for (;;) {
        const size_t end = partial.find('\n', start);
        const size_t length = (end == std::string::npos ? partial.size() : end) - start;
        if (length >= SIM_CONSOLE_LINE_MAX) {
            take_line(error, partial.substr(start, SIM_CONSOLE_LINE_MAX), now_ns, terminal);
            start += SIM_CONSOLE_LINE_MAX;
            continue;
        }
        if (end == std::string::npos) break;
        take_line(error, partial.substr(start, length), now_ns, terminal);
        start = end + 1;
    }
    partial.erase(0, start);
    if (flush && !partial.empty()) {
        take_line(error, partial, now_ns, terminal);
        partial.clear();
    }
}

void write_terminal(const TerminalWrites &terminal, int out_fd, int err_fd) {
    if (!terminal.out.empty() && out_fd >= 0) write_all(out_fd, terminal.out);
    if (!terminal.err.empty() && err_fd >= 0) write_all(err_fd, terminal.err);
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

} // namespace

bool sim_console_open(const std::string &log_path, size_t log_cap) {
    std::lock_guard lock(console.mutex);
    close_fd(console.log_fd);
    console.ring = {};
    console.partial[0].clear();
    console.partial[1].clear();
    console.log_path = log_path;
    console.log_cap = log_cap;
    console.log_size = 0;
    console.log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (console.log_fd < 0) {
        fprintf(stderr, "ioboard-sim: cannot open the console log %s: %s\n", log_path.c_str(),
                strerror(errno));
        return false;
    }
    struct stat info;
    if (fstat(console.log_fd, &info) == 0) console.log_size = static_cast<size_t>(info.st_size);
    return true;
}

void sim_console_take(bool error, const char *bytes, size_t length) {
    TerminalWrites terminal;
    int out_fd, err_fd;
    {
        std::lock_guard lock(console.mutex);
        console.partial[error].append(bytes, length);
        take_lines(error, false, terminal);
        out_fd = console.terminal_out;
        err_fd = console.terminal_err;
    }
    write_terminal(terminal, out_fd, err_fd);
}

void sim_console_flush() {
    TerminalWrites terminal;
    int out_fd, err_fd;
    {
        std::lock_guard lock(console.mutex);
        take_lines(false, true, terminal);
        take_lines(true, true, terminal);
        out_fd = console.terminal_out;
        err_fd = console.terminal_err;
    }
    write_terminal(terminal, out_fd, err_fd);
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
    pipe_out = out_pipe[0];
    pipe_err = err_pipe[0];
    {
        std::lock_guard lock(console.mutex);
        console.echo = echo;
        console.terminal_out = terminal_out;
        console.terminal_err = terminal_err;
    }
    if (!sim_thread_start(reader, "console", read_pipes, nullptr)) {
        std::lock_guard lock(console.mutex);
        console.terminal_out = console.terminal_err = -1;
        pipe_out = pipe_err = -1;
        return undo();
    }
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
        int terminal_out, terminal_err;
        {
            std::lock_guard lock(console.mutex);
            terminal_out = console.terminal_out;
            terminal_err = console.terminal_err;
        }
        dup2(terminal_out, STDOUT_FILENO);
        dup2(terminal_err, STDERR_FILENO);
        set_report_fd(STDERR_FILENO);
        terminal_error_fd.store(STDERR_FILENO);
        const uint64_t one = 1;
        if (write(stop_event, &one, sizeof one) < 0) {}
        sim_thread_join(reader);
        sim_console_flush();
        {
            std::lock_guard lock(console.mutex);
            console.terminal_out = console.terminal_err = -1;
        }
        close_fd(terminal_out);
        close_fd(terminal_err);
        close_fd(pipe_out);
        close_fd(pipe_err);
        close_fd(stop_event);
    }
    std::lock_guard lock(console.mutex);
    close_fd(console.log_fd);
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
