// The capture's pcapng blocks and exported-PDU tags, parsed back: every block's two lengths agree
// and cover it, bodies and options are padded to 32 bits, and the options read back as written.
// Then a live reader of the capture that falls behind: it loses packets and is told so; and the
// order in which a serial line's taps hand it a request and the note of its dropped reply.
#include "sim/capture/capture.h"
#include "sim/capture/exported_pdu.h"
#include "sim/capture/pcapng.h"
#include "sim/lines/serial_relay.h"
#include "sim/lines/serial_tap.h"
#include "sim/runtime/uptime.h"
#include "tests/support/eventually.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint16_t u16(const std::vector<uint8_t> &b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

struct Block {
    uint32_t type;
    std::vector<uint8_t> body; // between the first length and the trailing one
};

// Splits a buffer into blocks, checking each one's framing.
std::vector<Block> blocks_of(const std::vector<uint8_t> &b) {
    std::vector<Block> out;
    size_t at = 0;
    while (at < b.size()) {
        EXPECT_LE(at + 12, b.size());
        const uint32_t total = u32(b, at + 4);
        EXPECT_EQ(total % 4, 0u) << "block at " << at;
        EXPECT_LE(at + total, b.size());
        if (total < 12 || at + total > b.size()) break;
        EXPECT_EQ(u32(b, at + total - 4), total) << "trailing length of the block at " << at;
        out.push_back({u32(b, at), std::vector<uint8_t>(b.begin() + static_cast<long>(at) + 8,
                                                        b.begin() + static_cast<long>(at + total) - 4)});
        at += total;
    }
    EXPECT_EQ(at, b.size());
    return out;
}

// Options from `at` to the end option, which must close the body exactly.
std::multimap<uint16_t, std::string> options_of(const std::vector<uint8_t> &body, size_t at) {
    std::multimap<uint16_t, std::string> out;
    for (;;) {
        EXPECT_LE(at + 4, body.size());
        if (at + 4 > body.size()) return out;
        const uint16_t code = u16(body, at), length = u16(body, at + 2);
        if (code == PCAPNG_OPT_END) {
            EXPECT_EQ(length, 0);
            EXPECT_EQ(at + 4, body.size()) << "bytes after the end option";
            return out;
        }
        const size_t padded = (length + 3u) & ~3u;
        EXPECT_LE(at + 4 + padded, body.size());
        out.emplace(code, std::string(body.begin() + static_cast<long>(at) + 4,
                                      body.begin() + static_cast<long>(at + 4 + length)));
        for (size_t i = length; i < padded; ++i)
            EXPECT_EQ(body[at + 4 + i], 0) << "padding of option " << code;
        at += 4 + padded;
    }
}

TEST(SimCapturePcapng, SectionAndInterfacesReadBack) {
    std::vector<uint8_t> out;
    pcapng_section_header(out);
    pcapng_interface(out, PCAPNG_LINK_SOCKETCAN, "can");
    pcapng_interface(out, PCAPNG_LINK_UPPER_PDU, "rs485-1"); // a name that needs padding
    const std::vector<Block> blocks = blocks_of(out);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].type, PCAPNG_SECTION_HEADER);
    ASSERT_EQ(blocks[0].body.size(), 16u);
    EXPECT_EQ(u32(blocks[0].body, 0), PCAPNG_BYTE_ORDER_MAGIC);
    EXPECT_EQ(u16(blocks[0].body, 4), 1);
    EXPECT_EQ(u16(blocks[0].body, 6), 0);
    EXPECT_EQ(u32(blocks[0].body, 8), 0xFFFFFFFFu);
    EXPECT_EQ(u32(blocks[0].body, 12), 0xFFFFFFFFu);

    const struct {
        uint16_t link;
        const char *name;
    } expected[] = {{PCAPNG_LINK_SOCKETCAN, "can"}, {PCAPNG_LINK_UPPER_PDU, "rs485-1"}};
    for (size_t i = 0; i < 2; ++i) {
        const Block &idb = blocks[i + 1];
        EXPECT_EQ(idb.type, PCAPNG_INTERFACE);
        EXPECT_EQ(u16(idb.body, 0), expected[i].link);
        EXPECT_EQ(u32(idb.body, 4), 0u);
        const auto options = options_of(idb.body, 8);
        ASSERT_EQ(options.count(PCAPNG_IF_NAME), 1u);
        EXPECT_EQ(options.find(PCAPNG_IF_NAME)->second, expected[i].name);
        ASSERT_EQ(options.count(PCAPNG_IF_TSRESOL), 1u);
        EXPECT_EQ(options.find(PCAPNG_IF_TSRESOL)->second, std::string(1, '\x06'));
    }
}

