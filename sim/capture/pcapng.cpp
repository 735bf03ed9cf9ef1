// pcapng blocks: a block is its type, its total length, its body and the total length again.
#include "sim/capture/pcapng.h"

#include <cstring>

namespace {

size_t padded(size_t n) {
    return (n + 3) & ~size_t{3};
}

void put32(std::vector<uint8_t> &out, uint32_t value) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}

void put16(std::vector<uint8_t> &out, uint16_t value) {
    const size_t at = out.size();
    out.resize(at + 2);
    std::memcpy(out.data() + at, &value, 2);
}

void put_padded(std::vector<uint8_t> &out, const uint8_t *data, size_t n) {
    out.insert(out.end(), data, data + n);
    out.resize(out.size() + padded(n) - n, 0);
}

void put_option(std::vector<uint8_t> &out, uint16_t code, const void *value, size_t n) {
    put16(out, code);
    put16(out, static_cast<uint16_t>(n));
    put_padded(out, static_cast<const uint8_t *>(value), n);
}

// Opens a block: its type and a length filled in by block_end.
size_t block_begin(std::vector<uint8_t> &out, uint32_t type) {
    const size_t start = out.size();
    put32(out, type);
    put32(out, 0);
    return start;
}

void block_end(std::vector<uint8_t> &out, size_t start) {
    const auto total = static_cast<uint32_t>(out.size() - start + 4);
    std::memcpy(out.data() + start + 4, &total, 4);
    put32(out, total);
}

} // namespace

void pcapng_section_header(std::vector<uint8_t> &out) {
    const size_t start = block_begin(out, PCAPNG_SECTION_HEADER);
    put32(out, PCAPNG_BYTE_ORDER_MAGIC);
    put16(out, 1); // version 1.0
    put16(out, 0);
    put32(out, 0xFFFFFFFF); // section length unknown (64 bits of ones)
    put32(out, 0xFFFFFFFF);
    block_end(out, start);
}

void pcapng_interface(std::vector<uint8_t> &out, uint16_t link_type, const std::string &name) {
    const size_t start = block_begin(out, PCAPNG_INTERFACE);
    put16(out, link_type);
    put16(out, 0);
    put32(out, 0); // no snapshot length limit
    put_option(out, PCAPNG_IF_NAME, name.data(), name.size());
    const uint8_t microseconds = 6;
    put_option(out, PCAPNG_IF_TSRESOL, &microseconds, 1);
    put_option(out, PCAPNG_OPT_END, nullptr, 0);
    block_end(out, start);
}

void pcapng_packet(std::vector<uint8_t> &out, uint32_t interface, uint64_t time_us, uint32_t flags,
                   const uint8_t *data, size_t length, const std::string &comment) {
    const size_t start = block_begin(out, PCAPNG_ENHANCED_PACKET);
    put32(out, interface);
    put32(out, static_cast<uint32_t>(time_us >> 32));
    put32(out, static_cast<uint32_t>(time_us));
    put32(out, static_cast<uint32_t>(length)); // captured
    put32(out, static_cast<uint32_t>(length)); // on the wire
    put_padded(out, data, length);
    const bool options = flags != 0 || !comment.empty();
    if (flags != 0) put_option(out, PCAPNG_EPB_FLAGS, &flags, 4);
    if (!comment.empty()) put_option(out, PCAPNG_OPT_COMMENT, comment.data(), comment.size());
    if (options) put_option(out, PCAPNG_OPT_END, nullptr, 0);
    block_end(out, start);
}
