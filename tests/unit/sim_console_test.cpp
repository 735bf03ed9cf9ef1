// The board program's console: lines cut from what the board writes, the ring's numbering, the
// log's size cap and rotation, the board's local time, and the capture of descriptors 1 and 2.
#include "fresh_process.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/console.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> file_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(file_text(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The texts the ring holds, "E:" before a line of standard error.
std::vector<std::string> ring_texts() {
    std::vector<std::string> texts;
    for (const SimConsoleLine &line : sim_console_lines().recent)
        texts.push_back((line.error ? "E:" : "") + line.text);
    return texts;
}

// Everything that comes from `fd` until its end.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(SimConsole, CutsLinesPerStreamAndKeepsThemNumbered) {
    TempDir dir;
    ASSERT_TRUE(sim_console_open(dir.path() + "/console.log"));
    const std::string long_line(SIM_CONSOLE_LINE_MAX + 10, 'x');
    const struct {
        bool error;
        std::string bytes;
    } writes[] = {
        {false, "stty -F/dev/ttyS1 9600\n"},
        {false, "IA:5.00, "}, // a line written in pieces waits for its end
        {true, "Unsupported parity\n"},
        {false, "IB:5.00\nrecv rs485-1:8\n"},
        {false, "ioboard-sim: a line of the sim's own\n"},
        {false, long_line + "\n"},
        {true, "bad \xFF byte, good \xC3\xA9\n"},
        {false, "\n"},
        {false, "no end yet"},
    };
    for (const auto &w : writes)
        sim_console_take(w.error, w.bytes.data(), w.bytes.size());
    const std::vector<std::string> expected = {
        "stty -F/dev/ttyS1 9600",
        "E:Unsupported parity",
        "IA:5.00, IB:5.00",
        "recv rs485-1:8",
        std::string(SIM_CONSOLE_LINE_MAX, 'x'),
        std::string(10, 'x'),
        "E:bad \xEF\xBF\xBD byte, good \xC3\xA9",
        "",
    };
    EXPECT_EQ(ring_texts(), expected);
    sim_console_flush();
    EXPECT_EQ(ring_texts().back(), "no end yet") << "the flush ends the waiting line";
    const SimConsoleLog log = sim_console_lines();
    EXPECT_EQ(log.total, expected.size() + 1) << "the sim's own line is not one of the board's";

    // The log holds the same lines as the board wrote them, each stamped and named by its stream.
    const std::vector<std::string> logged = file_lines(dir.path() + "/console.log");
    ASSERT_EQ(logged.size(), expected.size() + 1);
    for (size_t i = 0; i < logged.size(); ++i) {
        const std::string &entry = logged[i];
        const size_t blank = entry.find(' ');
        ASSERT_NE(blank, std::string::npos) << entry;
        EXPECT_EQ(entry.substr(0, blank), sim_console_time_text(log.recent[i].board_ns));
        const std::string rest = entry.substr(blank + 1);
        EXPECT_EQ(rest.substr(0, 7), log.recent[i].error ? "stderr " : "stdout ") << entry;
    }
    EXPECT_EQ(logged[6].substr(logged[6].find(' ') + 8), "bad \xFF byte, good \xC3\xA9")
        << "the log keeps the board's bytes";
    sim_console_stop();
}

TEST(SimConsole, RingKeepsTheNewestLinesWithTheirNumbers) {
    TempDir dir;
    ASSERT_TRUE(sim_console_open(dir.path() + "/console.log"));
    for (size_t i = 0; i < SIM_CONSOLE_KEEP + 5; ++i) {
        const std::string line = std::string("line ").append(std::to_string(i)).append("\n");
        sim_console_take(false, line.data(), line.size());
    }
    const SimConsoleLog log = sim_console_lines();
    EXPECT_EQ(log.total, SIM_CONSOLE_KEEP + 5);
    ASSERT_EQ(log.recent.size(), SIM_CONSOLE_KEEP);
    EXPECT_EQ(log.recent.front().text, "line 5");
    EXPECT_EQ(log.recent.back().text, std::string("line ").append(std::to_string(SIM_CONSOLE_KEEP + 4)));
    // Opening the console again starts a new numbering.
    ASSERT_TRUE(sim_console_open(dir.path() + "/console.log"));
    EXPECT_EQ(sim_console_lines().total, 0u);
    sim_console_stop();
}

