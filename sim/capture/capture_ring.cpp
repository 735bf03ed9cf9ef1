// The ring's records: an 8-byte head (the body's length, and whether the rest of the ring up to its
// end is skipped), then the body, padded to 8 bytes so that every head is aligned.
#include "sim/capture/capture_ring.h"

#include <cstring>

namespace {

constexpr uint32_t SKIP_TO_START = 1;
constexpr size_t HEAD = 8;

size_t padded(size_t n) {
    return (n + 7) & ~size_t{7};
}

void put_head(uint8_t *at, uint32_t length, uint32_t skip) {
    std::memcpy(at, &length, 4);
    std::memcpy(at + 4, &skip, 4);
}

} // namespace

void capture_ring_init(CaptureRing &ring, size_t capacity) {
    ring.head.store(0, std::memory_order_relaxed);
    ring.tail.store(0, std::memory_order_relaxed);
    ring.tail_seen = 0;
    ring.reserved = 0;
    ring.data = new uint8_t[capacity];
    ring.capacity = capacity;
}

void capture_ring_free(CaptureRing &ring) {
    delete[] ring.data;
    ring.data = nullptr;
    ring.capacity = 0;
}

uint8_t *capture_ring_reserve(CaptureRing &ring, size_t length) {
    const uint64_t head = ring.head.load(std::memory_order_relaxed);
    const size_t at = static_cast<size_t>(head & (ring.capacity - 1));
    const size_t record = HEAD + padded(length);
    // A record never wraps: when it does not fit before the ring's end, it starts at the start.
    const size_t skipped = at + record > ring.capacity ? ring.capacity - at : 0;
    const uint64_t end = head + skipped + record;
    if (record > ring.capacity / 2) return nullptr;
    if (end - ring.tail_seen > ring.capacity) {
        ring.tail_seen = ring.tail.load(std::memory_order_acquire);
        if (end - ring.tail_seen > ring.capacity) return nullptr;
    }
    if (skipped > 0) put_head(ring.data + at, 0, SKIP_TO_START);
    uint8_t *start = ring.data + (skipped > 0 ? 0 : at);
    put_head(start, static_cast<uint32_t>(length), 0);
    ring.reserved = end;
    return start + HEAD;
}

void capture_ring_commit(CaptureRing &ring) {
    ring.head.store(ring.reserved, std::memory_order_release);
}

bool capture_ring_over_half(CaptureRing &ring) {
    const uint64_t head = ring.head.load(std::memory_order_relaxed);
    if (head - ring.tail_seen <= ring.capacity / 2) return false;
    ring.tail_seen = ring.tail.load(std::memory_order_acquire);
    return head - ring.tail_seen > ring.capacity / 2;
}

uint64_t capture_ring_committed(const CaptureRing &ring) {
    return ring.head.load(std::memory_order_acquire);
}

const uint8_t *capture_ring_peek(CaptureRing &ring, uint64_t end, size_t &length) {
    uint64_t tail = ring.tail.load(std::memory_order_relaxed);
    for (;;) {
        if (tail >= end) return nullptr;
        const uint8_t *at = ring.data + (tail & (ring.capacity - 1));
        uint32_t body, skip;
        std::memcpy(&body, at, 4);
        std::memcpy(&skip, at + 4, 4);
        if (skip != SKIP_TO_START) {
            length = body;
            return at + HEAD;
        }
        tail += ring.capacity - (tail & (ring.capacity - 1));
        ring.tail.store(tail, std::memory_order_release);
    }
}

void capture_ring_pop(CaptureRing &ring, size_t length) {
    const uint64_t tail = ring.tail.load(std::memory_order_relaxed);
    ring.tail.store(tail + HEAD + padded(length), std::memory_order_release);
}
