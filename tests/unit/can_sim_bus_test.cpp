// The simulated CAN bus and its node models, seen from bus members: what a board program or an
// outside tool meets on it.
#include "can_test_bus.h"
#include "tests/support/modbus_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SimCanBus : public CanBusTest {};

SimCanNodeState node_state(uint8_t node) {
    SimCanNodeState s;
    EXPECT_TRUE(sim_can_node_get(node, s));
    return s;
}

TEST_F(SimCanBus, FramesReachEveryOtherMemberButNotTheSender) {
    BusMember a, b;
    a.send({0x123, {1, 2}});
    EXPECT_EQ(b.next(2s), (Frame{0x123, {1, 2}}));
    EXPECT_EQ(a.next(200ms), std::nullopt);
    SimCanRecord last;
    ASSERT_EQ(sim_can_bus_records(sim_can_bus_last_seq() - 1, &last, 1), 1u);
    EXPECT_EQ(frame_of(last.frame), (Frame{0x123, {1, 2}}));
}

TEST_F(SimCanBus, RecordsThatAreNotWholeClassicFramesAreDropped) {
    BusMember a, b;
    const uint64_t refused = sim_can_bus_stats().refused;
    const uint8_t record[17] = {0x23, 0x01};
    can_frame too_long = {};
    too_long.can_id = 0x123;
    too_long.can_dlc = 9;
    EXPECT_EQ(a.send_raw(record, 8), 8);
    EXPECT_EQ(a.send_raw(record, 17), 17);
    EXPECT_EQ(a.send_raw(&too_long, sizeof too_long), 16);
    EXPECT_EQ(a.send_raw(record, 0), 0);
    a.send({0x124, {}});
    // The hub takes a member's records in order: once the frame is through, the others were seen.
    EXPECT_EQ(b.next(2s), (Frame{0x124, {}})) << "only the whole frame comes through";
    EXPECT_EQ(sim_can_bus_stats().refused, refused + 4);
}

TEST_F(SimCanBus, NodeRefusesBrokenRequestsWithoutAnswering) {
    struct Case {
        const char *name;
        std::vector<Frame> frames;
        const char *error;
    };
    Bytes bad_crc = with_crc({0x04, 0x00, 0x00, 0x04});
    bad_crc[5] ^= 1;
    const Case cases[] = {
        {"bad CRC", {{0x002, bad_crc}}, "bad CRC"},
        {"function not handled", {{0x002, with_crc({0x05, 0x00, 0x00, 0x01})}}, "function 5"},
        {"points beyond the module", {{0x002, with_crc({0x04, 0x00, 0x0E, 0x04})}}, "not all within"},
        {"no points", {{0x002, with_crc({0x02, 0x00, 0x00, 0x00})}}, "not all within"},
        {"values missing from a write", {{0x002, with_crc({0x10, 0x00, 0x00, 0x02, 0x00})}}, "bytes for"},
        {"following segment alone", {{0x202, {0x00}}}, "without a first segment"},
        {"remote frame with nothing pending", {{0x402 | CAN_RTR_FLAG, {}}}, "no response pending"},
        {"remote request sent as a data frame", {{0x402, {}}}, "wrong frame type"},
    };
    for (const Case &c : cases) {
        BusMember board;
        const uint64_t errors = node_state(2).errors;
        for (const Frame &f : c.frames)
            board.send(f);
        EXPECT_EQ(board.until_quiet(200ms), std::vector<Frame>{}) << c.name;
        const SimCanNodeState s = node_state(2);
        EXPECT_EQ(s.errors, errors + 1) << c.name;
        EXPECT_NE(std::string(s.last_error).find(c.error), std::string::npos)
            << c.name << ": " << s.last_error;
    }
}

TEST_F(SimCanBus, NodeAcknowledgesFullSegmentsAndWaitsForEachRemoteFrame) {
    SimCanNodeChange change = {};
    change.counts[SIM_CAN_HOLDING_REGISTERS] = 0;
    ASSERT_TRUE(sim_can_node_change(3, change));
    // Write 4 holding registers (14 bytes: 8 + 6), then read back 4 holding registers (10 bytes).
    const Bytes write = with_crc({0x10, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04});
    BusMember board;
    board.send({0x003, Bytes(write.begin(), write.begin() + 8)});
    EXPECT_EQ(board.next(2s), (Frame{0x4FE, {}}));
    board.send({0x203, Bytes(write.begin() + 8, write.end())});
    EXPECT_EQ(board.next(2s), (Frame{0x0FE, with_crc({0x00, 0x02, 0x00, 0x04})}));

    board.send({0x003, with_crc({0x03, 0x00, 0x02, 0x04})});
    const Bytes values = with_crc({0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04});
    EXPECT_EQ(board.next(2s), (Frame{0x0FE, Bytes(values.begin(), values.begin() + 8)}));
    EXPECT_EQ(board.next(300ms), std::nullopt) << "the rest only after the remote frame";
    board.send({0x403 | CAN_RTR_FLAG, {}});
    EXPECT_EQ(board.next(2s), (Frame{0x2FE, Bytes(values.begin() + 8, values.end())}));
}

TEST_F(SimCanBus, SilentNodeTakesNoPart) {
    SimCanNodeChange change = {};
    change.silent = true;
    ASSERT_TRUE(sim_can_node_change(1, change));
    const uint64_t requests = node_state(1).requests;
    BusMember board;
    board.send({0x001, with_crc({0x04, 0x00, 0x00, 0x04})});
    EXPECT_EQ(board.until_quiet(300ms), std::vector<Frame>{});
    EXPECT_EQ(node_state(1).requests, requests);
}

TEST_F(SimCanBus, NodeChangesOutsideItsTablesAreRefused) {
    SimCanNodeChange change = {};
    change.address = 15;
    change.counts[SIM_CAN_COILS] = 2;
    EXPECT_FALSE(sim_can_node_change(1, change));
    change.address = 16;
    change.counts[SIM_CAN_COILS] = 0;
    EXPECT_FALSE(sim_can_node_change(1, change));
    EXPECT_FALSE(sim_can_node_change(4, {}));
    SimCanNodeState s;
    EXPECT_FALSE(sim_can_node_get(0, s));
}

} // namespace
