#include "tests/support/modbus_frames.h"

#include "core/crc16.h"

std::vector<uint8_t> with_crc(std::vector<uint8_t> frame) {
    const uint16_t crc = crc16_modbus(frame.data(), static_cast<uint16_t>(frame.size()));
    frame.push_back(static_cast<uint8_t>(crc >> 8)); // crc16_modbus returns the wire's first byte high
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

std::vector<uint8_t> adu(uint16_t transaction, const std::vector<uint8_t> &pdu, uint16_t protocol) {
    const auto length = static_cast<uint16_t>(pdu.size());
    std::vector<uint8_t> out = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                                static_cast<uint8_t>(protocol >> 8),    static_cast<uint8_t>(protocol),
                                static_cast<uint8_t>(length >> 8),      static_cast<uint8_t>(length)};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
