#include "can/can_response.h"

#include "can_test_bus.h"
#include "core/crc16.h"
#include "tests/support/modbus_frames.h"

#include <array>
#include <future>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t RTR = CAN_RTR_FLAG;

class CanPoll : public CanBusTest {};

Bytes built(const CanPollItem &row) {
    std::array<uint8_t, CAN_BUFFER_SIZE> out{};
    return Bytes(out.begin(), out.begin() + static_cast<long>(can_build_request(row, out)));
}

void set_node(uint8_t node, SimCanTable table, const std::vector<uint16_t> &values, uint16_t address = 0) {
    SimCanNodeChange change = {};
    change.address = address;
    change.counts[table] = static_cast<uint16_t>(values.size());
    std::copy(values.begin(), values.end(), change.values[table]);
    ASSERT_TRUE(sim_can_node_change(node, change));
}

SimCanNodeState node_state(uint8_t node) {
    SimCanNodeState s;
    EXPECT_TRUE(sim_can_node_get(node, s));
    return s;
}

// --- Requests -------------------------------------------------------------------------------------

TEST_F(CanPoll, WorkedRequestMessagesByteForByte) {
    struct Case {
        size_t row;
        Bytes message;
    };
    const Case cases[] = {
        {0, {0x04, 0x00, 0x00, 0x04, 0x00, 0xD7}},
        {4, {0x04, 0x00, 0x00, 0x08, 0x00, 0xD2}},
        {2, {0x02, 0x00, 0x00, 0x04, 0x00, 0x5F}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(with_crc(built(can_poll_table[c.row])), c.message) << "row " << c.row;
}

TEST_F(CanPoll, WritingRequestsCarryTheBoardsValues) {
    holding_put(200, 0x1234, INDEX);
    holding_put(201, 0xABCD, INDEX);
    for (uint16_t coil : {0, 2, 3, 9, 10})
        coil_put(coil, 1, INDEX);
    struct Case {
        const char *name;
        CanPollItem row;
        Bytes request;
    };
    const Case cases[] = {
        {"row 1", can_poll_table[1], {0x10, 0x00, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD}},
        {"row 3", can_poll_table[3], {0x0F, 0x00, 0x00, 0x04, 0x0D}},
        {"coils 0..9, high bits of the last byte 0",
         {5, 15, 0, 0x0102, 10},
         {0x0F, 0x01, 0x02, 0x0A, 0x0D, 0x02}},
        {"coils from index 9", {5, 15, 9, 0, 3}, {0x0F, 0x00, 0x00, 0x03, 0x03}},
        {"no coils", {5, 15, 0, 0, 0}, {0x0F, 0x00, 0x00, 0x00}},
        {"private write code", {5, 0x93, 201, 7, 1}, {0x93, 0x00, 0x07, 0x01, 0xAB, 0xCD}},
        {"private read code", {5, 0x8A, 0, 0xFFFF, 3}, {0x8A, 0xFF, 0xFF, 0x03}},
        {"read coils", {5, 1, 0, 0, 16}, {0x01, 0x00, 0x00, 0x10}},
        {"only the count's low byte is sent",
         {5, 15, 0, 0, 0x10B},
         [] {
             // 267 coils take 34 bytes; coils 0, 2, 3, 9 and 10 are set.
             Bytes b(4 + 34, 0);
             b[0] = 0x0F;
             b[3] = 0x0B;
             b[4] = 0x0D;
             b[5] = 0x06;
             return b;
         }()},
        {"holding past the table reads 0",
         {5, 16, 9998, 0, 2},
         {0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(built(c.row), c.request) << c.name;
}

TEST_F(CanPoll, NoRequestForOtherCodesOrOneThatDoesNotFit) {
    for (uint8_t code : {0, 5, 6, 7, 17, 0x7F, 0xA0, 0xFF})
        EXPECT_EQ(built({5, code, 0, 0, 4}), Bytes{}) << "code " << int(code);
    // 126 registers need 256 bytes: with the CRC they would not fit the buffer.
    std::array<uint8_t, CAN_BUFFER_SIZE - 2> room{};
    EXPECT_EQ(can_build_request({5, 16, 0, 0, 125}, room), 254u);
    EXPECT_EQ(can_build_request({5, 16, 0, 0, 126}, room), 0u);
    EXPECT_EQ(can_build_request({5, 16, 0, 0, 0xFFFF}, room), 0u);
    EXPECT_EQ(can_send_request(nullptr), 0);
    EXPECT_EQ(can_receive_response(nullptr), 0);
}

// --- Exchanges with the node models -----------------------------------------------------------------

TEST_F(CanPoll, Row1GoesOutAsAFullSegmentThenTheCrcAfterTheAck) {
    holding_put(200, 0x1234, INDEX);
    holding_put(201, 0xABCD, INDEX);
    BusMember monitor;
    ASSERT_EQ(can_send_request(&can_poll_table[1]), 1);
    EXPECT_EQ(can_receive_response(&can_poll_table[1]), 1);
    const std::vector<Frame> expected = {
        {0x001, {0x10, 0x00, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD}},
        {0x4FE, {}},
        {0x201, {0xC2, 0xD4}},
        {0x0FE, {0x00, 0x00, 0x00, 0x02, 0x81, 0xE5}},
    };
    EXPECT_EQ(monitor.until_quiet(), expected);
    const SimCanNodeState node1 = node_state(1);
    EXPECT_EQ(node1.tables[SIM_CAN_HOLDING_REGISTERS][0], 0x1234);
    EXPECT_EQ(node1.tables[SIM_CAN_HOLDING_REGISTERS][1], 0xABCD);
}

TEST_F(CanPoll, Row0ResponseIsPulledWithTheRemoteFrame) {
    set_node(1, SIM_CAN_INPUT_REGISTERS, {0x0102, 0x0304, 0xFFFF, 0x8000, 0x5555});
    input_put(204, 0x7777, INDEX);
    BusMember monitor;
    ASSERT_EQ(can_send_request(&can_poll_table[0]), 1);
    EXPECT_EQ(can_receive_response(&can_poll_table[0]), 1);
    const Bytes response = with_crc({0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x80, 0x00});
    const std::vector<Frame> expected = {
        {0x001, {0x04, 0x00, 0x00, 0x04, 0x00, 0xD7}},
        {0x0FE, Bytes(response.begin(), response.begin() + 8)},
        {0x401 | RTR, {}},
        {0x2FE, Bytes(response.begin() + 8, response.end())},
    };
    EXPECT_EQ(monitor.until_quiet(), expected);
    EXPECT_EQ(input_get(200, INDEX), 0x0102);
    EXPECT_EQ(input_get(201, INDEX), 0x0304);
    EXPECT_EQ(input_get(202, INDEX), 0xFFFF);
    EXPECT_EQ(input_get(203, INDEX), 0x8000);
    EXPECT_EQ(input_get(204, INDEX), 0x7777) << "a fifth register must not be touched";
}

TEST_F(CanPoll, EveryFullResponseSegmentIsFollowedByTheRemoteFrame) {
    std::vector<uint16_t> values;
    for (uint16_t i = 0; i < 8; ++i)
        values.push_back(static_cast<uint16_t>(0x1100 * (i + 1) + i));
    set_node(3, SIM_CAN_INPUT_REGISTERS, values);
    BusMember monitor;
    ASSERT_EQ(can_send_request(&can_poll_table[4]), 1);
    EXPECT_EQ(can_receive_response(&can_poll_table[4]), 1);
    std::vector<uint32_t> ids;
    std::vector<size_t> lengths;
    for (const Frame &f : monitor.until_quiet()) {
        ids.push_back(f.id);
        lengths.push_back(f.data.size());
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x003, 0x0FE, 0x403 | RTR, 0x2FE, 0x403 | RTR, 0x2FE}));
    EXPECT_EQ(lengths, (std::vector<size_t>{6, 8, 0, 8, 0, 2}));
    for (uint16_t i = 0; i < 8; ++i)
        EXPECT_EQ(input_get(static_cast<uint16_t>(208 + i), INDEX), values[i]) << i;
}

TEST_F(CanPoll, BitRowsReachTheirTables) {
    set_node(2, SIM_CAN_DISCRETE_INPUTS, {1, 0, 1, 1, 1});
    discrete_put(1, 1, INDEX);
    coil_put(1, 1, INDEX);
    coil_put(2, 1, INDEX);
    for (size_t row : {2, 3}) {
        ASSERT_EQ(can_send_request(&can_poll_table[row]), 1) << row;
        EXPECT_EQ(can_receive_response(&can_poll_table[row]), 1) << row;
    }
    EXPECT_EQ((std::array{discrete_get(0, INDEX), discrete_get(1, INDEX), discrete_get(2, INDEX),
                          discrete_get(3, INDEX), discrete_get(4, INDEX)}),
              (std::array<uint16_t, 5>{1, 0, 1, 1, 0}));
    const SimCanNodeState node2 = node_state(2);
    EXPECT_EQ((std::vector<uint16_t>(node2.tables[SIM_CAN_COILS], node2.tables[SIM_CAN_COILS] + 5)),
              (std::vector<uint16_t>{0, 1, 1, 0, 0}));
}

TEST_F(CanPoll, EightByteRequestEndsWithAnEmptySegment) {
    holding_put(300, 0xBEEF, INDEX);
    const CanPollItem row = {1, 16, 300, 5, 1};
    BusMember monitor;
    ASSERT_EQ(can_send_request(&row), 1);
    EXPECT_EQ(can_receive_response(&row), 1);
    const std::vector<Frame> expected = {
        {0x001, {0x10, 0x00, 0x05, 0x01, 0xBE, 0xEF, 0x63, 0xAB}},
        {0x4FE, {}},
        {0x201, {}},
        {0x0FE, {0x00, 0x05, 0x00, 0x01, 0xD1, 0xE5}},
    };
    EXPECT_EQ(monitor.until_quiet(), expected);
    EXPECT_EQ(node_state(1).tables[SIM_CAN_HOLDING_REGISTERS][5], 0xBEEF);
}

TEST_F(CanPoll, BadCrcFromTheNodeLeavesTheRegistersAlone) {
    set_node(3, SIM_CAN_INPUT_REGISTERS, {1, 2, 3, 4, 5, 6, 7, 8});
    SimCanNodeChange fault = {};
    fault.bad_crc = true;
    ASSERT_TRUE(sim_can_node_change(3, fault));
    for (uint16_t i = 208; i < 216; ++i)
        input_put(i, 0xCAFE, INDEX);
    const uint64_t responses = node_state(3).responses;
    ASSERT_EQ(can_send_request(&can_poll_table[4]), 1);
    EXPECT_EQ(can_receive_response(&can_poll_table[4]), 0);
    for (uint16_t i = 208; i < 216; ++i)
        EXPECT_EQ(input_get(i, INDEX), 0xCAFE) << i;
    EXPECT_EQ(node_state(3).responses, responses + 1) << "the node did answer, all three segments";
}

// --- A module played by the test --------------------------------------------------------------------

// Plays module 7 for one request: answers its i-th full segment with answers[i] (none: stays quiet),
// and returns every frame the board sent.
std::vector<Frame> play_module_7(BusMember &module, std::vector<std::optional<Frame>> answers) {
    std::vector<Frame> heard;
    for (size_t full = 0;;) {
        const auto f = module.next(2s);
        if (!f) break;
        heard.push_back(*f);
        if (f->data.size() < 8) break;
        if (full < answers.size() && answers[full]) module.send(*answers[full]);
        ++full;
    }
    return heard;
}

TEST_F(CanPoll, OnlyAPlainAcknowledgementMovesToTheFollowingIdentifier) {
    const CanPollItem row = {7, 16, 0, 0, 8}; // 22 bytes: 8, 8, 6
    const Frame ack = {0x4FE, {}};
    struct Case {
        const char *name;
        std::vector<std::optional<Frame>> answers;
        std::vector<uint32_t> ids;
    };
    const Case cases[] = {
        {"acknowledged", {ack, ack}, {0x007, 0x207, 0x207}},
        {"remote-frame acknowledgement", {Frame{0x4FE | RTR, {}}, ack}, {0x007, 0x007, 0x207}},
        {"extended-format acknowledgement", {Frame{0x4FE | CAN_EFF_FLAG, {}}, ack}, {0x007, 0x007, 0x207}},
        {"a response segment instead", {Frame{0x0FE, {1, 2}}, ack}, {0x007, 0x007, 0x207}},
        {"another node's flow identifier", {Frame{0x4FD, {}}, Frame{0x4FF, {}}}, {0x007, 0x007, 0x007}},
        {"once moved on, a later other frame keeps it", {ack, Frame{0x123, {}}}, {0x007, 0x207, 0x207}},
    };
    for (const Case &c : cases) {
        BusMember module;
        auto heard = std::async(std::launch::async, [&] { return play_module_7(module, c.answers); });
        EXPECT_EQ(can_send_request(&row), 1) << c.name;
        std::vector<uint32_t> ids;
        for (const Frame &f : heard.get())
            ids.push_back(f.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        can_drain_board_socket();
    }
}

TEST_F(CanPoll, MissingAcknowledgementAbandonsTheRequest) {
    const CanPollItem row = {7, 16, 0, 0, 4}; // 14 bytes: 8, 6
    BusMember module;
    const auto start = Clock::now();
    EXPECT_EQ(can_send_request(&row), 0);
    EXPECT_GE(Clock::now() - start, 450ms);
    const auto heard = module.until_quiet();
    ASSERT_EQ(heard.size(), 1u) << "nothing after the unacknowledged segment";
    EXPECT_EQ(heard[0].id, 0x007u);
}

TEST_F(CanPoll, ForeignFramesDuringCollectionAreSkipped) {
    const CanPollItem row = {7, 4, 40, 0, 4};
    const Bytes response = with_crc({0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04});
    BusMember module;
    auto played = std::async(std::launch::async, [&] {
        module.next(2s); // the request
        module.send({0x4FE, {0xFF}});
        module.send({0x0FE | CAN_EFF_FLAG, {0xEE, 0xEE}});
        module.send({0x0FE | RTR, {}});
        module.send({0x0FE, Bytes(response.begin(), response.begin() + 8)});
        const auto remote = module.next(2s);
        module.send({0x4FE, {}});
        module.send({0x2FE, Bytes(response.begin() + 8, response.end())});
        return remote;
    });
    ASSERT_EQ(can_send_request(&row), 1);
    EXPECT_EQ(can_receive_response(&row), 1);
    EXPECT_EQ(played.get(), (Frame{0x407 | RTR, {}}));
    for (uint16_t i = 0; i < 4; ++i)
        EXPECT_EQ(input_get(static_cast<uint16_t>(40 + i), INDEX), i + 1);
}

TEST_F(CanPoll, ForeignTrafficCannotHoldTheCollection) {
    const CanPollItem row = {7, 4, 40, 0, 4};
    BusMember chatter;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Ten seconds at most, so that a collection that waits on every skipped frame fails rather
        // than hangs: it would take the whole flood and its own wait.
        for (int i = 0; i < 200 && !stop; ++i) {
            chatter.send({0x123, {1, 2, 3}});
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto start = Clock::now();
    EXPECT_EQ(can_receive_response(&row), 0);
    const auto took = Clock::now() - start;
    stop = true;
    flood.join();
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s) << "each skipped frame must not start a new wait";
}

// --- Collecting and applying a response -------------------------------------------------------------

struct Read {
    Frame frame;
    ssize_t length = 16;
};

// Feeds reads to a fresh collection; the step after each read.
std::vector<CanCollectStep> collect(const std::vector<Read> &reads, CanCollection &collection) {
    collection = {};
    std::vector<CanCollectStep> steps;
    for (const Read &r : reads) {
        const can_frame raw = can_frame_of(r.frame);
        steps.push_back(can_collect_frame(collection, raw, r.length));
    }
    return steps;
}

// A response cut into the module's segments.
std::vector<Read> segments_of(const Bytes &message) {
    std::vector<Read> reads;
    for (size_t at = 0;; at += 8) {
        const size_t n = std::min<size_t>(8, message.size() - at);
        reads.push_back({{at == 0 ? 0x0FEu : 0x2FEu, Bytes(message.begin() + at, message.begin() + at + n)}});
        if (n < 8) return reads;
    }
}

TEST_F(CanPoll, CollectionKeepsOnlyResponseSegments) {
    constexpr auto SKIP = CAN_COLLECT_SKIP, NEXT = CAN_COLLECT_NEXT, END = CAN_COLLECT_END;
    struct Case {
        const char *name;
        std::vector<Read> reads;
        std::vector<CanCollectStep> steps;
        Bytes collected;
    };
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {"one short segment", {{{0x0FE, {9, 9}}}}, {END}, {9, 9}},
        {"a full segment asks for more",
         {{{0x0FE, eight}}, {{0x2FE, {7}}}},
         {NEXT, END},
         {1, 2, 3, 4, 5, 6, 7, 8, 7}},
        {"an empty following segment ends it", {{{0x0FE, eight}}, {{0x2FE, {}}}}, {NEXT, END}, eight},
        {"acknowledgement, extended, remote and short reads are skipped",
         {{{0x4FE, {1}}},
          {{0x0FE | CAN_EFF_FLAG, {1}}},
          {{0x0FE | RTR, {}}},
          {{0x0FE, {1}}, 15},
          {{0x0FE, {5}}}},
         {SKIP, SKIP, SKIP, SKIP, END},
         {5}},
        {"a length code above 8 is skipped", {{{0x0FE, Bytes(9, 0xAA)}}, {{0x0FE, {3}}}}, {SKIP, END}, {3}},
        {"a first segment starts the response again",
         {{{0x0FE, eight}}, {{0x0FE, {8, 7, 6, 5, 4, 3, 2, 1}}}, {{0x2FE, {0}}}},
         {NEXT, NEXT, END},
         {8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"a failed or empty read stops collecting",
         {{{0x0FE, eight}}, {{0x2FE, {1}}, 0}},
         {NEXT, END},
         eight},
        {"so does a read error", {{{0x2FE, {4}}, -1}}, {END}, {}},
    };
    for (const Case &c : cases) {
        CanCollection collection;
        EXPECT_EQ(collect(c.reads, collection), c.steps) << c.name;
        EXPECT_FALSE(collection.refused) << c.name;
        EXPECT_EQ(Bytes(can_rx_buffer, can_rx_buffer + collection.length), c.collected) << c.name;
    }
}

TEST_F(CanPoll, CollectionNeverOutgrowsTheBuffer) {
    CanCollection collection;
    // 256 bytes: 32 full segments and an empty one.
    std::vector<Read> reads = segments_of(Bytes(256, 0x5A));
    ASSERT_EQ(reads.size(), 33u);
    EXPECT_EQ(collect(reads, collection).back(), CAN_COLLECT_END);
    EXPECT_FALSE(collection.refused);
    EXPECT_EQ(collection.length, 256u);

    // One more full segment instead of the empty one is refused.
    reads.back() = {{0x2FE, Bytes(8, 0x5A)}};
    EXPECT_EQ(collect(reads, collection).back(), CAN_COLLECT_END);
    EXPECT_TRUE(collection.refused);
    EXPECT_EQ(can_finish_response(can_poll_table[0], collection), 0);

    // A module that keeps starting over is cut off after as many segments as a whole response takes.
    const std::vector<Read> restarts(40, {{0x0FE, Bytes(8, 1)}});
    const auto steps = collect(restarts, collection);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), CAN_COLLECT_NEXT), 33);
    EXPECT_EQ(steps[33], CAN_COLLECT_END);
    EXPECT_TRUE(collection.refused);
}

TEST_F(CanPoll, AppliedResponsesLandInTheirTables) {
    struct Case {
        const char *name;
        CanPollItem row;
        Bytes values;
        uint16_t first_ref;
        std::vector<uint16_t> expected; // from first_ref on, one past the row
    };
    const Case cases[] = {
        {"coils", {7, 1, 20, 0, 10}, {0xA5, 0x03, 0xFF}, 21, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0}},
        {"discrete inputs", {7, 2, 5, 0, 3}, {0x05}, 10006, {1, 0, 1, 0}},
        {"input registers", {7, 4, 300, 0, 2}, {0x12, 0x34, 0x00, 0x01, 0x99, 0x99}, 30301, {0x1234, 1, 0}},
        {"holding registers", {7, 3, 500, 0, 1}, {0xFE, 0xDC}, 40501, {0xFEDC, 0}},
        {"private read code to holding", {7, 0x8F, 501, 0, 1}, {0x00, 0x2A}, 40502, {42, 0}},
    };
    for (const Case &c : cases) {
        const CanCollection collection = {};
        const std::vector<Read> reads = segments_of(with_crc(c.values));
        CanCollection collected;
        collect(reads, collected);
        EXPECT_EQ(can_finish_response(c.row, collected), 1) << c.name;
        std::vector<uint16_t> got;
        for (size_t i = 0; i < c.expected.size(); ++i)
            got.push_back(ref_read(static_cast<uint16_t>(c.first_ref + i)));
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(can_finish_response(c.row, collection), 0) << c.name << ": nothing collected";
    }
}

