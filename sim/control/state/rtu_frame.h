// A serial line's frame as the panel's monitors show it: decoded as Modbus RTU by the sim, so that
// the page draws fields and never cuts or checks frames itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

// The frame's fields: unit, function (null for a frame of one byte), address, count, value,
// byte_count, exception (each null where the function has none or the frame is not whole),
// crc_good (false below 4 bytes) and length. A request carries address and count (reads, writes
// of many) or address and value (writes of one); a reply to a read its byte count, an exception
// reply its code; a frame whose length is not its function's is decoded no further than its function.
nlohmann::json rtu_frame_json(const uint8_t *bytes, size_t length, bool from_board);
