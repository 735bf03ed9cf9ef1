// For a unit test that ThreadSanitizer cannot follow among other tests' threads (a signal handler,
// a fork that starts threads): the test run again alone, in a fresh process of this program.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool THREAD_SANITIZER = __has_feature(thread_sanitizer);
#else
constexpr bool THREAD_SANITIZER = false;
#endif

// True in the process that run_alone_in_a_fresh_process started.
inline bool running_alone() {
    return std::getenv("IOBOARD_TEST_ALONE") != nullptr;
}

// Runs the current test alone in a fresh process of this program: 0 when it passed there.
inline int run_alone_in_a_fresh_process() {
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const char *argv[] = {"unit_tests", filter.c_str(), nullptr};
    std::vector<char *> env;
    std::string alone = "IOBOARD_TEST_ALONE=1";
    env.push_back(alone.data());
    for (char **e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char *const *>(argv), env.data()) !=
        0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
