// The simulated CAN bus for the unit tests: one per test process with the node models on it, the
// board's link open on it, a register map of its own, and bus members for a test to watch the
// traffic or to play a module.
#pragma once

#include "can/can_link.h"
#include "core/regmap.h"
#include "sim/expansion/can_nodes.h"
#include "sim/lines/can_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

// A frame as tests compare it: the whole identifier word and the significant data bytes.
struct Frame {
    uint32_t id;
    std::vector<uint8_t> data;
    bool operator==(const Frame &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const Frame &f) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", f.id);
    out << text << " [" << f.data.size() << "]";
    for (uint8_t b : f.data) {
        std::snprintf(text, sizeof text, " %02X", b);
        out << text;
    }
    return out;
}

inline Frame frame_of(const can_frame &f) {
    return {f.can_id, std::vector<uint8_t>(f.data, f.data + (f.can_dlc > 8 ? 8 : f.can_dlc))};
}

// More than 8 data bytes give a length code above 8 with the first 8 bytes.
inline can_frame can_frame_of(const Frame &f) {
    can_frame out = {};
    out.can_id = f.id;
    out.can_dlc = static_cast<uint8_t>(f.data.size());
    if (!f.data.empty()) std::memcpy(out.data, f.data.data(), std::min<size_t>(f.data.size(), 8));
    return out;
}

// Another station on the bus: it hears every frame the others send.
class BusMember {
  public:
    BusMember() {
        const uint64_t before = sim_can_bus_stats().joined;
        fd_ = sim_can_bus_connect();
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        // Joined only once the hub has taken the connection; frames sent before that pass it by.
        EXPECT_TRUE(eventually([&] { return sim_can_bus_stats().joined > before; }, 20s, 5ms))
            << "the hub never took the member";
    }
    ~BusMember() { close(fd_); }
    BusMember(const BusMember &) = delete;
    BusMember &operator=(const BusMember &) = delete;

    void send(const Frame &f) {
        const can_frame raw = can_frame_of(f);
        EXPECT_EQ(::send(fd_, &raw, sizeof raw, MSG_NOSIGNAL), 16);
    }

    // Any record at all, as a misbehaving station might send it.
    ssize_t send_raw(const void *record, size_t size) { return ::send(fd_, record, size, MSG_NOSIGNAL); }

    // The next frame within `timeout`, or nothing.
    std::optional<Frame> next(std::chrono::milliseconds timeout) {
        struct pollfd entry = {fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        can_frame raw;
        if (recv(fd_, &raw, sizeof raw, 0) != 16) return std::nullopt;
        return frame_of(raw);
    }

    // Every frame until the bus has been quiet for `quiet`.
    std::vector<Frame> until_quiet(std::chrono::milliseconds quiet = 300ms) {
        std::vector<Frame> frames;
        while (auto f = next(quiet))
            frames.push_back(*f);
        return frames;
    }

  private:
    int fd_ = -1;
};

// Frames the board reads on its own socket until it has been quiet for a moment: left over from
// earlier exchanges, they must not leak into the next test.
inline void can_drain_board_socket() {
    while (can_wait(100) == 0) {
        can_frame f;
        if (can_receive(&f) <= 0) break;
    }
}

// Healthy nodes with all points 0.
inline void can_reset_nodes() {
    for (uint8_t node = SIM_CAN_FIRST_NODE; node <= SIM_CAN_LAST_NODE; ++node) {
        SimCanNodeChange change = {};
        for (auto &count : change.counts)
            count = SIM_CAN_POINTS;
        change.silent = false;
        change.delay_ms = 0;
        change.bad_crc = false;
        ASSERT_TRUE(sim_can_node_change(node, change));
    }
}

class CanBusTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const bool up = [] {
            // The socket and its folder go with the test process.
            static const TempDir dir("ioboard-can-unit");
            return sim_can_bus_install(dir.path() + "/can0.sock") && sim_can_nodes_install() &&
                   can_open() == 1;
        }();
        ASSERT_TRUE(up) << "no simulated CAN bus";
    }

    void SetUp() override {
        std::memset(fram_, 0, sizeof fram_);
        regmap_bind(fram_);
        can_reset_nodes();
        can_drain_board_socket();
    }

    alignas(8) static inline uint8_t fram_[FRAM_SIZE];
};
