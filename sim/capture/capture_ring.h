// A byte ring of records from one producer thread to one consumer thread. The producer never
// locks or waits: a record that does not fit is refused and the producer counts it as lost. The
// consumer takes records in the order they were put.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct CaptureRing {
    alignas(64) std::atomic<uint64_t> head; // bytes put, advanced by the producer
    uint64_t tail_seen;                     // the producer's latest look at tail
    uint64_t reserved;                      // where the reserved record ends
    alignas(64) std::atomic<uint64_t> tail; // bytes taken, advanced by the consumer
    alignas(64) uint8_t *data;
    size_t capacity; // a power of two
};

// Gives the ring `capacity` bytes (a power of two, at least 64), empty.
void capture_ring_init(CaptureRing &ring, size_t capacity);
// Gives its bytes back; neither side may use it after.
void capture_ring_free(CaptureRing &ring);

// The producer's side. Room for a record of `length` bytes, or nullptr when the ring cannot take
// it now; the record is the consumer's once committed.
uint8_t *capture_ring_reserve(CaptureRing &ring, size_t length);
void capture_ring_commit(CaptureRing &ring);
// Whether more than half the ring is waiting for the consumer.
bool capture_ring_over_half(CaptureRing &ring);

// The consumer's side. Where the records committed so far end, a bound for capture_ring_peek.
uint64_t capture_ring_committed(const CaptureRing &ring);
// The oldest record before `end`, or nullptr when none is; its length in `length`.
const uint8_t *capture_ring_peek(CaptureRing &ring, uint64_t end, size_t &length);
// Gives the record capture_ring_peek returned back to the producer.
void capture_ring_pop(CaptureRing &ring, size_t length);
