// The simulated CAN bus: a relay hub on a Unix-domain SOCK_SEQPACKET socket, its record of the
// traffic, and the connections of its members.
#include "sim/lines/can_bus.h"

#include "sim/capture/capture.h"
#include "sim/seam/devices.h"
#include "sim/runtime/thread.h"
#include "sim/runtime/uptime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t MAX_MEMBERS = 16;

std::mutex bus_mutex; // guards everything below but the member list, which only the hub thread uses
std::string bus_path;
SimCanBusStats stats;
std::array<SimCanRecord, SIM_CAN_RECORDS> records;
uint64_t last_seq;

std::array<int, MAX_MEMBERS> members;              // descriptors, -1 when free; hub thread only
std::array<std::string, MAX_MEMBERS> member_names; // as the capture names them; hub thread only

// A named member binds its end to this abstract address, followed by its name; the hub reads the
// name from the peer address it accepts.
constexpr char MEMBER_PREFIX[] = "ioboard-sim-can-member/";
constexpr char BOARD[] = "board"; // the board's own connection
std::atomic<uint64_t> members_named{0};

// The hub thread, its listening socket and the eventfd that ends it; set by install and stop.
SimThread hub;
int hub_listener = -1;
int hub_wake = -1;

bool fill_address(const std::string &path, sockaddr_un &address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void record(const can_frame &frame) {
    std::lock_guard lock(bus_mutex);
    ++stats.frames;
    const uint64_t seq = ++last_seq;
    const auto time_us = static_cast<uint64_t>(sim_uptime_ms() * 1000.0);
    records[seq % SIM_CAN_RECORDS] = {seq, time_us, frame};
}

void count(uint64_t SimCanBusStats::*field) {
    std::lock_guard lock(bus_mutex);
    ++(stats.*field);
}

void set_member_count(uint32_t n) {
    std::lock_guard lock(bus_mutex);
    stats.members = n;
}

void drop_member(size_t slot) {
    close(members[slot]);
    members[slot] = -1;
}

std::atomic<SimCanWatcher> watcher{nullptr};

// A member that does not read loses frames, as a CAN controller with a full receive queue does; it
// never stalls the bus for the others.
void relay(size_t from, const can_frame &frame) {
    record(frame);
    if (sim_capture_on()) sim_capture_can(frame, member_names[from]);
    if (const SimCanWatcher watch = watcher.load(std::memory_order_acquire))
        watch(frame, member_names[from] == BOARD);
    for (size_t slot = 0; slot < MAX_MEMBERS; ++slot) {
        if (slot == from || members[slot] < 0) continue;
        if (send(members[slot], &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK))
            count(&SimCanBusStats::overflows);
    }
}

void take_record(size_t slot, short events) {
    // Larger than a frame, so that an oversized record shows as one.
    alignas(can_frame) unsigned char buffer[sizeof(can_frame) + 1];
    const ssize_t n = recv(members[slot], buffer, sizeof buffer, MSG_DONTWAIT);
    // A read of 0 is the member leaving, or an empty record when the peer is still there.
    const bool gone = n == 0 && (events & (POLLHUP | POLLRDHUP)) != 0;
    if (gone || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop_member(slot);
        return;
    }
    if (n < 0) return;
    can_frame frame;
    std::memcpy(&frame, buffer, sizeof frame);
    if (n != sizeof frame || frame.can_dlc > CAN_MAX_DLEN) {
        count(&SimCanBusStats::refused);
        return;
    }
    relay(slot, frame);
}

// The name after the prefix and the pid and count that keep the address unique; "outside" for
// a member that did not bind one.
std::string member_name(const sockaddr_un &peer, socklen_t length) {
    const size_t path = offsetof(sockaddr_un, sun_path);
    const size_t prefix = sizeof MEMBER_PREFIX - 1;
    if (length <= path + 1 + prefix || peer.sun_path[0] != '\0' ||
        std::memcmp(peer.sun_path + 1, MEMBER_PREFIX, prefix) != 0)
        return "outside";
    const std::string rest(peer.sun_path + 1 + prefix, length - path - 1 - prefix);
    const size_t slash = rest.rfind('/');
    return slash == std::string::npos ? rest : rest.substr(slash + 1);
}

void accept_member(int listener) {
    sockaddr_un peer = {};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (size_t slot = 0; slot < MAX_MEMBERS; ++slot) {
        int &member = members[slot];
        if (member < 0) {
            member = fd;
            member_names[slot] = member_name(peer, length);
            count(&SimCanBusStats::joined);
            return;
        }
    }
    close(fd); // the bus is full
}

// Serves the bus until the wake descriptor is written; then every member is dropped.
void *hub_loop(void *) {
    const int listener = hub_listener, wake = hub_wake;
    constexpr size_t FIRST_MEMBER = 2; // after the listener and the wake descriptor
    for (;;) {
        std::array<pollfd, MAX_MEMBERS + FIRST_MEMBER> fds;
        std::array<size_t, MAX_MEMBERS + FIRST_MEMBER> slot_of;
        size_t n = 0;
        fds[n++] = {listener, POLLIN, 0};
        fds[n++] = {wake, POLLIN, 0};
        for (size_t slot = 0; slot < MAX_MEMBERS; ++slot) {
            if (members[slot] < 0) continue;
            slot_of[n] = slot;
            fds[n++] = {members[slot], POLLIN | POLLRDHUP, 0};
        }
        set_member_count(static_cast<uint32_t>(n - FIRST_MEMBER));
        if (poll(fds.data(), n, -1) < 0) continue;
        if (fds[1].revents != 0) break;
        // One record per member per round keeps a chatty member from starving the others.
        for (size_t i = FIRST_MEMBER; i < n; ++i)
            if (fds[i].revents != 0) take_record(slot_of[i], fds[i].revents);
        if (fds[0].revents & POLLIN) accept_member(listener);
    }
    for (size_t slot = 0; slot < MAX_MEMBERS; ++slot)
        if (members[slot] >= 0) drop_member(slot);
    set_member_count(0);
    return nullptr;
}

} // namespace