TEST(SimCapturePcapng, PacketsReadBackWithTheirOptions) {
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
    const struct {
        size_t length;
        uint32_t flags;
        std::string comment;
    } cases[] = {
        {7, PCAPNG_INBOUND, "sent by the board"}, // data and comment both padded
        {4, PCAPNG_OUTBOUND, ""},                 // no padding, flags only
        {0, 0, ""},                               // nothing: no options at all
        {5, 0, "12345678"},                       // a comment that fills its words
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> out;
        const uint64_t time_us = 0x0006'1234'5678'9ABCull;
        pcapng_packet(out, 3, time_us, c.flags, data, c.length, c.comment);
        const std::vector<Block> blocks = blocks_of(out);
        ASSERT_EQ(blocks.size(), 1u);
        const Block &epb = blocks[0];
        EXPECT_EQ(epb.type, PCAPNG_ENHANCED_PACKET);
        EXPECT_EQ(u32(epb.body, 0), 3u);
        EXPECT_EQ((static_cast<uint64_t>(u32(epb.body, 4)) << 32) | u32(epb.body, 8), time_us);
        EXPECT_EQ(u32(epb.body, 12), c.length);
        EXPECT_EQ(u32(epb.body, 16), c.length);
        EXPECT_EQ(0, std::memcmp(epb.body.data() + 20, data, c.length));
        const size_t options_at = 20 + ((c.length + 3) & ~size_t{3});
        for (size_t i = 20 + c.length; i < options_at; ++i)
            EXPECT_EQ(epb.body[i], 0);
        if (c.flags == 0 && c.comment.empty()) {
            EXPECT_EQ(epb.body.size(), options_at);
            continue;
        }
        const auto options = options_of(epb.body, options_at);
        EXPECT_EQ(options.count(PCAPNG_EPB_FLAGS), c.flags != 0 ? 1u : 0u);
        if (c.flags != 0) {
            uint32_t flags;
            std::memcpy(&flags, options.find(PCAPNG_EPB_FLAGS)->second.data(), 4);
            EXPECT_EQ(flags, c.flags);
        }
        EXPECT_EQ(options.count(PCAPNG_OPT_COMMENT), c.comment.empty() ? 0u : 1u);
        if (!c.comment.empty()) {
            EXPECT_EQ(options.find(PCAPNG_OPT_COMMENT)->second, c.comment);
        }
    }
}

TEST(SimCaptureExportedPdu, TagsNameTheDissectorAndTheEndpoints) {
    const uint8_t adu[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    ExportedPduEndpoint client = {{127, 0, 0, 1}, 4, 40000}, board = {{10, 1, 2, 3}, 4, 1502};
    std::vector<uint8_t> out;
    exported_pdu_tcp(out, "mbtcp", client, board, adu, sizeof adu);
    // Tag, length, value, each big-endian, up to the end tag; then the PDU.
    std::map<uint16_t, std::vector<uint8_t>> tags;
    size_t at = 0;
    for (;;) {
        ASSERT_LE(at + 4, out.size());
        const uint16_t tag = static_cast<uint16_t>(out[at] << 8 | out[at + 1]);
        const size_t length = static_cast<size_t>(out[at + 2] << 8 | out[at + 3]);
        at += 4;
        if (tag == EXPORTED_PDU_END) break;
        tags[tag].assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + length));
        at += length;
    }
    EXPECT_EQ(std::string(tags[EXPORTED_PDU_PROTO_NAME].begin(), tags[EXPORTED_PDU_PROTO_NAME].end()),
              "mbtcp");
    EXPECT_EQ(tags[EXPORTED_PDU_IPV4_SRC], (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(tags[EXPORTED_PDU_IPV4_DST], (std::vector<uint8_t>{10, 1, 2, 3}));
    EXPECT_EQ(tags[EXPORTED_PDU_PORT_TYPE], (std::vector<uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(tags[EXPORTED_PDU_SRC_PORT], (std::vector<uint8_t>{0, 0, 0x9C, 0x40}));
    EXPECT_EQ(tags[EXPORTED_PDU_DST_PORT], (std::vector<uint8_t>{0, 0, 0x05, 0xDE}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(at), out.end()),
              std::vector<uint8_t>(adu, adu + sizeof adu));

    out.clear();
    exported_pdu(out, "mbrtu", adu, 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 12, 0, 5, 'm', 'b', 'r', 't', 'u', 0, 0, 0, 0, 0, 1}));

    out.clear();
    exported_pdu_ends(out, "mbrtu", 502, 1, adu, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 12, 0, 5, 'm', 'b', 'r', 't',  'u', // name
                                         0, 24, 0, 4, 0,   0,   0,   0,         // no port type
                                         0, 25, 0, 4, 0,   0,   1,   0xF6,      // source 502
                                         0, 26, 0, 4, 0,   0,   0,   1,         // destination 1
                                         0, 0,  0, 0, 0}));

    out.clear();
    const uint8_t text[] = {'n', 'o', 't', 'e'};
    exported_pdu_labelled(out, "data-text-lines", "fault", text, sizeof text);
    const std::vector<uint8_t> name = {'d', 'a', 't', 'a', '-', 't', 'e', 'x',
                                       't', '-', 'l', 'i', 'n', 'e', 's'};
    std::vector<uint8_t> expected = {0, 12, 0, 15};
    expected.insert(expected.end(), name.begin(), name.end());
    const std::vector<uint8_t> rest = {0, 33, 0, 5, 'f', 'a', 'u', 'l', 't', 0, 0, 0, 0, 'n', 'o', 't', 'e'};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, expected);
}

