// The LED files and their watches: the sim's file watcher reports each close after a write, and the
// file is read.
#include "sim/bus/leds.h"

#include "sim/seam/board_root.h"
#include "sim/runtime/file_watch.h"
#include "sim/runtime/uptime.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *LED_NAMES[3] = {"red", "green", "blue"};
constexpr size_t MAX_HISTORY = 4096;

// Never destroyed: the watcher thread may still record while the process exits.
std::mutex &history_mutex = *new std::mutex;
std::deque<SimLedChange> &history = *new std::deque<SimLedChange>;
uint64_t changes_seen = 0; // under history_mutex

// Each file's path and watch; the watches call on the sim's file watcher thread.
std::string led_paths[3];
int led_watches[3] = {-1, -1, -1};

std::string led_file(const char *led) {
    return sim_root() + "/sys/class/leds/" + led + "/brightness";
}

// Non-blocking and regular files alone: a FIFO or device put in a file's place would hold the
// watcher, and every other watch with it.
std::string read_led_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat info;
    char buf[16];
    const ssize_t n = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A write to an LED's file was closed (or events were lost): its content is recorded.
void led_written(void *led_index, uint32_t) {
    const auto i = static_cast<size_t>(reinterpret_cast<intptr_t>(led_index));
    const int64_t now = sim_now_ns();
    std::string value = read_led_file(led_paths[i]);
    std::lock_guard lock(history_mutex);
    SimLedChange change = {changes_seen++, now, LED_NAMES[i], std::move(value)};
    history.push_back(std::move(change));
    if (history.size() > MAX_HISTORY) history.pop_front();
}

} // namespace

bool sim_leds_install() {
    sim_leds_stop(); // a second install watches afresh
    for (size_t i = 0; i < 3; ++i) {
        const std::string &path = led_paths[i] = led_file(LED_NAMES[i]);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const bool written = write(fd, "0\n", 2) == 2;
            const int reason = errno;
            close(fd);
            if (!written) {
                fprintf(stderr, "ioboard-sim: cannot write %s: %s\n", path.c_str(), strerror(reason));
                sim_leds_stop();
                return false;
            }
        }
        led_watches[i] = sim_file_watch_add(path, IN_CLOSE_WRITE, led_written,
                                            reinterpret_cast<void *>(static_cast<intptr_t>(i)));
        if (led_watches[i] < 0) {
            fprintf(stderr, "ioboard-sim: cannot watch the LED file %s: %s\n", path.c_str(),
                    sim_file_watch_error(errno).c_str());
            sim_leds_stop();
            return false;
        }
    }
    return true;
}

void sim_leds_stop() {
    for (int &handle : led_watches) {
        sim_file_watch_remove(handle);
        handle = -1;
    }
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
