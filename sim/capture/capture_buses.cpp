// The packets of each bus in the form its interface's link type gives them: Modbus TCP and RTU as
// exported PDUs for Wireshark's dissectors, the Zigbee line's bytes as they are, CAN as SocketCAN.
#include "sim/capture/capture.h"

#include "sim/capture/exported_pdu.h"
#include "sim/capture/pcapng.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/can.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr size_t MBAP_HEADER = 6; // transaction, protocol, length; the length counts from the unit

ExportedPduEndpoint endpoint_of(const sockaddr_storage &address) {
    ExportedPduEndpoint endpoint = {};
    if (address.ss_family == AF_INET) {
        const auto &in4 = reinterpret_cast<const sockaddr_in &>(address);
        std::memcpy(endpoint.address, &in4.sin_addr, 4);
        endpoint.address_length = 4;
        endpoint.port = ntohs(in4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        std::memcpy(endpoint.address, &in6.sin6_addr, 16);
        endpoint.address_length = 16;
        endpoint.port = ntohs(in6.sin6_port);
    }
    return endpoint;
}

// One packet per ADU of a run of whole ADUs; an ADU of length 0 (no reply) is skipped.
void each_adu(const uint8_t *adus, size_t length, const ExportedPduEndpoint &source,
              const ExportedPduEndpoint &destination, uint32_t flags, std::vector<uint8_t> &packet) {
    size_t at = 0;
    while (at + MBAP_HEADER <= length) {
        const size_t adu = MBAP_HEADER + (static_cast<size_t>(adus[at + 4]) << 8 | adus[at + 5]);
        if (at + adu > length) break;
        if (adu > MBAP_HEADER) {
            packet.clear();
            exported_pdu_tcp(packet, "mbtcp", source, destination, adus + at, adu);
            sim_capture_packet(SIM_CAPTURE_TCP, flags, packet.data(), packet.size(), {});
        }
        at += adu;
    }
}

} // namespace

void sim_capture_serial(int line, bool from_board, const uint8_t *frame, size_t length,
                        std::string_view comment) {
    const int bus = SIM_CAPTURE_RS485_1 + line;
    if (line < 0 || bus >= SIM_CAPTURE_CAN) return;
    const uint32_t flags = from_board ? PCAPNG_OUTBOUND : PCAPNG_INBOUND;
    if (bus == SIM_CAPTURE_ZIGBEE) {
        sim_capture_packet(SIM_CAPTURE_ZIGBEE, flags, frame, length, comment);
        return;
    }
    std::vector<uint8_t> packet;
    const uint32_t board = SIM_CAPTURE_SERIAL_BOARD_END, master = SIM_CAPTURE_SERIAL_MASTER_END;
    exported_pdu_ends(packet, "mbrtu", from_board ? board : master, from_board ? master : board, frame,
                      length);
    sim_capture_packet(static_cast<SimCaptureBus>(bus), flags, packet.data(), packet.size(), comment);
}

void sim_capture_can(const can_frame &frame, std::string_view sender) {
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
    // The service's thread alone calls this. The board's end of a connection is looked up once per
    // client end: a descriptor seen again with the same peer is the same connection.
    struct Known {
        sockaddr_storage peer, local;
    };
    thread_local std::vector<Known> known_by_fd;
    thread_local std::vector<uint8_t> packet;
    if (fd < 0) return;
    sockaddr_storage peer = {};
    socklen_t peer_length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length);
    if (known_by_fd.size() <= static_cast<size_t>(fd))
        known_by_fd.resize(static_cast<size_t>(fd) + 1, Known{});
    Known &known = known_by_fd[static_cast<size_t>(fd)];
    if (known.local.ss_family == AF_UNSPEC || std::memcmp(&peer, &known.peer, sizeof peer) != 0) {
        socklen_t local_length = sizeof known.local;
        known.local = {};
        getsockname(fd, reinterpret_cast<sockaddr *>(&known.local), &local_length);
        known.peer = peer;
    }
    const ExportedPduEndpoint client = endpoint_of(peer), board = endpoint_of(known.local);
    each_adu(requests, requests_length, client, board, PCAPNG_INBOUND, packet);
    each_adu(replies, replies_length, board, client, PCAPNG_OUTBOUND, packet);
}

void sim_capture_mark(std::string_view text) {
    if (!sim_capture_on()) return;
    std::vector<uint8_t> packet;
    static const uint8_t none = 0;
    exported_pdu(packet, "data", &none, 0);
    sim_capture_packet(SIM_CAPTURE_TCP, 0, packet.data(), packet.size(), text);
}
