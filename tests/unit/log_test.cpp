// The log module: each call writes the bytes its stdio counterpart writes, to the same stream with the
// same buffering, and a capture collects every thread's messages whole and keeps them off the streams.
#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the log calls with descriptors 1 and 2 pointed at temporary files and compares the bytes
// that arrive with literal texts. Redirect swaps one descriptor for its lifetime, written() holds
// one for each stream and hands back both texts, and written_to() keeps one of them. The CASES
// table feeds the first two tests, once straight to the streams and once under a capture; the
// others deal with errno, buffering and threads. A capture is state of the whole process, so
// log_capture_begin() is paired with log_capture_end() before the collected text is compared.
constexpr int OUT = 1;
constexpr int ERR = 2;

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // The descriptor shares its file offset with the standard descriptor it was duplicated to, so
    // this rewind also moves the place of the next write. Reading on to the end of the file puts
    // the offset back, and later output is appended.
    lseek(fd, 0, SEEK_SET);
    // A result of 0 is the end of the file and a negative one a failure; both end the loop, so a
    // failed read returns the text gathered so far.
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// A file that stands in for standard descriptor `fd` while it lives.
class Redirect {
  public:
    explicit Redirect(int fd) : fd_(fd) {
        // Text already in the stdio buffer belongs to the old destination; left there, it would
        // reach the temporary file with the next flush.
        std::fflush(fd == OUT ? stdout : stderr);
        // mkstemp replaces the six X in place, which needs a writable string; unlink below then
        // uses the finished name.
        std::string pattern = (std::filesystem::temp_directory_path() / "ioboard-log-XXXXXX").string();
        file_ = mkstemp(pattern.data());
        if (file_ < 0) throw std::runtime_error("no temporary file");
        // The name goes at once while the open descriptor keeps the file alive, so nothing stays
        // behind even if the process dies in the middle of a test.
        unlink(pattern.c_str());
        saved_ = dup(fd);
        dup2(file_, fd);
    }
    ~Redirect() {
        // The flush must come before the descriptor is restored, or text still in the buffer would
        // appear on the real stream instead of in the file.
        std::fflush(fd_ == OUT ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        close(file_);
    }
    // A copy would restore and close the same descriptors a second time.
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;
    // What has reached the file so far.
    std::string text() const { return read_all(file_); }

  private:
    // The replaced standard descriptor, the temporary file, and the duplicate of the original that
    // the destructor puts back.
    int fd_, file_, saved_;
};

// What `write` puts on standard output and standard error, each flushed. When `before_flush` is
// given, it receives what had reached them before the streams were flushed.
template <typename Write>
LogCapture written(Write write, LogCapture *before_flush = nullptr) {
    Redirect out(OUT), err(ERR);
    write();
    if (before_flush != nullptr) *before_flush = {out.text(), err.text()};
    std::fflush(stdout);
    std::fflush(stderr);
    // The result is built before the two Redirect objects are destroyed, so the files are still
    // open when they are read.
    return {out.text(), err.text()};
}

// What `write` puts on standard descriptor `fd`.
template <typename Write>
std::string written_to(int fd, Write write) {
    const LogCapture both = written(write);
    return fd == OUT ? both.out : both.err;
}

// Splits at newlines without an empty entry after the last one: "a\nb\n" gives two lines. A last
// line that lacks its newline is returned just the same, so a test that cares about it has to look
// at the text itself.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One message sent by two routes. The routes are plain function pointers, so the lambdas in the
// table can't capture anything and carry their arguments as literals.
struct Case {
    const char *what;
    int fd;
    void (*via_log)();
    void (*via_stdio)();
    const char *expected;
};

const Case CASES[] = {
    {"printf of a text and a number", OUT, [] { log_out("recv %s:%d\n", "RS485-1", 8); },
     [] { std::printf("recv %s:%d\n", "RS485-1", 8); }, "recv RS485-1:8\n"},
    {"printf of rounded floats", OUT, [] { log_out("IA:%.2f, U:%.2f\n", 230.456, -0.5); },
     [] { std::printf("IA:%.2f, U:%.2f\n", 230.456, -0.5); }, "IA:230.46, U:-0.50\n"},
    {"printf of hex with a carriage return", OUT, [] { log_out("crc:(%x %x)\r\n", 0xBEEFu, 0x12u); },
     [] { std::printf("crc:(%x %x)\r\n", 0xBEEFu, 0x12u); }, "crc:(beef 12)\r\n"},
    {"printf of nothing", OUT, [] { log_out("%s", ""); }, [] { std::printf("%s", ""); }, ""},
    {"puts", OUT, [] { log_line("cfg read com."); }, [] { std::puts("cfg read com."); }, "cfg read com.\n"},
    {"puts keeps a carriage return", OUT, [] { log_line("ai calib init.\r"); },
     [] { std::puts("ai calib init.\r"); }, "ai calib init.\r\n"},
    {"puts of an empty line", OUT, [] { log_line(""); }, [] { std::puts(""); }, "\n"},
    {"fputs to standard output", OUT, [] { log_text("can't open device"); },
     [] { std::fputs("can't open device", stdout); }, "can't open device"},
    {"fprintf to standard error", ERR, [] { log_err("%s failed: %s\n", "tcp", "Try again"); },
     [] { std::fprintf(stderr, "%s failed: %s\n", "tcp", "Try again"); }, "tcp failed: Try again\n"},
    {"fputs to standard error", ERR, [] { log_err("Unsupported parity\n"); },
     [] { std::fputs("Unsupported parity\n", stderr); }, "Unsupported parity\n"},
    {"perror", ERR,
     [] {
         // errno is set inside the lambda, right before the call, because the redirection that
         // runs ahead of it makes system calls that may change it.
         errno = ENOENT;
         log_errno("open rtc0");
     },
     [] {
         errno = ENOENT;
         std::perror("open rtc0");
     },
     "open rtc0: No such file or directory\n"},
    {"perror of a text ending in a colon", ERR,
     [] {
         errno = EADDRINUSE;
         log_errno("err:");
     },
     [] {
         errno = EADDRINUSE;
         std::perror("err:");
     },
     "err:: Address already in use\n"},
    {"perror of an empty text", ERR,
     [] {
         // With an empty text the ": " separator disappears too, leaving the bare message; the
         // null text below gives the same bytes.
         errno = EINVAL;
         log_errno("");
     },
     [] {
         errno = EINVAL;
         std::perror("");
     },
     "Invalid argument\n"},
    {"perror without a text", ERR,
     [] {
         errno = EINVAL;
         log_errno(nullptr);
     },
     [] {
         errno = EINVAL;
         std::perror(nullptr);
     },
     "Invalid argument\n"},
    {"perror of an unknown error number", ERR,
     [] {
         errno = 9999;
         log_errno("create timer");
     },
     [] {
         errno = 9999;
         std::perror("create timer");
     },
     "create timer: Unknown error 9999\n"},
};

TEST(Log, EachCallWritesWhatItsStdioCounterpartWrites) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.what);
        // Checks the table first: if the C library words a message differently, this line fails
        // and the log module is not to blame.
        EXPECT_EQ(written_to(c.fd, c.via_stdio), c.expected) << "the case itself";
        const LogCapture both = written(c.via_log);
        EXPECT_EQ(c.fd == OUT ? both.out : both.err, c.expected);
        EXPECT_EQ(c.fd == OUT ? both.err : both.out, "") << "nothing on the other stream";
    }
}