TEST(SimConsole, LogIsRotatedAtItsCapAndKeptAcrossOpens) {
    TempDir dir;
    const std::string path = dir.path() + "/console.log";
    constexpr size_t CAP = 400;
    ASSERT_TRUE(sim_console_open(path, CAP));
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back(std::string("board line ").append(std::to_string(i)));
        const std::string bytes = written.back() + "\n";
        sim_console_take(i % 3 == 0, bytes.data(), bytes.size());
        EXPECT_LE(file_text(path).size(), CAP) << "after line " << i;
    }
    sim_console_stop();
    // The two files hold the newest lines, oldest first: console.log.1, then console.log.
    std::vector<std::string> kept = file_lines(path + ".1");
    const std::vector<std::string> current = file_lines(path);
    ASSERT_FALSE(kept.empty()) << "no rotation";
    EXPECT_LE(file_text(path + ".1").size(), CAP);
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_LT(kept.size(), written.size()) << "older lines are let go";
    const size_t first = written.size() - kept.size();
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string &entry = kept[i];
        EXPECT_EQ(entry.substr(entry.find(' ') + 8), written[first + i]);
    }
    // Opened again, the log goes on from its size: the next line that passes the cap rotates it.
    const size_t before = file_text(path).size();
    ASSERT_TRUE(sim_console_open(path, CAP));
    const std::string filler(CAP - before, 'y');
    const std::string bytes = filler + "\n";
    sim_console_take(false, bytes.data(), bytes.size());
    sim_console_stop();
    EXPECT_EQ(file_lines(path).size(), 1u);
    EXPECT_EQ(file_lines(path + ".1"), current) << "the previous log became console.log.1";
}

TEST(SimConsole, TimeIsTheBoardsLocalTimeWithItsOffset) {
    // 2027-01-01T05:40:12.345Z and a moment in June, when New York keeps summer time.
    constexpr int64_t WINTER = 1798782012345000000;
    constexpr int64_t SUMMER = 1814168400000000000; // 2027-06-28T07:40:00Z
    const struct {
        const char *tz;
        int64_t ns;
        const char *expected;
    } cases[] = {
        {"UTC", WINTER, "2027-01-01T05:40:12.345+00:00"},
        {"America/New_York", WINTER, "2027-01-01T00:40:12.345-05:00"},
        {"America/New_York", SUMMER, "2027-06-28T03:40:00.000-04:00"},
        {"Asia/Kolkata", WINTER, "2027-01-01T11:10:12.345+05:30"},
        {"UTC", -1500000000, "1969-12-31T23:59:58.500+00:00"},
    };
    for (const auto &c : cases) {
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(sim_console_time_text(c.ns), c.expected) << c.tz;
    }
}

TEST(SimConsole, LinesCarryTheBoardClock) {
    TempDir dir;
    ASSERT_TRUE(sim_console_open(dir.path() + "/console.log"));
    constexpr int64_t DAY_NS = 86400 * int64_t{1000000000};
    sim_clock_set_offset_ns(DAY_NS);
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    sim_console_take(false, "x\n", 2);
    sim_clock_reset();
    const int64_t host_ns = host.tv_sec * int64_t{1000000000} + host.tv_nsec;
    const int64_t stamped = sim_console_lines().recent.back().board_ns;
    EXPECT_GE(stamped, host_ns + DAY_NS) << "a line is stamped with the board clock, not the host's";
    EXPECT_LT(stamped, host_ns + 2 * DAY_NS);
    sim_console_stop();
}

