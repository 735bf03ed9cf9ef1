// Child processes: posix_spawn with pipes, one reader thread per stream, the end seen on a pidfd.
#include "tests/support/child_process.h"

#include "tests/support/eventually.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child program and collects what it writes. start wires the pipes and spawns the child,
// then a reader thread per stream cuts the bytes into lines, which take_line stores and the
// waiting calls look through. The mutex guards the stored lines, the reports and the count of open
// streams, and changed_ wakes waiters when one of these changes. The pid, the exit status and the
// input descriptor are used without that lock, so the calls that control the process belong on one
// thread. Once the child is reaped, finish records its status and joins the readers.
extern char **environ;

namespace {

constexpr const char *SANITIZER_MARKS[] = {"ERROR: AddressSanitizer",
                                           "runtime error:", "WARNING: ThreadSanitizer", "LeakSanitizer"};
// Caps the stored report lines, so a child that repeats a marked line endlessly cannot grow the
// list without bound.
constexpr size_t MAX_REPORTS = 200;

// Our environment with `changes` (NAME=value) put in, replacing the same names.
std::vector<std::string> environment_with(const std::vector<std::string> &changes) {
    std::vector<std::string> entries;
    // "PATH=/bin" gives "PATH"; an entry without '=' gives the whole entry, because substr accepts
    // npos as a length.
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    for (char **at = environ; *at != nullptr; ++at) {
        const std::string entry = *at;
        const bool replaced = std::any_of(changes.begin(), changes.end(),
                                          [&](const std::string &c) { return name_of(c) == name_of(entry); });
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), changes.begin(), changes.end());
    return entries;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive them and
// stay unchanged. The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char *> pointers_to(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

bool child_sanitizer_line(const std::string &line) {
    return std::any_of(std::begin(SANITIZER_MARKS), std::end(SANITIZER_MARKS),
                       [&](const char *mark) { return line.find(mark) != std::string::npos; });
}

// Folds both ways of ending into one non-negative number, as shells do: exit(3) gives 3, death by
// SIGKILL (9) gives 128 + 9 = 137.
int child_exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Returns the raw wait status, not the exit code, and reaps the child on success. An empty result
// covers both a timeout and a failed wait.
std::optional<int> child_wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    // The process's descriptor becomes readable when it ends.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) { // a kernel without pidfds
        // With WNOHANG, waitpid returns 0 while the child runs; the call that returns the pid
        // fills status and reaps the child.
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout,
                        std::chrono::milliseconds(5)))
            return std::nullopt;
        return status;
    }
    struct pollfd ended = {pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int rc;
    do {
        // The time left is worked out anew on each pass, so interrupting signals don't extend the
        // wait. The clamp to 0 matters because poll takes a negative timeout as no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        rc = poll(&ended, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    if (rc <= 0 || waitpid(pid, &status, 0) != pid) return std::nullopt;
    return status;
}

ChildProcess::~ChildProcess() {
    // Closing the input comes first; a child still running after that is killed, since the readers
    // can be joined only when their pipes reach end of file.
    close_input();
    if (pid_ > 0 && exit_status_ < 0) kill_and_reap();
    for (std::thread &reader : readers_)
        if (reader.joinable()) reader.join();
}

bool ChildProcess::start(const std::string &program, const std::vector<std::string> &args,
                         ChildOptions options) {
    options_ = std::move(options);
    // -1 marks a pipe that was not made, so the clean-up below can tell which descriptors to
    // close.
    int out_pipe[2], err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends themselves out of the new program; the copies made by dup2 on
    // 0, 1 and 2 lack the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if ((!options_.merge_error && pipe2(err_pipe, O_CLOEXEC) != 0) ||
        (options_.with_input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
        // close may overwrite errno, so the reason for the failure is kept across the clean-up.
        const int error = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) close(fd);
        errno = error;
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options_.with_input) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, options_.merge_error ? out_pipe[1] : err_pipe[1], 2);
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment_with(options_.environment);
    std::vector<char *> argv = pointers_to(argv_strings), envp = pointers_to(env_strings);
    // The program is taken as a path, with no search through PATH. The error comes back as the
    // return value, which is why rc is copied to errno below.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the readers would never see end of file after the
    // child ends.
    close(out_pipe[1]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    if (options_.with_input) {
        close(in_pipe[0]);
        input_fd_ = in_pipe[1];
        // A process that has ended must fail the write, not end the caller with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
    }
    if (rc != 0) {
        pid_ = -1;
        close(out_pipe[0]);
        if (err_pipe[0] >= 0) close(err_pipe[0]);
        errno = rc;
        return false;
    }
    // Set before a reader starts, because a child that ends quickly lets its reader count down at
    // once.
    streams_open_ = options_.merge_error ? 1 : 2;
    readers_.emplace_back([this, fd = out_pipe[0]] { read_stream(fd, ChildStream::OUT); });
    if (!options_.merge_error)
        readers_.emplace_back([this, fd = err_pipe[0]] { read_stream(fd, ChildStream::ERR); });
    return true;
}