TEST_F(CanPoll, RefusedResponsesWriteNothing) {
    const CanPollItem row = can_poll_table[4]; // 8 registers
    struct Case {
        const char *name;
        Bytes response;
    };
    Bytes bad = with_crc(Bytes(16, 0x11));
    bad[3] ^= 0x40;
    const Case cases[] = {
        {"bad CRC", bad},
        {"correct CRC, four registers short", with_crc(Bytes(8, 0x22))},
        {"correct CRC, one byte short", with_crc(Bytes(15, 0x33))},
        {"CRC alone", {0xFF, 0xFF}},
    };
    ASSERT_EQ(crc16_modbus(cases[3].response.data(), 2), 0) << "FF FF is the CRC of nothing";
    for (const Case &c : cases) {
        for (uint16_t i = 208; i < 216; ++i)
            input_put(i, 0xCAFE, INDEX);
        CanCollection collection;
        collect(segments_of(c.response), collection);
        EXPECT_EQ(can_finish_response(row, collection), 0) << c.name;
        for (uint16_t i = 208; i < 216; ++i)
            EXPECT_EQ(input_get(i, INDEX), 0xCAFE) << c.name << " index " << i;
    }
}

TEST_F(CanPoll, WriteRowsNeedOnlyAnAnswerWithACorrectCrc) {
    for (const CanPollItem &row : {can_poll_table[1], can_poll_table[3], CanPollItem{7, 0x95, 0, 0, 3}}) {
        CanCollection collection;
        collect(segments_of(with_crc({0x00})), collection);
        EXPECT_EQ(can_finish_response(row, collection), 1) << int(row.function_code);
        collect(segments_of({0x00, 0x00}), collection);
        EXPECT_EQ(can_finish_response(row, collection), 0) << int(row.function_code) << " bad CRC";
    }
}

} // namespace
