// The payload of a LINKTYPE_WIRESHARK_UPPER_PDU packet: tags that name the dissector and the
// addresses, then the PDU itself. Tags are big-endian: a 16-bit tag, a 16-bit length, the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t EXPORTED_PDU_END = 0;
constexpr uint16_t EXPORTED_PDU_PROTO_NAME = 12;
constexpr uint16_t EXPORTED_PDU_IPV4_SRC = 20;
constexpr uint16_t EXPORTED_PDU_IPV4_DST = 21;
constexpr uint16_t EXPORTED_PDU_IPV6_SRC = 22;
constexpr uint16_t EXPORTED_PDU_IPV6_DST = 23;
constexpr uint16_t EXPORTED_PDU_PORT_TYPE = 24;
constexpr uint16_t EXPORTED_PDU_SRC_PORT = 25;
constexpr uint16_t EXPORTED_PDU_DST_PORT = 26;
constexpr uint16_t EXPORTED_PDU_COL_PROT_TEXT = 33; // what the Protocol column shows
constexpr uint32_t EXPORTED_PDU_PORT_NONE = 0;
constexpr uint32_t EXPORTED_PDU_PORT_TCP = 2;

// An IPv4 (4 bytes) or IPv6 (16 bytes) address and a port, in network byte order as sockets give.
struct ExportedPduEndpoint {
    uint8_t address[16];
    uint8_t address_length; // 4 or 16; 0 for none
    uint16_t port;          // host order
};

// Appends the tags naming `protocol` (a dissector's short name, "mbrtu") and the PDU.
void exported_pdu(std::vector<uint8_t> &out, const char *protocol, const uint8_t *pdu, size_t length);
// The same with the ends of a link that has no addresses, told apart by a number each as ports of
// no type (a dissector may classify by them).
void exported_pdu_ends(std::vector<uint8_t> &out, const char *protocol, uint32_t source, uint32_t destination,
                       const uint8_t *pdu, size_t length);
// The same with the Protocol column's text given, for a dissector that sets none.
void exported_pdu_labelled(std::vector<uint8_t> &out, const char *protocol, const char *column,
                           const uint8_t *pdu, size_t length);
// The same with the TCP endpoints the PDU went between.
void exported_pdu_tcp(std::vector<uint8_t> &out, const char *protocol, const ExportedPduEndpoint &source,
                      const ExportedPduEndpoint &destination, const uint8_t *pdu, size_t length);
