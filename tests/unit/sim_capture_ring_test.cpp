// The capture's rings and queue: a ring gives back what it took, in order and whole, across its
// wrap; what does not fit is refused and nothing else is lost. Then producers on several threads at
// once, read back through a live reader: each thread's packets in the order it sent them, the
// timestamps never going back, and every packet either read or counted lost.
#include "sim/capture/capture.h"
#include "sim/capture/capture_ring.h"
#include "sim/capture/pcapng.h"
#include "tests/support/eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A record's bytes: its number, then bytes that follow from it, `length` in all (at least 4).
std::vector<uint8_t> record_of(uint32_t number, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::memcpy(bytes.data(), &number, 4);
    for (size_t i = 4; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(number * 31 + i);
    return bytes;
}

size_t length_of(uint32_t number) {
    return 4 + (number * 37) % 200; // lengths not multiples of 8, so padding and wrap vary
}

bool put(CaptureRing &ring, uint32_t number) {
    const std::vector<uint8_t> bytes = record_of(number, length_of(number));
    uint8_t *at = capture_ring_reserve(ring, bytes.size());
    if (at == nullptr) return false;
    std::memcpy(at, bytes.data(), bytes.size());
    capture_ring_commit(ring);
    return true;
}

// Takes every committed record, checking each is whole; their numbers in order.
std::vector<uint32_t> take_all(CaptureRing &ring) {
    std::vector<uint32_t> numbers;
    const uint64_t end = capture_ring_committed(ring);
    size_t length;
    while (const uint8_t *record = capture_ring_peek(ring, end, length)) {
        uint32_t number;
        std::memcpy(&number, record, 4);
        EXPECT_EQ(length, length_of(number)) << "record " << number;
        EXPECT_EQ(std::vector<uint8_t>(record, record + length), record_of(number, length))
            << "record " << number;
        numbers.push_back(number);
        capture_ring_pop(ring, length);
    }
    return numbers;
}

TEST(SimCaptureRing, FullRefusesAndGivesBackInOrderAcrossTheWrap) {
    CaptureRing ring;
    capture_ring_init(ring, 4096);
    EXPECT_EQ(capture_ring_reserve(ring, 2049), nullptr) << "more than half the ring is never taken";
    EXPECT_FALSE(capture_ring_over_half(ring));

    uint32_t next = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Filled until it refuses; a refused record leaves the ring as it was.
        const uint32_t first = next;
        while (put(ring, next))
            ++next;
        EXPECT_GT(next, first);
        EXPECT_TRUE(capture_ring_over_half(ring));
        EXPECT_FALSE(put(ring, next));
        std::vector<uint32_t> expected;
        for (uint32_t n = first; n < next; ++n)
            expected.push_back(n);
        EXPECT_EQ(take_all(ring), expected);
        EXPECT_FALSE(capture_ring_over_half(ring));
        // Taken in part, so the next round starts elsewhere in the ring.
        for (int i = 0; i < round % 5; ++i)
            EXPECT_TRUE(put(ring, next++));
        const std::vector<uint32_t> part = take_all(ring);
        EXPECT_EQ(part.size(), static_cast<size_t>(round % 5));
    }
    capture_ring_free(ring);
}