std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string comment_of(const Block &epb) {
    const size_t length = u32(epb.body, 12);
    const auto options = options_of(epb.body, 20 + ((length + 3) & ~size_t{3}));
    const auto found = options.find(PCAPNG_OPT_COMMENT);
    return found == options.end() ? "" : found->second;
}

TEST(SimCaptureReader, FallingBehindLosesPacketsAndTheNextOneSaysSo) {
    using namespace std::chrono_literals;
    const int reader = sim_capture_reader_open(1u << SIM_CAPTURE_ZIGBEE);
    ASSERT_GE(reader, 0);
    std::string got;
    sim_capture_reader_take(reader, got, 0);
    std::vector<Block> blocks = blocks_of(bytes_of(got));
    ASSERT_EQ(blocks.size(), 2u); // the section and its one interface
    EXPECT_EQ(blocks[1].type, PCAPNG_INTERFACE);
    EXPECT_EQ(options_of(blocks[1].body, 8).find(PCAPNG_IF_NAME)->second, "zigbee");

    // Packets of a bus not asked for never reach the reader; those of its bus pile up unread.
    const std::vector<uint8_t> payload(50000, 0xAB);
    const uint64_t lost_before = sim_capture_counts().reader_lost;
    ASSERT_TRUE(eventually(
        [&] {
            sim_capture_packet(SIM_CAPTURE_CAN, 0, payload.data(), 16, "not asked for");
            for (int i = 0; i < 10; ++i)
                sim_capture_packet(SIM_CAPTURE_ZIGBEE, PCAPNG_INBOUND, payload.data(), payload.size(),
                                   "piled up");
            return sim_capture_counts().reader_lost > lost_before;
        },
        20s));
    got.clear();
    sim_capture_reader_take(reader, got, 0);
    EXPECT_LE(got.size(), SIM_CAPTURE_READER_BYTES);
    for (const Block &b : blocks_of(bytes_of(got))) {
        EXPECT_EQ(b.type, PCAPNG_ENHANCED_PACKET);
        EXPECT_EQ(u32(b.body, 0), 0u); // the reader's only interface
        EXPECT_NE(comment_of(b), "not asked for");
    }

    // The first packet it gets after the loss counts what it lost.
    sim_capture_packet(SIM_CAPTURE_ZIGBEE, PCAPNG_OUTBOUND, payload.data(), 3, "after");
    std::vector<Block> after;
    ASSERT_TRUE(eventually(
        [&] {
            std::string more;
            sim_capture_reader_take(reader, more, 10);
            for (const Block &b : blocks_of(bytes_of(more)))
                after.push_back(b);
            return !after.empty() && comment_of(after.back()).find("after") != std::string::npos;
        },
        20s));
    const std::string note = comment_of(after.front());
    EXPECT_NE(note.find(" lost before this one: this reader fell behind"), std::string::npos) << note;
    EXPECT_GE(std::stoull(note), 1u) << note;
    sim_capture_reader_close(reader);
}

// The dissector an exported PDU names and where its PDU starts; "" when the tags do not end.
std::pair<std::string, size_t> exported_pdu_of(const std::string &packet) {
    std::string protocol;
    size_t at = 0;
    while (at + 4 <= packet.size()) {
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
        const uint16_t tag = static_cast<uint16_t>(byte(at) << 8 | byte(at + 1));
        const size_t length = static_cast<size_t>(byte(at + 2) << 8 | byte(at + 3));
        if (tag == EXPORTED_PDU_PROTO_NAME) protocol = packet.substr(at + 4, length);
        at += 4 + length;
        if (tag == EXPORTED_PDU_END) return {protocol, at};
    }
    return {"", packet.size()};
}