// In a child process, so that the test's own descriptors 1 and 2 stay as they are: the board's
// writes through stdio and a utility it runs all reach the log; the terminal gets the sim's lines
// and the board's errors, and its standard output only with the echo.
TEST(SimConsole, CaptureTakesDescriptorsOneAndTwo) {
    // ThreadSanitizer refuses a thread started after a fork of a process with threads, which other
    // tests may have left: under it the test runs alone in a fresh process.
    if (THREAD_SANITIZER && !running_alone()) {
        EXPECT_EQ(run_alone_in_a_fresh_process(), 0);
        return;
    }
    for (const bool echo : {false, true}) {
        TempDir dir;
        const std::string path = dir.path() + "/console.log";
        int out_pipe[2], err_pipe[2];
        ASSERT_EQ(pipe(out_pipe), 0);
        ASSERT_EQ(pipe(err_pipe), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
                close(fd);
            setvbuf(stdout, nullptr, _IOLBF, 0);
            if (!sim_console_open(path) || !sim_console_capture(echo)) _exit(3);
            // Flushed at once, as the sim's line-buffered stdout is.
            fputs("board line\n", stdout);
            fflush(stdout);
            fprintf(stderr, "board error\n");
            fprintf(stderr, "ioboard-sim: the sim's warning\n");
            fprintf(sim_console_terminal(), "ioboard-sim: ready\n");
            if (system("echo utility line") != 0) _exit(4);
            printf("last words without an end");
            sim_console_stop();
            printf("after the stop\n");
            fflush(nullptr);
            _exit(0);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        const std::string out = read_all(out_pipe[0]);
        const std::string err = read_all(err_pipe[0]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        // The sim's line goes straight to the terminal, the echo through the console's thread: only
        // the order within each holds.
        std::vector<std::string> out_lines;
        bool ready = false;
        std::istringstream out_stream(out);
        for (std::string line; std::getline(out_stream, line);)
            if (line == "ioboard-sim: ready")
                ready = true;
            else
                out_lines.push_back(line);
        EXPECT_TRUE(ready) << out;
        std::vector<std::string> expected_out = {"after the stop"};
        if (echo)
            expected_out.insert(expected_out.begin(),
                                {"board line", "utility line", "last words without an end"});
        EXPECT_EQ(out_lines, expected_out) << "echo " << echo;
        EXPECT_EQ(err, "board error\nioboard-sim: the sim's warning\n") << "echo " << echo;
        std::vector<std::string> logged;
        for (const std::string &entry : file_lines(path))
            logged.push_back(entry.substr(entry.find(' ') + 1));
        const std::vector<std::string> expected = {"stdout board line", "stderr board error",
                                                   "stdout utility line", "stdout last words without an end"};
        // The two streams come through two pipes: each keeps its own order.
        std::vector<std::string> sorted = logged, sorted_expected = expected;
        std::sort(sorted.begin(), sorted.end());
        std::sort(sorted_expected.begin(), sorted_expected.end());
        EXPECT_EQ(sorted, sorted_expected) << "echo " << echo;
        std::vector<std::string> logged_out;
        for (const std::string &line : logged)
            if (line.rfind("stdout ", 0) == 0) logged_out.push_back(line);
        EXPECT_EQ(logged_out, (std::vector<std::string>{"stdout board line", "stdout utility line",
                                                        "stdout last words without an end"}));
    }
}

// Waits up to `seconds` for a byte on `fd`: the byte, or -1.
int wait_byte(int fd, int seconds) {
    struct pollfd ready = {fd, POLLIN, 0};
    uint8_t byte;
    if (poll(&ready, 1, seconds * 1000) != 1 || read(fd, &byte, 1) != 1) return -1;
    return byte;
}

std::vector<std::string> text_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A terminal that takes no output holds nothing up: 4 MB of the board's lines, echoed, pass at once;
// what the terminal could not take is dropped, counted, and said when it takes output again.
TEST(SimConsole, ATerminalThatTakesNoOutputDropsWhatItCannotHoldAndSaysHowMuch) {
    if (THREAD_SANITIZER && !running_alone()) {
        EXPECT_EQ(run_alone_in_a_fresh_process(), 0);
        return;
    }
    TempDir dir;
    const std::string path = dir.path() + "/console.log";
    int out_pipe[2], err_pipe[2], done_pipe[2], go_pipe[2];
    for (int *fds : {out_pipe, err_pipe, done_pipe, go_pipe})
        ASSERT_EQ(pipe(fds), 0);
    constexpr int LINES = 40000; // 100 bytes each
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        if (!sim_console_open(path, 64u << 20) || !sim_console_capture(true)) _exit(3);
        const std::string filler(90, 'x');
        for (int i = 0; i < LINES; ++i)
            printf("%08d %s\n", i, filler.c_str());
        fflush(stdout);
        // Every line reaches the ring, whatever the terminal took.
        const bool all =
            eventually([] { return sim_console_lines().total == LINES; }, std::chrono::seconds(60));
        const SimConsoleDrops drops = sim_console_drops();
        const uint8_t verdict = all && drops.terminal_dropped > 0 ? 1 : 2;
        if (write(done_pipe[1], &verdict, 1) != 1) _exit(4);
        if (wait_byte(go_pipe[0], 60) < 0) _exit(5);
        // The terminal is read now: once it has taken what was queued, the next line fits.
        for (int tries = 0; !sim_console_flush(); ++tries)
            if (tries == 30) _exit(6);
        printf("after %llu\n", static_cast<unsigned long long>(drops.terminal_dropped));
        fflush(stdout);
        sim_console_stop();
        _exit(0);
    }
    for (int fd : {out_pipe[1], err_pipe[1], done_pipe[1], go_pipe[0]})
        close(fd);
    // The burst ends while nothing reads the terminal.
    EXPECT_EQ(wait_byte(done_pipe[0], 120), 1) << "the board's writes waited for the terminal";
    std::string out, err;
    std::thread reader([&] { out = read_all(out_pipe[0]); });
    const uint8_t go = 1;
    EXPECT_EQ(write(go_pipe[1], &go, 1), 1);
    err = read_all(err_pipe[0]);
    reader.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {out_pipe[0], err_pipe[0], done_pipe[0], go_pipe[1]})
        close(fd);

    const std::vector<std::string> shown = text_lines(out);
    ASSERT_FALSE(shown.empty());
    ASSERT_EQ(shown.back().rfind("after ", 0), 0u) << shown.back();
    const std::string dropped = shown.back().substr(6);
    // What the terminal shows is whole lines in order, the dropped ones missing.
    EXPECT_EQ(shown.size() - 1 + std::stoull(dropped), static_cast<size_t>(LINES));
    for (size_t i = 1; i + 1 < shown.size(); ++i)
        ASSERT_LT(shown[i - 1].substr(0, 8), shown[i].substr(0, 8)) << i;
    EXPECT_NE(err.find("ioboard-sim: " + dropped + " lines were dropped while the terminal took no output\n"),
              std::string::npos)
        << err;
    // The log took what its own queue held: lines logged and dropped make the whole, "after" too.
    size_t log_dropped = 0;
    const size_t mark = err.find(" keeps up again; ");
    if (mark != std::string::npos) log_dropped = std::stoull(err.substr(mark + 17));
    EXPECT_EQ(file_lines(path).size() + log_dropped, static_cast<size_t>(LINES) + 1) << err;
}

