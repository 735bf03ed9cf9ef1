// The LED files and their watcher: inotify reports each close after a write, and the file is read.
#include "sim/chips/leds.h"

#include "sim/seam/board_root.h"
#include "sim/seam/thread.h"
#include "sim/seam/uptime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *LED_NAMES[3] = {"red", "green", "blue"};
constexpr size_t MAX_HISTORY = 4096;

// Never destroyed: the watcher thread may still record while the process exits.
std::mutex &history_mutex = *new std::mutex;
std::deque<SimLedChange> &history = *new std::deque<SimLedChange>;
uint64_t changes_seen = 0; // under history_mutex

// What the watcher thread owns: the inotify descriptor, and each file's watch and path.
struct LedWatch {
    int inotify_fd;
    int watches[3];
    std::string paths[3];
};

// The watcher thread and the eventfd that ends it.
SimThread watcher;
int watcher_wake = -1;

std::string led_file(const char *led) {
    return sim_root() + "/sys/class/leds/" + led + "/brightness";
}

std::string read_led_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[16];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void *watch(void *watch_record) {
    auto *w = static_cast<LedWatch *>(watch_record);
    const int wake = watcher_wake;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        struct pollfd ready[2] = {{w->inotify_fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) continue;
        if (ready[1].revents != 0) break;
        const ssize_t n = read(w->inotify_fd, buf, sizeof buf);
        if (n <= 0) continue;
        const int64_t now = sim_now_ns();
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            for (int i = 0; i < 3; ++i) {
                if (event->wd != w->watches[i]) continue;
                std::string value = read_led_file(w->paths[i]);
                std::lock_guard lock(history_mutex);
                SimLedChange change = {changes_seen++, now, LED_NAMES[i], std::move(value)};
                history.push_back(std::move(change));
                if (history.size() > MAX_HISTORY) history.pop_front();
            }
        }
    }
    close(w->inotify_fd);
    delete w;
    return nullptr;
}

} // namespace

bool sim_leds_install() {
    sim_leds_stop(); // a second install watches afresh
    auto *w = new LedWatch{inotify_init1(IN_CLOEXEC), {}, {}};
    if (w->inotify_fd < 0) return false;
    for (int i = 0; i < 3; ++i) {
        const std::string &path = w->paths[i] = led_file(LED_NAMES[i]);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const bool written = write(fd, "0\n", 2) == 2;
            close(fd);
            if (!written) return false;
        }
        w->watches[i] = inotify_add_watch(w->inotify_fd, path.c_str(), IN_CLOSE_WRITE);
        if (w->watches[i] < 0) {
            fprintf(stderr, "ioboard-sim: cannot watch %s\n", path.c_str());
            return false;
        }
    }
    watcher_wake = eventfd(0, EFD_CLOEXEC);
    if (watcher_wake < 0) return false;
    return sim_thread_start(watcher, "led-watch", watch, w);
}

void sim_leds_stop() {
    if (!watcher.running) return;
    const uint64_t one = 1;
    if (write(watcher_wake, &one, sizeof one) < 0) {}
    sim_thread_join(watcher);
    close(watcher_wake);
    watcher_wake = -1;
}

std::string sim_led_value(const char *led) {
    return read_led_file(led_file(led));
}

std::vector<SimLedChange> sim_led_history() {
    std::lock_guard lock(history_mutex);
    return {history.begin(), history.end()};
}

std::vector<SimLedChange> sim_led_history_since(uint64_t since, uint64_t *next) {
    std::lock_guard lock(history_mutex);
    *next = changes_seen;
    const uint64_t first = history.empty() ? changes_seen : history.front().n;
    const size_t skip =
        since > first ? static_cast<size_t>(std::min<uint64_t>(since - first, history.size())) : 0;
    return {history.begin() + static_cast<std::ptrdiff_t>(skip), history.end()};
}