void sim_can_bus_watch(SimCanWatcher watch) {
    watcher.store(watch, std::memory_order_release);
}

bool sim_can_bus_install(const std::string &path) {
    // The board opens can0 through the seam, which reaches the bus by this entry.
    static constexpr SimInterface can0 = {"can0", [] { return sim_can_bus_connect_named(BOARD); }};
    sim_interface_register(&can0);
    {
        std::lock_guard lock(bus_mutex);
        if (!bus_path.empty()) return bus_path == path;
    }
    sockaddr_un address;
    if (!fill_address(path, address)) {
        fprintf(stderr, "ioboard-sim: the CAN bus socket path %s is too long\n", path.c_str());
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "ioboard-sim: %s is in the way of the CAN bus socket\n", path.c_str());
            return false;
        }
        unlink(path.c_str()); // left by an earlier run
    }
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        fprintf(stderr, "ioboard-sim: cannot open the CAN bus at %s: %s\n", path.c_str(), strerror(errno));
        if (listener >= 0) close(listener);
        return false;
    }
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        fprintf(stderr, "ioboard-sim: cannot open the CAN bus at %s: %s\n", path.c_str(), strerror(errno));
        close(listener);
        return false;
    }
    members.fill(-1);
    {
        std::lock_guard lock(bus_mutex);
        bus_path = path;
    }
    hub_listener = listener;
    hub_wake = wake;
    if (!sim_thread_start(hub, "can-bus", hub_loop, nullptr)) {
        fprintf(stderr, "ioboard-sim: cannot start the CAN bus: %s\n", strerror(errno));
        return false;
    }
    return true;
}

void sim_can_bus_stop() {
    if (!hub.running) return;
    const uint64_t one = 1;
    if (write(hub_wake, &one, sizeof one) < 0) {}
    sim_thread_join(hub);
    close(hub_listener);
    close(hub_wake);
    hub_listener = hub_wake = -1;
    std::lock_guard lock(bus_mutex);
    unlink(bus_path.c_str());
    bus_path.clear();
}

std::string sim_can_bus_path() {
    std::lock_guard lock(bus_mutex);
    return bus_path;
}

int sim_can_bus_connect() {
    return sim_can_bus_connect_named(nullptr);
}

int sim_can_bus_connect_named(const char *name) {
    sockaddr_un address;
    {
        std::lock_guard lock(bus_mutex);
        if (bus_path.empty()) {
            errno = ENODEV;
            return -1;
        }
        fill_address(bus_path, address);
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (name != nullptr) {
        // Unique among the sims on the host: the pid and a count before the name.
        const std::string own = std::string(MEMBER_PREFIX) + std::to_string(getpid()) + "." +
                                std::to_string(++members_named) + "/" + name;
        sockaddr_un mine = {};
        mine.sun_family = AF_UNIX;
        const size_t n = std::min(own.size(), sizeof mine.sun_path - 1);
        std::memcpy(mine.sun_path + 1, own.data(), n);
        // Unnamed when the bind fails: the frames are then said to come from outside.
        bind(fd, reinterpret_cast<sockaddr *>(&mine),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n));
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

SimCanBusStats sim_can_bus_stats() {
    std::lock_guard lock(bus_mutex);
    return stats;
}

size_t sim_can_bus_records(uint64_t since, SimCanRecord *out, size_t max) {
    std::lock_guard lock(bus_mutex);
    const uint64_t oldest = last_seq >= SIM_CAN_RECORDS ? last_seq - SIM_CAN_RECORDS + 1 : 1;
    size_t n = 0;
    for (uint64_t seq = std::max(since + 1, oldest); seq <= last_seq && n < max; ++seq)
        out[n++] = records[seq % SIM_CAN_RECORDS];
    return n;
}

uint64_t sim_can_bus_last_seq() {
    std::lock_guard lock(bus_mutex);
    return last_seq;
}
