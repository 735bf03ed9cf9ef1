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

void pcapng_interface(std::vector<uint8_t> &out, uint16_t link_type, std::string_view name,
                      std::string_view comment) {
    const size_t start = block_begin(out, PCAPNG_INTERFACE);
    put16(out, link_type);
    put16(out, 0);
    put32(out, 0); // no snapshot length limit
    if (!comment.empty()) put_option(out, PCAPNG_OPT_COMMENT, comment.data(), comment.size());
    put_option(out, PCAPNG_IF_NAME, name.data(), name.size());
    const uint8_t microseconds = 6;
    put_option(out, PCAPNG_IF_TSRESOL, &microseconds, 1);
    put_option(out, PCAPNG_OPT_END, nullptr, 0);
    block_end(out, start);
}

void pcapng_packet(std::vector<uint8_t> &out, uint32_t interface, uint64_t time_us, uint32_t flags,
                   const uint8_t *data, size_t length, std::string_view comment) {
    pcapng_packet2(out, interface, time_us, flags, nullptr, 0, data, length, comment);
}

void pcapng_packet2(std::vector<uint8_t> &out, uint32_t interface, uint64_t time_us, uint32_t flags,
                    const uint8_t *head, size_t head_length, const uint8_t *data, size_t length,
                    std::string_view comment) {
    // Sized once and filled in place: the capture writes millions of these a second.
    const size_t captured = head_length + length;
    const bool options = flags != 0 || !comment.empty();
    const size_t total = 32 + padded(captured) + (flags != 0 ? 8 : 0) +
                         (comment.empty() ? 0 : 4 + padded(comment.size())) + (options ? 4 : 0);
    const size_t start = out.size();
    out.resize(start + total);
    uint8_t *at = out.data() + start;
    const auto put = [&at](uint32_t value) {
        std::memcpy(at, &value, 4);
        at += 4;
    };
    const auto option_head = [&at](uint16_t code, size_t n) {
        const uint16_t fields[2] = {code, static_cast<uint16_t>(n)};
        std::memcpy(at, fields, 4);
        at += 4;
    };
    put(PCAPNG_ENHANCED_PACKET);
    put(static_cast<uint32_t>(total));
    put(interface);
    put(static_cast<uint32_t>(time_us >> 32));
    put(static_cast<uint32_t>(time_us));
    put(static_cast<uint32_t>(captured));
    put(static_cast<uint32_t>(captured)); // on the wire
    if (head_length > 0) std::memcpy(at, head, head_length);
    if (length > 0) std::memcpy(at + head_length, data, length);
    std::memset(at + captured, 0, padded(captured) - captured);
    at += padded(captured);
    if (flags != 0) {
        option_head(PCAPNG_EPB_FLAGS, 4);
        put(flags);
    }
    if (!comment.empty()) {
        option_head(PCAPNG_OPT_COMMENT, comment.size());
        std::memcpy(at, comment.data(), comment.size());
        std::memset(at + comment.size(), 0, padded(comment.size()) - comment.size());
        at += padded(comment.size());
    }
    if (options) option_head(PCAPNG_OPT_END, 0);
    put(static_cast<uint32_t>(total));
}
