// A program run by a test or the soak: spawned with its arguments and environment, its output read
// line by line by threads of its own (kept, watched for sanitizer reports), its end awaited through a
// pidfd with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

enum class ChildStream { OUT, ERR };

struct ChildOptions {
    std::vector<std::string> environment;  // NAME=value, each added to (or replacing in) ours
    bool with_input = false;               // standard input a pipe for send_input; otherwise ours
    bool merge_error = false;              // standard error into the standard output stream, in one order
    size_t keep_lines = 0;                 // the newest lines kept per stream; 0 keeps them all
    std::vector<std::string> report_marks; // marks of lines to report besides a sanitizer's
    // Called by a reader thread with each line as it comes, and with no line at the end of a stream.
    std::function<void(ChildStream, const std::string *line)> on_line;
};

// True when `line` is part of a sanitizer's report (AddressSanitizer, ThreadSanitizer, UBSan, LSan).
bool child_sanitizer_line(const std::string &line);

// The end of process `pid` within `timeout`, through its pidfd: its wait status, reaped, or nullopt
// when it still runs.
std::optional<int> child_wait_pid(pid_t pid, std::chrono::milliseconds timeout);
// The exit status of a wait status, or 128 + the number of the signal that ended the process.
int child_exit_status(int wait_status);

class ChildProcess {
  public:
    ChildProcess() = default;
    // A process still running is killed and reaped; the readers are joined.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Spawns `program` with `args`; false (errno set) when it cannot be started.
    bool start(const std::string &program, const std::vector<std::string> &args, ChildOptions options = {});
    pid_t pid() const { return pid_; }

    // Waits for a line of `stream` holding `text` (a kept one or one yet to come); false at the time-out
    // or once the stream has ended without one.
    bool wait_for_line(const std::string &text, std::chrono::milliseconds timeout,
                       ChildStream stream = ChildStream::OUT);
    // Waits for both streams to end; false at the time-out.
    bool wait_output_end(std::chrono::milliseconds timeout);
    std::vector<std::string> lines(ChildStream stream);
    // The lines that held a sanitizer's or another report mark (at most 200).
    std::vector<std::string> reports();
    // Writes `text` to the standard input (started with_input); false when it cannot.
    bool send_input(const std::string &text);
    // Closes the standard input pipe: the process reads its end.
    void close_input();

    // Waits for the process to end; its exit status (or 128 + signal), nullopt on time-out. Once it
    // has ended, all of its output has been read.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Sends `signal_number`, then as wait_exit.
    std::optional<int> signal_and_wait(int signal_number, std::chrono::milliseconds timeout);
    // SIGKILL and the reaping (which SIGKILL bounds); the exit status.
    int kill_and_reap();
    std::optional<int> exit_status() const;

    // The kept output for a failure's message: the standard error, then the last `last_out` lines of
    // the standard output, each line indented and marked with its stream.
    std::string output_text(size_t last_out = 80);

  private:
    void read_stream(int fd, ChildStream stream);
    void take_line(ChildStream stream, const std::string &line);
    void finish(int wait_status);

    ChildOptions options_;
    pid_t pid_ = -1;
    int input_fd_ = -1;
    int exit_status_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    int streams_open_ = 0;              // under mutex_
    std::deque<std::string> out_, err_; // under mutex_
    std::vector<std::string> reports_;  // under mutex_
    std::vector<std::thread> readers_;
};
