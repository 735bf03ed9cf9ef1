#include "app/startup.h"
#include "core/child.h"
#include "fresh_process.h"
#include "tests/support/eventually.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct RunCase {
    std::vector<const char *> argv;
    int status;
};

TEST(Child, RunGivesTheExitStatus) {
    const RunCase cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (RunCase c : cases) {
        c.argv.push_back(nullptr);
        EXPECT_EQ(child_run(c.argv.data()), c.status)
            << c.argv[0] << " " << (c.argv.size() > 2 ? c.argv[2] : "");
    }
}

TEST(Child, ArgumentsReachTheProgramWithoutAShell) {
    // Words with shell syntax arrive as they are: the first argument is the script, the second its $1.
    const char *argv[] = {"sh",   "-c", "test \"$1\" = '; exit 9 $(false)'", "sh", "; exit 9 $(false)",
                          nullptr};
    EXPECT_EQ(child_run(argv), 0);
}

TEST(Child, ProgramThatCannotStartGivesMinusOneWithErrno) {
    const char *argv[] = {"ioboard-no-such-program", nullptr};
    errno = 0;
    const int status = child_run(argv);
    const int error = errno;
    // Under a user-mode emulator the failed exec shows as the shell's "not found" status instead.
    EXPECT_TRUE((status == -1 && error == ENOENT) || status == 127) << status << " errno " << error;
}

// True when the process has no child left at all, reaped or not.
bool no_child_left() {
    siginfo_t info = {};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Waits, bounded generously, until every child has been reaped by someone else.
bool every_child_reaped() {
    return eventually(no_child_left, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

// The kernel's word on one child: exited and not yet reaped.
bool is_zombie(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// SIGCHLD handled by `handler` for the life of the object.
class ScopedSigchld {
  public:
    explicit ScopedSigchld(void (*handler)(int)) {
        struct sigaction action = {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGCHLD, &action, &previous_);
    }
    ~ScopedSigchld() { sigaction(SIGCHLD, &previous_, nullptr); }
    ScopedSigchld(const ScopedSigchld &) = delete;
    ScopedSigchld &operator=(const ScopedSigchld &) = delete;

  private:
    struct sigaction previous_;
};

// Starts `count` children that exit at once and waits until each one is a zombie.
std::vector<pid_t> exited_children(int count) {
    std::vector<pid_t> pids;
    char *argv[] = {const_cast<char *>("true"), nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid;
        if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
    eventually([&] { return std::all_of(pids.begin(), pids.end(), is_zombie); }, std::chrono::seconds(30),
               std::chrono::milliseconds(1));
    return pids;
}

TEST(Child, ReapingGoesOnPastAChildThatAnotherReaperTookFirst) {
    // No handler: the zombies stay until someone reaps them.
    ScopedSigchld default_action(SIG_DFL);
    for (int round = 0; round < 200; ++round) {
        const std::vector<pid_t> pids = exited_children(6);
        ASSERT_EQ(pids.size(), 6u) << "round " << round;
        // Another reaper takes the oldest zombie, the one the scan meets first, at the same moment.
        std::atomic<int> ready{0};
        std::thread other([&] {
            ++ready;
            while (ready.load() < 2) {}
            waitpid(pids[0], nullptr, 0);
        });
        ++ready;
        while (ready.load() < 2) {}
        child_reap_others();
        other.join();
        ASSERT_TRUE(no_child_left()) << "round " << round << ": a zombie was left";
    }
}

TEST(Child, StatusIsKnownWhileTheSigchldHandlerReapsOtherChildren) {
    // ThreadSanitizer runs a handler only when the thread that took the signal next calls into an
    // intercepted function, which a thread that other tests left waiting may not do for a long
    // time: under it the test runs alone in a fresh process.
    if (THREAD_SANITIZER && !running_alone()) {
        EXPECT_EQ(run_alone_in_a_fresh_process(), 0);
        return;
    }
    // The handler runs on a thread of its own, which waits in a blocking call so that the signal
    // reaches it at once; the thread of the runs and the spawning thread never take SIGCHLD.
    sigset_t chld, previous_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, &previous_mask), 0);
    ScopedSigchld handler(sigchld_handler);
    int quit[2];
    ASSERT_EQ(pipe(quit), 0);
    std::thread handler_thread([&] {
        pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
        pollfd pfd = {quit[0], POLLIN, 0};
        while (poll(&pfd, 1, -1) != 1) {}
    });

    // Other children end all the time, and only the handler reaps them.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::thread spawner([&] {
        while (!stop) {
            pid_t pid;
            char *argv[] = {const_cast<char *>("true"), nullptr};
            if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0) ++started;
        }
    });
    int wrong_status = -1;
    for (int i = 0; i < 150 && wrong_status < 0; ++i) {
        const char *argv[] = {"sh", "-c", i % 2 ? "exit 7" : "exit 0", nullptr};
        if (child_run(argv) != (i % 2 ? 7 : 0)) wrong_status = i;
    }
    stop = true;
    spawner.join();
    EXPECT_EQ(wrong_status, -1) << "run " << wrong_status << " lost its status";
    EXPECT_GT(started.load(), 10);

    // Every other child is reaped in the end: by the handler or after a run.
    EXPECT_TRUE(every_child_reaped()) << "a zombie was left";
    ASSERT_EQ(write(quit[1], "q", 1), 1);
    handler_thread.join();
    close(quit[0]);
    close(quit[1]);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

} // namespace
