/*
 * Checks the CAN link's primitives against a second member on the bus: the counted open and close
 * of one shared socket, sending and receiving whole frames, waiting, and the remote frame that
 * asks a node to go on. The fixture hands each test an open link. Sends and receives return the 16
 * bytes of a frame or 0, while a wait returns 0 when a frame is ready and 1 when none came.
 */
#include "can/can_link.h"

#include "can_test_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

class CanLink : public CanBusTest {};

TEST_F(CanLink, SecondOpenCountsOneMoreUseOfTheSameSocket) {
    const int socket_before = can_socket.load();
    const int count_before = can_open_count.load();
    ASSERT_GT(socket_before, 0);
    EXPECT_EQ(can_open(), 1);
    EXPECT_EQ(can_socket.load(), socket_before);
    EXPECT_EQ(can_open_count.load(), count_before + 1);
    can_close();
    EXPECT_EQ(can_socket.load(), socket_before);
    EXPECT_EQ(can_open_count.load(), count_before);
}

// Closes until the count is 0, however many uses the fixture holds, then opens again to show that
// the link can be reused.
TEST_F(CanLink, LastCloseClosesAndThePrimitivesThenDoNothing) {
    while (can_open_count.load() > 0)
        can_close();
    EXPECT_EQ(can_socket.load(), 0);

    can_frame frame = {};
    frame.can_id = 0x001;
    EXPECT_EQ(can_send(&frame), 0);
    EXPECT_EQ(can_receive(&frame), 0);
    EXPECT_EQ(can_request_next(1), 0);
    const auto start = Clock::now();
    EXPECT_EQ(can_wait(20000), 1);
    EXPECT_LT(Clock::now() - start, 10s) << "a wait without a socket must not wait";

    EXPECT_EQ(can_open(), 1);
    EXPECT_GT(can_socket.load(), 0);
    EXPECT_EQ(can_open_count.load(), 1);
}

TEST_F(CanLink, SendWritesTheWholeFrameAndReceiveReadsIt) {
    BusMember peer;
    can_frame out = {};
    out.can_id = 0x203;
    out.can_dlc = 3;
    out.data[0] = 0xAA;
    out.data[1] = 0x55;
    out.data[2] = 0x01;
    EXPECT_EQ(can_send(&out), 16);
    EXPECT_EQ(peer.next(2s), (Frame{0x203, {0xAA, 0x55, 0x01}}));

    peer.send({0x2FE, {1, 2, 3, 4, 5, 6, 7, 8}});
    ASSERT_EQ(can_wait(2000), 0);
    can_frame in = {};
    EXPECT_EQ(can_receive(&in), 16);
    EXPECT_EQ(frame_of(in), (Frame{0x2FE, {1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST_F(CanLink, WaitEndsAsSoonAsAFrameArrives) {
    BusMember peer;
    std::thread late([&] {
        std::this_thread::sleep_for(150ms);
        peer.send({0x0FE, {9}});
    });
    const auto start = Clock::now();
    EXPECT_EQ(can_wait(30000), 0);
    const auto waited = Clock::now() - start;
    late.join();
    // The bound is below the 150 ms sleep because the clock starts after the thread does.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 20s) << "the wait must end with the frame, not run out";
}

TEST_F(CanLink, WaitRunsOutWhenNothingArrives) {
    const auto start = Clock::now();
    EXPECT_EQ(can_wait(200), 1);
    EXPECT_GE(Clock::now() - start, 190ms);
}

TEST_F(CanLink, RemoteFrameAsksTheNodeForItsNextSegment) {
    BusMember peer;
    // The identifier is 0x400 plus the node number, so node 254 gives 0x4FE.
    const std::pair<uint8_t, uint32_t> cases[] = {{1, 0x401}, {3, 0x403}, {254, 0x4FE}};
    for (const auto &[node, id] : cases) {
        EXPECT_EQ(can_request_next(node), 16);
        EXPECT_EQ(peer.next(2s), (Frame{id | CAN_RTR_FLAG, {}})) << "node " << int(node);
    }
}

} // namespace
