// The sim's one inotify instance and the thread that reads it, dispatching each event to the
// watches of its watch descriptor.
#include "sim/runtime/file_watch.h"

#include "sim/runtime/thread.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

struct Watch {
    int handle;
    int wd; // -1 once the kernel dropped it (the file went)
    uint32_t mask;
    SimFileWatchCall call;
    void *context;
};

// Never destroyed: the watcher thread runs until the process ends.
std::mutex &watch_mutex = *new std::mutex; // guards what follows, and is held while a call runs
std::vector<Watch> &watches = *new std::vector<Watch>;
int instance = -1;
int next_handle = 0;
SimThread watcher{};

// Under watch_mutex: one event to the watches of its descriptor, or to all of them when the
// kernel's queue overflowed.
void dispatch(const inotify_event &event) {
    const bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
    for (Watch &watch : watches) {
        if (overflow) {
            watch.call(watch.context, IN_Q_OVERFLOW);
            continue;
        }
        if (watch.wd != event.wd) continue;
        if ((event.mask & watch.mask) != 0) watch.call(watch.context, event.mask & watch.mask);
        if (event.mask & IN_IGNORED) watch.wd = -1;
    }
}

void *read_events(void *) {
    alignas(inotify_event) char buffer[4096 + sizeof(inotify_event) + NAME_MAX + 1];
    for (;;) {
        struct pollfd ready = {instance, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) continue;
        const ssize_t n = read(instance, buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard lock(watch_mutex);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            dispatch(*event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return nullptr;
}

// Under watch_mutex: the instance and its thread, made once.
bool ensure_instance() {
    if (instance >= 0) return true;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    instance = fd;
    if (sim_thread_start(watcher, "file-watch", read_events, nullptr)) return true;
    const int reason = errno;
    close(fd);
    instance = -1;
    errno = reason;
    return false;
}

} // namespace

int sim_file_watch_add(const std::string &path, uint32_t mask, SimFileWatchCall call, void *context) {
    if (call == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lock(watch_mutex);
    if (!ensure_instance()) return -1;
    // IN_MASK_ADD: a second watch of the same file keeps the first one's events.
    const int wd = inotify_add_watch(instance, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return -1;
    const int handle = next_handle++;
    watches.push_back({handle, wd, mask, call, context});
    return handle;
}

void sim_file_watch_remove(int handle) {
    if (handle < 0) return;
    std::lock_guard lock(watch_mutex);
    int wd = -1;
    bool shared = false;
    for (auto it = watches.begin(); it != watches.end();) {
        if (it->handle == handle) {
            wd = it->wd;
            it = watches.erase(it);
        } else
            ++it;
    }
    for (const Watch &watch : watches)
        shared = shared || (wd >= 0 && watch.wd == wd);
    if (wd >= 0 && !shared) inotify_rm_watch(instance, wd);
}

std::string sim_file_watch_error(int error) {
    // inotify_init1 says EMFILE for the user's instances as for the process's descriptors.
    if (error == EMFILE)
        return "no inotify instance: the user's (fs.inotify.max_user_instances) or the process's "
               "descriptors are used up";
    if (error == ENOSPC) return "the user's inotify watches are used up (raise fs.inotify.max_user_watches)";
    return std::string("inotify: ") + strerror(error);
}
