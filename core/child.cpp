// Running a utility without a shell and keeping its exit status away from the SIGCHLD handler.
#include "core/child.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// The child child_run waits for: 0 none, CHILD_SPAWNING while posix_spawn runs and the pid is not
// known yet (every exited child is then left alone: it may be that one), or its pid.
constexpr pid_t CHILD_SPAWNING = -1;
std::atomic<pid_t> waited_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::mutex run_mutex;

} // namespace

void child_reap_others() {
    const int saved_errno = errno;
    for (;;) {
        // Look at a terminated child without reaping it, then decide. A pid that is a zombie cannot
        // be handed to a new child, so what is decided about it below stays true.
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
        const pid_t waited = waited_child.load();
        if (waited == CHILD_SPAWNING || waited == info.si_pid) break; // child_run reaps the rest after
        // Another reaper may have taken this child meanwhile; the ones behind it are still ours to
        // reap, since their SIGCHLD may already have been spent on this call.
        waitpid(info.si_pid, nullptr, WNOHANG);
    }
    errno = saved_errno;
}

int child_run(const char *const argv[]) {
    std::lock_guard lock(run_mutex);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The utility starts with no blocked signals and SIGPIPE at its default, as from a shell.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    waited_child.store(CHILD_SPAWNING);
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, argv[0], nullptr, &attributes, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        waited_child.store(0);
        child_reap_others();
        errno = rc;
        return -1;
    }
    waited_child.store(pid);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    const int wait_errno = errno;
    waited_child.store(0);
    // Children that ended while this one was protected were left for now.
    child_reap_others();
    if (waited != pid) {
        errno = wait_errno;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