TEST(Log, CaptureCollectsTheSameBytesAndKeepsThemOffTheStream) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.what);
        LogCapture captured;
        const LogCapture both = written([&] {
            log_capture_begin();
            c.via_log();
            // The capture ends before written() flushes, so anything the log call had let through
            // to a stream would still show up in `both`.
            captured = log_capture_end();
        });
        EXPECT_EQ(both.out, "");
        EXPECT_EQ(both.err, "");
        EXPECT_EQ(c.fd == OUT ? captured.out : captured.err, c.expected);
        EXPECT_EQ(c.fd == OUT ? captured.err : captured.out, "");
    }
    // The loop has just collected text, so an empty result here shows that nothing is carried over
    // from one capture to the next.
    log_capture_begin();
    EXPECT_TRUE(log_capture_on());
    const LogCapture empty = log_capture_end();
    EXPECT_FALSE(log_capture_on());
    EXPECT_EQ(empty.out, "") << "each capture starts empty";
    EXPECT_EQ(empty.err, "");
}

TEST(Log, PerrorTakesTheCallersErrnoAndLeavesIt) {
    for (const bool capturing : {false, true}) {
        SCOPED_TRACE(capturing ? "captured" : "written");
        std::string text;
        int after = 0;
        const std::string on_stream = written_to(ERR, [&] {
            if (capturing) log_capture_begin();
            errno = EACCES;
            log_errno("watchdog open");
            // Read straight after the call, since ending the capture or flushing the streams could
            // change errno.
            after = errno;
            if (capturing) text = log_capture_end().err;
        });
        EXPECT_EQ(capturing ? text : on_stream, "watchdog open: Permission denied\n");
        EXPECT_EQ(after, EACCES);
    }
}

