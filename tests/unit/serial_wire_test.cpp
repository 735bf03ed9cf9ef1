#include "sim/lines/serial_wire.h"

#include <climits>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int64_t CH = 1'041'667; // one 8N1 character at 9600 bit/s, in ns
constexpr int64_t T0 = 5'000'000'000;

struct Piece {
    int64_t at;
    std::vector<uint8_t> bytes;
};

// Runs the wire's clock from now to `until`, taking each piece the moment it is due.
std::vector<Piece> run_until(SimWire &wire, int64_t until) {
    std::vector<Piece> pieces;
    for (int64_t due; (due = sim_wire_due_ns(wire)) <= until;) {
        uint8_t piece[SIM_UART_FIFO_BYTES];
        EXPECT_EQ(sim_wire_take(wire, due - 1, piece, nullptr), 0u) << "nothing before it is due";
        const size_t n = sim_wire_take(wire, due, piece, nullptr);
        EXPECT_GT(n, 0u);
        pieces.push_back({due, {piece, piece + n}});
    }
    return pieces;
}

std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(SerialWire, CharacterTimeCountsStartDataParityAndStopBits) {
    EXPECT_EQ(sim_char_ns(9600, 8, false, 1), CH);
    EXPECT_EQ(sim_char_ns(9600, 7, true, 2), 1'145'833);
    EXPECT_EQ(sim_char_ns(115200, 8, false, 1), 86'806);
    EXPECT_EQ(sim_char_ns(19200, 8, true, 1), 572'917);
    EXPECT_EQ(sim_char_ns(300, 5, false, 1), 23'333'333);
}

TEST(SerialWire, ShortFrameIsHandedOverOneCharacterAfterItsLastByte) {
    auto wire = std::make_unique<SimWire>();
    const auto frame = counting(8);
    ASSERT_EQ(sim_wire_push(*wire, frame.data(), frame.size(), T0, CH), 8u);
    EXPECT_EQ(sim_wire_due_ns(*wire), T0 + 9 * CH);
    const auto pieces = run_until(*wire, INT64_MAX - 1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes, frame);
    EXPECT_EQ(sim_wire_due_ns(*wire), INT64_MAX);
}

TEST(SerialWire, LongFrameComesInPiecesOfSixteenAsTheFifoFills) {
    auto wire = std::make_unique<SimWire>();
    const auto frame = counting(40);
    sim_wire_push(*wire, frame.data(), frame.size(), T0, CH);
    const auto pieces = run_until(*wire, INT64_MAX - 1);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].at, T0 + 16 * CH);
    EXPECT_EQ(pieces[1].at, T0 + 32 * CH);
    EXPECT_EQ(pieces[2].at, T0 + 41 * CH);
    std::vector<uint8_t> joined;
    for (const Piece &p : pieces) {
        EXPECT_LE(p.bytes.size(), SIM_UART_FIFO_BYTES);
        joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    }
    EXPECT_EQ(joined, frame);
}

TEST(SerialWire, BytesSentFasterThanTheLineQueueBehindEachOther) {
    auto wire = std::make_unique<SimWire>();
    const auto a = counting(5), b = counting(3, 5);
    sim_wire_push(*wire, a.data(), a.size(), T0, CH);
    sim_wire_push(*wire, b.data(), b.size(), T0 + CH, CH); // written while the first bytes still go out
    const auto pieces = run_until(*wire, INT64_MAX - 1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].at, T0 + 9 * CH);
    EXPECT_EQ(pieces[0].bytes.size(), 8u);
}

TEST(SerialWire, SilenceOfMoreThanACharacterEndsAPiece) {
    auto wire = std::make_unique<SimWire>();
    const auto a = counting(5), b = counting(3, 5);
    // Within one character time of the last byte the FIFO keeps collecting ...
    sim_wire_push(*wire, a.data(), a.size(), T0, CH);
    sim_wire_push(*wire, b.data(), b.size(), T0 + 5 * CH + CH / 2, CH);
    auto pieces = run_until(*wire, INT64_MAX - 1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes.size(), 8u);
    // ... after a longer silence it hands over what it holds, before the next byte lands.
    const int64_t t1 = T0 + 100 * CH;
    sim_wire_push(*wire, a.data(), a.size(), t1, CH);
    sim_wire_push(*wire, b.data(), b.size(), t1 + 7 * CH, CH);
    pieces = run_until(*wire, INT64_MAX - 1);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].at, t1 + 6 * CH);
    EXPECT_EQ(pieces[0].bytes, a);
    EXPECT_EQ(pieces[1].at, t1 + 11 * CH);
    EXPECT_EQ(pieces[1].bytes, b);
}

TEST(SerialWire, LateTakeStillHandsOverInPiecesOfAtMostSixteen) {
    auto wire = std::make_unique<SimWire>();
    const auto frame = counting(50);
    sim_wire_push(*wire, frame.data(), frame.size(), T0, CH);
    uint8_t piece[SIM_UART_FIFO_BYTES];
    int64_t done[SIM_UART_FIFO_BYTES];
    std::vector<size_t> sizes;
    for (size_t n; (n = sim_wire_take(*wire, T0 + 1000 * CH, piece, done)) > 0;)
        sizes.push_back(n);
    EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 16, 2}));
    EXPECT_EQ(done[1], T0 + 50 * CH) << "each byte keeps its time on the wire";
}

