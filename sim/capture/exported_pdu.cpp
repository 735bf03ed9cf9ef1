// Exported-PDU tags ahead of the PDU, as Wireshark's exported_pdu dissector reads them.
#include "sim/capture/exported_pdu.h"

#include <cstring>

namespace {

void put_tag(std::vector<uint8_t> &out, uint16_t tag, const void *value, size_t n) {
    const uint8_t head[4] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), head, head + 4);
    const auto *bytes = static_cast<const uint8_t *>(value);
    out.insert(out.end(), bytes, bytes + n);
}

void put_tag32(std::vector<uint8_t> &out, uint16_t tag, uint32_t value) {
    const uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    put_tag(out, tag, be, 4);
}

void put_tail(std::vector<uint8_t> &out, const uint8_t *pdu, size_t length) {
    put_tag(out, EXPORTED_PDU_END, nullptr, 0);
    out.insert(out.end(), pdu, pdu + length);
}

} // namespace

void exported_pdu(std::vector<uint8_t> &out, const char *protocol, const uint8_t *pdu, size_t length) {
    put_tag(out, EXPORTED_PDU_PROTO_NAME, protocol, std::strlen(protocol));
    put_tail(out, pdu, length);
}

void exported_pdu_labelled(std::vector<uint8_t> &out, const char *protocol, const char *column,
                           const uint8_t *pdu, size_t length) {
    put_tag(out, EXPORTED_PDU_PROTO_NAME, protocol, std::strlen(protocol));
    put_tag(out, EXPORTED_PDU_COL_PROT_TEXT, column, std::strlen(column));
    put_tail(out, pdu, length);
}

void exported_pdu_ends(std::vector<uint8_t> &out, const char *protocol, uint32_t source, uint32_t destination,
                       const uint8_t *pdu, size_t length) {
    put_tag(out, EXPORTED_PDU_PROTO_NAME, protocol, std::strlen(protocol));
    put_tag32(out, EXPORTED_PDU_PORT_TYPE, EXPORTED_PDU_PORT_NONE);
    put_tag32(out, EXPORTED_PDU_SRC_PORT, source);
    put_tag32(out, EXPORTED_PDU_DST_PORT, destination);
    put_tail(out, pdu, length);
}

void exported_pdu_tcp(std::vector<uint8_t> &out, const char *protocol, const ExportedPduEndpoint &source,
                      const ExportedPduEndpoint &destination, const uint8_t *pdu, size_t length) {
    put_tag(out, EXPORTED_PDU_PROTO_NAME, protocol, std::strlen(protocol));
    const bool v6 = source.address_length == 16;
    if (source.address_length == destination.address_length && source.address_length != 0) {
        put_tag(out, v6 ? EXPORTED_PDU_IPV6_SRC : EXPORTED_PDU_IPV4_SRC, source.address,
                source.address_length);
        put_tag(out, v6 ? EXPORTED_PDU_IPV6_DST : EXPORTED_PDU_IPV4_DST, destination.address,
                destination.address_length);
    }
    put_tag32(out, EXPORTED_PDU_PORT_TYPE, EXPORTED_PDU_PORT_TCP);
    put_tag32(out, EXPORTED_PDU_SRC_PORT, source.port);
    put_tag32(out, EXPORTED_PDU_DST_PORT, destination.port);
    put_tail(out, pdu, length);
}