TEST(Log, StandardOutputStaysBufferedAndStandardErrorDoesNot) {
    LogCapture before_flush;
    const LogCapture after_flush = written(
        [] {
            // The text has no newline, so it stays in the buffer whether standard output is line
            // buffered or fully buffered.
            log_text("held");
            log_err("at once, ");
            errno = EIO;
            log_errno("now");
        },
        &before_flush);
    EXPECT_EQ(before_flush.out, "") << "standard output waits in stdio's buffer";
    EXPECT_EQ(after_flush.out, "held");
    EXPECT_EQ(before_flush.err, "at once, now: Input/output error\n") << "standard error is written at once";
    EXPECT_EQ(after_flush.err, before_flush.err);
}

TEST(LogCapture, CollectsEveryThreadsMessagesWhole) {
    constexpr int THREADS = 4;
    constexpr int LINES = 300;
    // The capture spans the threads' whole life, from before the first start until after the last
    // join, so no message can fall outside it.
    log_capture_begin();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                // The remainder picks the call, so with 300 lines each thread makes 100 calls of
                // each kind and standard error is mixed in with both ways of writing to standard
                // output.
                if (i % 3 == 0) log_out("thread %d line %d of %s\n", t, i, "a long enough text to mix");
                if (i % 3 == 1) log_err("thread %d line %d\n", t, i);
                if (i % 3 == 2)
                    log_line(("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str());
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    const LogCapture captured = log_capture_end();

    // Maps each of the 1200 distinct lines to the stream it belongs to.
    std::map<std::string, int> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i)
            expected["thread " + std::to_string(t) + " line " + std::to_string(i) +
                     (i % 3 == 0 ? " of a long enough text to mix" : "")] = i % 3 == 1 ? ERR : OUT;
    // emplace refuses a key that exists, so a line seen twice fails here even if its copies lie on
    // different streams. A torn, missing or misdirected line fails the map comparison at the end.
    std::map<std::string, int> seen;
    for (const std::string &line : lines_of(captured.out))
        EXPECT_TRUE(seen.emplace(line, OUT).second) << "twice: " << line;
    for (const std::string &line : lines_of(captured.err))
        EXPECT_TRUE(seen.emplace(line, ERR).second) << "twice: " << line;
    EXPECT_EQ(seen, expected);
}

// Threads print while the capture goes on and off: every line is collected or written, whole and once.
TEST(LogCapture, MessagesWhileACaptureStartsOrEndsAreCollectedOrWrittenWhole) {
    constexpr int THREADS = 3;
    constexpr int LINES = 2000;
    std::string collected;
    int captures = 0;
    const std::string on_stream = written_to(OUT, [&] {
        std::atomic<int> running{THREADS};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([t, &running] {
                for (int i = 0; i < LINES; ++i)
                    log_out("%d.%d\n", t, i);
                // Counted down after the thread's last line, so the capture loop keeps switching
                // until all three threads have finished printing.
                running.fetch_sub(1);
            });
        while (running.load() > 0) {
            log_capture_begin();
            std::this_thread::yield();
            collected += log_capture_end().out;
            ++captures;
        }
        // Joined inside the lambda, while `running` still exists and before written() flushes and
        // reads the file.
        for (std::thread &thread : threads)
            thread.join();
    });
    // Adds up both destinations: a line that was collected and also written counts 2, and a torn
    // one appears as an unexpected key.
    std::map<std::string, int> counts;
    for (const std::string &line : lines_of(collected))
        ++counts[line];
    for (const std::string &line : lines_of(on_stream))
        ++counts[line];
    std::map<std::string, int> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i)
            expected[std::to_string(t) + "." + std::to_string(i)] = 1;
    EXPECT_EQ(counts, expected) << captures << " captures";
    // lines_of() hides a missing final newline, so the last character is checked separately. An
    // empty text passes, as one side may have received nothing.
    EXPECT_EQ(collected.empty() ? '\n' : collected.back(), '\n');
    EXPECT_EQ(on_stream.empty() ? '\n' : on_stream.back(), '\n');
}

} // namespace
