// The packets of each bus in the form its interface's link type gives them: Modbus TCP and RTU,
// the Zigbee module's and the voice module's frames as exported PDUs for Wireshark's dissectors
// (the last two for the sim's Lua plugin), CAN as SocketCAN.
#include "sim/capture/capture.h"

#include "sim/capture/exported_pdu.h"
#include "sim/capture/pcapng.h"
#include "sim/runtime/settings.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <linux/can.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// The first byte of the voice module's frame; a Modbus reply never starts so (unit 253 is
// reserved), so what the board sends on the voice module's line beginning with it is one.
constexpr uint8_t VOICE_FRAME_HEADER = 0xFD;
constexpr int VOICE_LINE_BUS = SIM_CAPTURE_RS485_4;

std::atomic<uint16_t> plain_port{0}, secure_port{0};

// An IPv4 peer of a dual-stack socket (::ffff:a.b.c.d) as the IPv4 address it is.
ExportedPduEndpoint endpoint_of(const sockaddr_storage &address) {
    ExportedPduEndpoint endpoint = {};
    if (address.ss_family == AF_INET) {
        const auto &in4 = reinterpret_cast<const sockaddr_in &>(address);
        std::memcpy(endpoint.address, &in4.sin_addr, 4);
        endpoint.address_length = 4;
        endpoint.port = ntohs(in4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::memcpy(endpoint.address, in6.sin6_addr.s6_addr + 12, 4);
            endpoint.address_length = 4;
        } else {
            std::memcpy(endpoint.address, &in6.sin6_addr, 16);
            endpoint.address_length = 16;
        }
        endpoint.port = ntohs(in6.sin6_port);
    }
    return endpoint;
}

// A note in the form every serial line's interface takes: line-based text under the protocol
// "fault", which Wireshark shows as the text itself where an empty packet would show nothing.
void serial_note(SimCaptureBus bus, uint32_t flags, std::string_view text, std::string_view comment) {
    std::vector<uint8_t> packet;
    exported_pdu_labelled(packet, "data-text-lines", "fault", reinterpret_cast<const uint8_t *>(text.data()),
                          text.size());
    sim_capture_packet(bus, flags, packet.data(), packet.size(), comment);
}

} // namespace

void sim_capture_set_modbus_ports(uint16_t plain, uint16_t secure) {
    plain_port = plain;
    secure_port = secure;
}

void sim_capture_serial(int line, bool from_board, const uint8_t *frame, size_t length,
                        std::string_view comment) {
    const int bus = SIM_CAPTURE_RS485_1 + line;
    if (line < 0 || bus >= SIM_CAPTURE_CAN || !sim_capture_wants(static_cast<SimCaptureBus>(bus))) return;
    const uint32_t flags = from_board ? PCAPNG_OUTBOUND : PCAPNG_INBOUND;
    std::vector<uint8_t> packet;
    const uint32_t board = SIM_CAPTURE_SERIAL_BOARD_END, master = SIM_CAPTURE_SERIAL_MASTER_END;
    const char *protocol = "mbrtu";
    if (bus == SIM_CAPTURE_ZIGBEE)
        protocol = SIM_CAPTURE_XBEE_DISSECTOR;
    else if (bus == VOICE_LINE_BUS && from_board && length > 0 && frame[0] == VOICE_FRAME_HEADER)
        protocol = SIM_CAPTURE_VOICE_DISSECTOR;
    exported_pdu_ends(packet, protocol, from_board ? board : master, from_board ? master : board, frame,
                      length);
    sim_capture_packet(static_cast<SimCaptureBus>(bus), flags, packet.data(), packet.size(), comment);
}

void sim_capture_serial_note(int line, bool from_board, std::string_view text, std::string_view comment) {
    const int bus = SIM_CAPTURE_RS485_1 + line;
    if (line < 0 || bus >= SIM_CAPTURE_CAN || !sim_capture_wants(static_cast<SimCaptureBus>(bus))) return;
    serial_note(static_cast<SimCaptureBus>(bus), from_board ? PCAPNG_OUTBOUND : PCAPNG_INBOUND, text,
                comment);
}

void sim_capture_can(const can_frame &frame, std::string_view sender) {
    if (!sim_capture_wants(SIM_CAPTURE_CAN)) return;
    // SocketCAN's header as the link type has it: the identifier and its flags big-endian, then
    // the length, padding and the data.
    uint8_t record[16] = {};
    const uint32_t id = frame.can_id;
    record[0] = static_cast<uint8_t>(id >> 24);
    record[1] = static_cast<uint8_t>(id >> 16);
    record[2] = static_cast<uint8_t>(id >> 8);
    record[3] = static_cast<uint8_t>(id);
    record[4] = frame.can_dlc;
    std::memcpy(record + 8, frame.data, sizeof frame.data);
    const std::string comment = "sent by " + std::string(sender);
    sim_capture_packet(SIM_CAPTURE_CAN, 0, record, sizeof record, comment);
}

void sim_capture_modbus_tcp(int fd, const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                            size_t replies_length) {
    // The services' threads call this, each with its own descriptors. The board's end of a
    // connection is looked up once per client end: a descriptor seen again with the same peer is the
    // same connection.
    struct Known {
        sockaddr_storage peer, local;
    };
    thread_local std::vector<Known> known_by_fd;
    if (fd < 0 || !sim_capture_wants(SIM_CAPTURE_TCP)) return;
    sockaddr_storage peer = {};
    socklen_t peer_length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length);
    if (known_by_fd.size() <= static_cast<size_t>(fd))
        known_by_fd.resize(static_cast<size_t>(fd) + 1, Known{});
    Known &known = known_by_fd[static_cast<size_t>(fd)];
    bool first = false;
    if (known.local.ss_family == AF_UNSPEC || std::memcmp(&peer, &known.peer, sizeof peer) != 0) {
        socklen_t local_length = sizeof known.local;
        known.local = {};
        getsockname(fd, reinterpret_cast<sockaddr *>(&known.local), &local_length);
        known.peer = peer;
        first = true;
    }
    const ExportedPduEndpoint client = endpoint_of(peer);
    ExportedPduEndpoint board = endpoint_of(known.local);
    const uint16_t sim_port = board.port;
    // Before the services have said their ports, the secure one is the one asked for.
    const uint16_t told = secure_port.load(std::memory_order_relaxed);
    const uint16_t secure_listening = told != 0 ? told : sim_settings.tls_port;
    const bool secure = sim_port != 0 && sim_port == secure_listening &&
                        sim_port != plain_port.load(std::memory_order_relaxed);
    board.port = secure ? SIM_CAPTURE_BOARD_TLS_PORT : SIM_CAPTURE_BOARD_MODBUS_PORT;
    // The sim's own port of the connection, said once, since the packets show the board's.
    std::string comment;
    if (first)
        comment = std::string("connection to the sim's ") + (secure ? "Modbus TCP Security" : "Modbus TCP") +
                  " port " + std::to_string(sim_port) + " (the board's " + std::to_string(board.port) + ")";
    sim_capture_tcp(client, board, secure, requests, requests_length, replies, replies_length, comment);
}

void sim_capture_mark(std::string_view text) {
    if (!sim_capture_wants(SIM_CAPTURE_TCP)) return;
    std::vector<uint8_t> packet;
    static const uint8_t none = 0;
    exported_pdu(packet, "data", &none, 0);
    sim_capture_packet(SIM_CAPTURE_TCP, 0, packet.data(), packet.size(), text);
}
