// Models of CAN expansion nodes 1, 2 and 3 on the simulated bus. Each answers the expansion protocol
// as a module does: it acknowledges every full request segment with 0x4FE, checks the request's CRC,
// answers with 0x0FE and 0x2FE segments, and sends each following segment only after the board's
// remote frame 0x400 + node. Each has 16 coils, discrete inputs, input and holding registers, and
// can be made silent (unplugged), slow, or to answer with a bad CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr uint8_t SIM_CAN_FIRST_NODE = 1;
constexpr uint8_t SIM_CAN_LAST_NODE = 3;
constexpr uint16_t SIM_CAN_POINTS = 16; // points of each table

enum SimCanTable : uint8_t {
    SIM_CAN_COILS,
    SIM_CAN_DISCRETE_INPUTS,
    SIM_CAN_INPUT_REGISTERS,
    SIM_CAN_HOLDING_REGISTERS,
    SIM_CAN_TABLES
};

struct SimCanNodeState {
    uint16_t tables[SIM_CAN_TABLES][SIM_CAN_POINTS]; // bits as 0 or 1
    bool silent = false;   // takes no part on the bus: receives nothing, sends nothing
    uint32_t delay_ms = 0; // waits this long before each frame it sends
    bool bad_crc = false;  // answers with a CRC that does not match
    uint64_t requests;     // whole requests taken (CRC, length and points correct)
    uint64_t responses;    // responses sent to their last segment
    uint64_t errors;       // requests refused and frames out of protocol
    char last_error[96];
    uint8_t last_request[256]; // the last whole request message, CRC included
    uint16_t last_request_length;
};

// A change of a node's points and faults; fields left empty stay as they are.
struct SimCanNodeChange {
    uint16_t address;                                // first point written in each table
    uint16_t counts[SIM_CAN_TABLES];                 // values to write per table (0: none)
    uint16_t values[SIM_CAN_TABLES][SIM_CAN_POINTS]; // bits as 0 or 1
    std::optional<bool> silent;
    std::optional<uint32_t> delay_ms;
    std::optional<bool> bad_crc;
};

// Joins nodes 1..3 to the installed bus, each on a thread of its own. A second call is a no-op.
// False when the bus cannot be joined.
bool sim_can_nodes_install();

// Waits for the nodes' threads, which end when the bus is gone (sim_can_bus_stop), and closes their
// connections.
void sim_can_nodes_join();

// A copy of a node's state; false for a node that is not modelled.
bool sim_can_node_get(uint8_t node, SimCanNodeState &out);

// Applies a change as a whole; false for a node that is not modelled or points beyond the tables.
bool sim_can_node_change(uint8_t node, const SimCanNodeChange &change);