// The packets a reader has been handed so far: "in 8 bytes", "out 7 bytes" (the frame after its
// exported-PDU tags), or "note: <comment>" for a note.
std::vector<std::string> packets_read(int reader, std::string &held) {
    std::string more;
    sim_capture_reader_take(reader, more, 10);
    held += more;
    std::vector<std::string> out;
    for (const Block &b : blocks_of(bytes_of(held))) {
        if (b.type != PCAPNG_ENHANCED_PACKET) continue;
        const uint32_t length = u32(b.body, 12);
        const auto options = options_of(b.body, 20 + ((length + 3) & ~size_t{3}));
        const auto flags = options.find(PCAPNG_EPB_FLAGS);
        uint32_t direction = 0;
        if (flags != options.end() && flags->second.size() == 4)
            std::memcpy(&direction, flags->second.data(), 4);
        const auto [protocol, pdu] =
            exported_pdu_of(std::string(b.body.begin() + 20, b.body.begin() + 20 + length));
        if (protocol == "data-text-lines")
            out.push_back("note: " + comment_of(b));
        else
            out.push_back(std::string(direction == PCAPNG_OUTBOUND ? "out " : "in ") +
                          std::to_string(length - pdu) + " bytes");
    }
    return out;
}

// A line's two taps as the relay leaves them, looked at once long after everything fell due (as a
// loaded machine makes the relay do), or at the line's stop: the capture gets each request, reply
// and note in the order they fell due.
TEST(SimSerialTap, WhatTheTapsHoldIsHandedOverInTheOrderItFellDue) {
    using namespace std::chrono_literals;
    const int64_t c = 1'041'667; // a character at 9600 bit/s, 8N1
    const std::string note = "note: fault injected: the board's reply dropped";
    const struct {
        const char *name;
        int64_t request_end;           // when the request held ended, from the time 0 below
        int64_t reply_end;             // when the reply held ended; 0 for none
        bool dropped;                  // the reply was dropped at time 0
        int64_t look_at;               // when the relay looks
        bool stopping;                 // the line stops then
        std::vector<std::string> seen; // the capture
    } cases[] = {
        // The board answers as the request's last byte comes: the drop follows at once, and the
        // request's cut, 3.5 character times on, falls due before the note.
        {"a request answered by a drop", -c / 10, 0, true, 30 * c, false, {"in 8 bytes", note}},
        // A master that gave up at once sends its next request right after the drop: it ends after
        // the note falls due.
        {"the next request after a drop", 8 * c, 0, true, 30 * c, false, {note, "in 8 bytes"}},
        // The request's cut falls due while its reply is still on the wire.
        {"a request and its reply", 0, 9 * c, false, 30 * c, false, {"in 8 bytes", "out 7 bytes"}},
        {"a reply not due yet", 0, 9 * c, false, 10 * c, false, {"in 8 bytes"}},
        // At the stop the frames held go, due or not.
        {"a request and its reply at the stop", 0, 9 * c, false, 10 * c, true, {"in 8 bytes", "out 7 bytes"}},
        {"a drop at the stop", -c / 10, 0, true, c, true, {"in 8 bytes", note}},
    };
    const uint8_t request_bytes[8] = {1, 3, 0, 2, 0, 2, 0x65, 0xCB};
    const uint8_t reply_bytes[7] = {1, 3, 4, 0, 0, 0, 0};
    for (const auto &k : cases) {
        const int reader = sim_capture_reader_open(1u << SIM_CAPTURE_ZIGBEE);
        ASSERT_GE(reader, 0);
        std::string held;
        SimSerialTap request = {}, reply = {};
        SimWire idle = {};
        SimFaultPlan drop = {};
        drop.drop = k.dropped;
        sim_tap_fault(reply, drop);
        const int64_t zero = k.dropped ? reply.dropped_ns : sim_now_ns();
        ASSERT_NE(zero, 0) << k.name;
        int64_t done[8];
        for (int i = 0; i < 8; ++i)
            done[i] = zero + k.request_end - (7 - i) * c;
        sim_tap_take(request, SIM_SERIAL_ZIGBEE, false, request_bytes, done, 8, c);
        if (k.reply_end != 0) {
            for (int i = 0; i < 7; ++i)
                done[i] = zero + k.reply_end - (6 - i) * c;
            sim_tap_take(reply, SIM_SERIAL_ZIGBEE, true, reply_bytes, done, 7, c);
        }
        sim_tap_flush_line(request, idle, reply, idle, SIM_SERIAL_ZIGBEE, zero + k.look_at, c, k.stopping);
        // A marker after them, so that the wait ends once everything handed over has come.
        sim_capture_serial_note(SIM_SERIAL_ZIGBEE, false, "", "end");
        std::vector<std::string> seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen = packets_read(reader, held);
                return !seen.empty() && seen.back() == "note: end";
            },
            20s))
            << k.name;
        seen.pop_back();
        EXPECT_EQ(seen, k.seen) << k.name;
        sim_capture_reader_close(reader);
    }
}

} // namespace