// A log that cannot be written (here a file size limit, as a full disk) is said once; the ring
// keeps every line, the log keeps whole lines only, and it goes on, with the count, once it can.
TEST(SimConsole, ALogWriteThatFailsIsSaidOnceAndTheLogGoesOnWhenItCan) {
    if (THREAD_SANITIZER && !running_alone()) {
        EXPECT_EQ(run_alone_in_a_fresh_process(), 0);
        return;
    }
    TempDir dir;
    const std::string path = dir.path() + "/console.log";
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    constexpr int LINES = 2000; // about 140 bytes each in the log
    constexpr rlim_t LIMIT = 64 * 1024;
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err_pipe[1], 2);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = LIMIT;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || !sim_console_open(path, 64u << 20)) _exit(3);
        const std::string filler(90, 'y');
        for (int i = 0; i < LINES; ++i) {
            const std::string line = std::to_string(100000 + i) + " " + filler + "\n";
            sim_console_take(false, line.data(), line.size());
        }
        sim_console_flush();
        if (sim_console_lines().total != LINES) _exit(4);
        limit.rlim_cur = unlimited;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
        sim_console_take(false, "the last line\n", 14);
        sim_console_stop();
        _exit(0);
    }
    close(err_pipe[1]);
    const std::string err = read_all(err_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << err;

    const std::vector<std::string> said = text_lines(err);
    ASSERT_EQ(said.size(), 2u) << err;
    EXPECT_EQ(said[0], "ioboard-sim: cannot write the console log " + path +
                           ": File too large; the board's lines are kept for GET /api/console, and the log "
                           "goes on when it can");
    const std::string again = "ioboard-sim: the console log " + path + " is written again; ";
    ASSERT_EQ(said[1].rfind(again, 0), 0u) << said[1];
    const size_t lost = std::stoull(said[1].substr(again.size()));
    const std::vector<std::string> logged = file_lines(path);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.size() - 1 + lost, static_cast<size_t>(LINES));
    // Whole lines, oldest first, then the last one after the gap.
    for (size_t i = 0; i + 1 < logged.size(); ++i)
        ASSERT_EQ(logged[i].substr(logged[i].find(" stdout ") + 8),
                  std::to_string(100000 + i) + " " + std::string(90, 'y'))
            << i;
    EXPECT_NE(logged.back().find(" stdout the last line"), std::string::npos);
    EXPECT_LE(file_text(path).size() - logged.back().size() - 1, LIMIT);
}

// A log that is not a regular file is refused with its reason, and the ring goes on alone.
TEST(SimConsole, ALogThatIsNotARegularFileIsRefused) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.log", link = dir.path() + "/link.log";
    const std::string target = dir.path() + "/target";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // No reader, and one held open that never reads: neither open waits.
    EXPECT_FALSE(sim_console_open(fifo));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(sim_console_open(fifo));
    close(reader);
    EXPECT_FALSE(sim_console_open(link));
    struct stat info;
    EXPECT_NE(lstat(target.c_str(), &info), 0) << "nothing is written through the link";
    EXPECT_FALSE(sim_console_open(dir.path()));
    sim_console_take(false, "kept\n", 5);
    EXPECT_EQ(ring_texts(), std::vector<std::string>{"kept"});
    sim_console_stop();
}

} // namespace
