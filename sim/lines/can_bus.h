// The simulated CAN bus can0: a hub on a Unix-domain SOCK_SEQPACKET socket that relays each 16-byte
// can_frame record from one member to every other member, as a bus would. The board program, the
// expansion-node models and any outside tool join it by connecting to the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>
#include <string>

// Binds the bus socket at `path` (replacing a stale socket left there) and serves it on a thread of
// its own. A second install of the same path is a no-op. False with a message on standard error.
bool sim_can_bus_install(const std::string &path);

// Ends the hub: every member is disconnected, the socket file removed. Nothing before an install.
void sim_can_bus_stop();

// The bus socket's path; empty before the install and after the stop.
std::string sim_can_bus_path();

// A new member connection to the bus: a descriptor, or -1 with errno (ENODEV when not installed).
int sim_can_bus_connect();
// The same for a member of the sim named `name` ("node 3"), which the capture names as the
// sender of its frames. The board's own connection is named "board"; others are "outside".
int sim_can_bus_connect_named(const char *name);

struct SimCanBusStats {
    uint32_t members;   // connections now joined
    uint64_t joined;    // connections accepted since the install
    uint64_t frames;    // frames relayed
    uint64_t refused;   // records dropped: not 16 bytes, or a length code above 8
    uint64_t overflows; // deliveries dropped because a member did not read
};
SimCanBusStats sim_can_bus_stats();

// Sees every frame the hub relays, on the hub's thread, with whether the board sent it. Set before
// the board joins; null for none.
using SimCanWatcher = void (*)(const can_frame &frame, bool from_board);
void sim_can_bus_watch(SimCanWatcher watcher);

// One relayed frame as the bus recorded it.
struct SimCanRecord {
    uint64_t seq;     // 1, 2, ... in bus order
    uint64_t time_us; // since the sim started
    can_frame frame;
};

constexpr size_t SIM_CAN_RECORDS = 1024;

// Copies up to `max` recorded frames with a sequence number above `since` (oldest first) into `out`;
// the number copied. Only the last SIM_CAN_RECORDS frames are kept.
size_t sim_can_bus_records(uint64_t since, SimCanRecord *out, size_t max);

// The sequence number of the last relayed frame (0 before any).
uint64_t sim_can_bus_last_seq();