TEST(SimCaptureRing, AProducerAndAConsumerAtOnceLoseNothingButWhatWasRefused) {
    CaptureRing ring;
    capture_ring_init(ring, 8192);
    constexpr uint32_t RECORDS = 200000;
    std::atomic<bool> done{false};
    std::vector<uint32_t> refused;
    std::thread producer([&] {
        for (uint32_t n = 0; n < RECORDS; ++n)
            if (!put(ring, n)) refused.push_back(n);
        done = true;
    });
    std::vector<uint32_t> taken;
    while (!done) {
        const std::vector<uint32_t> some = take_all(ring);
        taken.insert(taken.end(), some.begin(), some.end());
    }
    producer.join();
    const std::vector<uint32_t> rest = take_all(ring);
    taken.insert(taken.end(), rest.begin(), rest.end());

    // Every number once, either taken or refused, and the taken in order.
    ASSERT_EQ(taken.size() + refused.size(), RECORDS);
    for (size_t i = 1; i < taken.size(); ++i)
        ASSERT_LT(taken[i - 1], taken[i]) << "record " << taken[i] << " out of order";
    std::vector<bool> seen(RECORDS, false);
    for (uint32_t n : taken)
        seen[n] = true;
    for (uint32_t n : refused) {
        EXPECT_FALSE(seen[n]) << "record " << n << " refused and taken";
        seen[n] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    capture_ring_free(ring);
}

uint32_t u32(const std::string &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A packet of the reader's stream: its time and payload, and its comment.
struct Packet {
    uint64_t time_us;
    std::string payload, comment;
};

// Takes the whole blocks at the front of `stream` and gives its packets; a block cut short stays.
std::vector<Packet> take_packets(std::string &stream) {
    std::vector<Packet> out;
    size_t at = 0;
    while (at + 12 <= stream.size()) {
        const uint32_t type = u32(stream, at), total = u32(stream, at + 4);
        EXPECT_GE(total, 28u);
        if (total < 28) break;
        if (at + total > stream.size()) break;
        EXPECT_EQ(u32(stream, at + total - 4), total);
        if (type == PCAPNG_ENHANCED_PACKET) {
            Packet p;
            p.time_us = static_cast<uint64_t>(u32(stream, at + 12)) << 32 | u32(stream, at + 16);
            const uint32_t length = u32(stream, at + 20);
            p.payload = stream.substr(at + 28, length);
            for (size_t o = at + 28 + ((length + 3) & ~3u); o + 4 <= at + total - 4;) {
                const uint32_t option = u32(stream, o);
                const auto code = static_cast<uint16_t>(option), n = static_cast<uint16_t>(option >> 16);
                if (code == PCAPNG_OPT_END) break;
                if (code == PCAPNG_OPT_COMMENT) p.comment = stream.substr(o + 4, n);
                o += 4 + ((n + 3u) & ~3u);
            }
            out.push_back(p);
        }
        at += total;
    }
    stream.erase(0, at);
    return out;
}

TEST(SimCaptureQueue, ProducersAtOnceKeepTheirOrderAndEveryLossIsCounted) {
    constexpr uint32_t THREADS = 4, BURST = 4000;
    const std::string magic = "ring-test";
    const int reader = sim_capture_reader_open(1u << SIM_CAPTURE_ZIGBEE);
    ASSERT_GE(reader, 0);
    const SimCaptureCounts before = sim_capture_counts();

    // Each thread sends numbered packets in bursts that fill its ring faster than the capture
    // thread drains it, until the queue has lost some.
    std::atomic<bool> enough{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint32_t> running{THREADS};
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < THREADS; ++t)
        producers.emplace_back([&, t] {
            std::vector<uint8_t> payload(2000, 0);
            std::memcpy(payload.data(), magic.data(), magic.size());
            std::memcpy(payload.data() + magic.size(), &t, 4);
            uint32_t n = 0;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!enough && std::chrono::steady_clock::now() < deadline) {
                for (uint32_t i = 0; i < BURST; ++i, ++n) {
                    std::memcpy(payload.data() + magic.size() + 4, &n, 4);
                    sim_capture_packet(SIM_CAPTURE_ZIGBEE, PCAPNG_INBOUND, payload.data(), payload.size(),
                                       {});
                }
                sent += BURST;
                if (sim_capture_counts().queue_lost > before.queue_lost) enough = true;
            }
            --running;
        });

    // The reader reads all along, and on until every packet sent is read or counted lost; then
    // until a packet sent after them comes, which tells the losses.
    std::string stream;
    uint64_t mine = 0, after_sent = 0, after_read = 0, last_time = 0;
    uint32_t last[THREADS] = {};
    bool any[THREADS] = {}, queue_loss_said = false;
    const auto read_some = [&] {
        std::string more;
        sim_capture_reader_take(reader, more, 10);
        stream += more;
        for (const Packet &p : take_packets(stream)) {
            // Time never back; each thread's packets in its order; the losses said on a packet that
            // got through after them.
            EXPECT_GE(p.time_us, last_time);
            last_time = p.time_us;
            if (p.comment.find("lost before this one: the capture queue was full") != std::string::npos)
                queue_loss_said = true;
            if (p.payload == "after") ++after_read;
            if (p.payload.compare(0, magic.size(), magic) != 0) continue;
            uint32_t t, n;
            std::memcpy(&t, p.payload.data() + magic.size(), 4);
            std::memcpy(&n, p.payload.data() + magic.size() + 4, 4);
            ASSERT_LT(t, THREADS);
            if (any[t]) {
                EXPECT_GT(n, last[t]) << "thread " << t;
            }
            any[t] = true;
            last[t] = n;
            ++mine;
        }
    };
    const auto lost = [&] {
        const SimCaptureCounts now = sim_capture_counts();
        return (now.queue_lost - before.queue_lost) + (now.reader_lost - before.reader_lost);
    };
    while (running > 0)
        read_some();
    for (std::thread &p : producers)
        p.join();
    ASSERT_TRUE(enough) << "the queue never filled";
    EXPECT_TRUE(eventually(
        [&] {
            read_some();
            return mine + lost() >= sent;
        },
        20s, 1ms))
        << "read " << mine << " of " << sent;
    const uint64_t lost_before_after = lost();
    EXPECT_EQ(mine + lost_before_after, sent.load());
    const uint8_t after[] = {'a', 'f', 't', 'e', 'r'};
    EXPECT_TRUE(eventually(
        [&] {
            sim_capture_packet(SIM_CAPTURE_ZIGBEE, PCAPNG_OUTBOUND, after, sizeof after, {});
            ++after_sent;
            read_some();
            return after_read > 0;
        },
        20s, 1ms));
    sim_capture_reader_close(reader);
    EXPECT_TRUE(queue_loss_said);
    EXPECT_GT(mine, 0u);
    EXPECT_GE(sim_capture_counts().packets - before.packets, sent.load() + after_sent);
}

} // namespace