TEST(SerialWire, FullWireTakesNoMore) {
    auto wire = std::make_unique<SimWire>();
    const auto bytes = counting(SIM_WIRE_CAPACITY + 100);
    EXPECT_EQ(sim_wire_push(*wire, bytes.data(), bytes.size(), T0, CH), SIM_WIRE_CAPACITY);
    EXPECT_EQ(sim_wire_room(*wire), 0u);
    EXPECT_EQ(sim_wire_push(*wire, bytes.data(), 1, T0, CH), 0u);
    uint8_t piece[SIM_UART_FIFO_BYTES];
    ASSERT_EQ(sim_wire_take(*wire, T0 + 16 * CH, piece, nullptr), 16u);
    EXPECT_EQ(sim_wire_room(*wire), 16u);
}

TEST(SerialWire, RandomTrafficArrivesWholeInOrderAndNoSooner) {
    std::mt19937 random(1234);
    auto wire = std::make_unique<SimWire>();
    std::vector<uint8_t> sent, received;
    int64_t now = T0, last_due = 0;
    for (int step = 0; step < 5000; ++step) {
        now += random() % (3 * CH);
        if (random() % 2) {
            const size_t n = random() % 40;
            std::vector<uint8_t> bytes(n);
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(random());
            const size_t taken = sim_wire_push(*wire, bytes.data(), n, now, CH * (1 + random() % 3));
            sent.insert(sent.end(), bytes.begin(), bytes.begin() + static_cast<long>(taken));
        }
        uint8_t piece[SIM_UART_FIFO_BYTES];
        int64_t done[SIM_UART_FIFO_BYTES];
        for (size_t n; (n = sim_wire_take(*wire, now, piece, done)) > 0;) {
            ASSERT_LE(n, SIM_UART_FIFO_BYTES);
            for (size_t k = 0; k < n; ++k)
                ASSERT_LE(done[k], now) << "no byte is handed over before it has crossed the line";
            ASSERT_GE(done[0], last_due);
            last_due = done[n - 1];
            received.insert(received.end(), piece, piece + n);
        }
    }
    for (const Piece &p : run_until(*wire, INT64_MAX - 1))
        received.insert(received.end(), p.bytes.begin(), p.bytes.end());
    EXPECT_EQ(received, sent);
    EXPECT_GT(received.size(), 1000u);
}

// Releasing what a fault holds: held bytes not yet begun go with all behind them, a frame already
// on the wire ends whole, and the wire is free again once what stays has passed.
TEST(SerialWire, ReleaseDropsHeldBytesNotYetBegunAndEndsAFrameUnderWay) {
    const auto frame = counting(8);
    const auto held = counting(7, 100);
    const struct {
        const char *what;
        int64_t held_at; // when the held frame was due on the wire
        int64_t now;     // when it is released
        size_t dropped;
    } cases[] = {
        {"held frame not begun", T0 + 60'000 * CH, T0 + 20 * CH, 7},
        {"held frame under way", T0 + 15 * CH, T0 + 17 * CH, 0},
        {"held frame already passed", T0 + 15 * CH, T0 + 40 * CH, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto wire = std::make_unique<SimWire>();
        ASSERT_EQ(sim_wire_push(*wire, frame.data(), frame.size(), T0, CH), 8u); // not held
        ASSERT_EQ(sim_wire_push(*wire, held.data(), held.size(), c.held_at, CH), 7u);
        sim_wire_hold(*wire, 8);
        // What is due before the release is taken by then.
        std::vector<Piece> pieces = run_until(*wire, c.now);
        EXPECT_EQ(sim_wire_release(*wire, c.now), c.dropped);
        const std::vector<Piece> rest = run_until(*wire, INT64_MAX - 1);
        pieces.insert(pieces.end(), rest.begin(), rest.end());
        std::vector<uint8_t> got;
        for (const Piece &piece : pieces)
            got.insert(got.end(), piece.bytes.begin(), piece.bytes.end());
        std::vector<uint8_t> expected = frame;
        if (c.dropped == 0) expected.insert(expected.end(), held.begin(), held.end());
        EXPECT_EQ(got, expected);
        // Bytes pushed now go out at once, not behind the dropped ones.
        const int64_t later = std::max(c.now, T0 + 40 * CH);
        ASSERT_EQ(sim_wire_push(*wire, frame.data(), 1, later, CH), 1u);
        EXPECT_EQ(sim_wire_due_ns(*wire), later + 2 * CH);
    }
    // Nothing held: nothing goes.
    auto wire = std::make_unique<SimWire>();
    ASSERT_EQ(sim_wire_push(*wire, frame.data(), frame.size(), T0 + 1000 * CH, CH), 8u);
    EXPECT_EQ(sim_wire_release(*wire, T0), 0u);
    EXPECT_EQ(wire->count, 8u);
}

} // namespace
