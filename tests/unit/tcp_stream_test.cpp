// The Modbus TCP walk over a connection's received bytes: several ADUs, split ADUs, bad lengths.
#include "modbus/tcp_stream.h"
#include "regmap_fixture.h"
#include "tests/support/modbus_frames.h"

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class TcpStreamTest : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        stream = {};
        closed = false;
        ref_write(40001, 1);
        ref_write(40002, 2);
    }

    // Feeds one segment; returns its replies. A bad length is remembered in `closed`.
    Bytes feed(const Bytes &segment) {
        EXPECT_LE(segment.size(), tcp_stream_room(stream));
        std::copy(segment.begin(), segment.end(), stream.rx + stream.rx_length);
        static uint8_t reply[TCP_REPLY_CAPACITY];
        const TcpWalk walk = tcp_stream_receive(&stream, static_cast<uint16_t>(segment.size()), reply);
        closed = closed || walk.bad_length;
        return Bytes(reply, reply + walk.reply_length);
    }

    TcpStream stream;
    bool closed = false;
};

const Bytes read_two = {1, 3, 0, 0, 0, 2};
const Bytes two_registers = {1, 3, 4, 0, 1, 0, 2};

TEST_F(TcpStreamTest, AnswersEveryAduOfASegmentInOrder) {
    struct Case {
        const char *name;
        Bytes segment;
        Bytes replies;
    };
    const Case cases[] = {
        {"one read", {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}, {0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2}},
        {"two reads, identifier 1 first", adu(1, read_two) + adu(2, read_two),
         adu(1, two_registers) + adu(2, two_registers)},
        {"protocol identifier 5 is served and echoed", adu(7, read_two, 5), adu(7, two_registers, 5)},
        {"function 0x89", adu(3, {1, 0x89, 0, 0xA1, 3, 0, 0, 0}), {0, 3, 0, 0, 0, 0}},
        {"function 7", adu(4, {1, 7}), {0, 4, 0, 0, 0, 0}},
        {"function 43", adu(0xABCD, {1, 43, 14, 1, 0}, 0x1234), {0xAB, 0xCD, 0x12, 0x34, 0, 0}},
        {"a function code alone", adu(5, {1, 3}), {0, 5, 0, 0, 0, 0}},
        {"no answer between two answers", adu(1, read_two) + adu(2, {1, 5, 0, 0, 1, 2}) + adu(3, read_two),
         adu(1, two_registers) + Bytes{0, 2, 0, 0, 0, 0} + adu(3, two_registers)},
        {"write registers, data shorter than the quantity",
         adu(6, {1, 16, 0, 0, 0, 2, 4, 0, 9, 0}),
         {0, 6, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(feed(c.segment), c.replies) << c.name;
        EXPECT_EQ(stream.rx_length, 0) << c.name;
        EXPECT_FALSE(closed) << c.name;
    }
}

TEST_F(TcpStreamTest, SplitAduIsAnsweredOnceWhenComplete) {
    const Bytes request = adu(9, {1, 16, 0, 0, 0, 2, 4, 0, 7, 0, 8}) + adu(10, read_two);
    const Bytes expected = adu(9, {1, 16, 0, 0, 0, 2}) + adu(10, {1, 3, 4, 0, 7, 0, 8});
    for (size_t cut = 1; cut < request.size(); ++cut) {
        SetUp();
        Bytes replies = feed(Bytes(request.begin(), request.begin() + static_cast<long>(cut)));
        const Bytes rest = feed(Bytes(request.begin() + static_cast<long>(cut), request.end()));
        replies.insert(replies.end(), rest.begin(), rest.end());
        EXPECT_EQ(replies, expected) << "cut at " << cut;
        EXPECT_EQ(stream.rx_length, 0);
    }
    // Byte by byte: nothing before an ADU is complete, its whole reply when it is.
    SetUp();
    Bytes replies;
    for (size_t i = 0; i < request.size(); ++i) {
        const Bytes got = feed({request[i]});
        if (i + 1 == 17)
            EXPECT_EQ(got, adu(9, {1, 16, 0, 0, 0, 2}));
        else if (i + 1 == request.size())
            EXPECT_EQ(got, adu(10, {1, 3, 4, 0, 7, 0, 8}));
        else
            EXPECT_TRUE(got.empty()) << "after byte " << i;
    }
}

TEST_F(TcpStreamTest, LengthThatFramesNoAduClosesAfterTheRepliesBeforeIt) {
    for (uint16_t bad : {0, 1, 255, 256, 65535}) {
        SetUp();
        const Bytes header = {0, 2, 0, 0, static_cast<uint8_t>(bad >> 8), static_cast<uint8_t>(bad)};
        EXPECT_EQ(feed(adu(1, read_two) + header + Bytes{1, 3, 0, 0, 0, 1}), adu(1, two_registers)) << bad;
        EXPECT_TRUE(closed) << bad;
    }
    // The header alone is enough to know; nothing waits for bytes that cannot come.
    SetUp();
    feed({0, 2, 0, 0, 0xFF, 0xFF});
    EXPECT_TRUE(closed);
    // The bounds themselves frame ADUs.
    SetUp();
    Bytes longest = {1, 16, 0, 0, 0, 123, 246};
    for (uint8_t i = 0; i < 123; ++i)
        longest.insert(longest.end(), {0, i});
    longest.push_back(0xEE); // a trailing byte takes the ADU to the most its length can say
    ASSERT_EQ(longest.size(), MBAP_LENGTH_MAX);
    EXPECT_EQ(feed(adu(1, longest)), adu(1, {1, 16, 0, 0, 0, 123}));
    EXPECT_EQ(ref_read(40123), 122);
    EXPECT_FALSE(closed);
}

TEST_F(TcpStreamTest, FullBufferOfLongestRepliesIsAnsweredWhole) {
    // 85 reads of 2040 coils fill 1020 bytes and draw 264 bytes each; 4 bytes of the next ADU follow.
    const Bytes read_bits = adu(1, {1, 1, 0, 0, 0x07, 0xF8});
    Bytes segment;
    for (int i = 0; i < 85; ++i)
        segment = segment + read_bits;
    segment = segment + Bytes{0, 1, 0, 0};
    ASSERT_EQ(segment.size(), TCP_RX_BUFFER_SIZE);
    const Bytes replies = feed(segment);
    ASSERT_EQ(replies.size(), 85u * 264u);
    for (size_t at = 0; at < replies.size(); at += 264)
        EXPECT_EQ(Bytes(replies.begin() + static_cast<long>(at), replies.begin() + static_cast<long>(at) + 9),
                  (Bytes{0, 1, 0, 0, 0x01, 0x02, 1, 1, 255}));
    EXPECT_EQ(stream.rx_length, 4);
    EXPECT_EQ(feed({0, 6, 1, 3, 0, 0, 0, 2}), adu(1, two_registers));
}

TEST_F(TcpStreamTest, WalkNeverReadsPastTheReceivedLength) {
    // The received bytes in a buffer of exactly their size: ASan reports any read beyond.
    const Bytes cases[] = {
        {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0},              // one byte short
        {0, 1, 0, 0, 0, 9, 1, 16, 0, 0, 0, 2, 4, 0, 1}, // length claims more than came
        {0, 1, 0, 0, 0, 2, 1, 16},                      // a write code alone
        {0, 1, 0, 0, 0, 4, 1, 15, 0, 0},                // a write header cut by its length
        {0, 1, 0},                                      // part of a header
    };
    for (const Bytes &c : cases) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size()]);
        std::copy(c.begin(), c.end(), exact.get());
        uint8_t reply[TCP_REPLY_CAPACITY];
        const TcpWalk walk = tcp_respond(exact.get(), reply, static_cast<uint16_t>(c.size()), sizeof reply);
        EXPECT_FALSE(walk.bad_length);
        EXPECT_LE(walk.consumed, c.size());
    }
    EXPECT_EQ(ref_read(40001), 1);
}

} // namespace
