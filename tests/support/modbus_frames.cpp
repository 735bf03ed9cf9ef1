#include "tests/support/modbus_frames.h"

#include "core/crc16.h"

#include <algorithm>

std::vector<uint8_t> with_crc(std::vector<uint8_t> frame) {
    const uint16_t crc = crc16_modbus(frame.data(), static_cast<uint16_t>(frame.size()));
    frame.push_back(static_cast<uint8_t>(crc >> 8)); // crc16_modbus returns the wire's first byte high
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

std::vector<uint8_t> adu(uint16_t transaction, const std::vector<uint8_t> &pdu, uint16_t protocol) {
    const auto length = static_cast<uint16_t>(pdu.size());
    const uint8_t header[] = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                              static_cast<uint8_t>(protocol >> 8),    static_cast<uint8_t>(protocol),
                              static_cast<uint8_t>(length >> 8),      static_cast<uint8_t>(length)};
    // Sized at once: GCC 12 at -O3 misreads a header vector grown by insert as a write past its end.
    std::vector<uint8_t> out(sizeof header + pdu.size());
    std::copy(header, header + sizeof header, out.begin());
    std::copy(pdu.begin(), pdu.end(), out.begin() + sizeof header);
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
