// Capture of every bus of the simulated board to pcapng: a file taken from start to stop and live
// readers, each shown one interface per bus. Each thread that hands packets, stamped from one wall
// clock as they come, has a bounded ring of its own; a thread named `capture` merges the rings in
// time order and writes them out in large blocks, so no bus waits on a lock, a disk or a reader.
// What a ring or a reader cannot take is lost, counted, and said in a comment on the next packet
// that gets through.
#pragma once

#include "sim/capture/exported_pdu.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum SimCaptureBus {
    SIM_CAPTURE_TCP,
    SIM_CAPTURE_RS485_1,
    SIM_CAPTURE_RS485_2,
    SIM_CAPTURE_RS485_3,
    SIM_CAPTURE_RS485_4,
    SIM_CAPTURE_RS232_1,
    SIM_CAPTURE_ZIGBEE,
    SIM_CAPTURE_CAN,
    SIM_CAPTURE_BUSES
};
// Serial line n (serial_relay.h's order) is bus SIM_CAPTURE_RS485_1 + n.
constexpr uint32_t SIM_CAPTURE_ALL = (1u << SIM_CAPTURE_BUSES) - 1;

struct SimCaptureBusInfo {
    const char *name; // "rs485-1": the interface's name and the bus's name in ?bus=
    uint16_t link_type;
};
extern const SimCaptureBusInfo sim_capture_buses[SIM_CAPTURE_BUSES];
// The bus named so, or -1.
int sim_capture_bus_named(std::string_view name);
// The buses of a list of names joined by commas ("tcp,rs485-1") as bits of SimCaptureBus; false
// with the first name that is no bus's in `unknown` (an empty list and an empty name are none).
bool sim_capture_buses_parse(std::string_view list, uint32_t &buses, std::string &unknown);
// The names of the buses in `buses`, joined by ", " ("tcp, rs485-1").
std::string sim_capture_buses_named(uint32_t buses);

// Whether anything captures, and whether anything takes `bus`: the buses check before they build
// a packet.
bool sim_capture_on();
bool sim_capture_wants(SimCaptureBus bus);
// Queues one packet of `bus` in its link type's form, with pcapng direction flags and a comment
// (may be empty). Never waits for the disk, a reader or another bus.
void sim_capture_packet(SimCaptureBus bus, uint32_t flags, const uint8_t *payload, size_t length,
                        std::string_view comment);
// Queues one receive of a Modbus TCP connection between `client` and `board`: its whole request
// ADUs and the replies sent for them, written out as a packet per ADU of the tcp bus, for the
// dissector of Modbus TCP Security when `secure`; `comment` (may be empty) on its first packet.
void sim_capture_tcp(const ExportedPduEndpoint &client, const ExportedPduEndpoint &board, bool secure,
                     const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                     size_t replies_length, std::string_view comment);

// Writes the buses in `buses` to `path` until sim_capture_file_stop (flushed at least every
// second). False with a message on standard error when the file cannot be made.
bool sim_capture_file_start(const std::string &path, uint32_t buses = SIM_CAPTURE_ALL);
// Writes out what is queued and closes the file.
void sim_capture_file_stop();

// A live reader of the buses in `buses` (bits of SimCaptureBus): an id, or -1 when there are
// SIM_CAPTURE_READERS already. Its first bytes are the section and its interfaces.
constexpr int SIM_CAPTURE_READERS = 4;
// What a reader holds unread before packets for it are lost: about 110 ms of the busiest Modbus
// TCP traffic in pcapng (a million requests a second), many rounds of the capture thread.
constexpr size_t SIM_CAPTURE_READER_BYTES = 32 << 20;
int sim_capture_reader_open(uint32_t buses);
// Waits up to `wait_ms` for bytes for the reader and appends them to `out`; false once the capture
// ends (the reader is then to be closed).
bool sim_capture_reader_take(int reader, std::string &out, int wait_ms);
void sim_capture_reader_close(int reader);

struct SimCaptureCounts {
    uint64_t packets;     // handed to the queue
    uint64_t queue_lost;  // not taken: the handing thread's ring was full
    uint64_t reader_lost; // not taken by a live reader that fell behind
};
SimCaptureCounts sim_capture_counts();

// Ends the capture thread, the file and the readers (at the sim's stop).
void sim_capture_stop();

// The forms of the buses' packets (capture_buses.cpp).
// On a serial line the board's end shows as port 502 and the master's as port 1 (ports of no
// type), so that Wireshark's Modbus RTU dissector tells every request from its reply when told
// the port (the profile's mbrtu.tcp.port: 502), even where their bytes are the same.
constexpr uint32_t SIM_CAPTURE_SERIAL_BOARD_END = 502;
constexpr uint32_t SIM_CAPTURE_SERIAL_MASTER_END = 1;
// The board's own ports, which its end of a Modbus TCP connection shows whatever port the sim
// listens on, so that Wireshark tells requests from replies with its default preferences.
constexpr uint16_t SIM_CAPTURE_BOARD_MODBUS_PORT = 502;
constexpr uint16_t SIM_CAPTURE_BOARD_TLS_PORT = 802;
// The dissectors of the board's serial devices, shipped as a Lua plugin with the sim.
constexpr const char *SIM_CAPTURE_XBEE_DISSECTOR = "xbee_api";
constexpr const char *SIM_CAPTURE_VOICE_DISSECTOR = "voice_module";
// The ports the sim's Modbus TCP and Modbus TCP Security services listen on, once they do (0 for
// one that does not): a connection to the second is written as the board's port 802.
void sim_capture_set_modbus_ports(uint16_t plain, uint16_t secure);
// A serial line's frame, as its receiver cut it: Modbus RTU on the RS-485 and RS-232 lines (the
// voice module's frames on RS-485-4 for its dissector), the module's API frames on the Zigbee line
// for the XBee dissector. Sent by the board: outbound.
void sim_capture_serial(int line, bool from_board, const uint8_t *frame, size_t length,
                        std::string_view comment);
// A note where a frame of a serial line was meant to be and none went (a reply dropped): a packet
// that Wireshark shows as the note's text under the protocol "fault", never taken for a frame;
// `comment` as with a frame.
void sim_capture_serial_note(int line, bool from_board, std::string_view text, std::string_view comment);
// A CAN frame (struct can_frame) as a member sent it, named in the comment.
struct can_frame;
void sim_capture_can(const struct can_frame &frame, std::string_view sender);
// A moment named by the sim (a scenario's mark): an empty packet of the Modbus TCP interface
// whose comment is `text`, so that it stands between the bus traffic in time.
void sim_capture_mark(std::string_view text);
// The whole request ADUs of one receive on Modbus TCP connection `fd` and the replies sent for
// them, one packet per ADU; the seam's trace hook while something captures. The first receive of
// a connection says in its comment which port of the sim it came to.
void sim_capture_modbus_tcp(int fd, const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                            size_t replies_length);
