// Modbus frames as tests and benchmarks write them by hand: an RTU frame or CAN message with its
// CRC appended, a Modbus TCP ADU around a PDU, and byte strings joined with `+`.
#pragma once

#include <cstdint>
#include <vector>

// `frame` (at most 65535 bytes, the CRC function's length) with its CRC-16/MODBUS appended in wire
// order, computed by the board's own function.
std::vector<uint8_t> with_crc(std::vector<uint8_t> frame);

// The MBAP header (transaction, protocol, the PDU's length; no unit byte of its own: the PDU
// starts with it) followed by `pdu`.
std::vector<uint8_t> adu(uint16_t transaction, const std::vector<uint8_t> &pdu, uint16_t protocol = 0);

// `a` followed by `b`.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b);
