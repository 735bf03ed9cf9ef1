// The serial monitors' decoding: each kind of Modbus RTU frame in each direction gives its fields,
// and frames that are not whole or do not check give no more than they say.
#include "sim/control/state/rtu_frame.h"

#include "tests/support/modbus_frames.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

TEST(RtuFrame, EachFunctionGivesItsFieldsInEachDirection) {
    const struct {
        const char *what;
        Bytes bytes;
        bool from_board;
        json fields; // beside length and crc_good, which every case checks
    } cases[] = {
        {"a read request",
         with_crc({1, 3, 0, 0, 0, 2}),
         false,
         {{"unit", 1}, {"function", 3}, {"address", 0}, {"count", 2}}},
        {"its reply", with_crc({1, 3, 4, 0, 7, 0, 9}), true, {{"function", 3}, {"byte_count", 4}}},
        {"a write of one register",
         with_crc({2, 6, 0x01, 0x2C, 0xAB, 0xCD}),
         false,
         {{"unit", 2}, {"function", 6}, {"address", 300}, {"value", 0xABCD}}},
        {"its echo", with_crc({2, 6, 0x01, 0x2C, 0xAB, 0xCD}), true, {{"address", 300}, {"value", 0xABCD}}},
        {"a write of many",
         with_crc({1, 16, 0, 10, 0, 2, 4, 0, 1, 0, 2}),
         false,
         {{"function", 16}, {"address", 10}, {"count", 2}}},
        {"its reply", with_crc({1, 16, 0, 10, 0, 2}), true, {{"address", 10}, {"count", 2}}},
        {"an exception", with_crc({1, 0x83, 2}), true, {{"function", 0x83}, {"exception", 2}}},
        {"a function it does not know",
         with_crc({1, 0x2B, 0x0E, 1, 0}),
         false,
         {{"function", 0x2B}, {"address", nullptr}, {"count", nullptr}}},
        {"a request cut short", Bytes{1, 3, 0, 0, 0}, false, {{"function", 3}, {"address", nullptr}}},
        {"a reply longer than its byte count",
         with_crc({1, 3, 2, 0, 7, 0, 9}),
         true,
         {{"byte_count", nullptr}}},
        {"one byte", Bytes{1}, false, {{"unit", 1}, {"function", nullptr}}},
    };
    for (const auto &c : cases) {
        const json frame = rtu_frame_json(c.bytes.data(), c.bytes.size(), c.from_board);
        for (const auto &[key, value] : c.fields.items())
            EXPECT_EQ(frame[key], value) << c.what << ": " << key;
        EXPECT_EQ(frame["length"], c.bytes.size()) << c.what;
        const bool checked = c.bytes.size() >= 4 && c.what != std::string("a request cut short");
        EXPECT_EQ(frame["crc_good"], checked) << c.what;
    }
}

TEST(RtuFrame, AFrameWhoseCrcDoesNotCheckIsStillDecodedAndSaysSo) {
    Bytes bad = with_crc({1, 3, 0, 0, 0, 2});
    bad.back() ^= 0xFF;
    const json frame = rtu_frame_json(bad.data(), bad.size(), false);
    EXPECT_FALSE(frame["crc_good"]);
    EXPECT_EQ(frame["address"], 0);
    EXPECT_EQ(frame["count"], 2);
    EXPECT_FALSE(rtu_frame_json(nullptr, 0, true)["crc_good"]);
    EXPECT_TRUE(rtu_frame_json(nullptr, 0, true)["unit"].is_null());
}

} // namespace
