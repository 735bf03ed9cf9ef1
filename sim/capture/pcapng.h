// The pcapng blocks a capture is made of, appended to a byte buffer in the host's byte order
// (little-endian on every board this runs on), each padded to 32 bits: the Section Header Block, an
// Interface Description Block per bus (its name, microsecond timestamps, a comment) and Enhanced Packet
// Blocks with their direction flags and an optional comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t PCAPNG_INTERFACE = 1;
constexpr uint32_t PCAPNG_ENHANCED_PACKET = 6;
constexpr uint32_t PCAPNG_BYTE_ORDER_MAGIC = 0x1A2B3C4D;

// Option codes.
constexpr uint16_t PCAPNG_OPT_END = 0;
constexpr uint16_t PCAPNG_OPT_COMMENT = 1;
constexpr uint16_t PCAPNG_IF_NAME = 2;
constexpr uint16_t PCAPNG_IF_TSRESOL = 9;
constexpr uint16_t PCAPNG_EPB_FLAGS = 2;

// epb_flags direction bits.
constexpr uint32_t PCAPNG_INBOUND = 1;
constexpr uint32_t PCAPNG_OUTBOUND = 2;

// The link types used.
constexpr uint16_t PCAPNG_LINK_SOCKETCAN = 227;
constexpr uint16_t PCAPNG_LINK_UPPER_PDU = 252;

void pcapng_section_header(std::vector<uint8_t> &out);
// An interface with microsecond timestamps and a comment (none when empty); the n-th one written
// in a section is interface n.
void pcapng_interface(std::vector<uint8_t> &out, uint16_t link_type, std::string_view name,
                      std::string_view comment = {});
// A packet of interface `interface` at `time_us` (microseconds since 1970), flags 0 for none and
// an empty comment for none.
void pcapng_packet(std::vector<uint8_t> &out, uint32_t interface, uint64_t time_us, uint32_t flags,
                   const uint8_t *data, size_t length, std::string_view comment);
// The same for a packet whose bytes come in two parts, `head` then `data`.
void pcapng_packet2(std::vector<uint8_t> &out, uint32_t interface, uint64_t time_us, uint32_t flags,
                    const uint8_t *head, size_t head_length, const uint8_t *data, size_t length,
                    std::string_view comment);
