// Following the exchanges on the bus: the node of the one open, the time-outs per node.
#include "sim/expansion/can_exchanges.h"

#include "sim/expansion/can_nodes.h"
#include "sim/lines/can_bus.h"

#include <atomic>
#include <linux/can.h>

namespace {

// The identifiers the nodes answer with (can_nodes.h): the first response segment and the next.
constexpr canid_t RESPONSE_FIRST_ID = 0x0FE;
constexpr canid_t RESPONSE_NEXT_ID = 0x2FE;
constexpr uint8_t SEGMENT = 8; // a full segment; a shorter one ends a message

constexpr int NODES = SIM_CAN_LAST_NODE - SIM_CAN_FIRST_NODE + 1;
std::atomic<uint64_t> timeouts[NODES];
uint8_t open_node = 0; // the node of the exchange under way, 0 for none; the hub's thread only

void watch(const can_frame &frame, bool from_board) {
    if (from_board) {
        const canid_t id = frame.can_id;
        if (id < SIM_CAN_FIRST_NODE || id > SIM_CAN_LAST_NODE) return; // not a request's first segment
        if (open_node != 0) timeouts[open_node - SIM_CAN_FIRST_NODE].fetch_add(1, std::memory_order_relaxed);
        open_node = static_cast<uint8_t>(id);
        return;
    }
    if ((frame.can_id == RESPONSE_FIRST_ID || frame.can_id == RESPONSE_NEXT_ID) && frame.can_dlc < SEGMENT)
        open_node = 0;
}

} // namespace

void sim_can_exchanges_watch() {
    sim_can_bus_watch(watch);
}

uint64_t sim_can_node_timeouts(uint8_t node) {
    if (node < SIM_CAN_FIRST_NODE || node > SIM_CAN_LAST_NODE) return 0;
    return timeouts[node - SIM_CAN_FIRST_NODE].load(std::memory_order_relaxed);
}