void ChildProcess::take_line(ChildStream stream, const std::string &line) {
    {
        std::lock_guard lock(mutex_);
        std::deque<std::string> &kept = stream == ChildStream::OUT ? out_ : err_;
        kept.push_back(line);
        // A limit of 0 keeps every line; with a limit of 3, the fourth line pushes out the first.
        // Reports are held apart, so a marked line outlives this trimming.
        if (options_.keep_lines > 0 && kept.size() > options_.keep_lines) kept.pop_front();
        const bool marked =
            child_sanitizer_line(line) ||
            std::any_of(options_.report_marks.begin(), options_.report_marks.end(),
                        [&](const std::string &m) { return line.find(m) != std::string::npos; });
        if (marked && reports_.size() < MAX_REPORTS) reports_.push_back(line);
        changed_.notify_all();
    }
    // Called without the lock, so the callback may use lines() or reports(). It runs on the
    // reader's thread, possibly for both streams at once, and must not call anything that ends in
    // finish, which would join that very thread.
    if (options_.on_line) options_.on_line(stream, &line);
}

void ChildProcess::read_stream(int fd, ChildStream stream) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // A read can end in mid-line: "ab\ncd\nef" yields "ab" and "cd", and "ef" stays in pending
        // for the next read.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            take_line(stream, pending.substr(0, nl));
    }
    // Output whose last line has no newline still counts as a line.
    if (!pending.empty()) take_line(stream, pending);
    close(fd);
    // A null line tells the callback that the stream ended. It comes before the count drops, so
    // wait_output_end returns only after these callbacks are done.
    if (options_.on_line) options_.on_line(stream, nullptr);
    std::lock_guard lock(mutex_);
    --streams_open_;
    changed_.notify_all();
}

bool ChildProcess::wait_for_line(const std::string &text, std::chrono::milliseconds timeout,
                                 ChildStream stream) {
    std::unique_lock lock(mutex_);
    bool found = false;
    // Lines already stored are searched first, so one that came before the call counts, unless it
    // was trimmed. The wait also stops when the streams have ended, hence the separate found flag.
    changed_.wait_for(lock, timeout, [&] {
        for (const std::string &line : stream == ChildStream::OUT ? out_ : err_)
            if (line.find(text) != std::string::npos) return found = true;
        return streams_open_ == 0;
    });
    return found;
}

bool ChildProcess::wait_output_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return streams_open_ == 0; });
}

std::vector<std::string> ChildProcess::lines(ChildStream stream) {
    std::lock_guard lock(mutex_);
    const std::deque<std::string> &kept = stream == ChildStream::OUT ? out_ : err_;
    return {kept.begin(), kept.end()};
}

std::vector<std::string> ChildProcess::reports() {
    std::lock_guard lock(mutex_);
    return reports_;
}

bool ChildProcess::send_input(const std::string &text) {
    size_t sent = 0;
    // A pipe may take just part of the text, so the rest is written from where the last write
    // stopped.
    while (input_fd_ >= 0 && sent < text.size()) {
        const ssize_t n = write(input_fd_, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return input_fd_ >= 0;
}

void ChildProcess::close_input() {
    if (input_fd_ >= 0) close(input_fd_);
    // -1 makes a second call harmless and makes send_input return false from now on.
    input_fd_ = -1;
}

void ChildProcess::finish(int wait_status) {
    exit_status_ = child_exit_status(wait_status);
    // Everything the process wrote is read before anyone looks at it.
    for (std::thread &reader : readers_)
        if (reader.joinable()) reader.join();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A reaped child's status is answered from memory, as its pid can no longer be waited for.
    if (exit_status_ >= 0) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    const std::optional<int> status = child_wait_pid(pid_, timeout);
    // After a timeout the child is left running and nothing is recorded, so the caller can wait
    // again or kill it.
    if (!status) return std::nullopt;
    finish(*status);
    return exit_status_;
}

std::optional<int> ChildProcess::signal_and_wait(int signal_number, std::chrono::milliseconds timeout) {
    // Nothing is sent once the child is reaped, because the system may have given its pid to
    // another process.
    if (exit_status_ >= 0) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, signal_number);
    return wait_exit(timeout);
}

int ChildProcess::kill_and_reap() {
    if (exit_status_ >= 0 || pid_ <= 0) return exit_status_;
    kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait has no timeout; it is repeated only when a
    // signal interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    finish(status);
    return exit_status_;
}

std::optional<int> ChildProcess::exit_status() const {
    if (exit_status_ < 0) return std::nullopt;
    return exit_status_;
}

std::string ChildProcess::output_text(size_t last_out) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string &line : err_)
        text += "  stderr: " + line + "\n";
    // With 5 stored lines and last_out 2, printing starts at index 3. The comparison keeps the
    // unsigned subtraction from wrapping when fewer lines are stored.
    const size_t first = out_.size() > last_out ? out_.size() - last_out : 0;
    const char *mark = options_.merge_error ? "  | " : "  stdout: ";
    for (size_t i = first; i < out_.size(); ++i)
        text += mark + out_[i] + "\n";
    return text;
}
