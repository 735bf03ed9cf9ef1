// Service function 0x89: every command of both groups, the layouts and byte order of their data,
// the header log, and the requests that get no response.
#include "core/crc16.h"
#include "core/log.h"
#include "io/analog.h"
#include "metering/meter_acquire.h"
#include "metering/meter_calibration.h"
#include "modbus/engine.h"
#include "modbus/service_function.h"
#include "regmap_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Gives each test the same start: default calibrations, zeroed readings and no pending
// recalibration. Tests build a request, pass it through answer(), and then check the reply, the
// captured log and the bytes kept in FRAM. The capture in SetUp keeps the output of loading the
// defaults away from the tests.
class ServiceFunctionTest : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        meter_cal_set(METER_CAL_DEFAULTS);
        meter_readings_keep(MeterReadings{});
        meter_recalibrate_pending = 0;
        log_capture_begin();
        ai_cal_defaults();
        log_capture_end();
    }

    // A request of group and command with `data` after the header; bytes 2 and 5..7 carry marks
    // that the response must echo.
    static std::vector<uint8_t> request(uint8_t group, uint8_t command, std::vector<uint8_t> data = {}) {
        // Room for the header is made first, since the insertion may move the buffer; the copy
        // then needs the new data() pointer.
        data.insert(data.begin(), SERVICE_HEADER_LENGTH, 0);
        const uint8_t header[SERVICE_HEADER_LENGTH] = {0x7B, 0x89, 0x5A, group, command, 0x01, 0x02, 0x03};
        std::memcpy(data.data(), header, sizeof header);
        return data;
    }
    // Answers `req`; the response buffer starts filled with 0xEE so unfilled bytes show.
    uint16_t answer(const std::vector<uint8_t> &req) {
        response.assign(SERVICE_RESPONSE_MAX, 0xEE);
        log_capture_begin();
        const uint16_t n = service_respond(req.data(), response.data(), static_cast<uint16_t>(req.size()));
        printed = log_capture_end().out;
        // Each reply in these tests thus has its header echo checked here; a return of 0 means no
        // response and skips the check.
        if (n >= SERVICE_HEADER_LENGTH) {
            EXPECT_TRUE(std::equal(req.begin(), req.begin() + SERVICE_HEADER_LENGTH, response.begin()));
        }
        return n;
    }
    // Joins four reply bytes with the lowest first: D8 59 00 00 gives 0x59D8, which is 23000.
    uint32_t word(size_t offset) const {
        return static_cast<uint32_t>(response[offset] | response[offset + 1] << 8 |
                                     response[offset + 2] << 16 | response[offset + 3] << 24);
    }
    // Reads the saved bytes straight from FRAM, so a test can tell the stored block from the
    // working copy that meter_cal_get returns.
    std::vector<uint8_t> stored_meter_image() const {
        std::vector<uint8_t> bytes(METER_CAL_SIZE);
        for (size_t i = 0; i < METER_CAL_SIZE; ++i)
            bytes[i] = fram_byte(FRAM_METER_CAL_OFFSET + i);
        return bytes;
    }
    std::vector<uint8_t> stored_ai_image() const {
        std::vector<uint8_t> bytes(AI_CAL_SIZE);
        for (size_t i = 0; i < AI_CAL_SIZE; ++i)
            bytes[i] = fram_byte(FRAM_AI_CAL_OFFSET + i);
        return bytes;
    }
    static std::vector<uint8_t> le_words(const std::vector<int32_t> &words) {
        std::vector<uint8_t> bytes;
        for (const int32_t w : words)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
        return bytes;
    }

    // Both members describe the latest answer() only; the next call overwrites them.
    std::vector<uint8_t> response;
    std::string printed;
};

TEST_F(ServiceFunctionTest, ReadValuesCarriesHundredthsInTheirWidths) {
    MeterReadings readings{};
    MeasurementRecord &r = readings.record;
    r.voltage_a = 230.0f;
    r.voltage_b = 400.0f; // 40000 keeps only its low 16 bits: -25536
    r.voltage_c = std::numeric_limits<float>::quiet_NaN();
    r.current_a = 1.2345f;
    r.current_b = -0.5f;
    r.current_c = 1e30f; // INT32_MAX, low 16 bits 0xFFFF
    r.active_power_a = -0.5f;
    r.active_power_b = 1.2345f;
    r.active_power_c = 400.0f;
    r.reactive_power_a = 1e30f;
    r.reactive_power_b = -1e30f;
    r.reactive_power_c = 230.0f;
    // 21474836 x 100 would still fit in 32 bits, but floats of that size lie 128 apart or more, so
    // the product becomes 2147483648 and is held at 2147483647.
    r.apparent_power_a = 21474836.0f;
    // -399.9 must lose its fraction and become -399 (0xFFFFFE71); rounding would give -400.
    r.apparent_power_b = -3.999f;
    r.apparent_power_c = 0.0f;
    r.power_factor_a = 1.2345f;
    r.power_factor_b = -0.5f;
    r.power_factor_c = 0.99f;
    r.frequency = 50.0f; // not reported
    meter_readings_keep(readings);

    ASSERT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_READ_VALUES)), 84);
    // Voltages and currents are cut to 16 bits and sign-extended, powers keep all 32: 400.0
    // appears as 0xFFFF9C40 for the voltage but as 40000 for the power. NaN becomes 0. Word 6 is a
    // place in the layout with no value. The 19 words of 4 bytes after the 8-byte header make the
    // 84 bytes of the reply.
    const uint32_t expected[19] = {
        23000,      0xFFFF9C40, 0,     123,        0xFFFFFFCE, 0xFFFFFFFF, 0,   0xFFFFFFCE, 123, 40000,
        0x7FFFFFFF, 0x80000000, 23000, 2147483647, 0xFFFFFE71, 0,          123, 0xFFFFFFCE, 99};
    for (size_t w = 0; w < 19; ++w)
        EXPECT_EQ(word(8 + 4 * w), expected[w]) << "byte " << 8 + 4 * w;
    EXPECT_EQ(response[7], 0x03);
    EXPECT_EQ(response[8], 0xD8) << "least significant byte first";
    EXPECT_EQ(response[9], 0x59);
}

TEST_F(ServiceFunctionTest, ReadRawFillsItsLayoutAndZeroesTheRest) {
    MeterReadings readings{};
    for (size_t i = 0; i < METER_RAW_COUNT; ++i)
        readings.raw[i] = 0x10000000u * (static_cast<uint32_t>(i) % 15 + 1) + static_cast<uint32_t>(i);
    readings.raw[6] = 0xDEAD; // not reported even when set
    meter_readings_keep(readings);

    ASSERT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_READ_RAW)), 84);
    // For each word of the reply, the raw entry it must carry, with -1 for words that must be
    // zero. Word and entry numbers part at word 10, which takes entry 13; entries 10 to 12 are not
    // sent.
    const int entries[19] = {0, 1, 2, 3, 4, 5, -1, 7, 8, 9, 13, 14, 15, -1, -1, -1, 16, 17, 18};
    for (size_t w = 0; w < 19; ++w)
        EXPECT_EQ(word(8 + 4 * w), entries[w] < 0 ? 0u : readings.raw[entries[w]]) << "byte " << 8 + 4 * w;
    char line[80];
    snprintf(line, sizeof line, "pta:%x ptb:%x ptc:%x\n", readings.raw[7], readings.raw[8], readings.raw[9]);
    // The log prints header bytes in hex without leading zeros, so 0x01 appears as 1, and leaves a
    // space after the last one.
    EXPECT_EQ(printed, "calic recv data:\n7b 89 5a f0 1 1 2 3 \ncfg read com.\n" + std::string(line));
}

TEST_F(ServiceFunctionTest, MeteringCalibrationWriteReadBackAndSave) {
    // Twenty words in layout order: three voltage gains, four current gains, three active power
    // gains, then the offsets in the same 3, 4, 3 pattern. Each group has its own hundreds and
    // some are negative, so a shifted field or a lost sign shows in the checks below.
    const std::vector<int32_t> words = {101,  102,  103,  -201, -202, -203, -204, 301,  302,  303,
                                        -401, -402, -403, 501,  502,  503,  504,  -601, -602, -603};
    ASSERT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_WRITE_CAL, le_words(words))), 8);
    // The write only raises the flag here; applying the new values to the meter is a separate
    // step.
    EXPECT_EQ(meter_recalibrate_pending.load(), 1);
    EXPECT_NE(printed.find("cfg write flash.\n"), std::string::npos);

    const MeteringCalibrationBlock cal = meter_cal_get();
    EXPECT_EQ(cal.voltage_gain_a, 101);
    EXPECT_EQ(cal.voltage_gain_c, 103);
    EXPECT_EQ(cal.current_gain_a, -201);
    EXPECT_EQ(cal.current_gain_n, -204);
    EXPECT_EQ(cal.active_power_gain_c, 303);
    EXPECT_EQ(cal.voltage_rms_offset_a, -401);
    EXPECT_EQ(cal.current_rms_offset_n, 504);
    EXPECT_EQ(cal.active_power_offset_c, -603);
    EXPECT_EQ(cal.phase_cal_a, METER_CAL_DEFAULTS.phase_cal_a) << "fields outside the layout stay";
    EXPECT_EQ(cal.reactive_power_gain_a, 0);

    std::vector<uint8_t> image(METER_CAL_SIZE);
    // The working block is compared with FRAM byte for byte, which also covers fields that the
    // request cannot reach.
    std::memcpy(image.data(), &cal, METER_CAL_SIZE);
    EXPECT_EQ(stored_meter_image(), image) << "the whole block is saved with its new crc";
    EXPECT_EQ(cal.crc, meter_cal_crc(cal));

    ASSERT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_READ_CAL)), 88);
    // What was sent must come back unchanged: 20 words of 4 bytes after the header, 88 bytes in
    // all.
    EXPECT_EQ(std::vector<uint8_t>(response.begin() + 8, response.begin() + 88), le_words(words));
    EXPECT_EQ(printed, "calic recv data:\n7b 89 5a f0 3 1 2 3 \ncfg read flash.\n");
}

TEST_F(ServiceFunctionTest, ShortWritesChangeNothing) {
    const std::vector<uint8_t> fram_before = stored_meter_image();
    std::vector<uint8_t> ai_before(AI_CAL_SIZE);
    ai_cal_copy_out(ai_before.data());

    // One byte less than the 80 the layout needs. The fill of 0x42 would show up if part of it
    // were taken over.
    EXPECT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_WRITE_CAL, std::vector<uint8_t>(79, 0x42))), 0);
    EXPECT_EQ(meter_recalibrate_pending.load(), 0);
    EXPECT_EQ(meter_cal_get().voltage_gain_a, METER_CAL_DEFAULTS.voltage_gain_a);
    EXPECT_EQ(stored_meter_image(), fram_before);

    EXPECT_EQ(answer(request(SERVICE_GROUP_AI, AI_CMD_WRITE_CAL, std::vector<uint8_t>(255, 0x42))), 0);
    std::vector<uint8_t> ai_after(AI_CAL_SIZE);
    ai_cal_copy_out(ai_after.data());
    EXPECT_EQ(ai_after, ai_before);
    // The defaults loaded in SetUp were not saved, so FRAM still holds zeros here and even a
    // partial save would be noticed.
    EXPECT_EQ(stored_ai_image(), std::vector<uint8_t>(AI_CAL_SIZE, 0));
}

TEST_F(ServiceFunctionTest, ClearAndRecalibrateOnlyAskForTheApply) {
    const std::vector<uint8_t> fram_before = stored_meter_image();
    ASSERT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_CLEAR)), 8);
    EXPECT_EQ(printed, "calic recv data:\n7b 89 5a f0 0 1 2 3 \ncfg clear com.\n");
    EXPECT_EQ(meter_recalibrate_pending.load(), 1);
    const MeteringCalibrationBlock cleared = meter_cal_get();
    // Looking at the block as plain bytes includes its crc, so a clear zeroes that as well instead
    // of computing a new one.
    EXPECT_TRUE(std::all_of(reinterpret_cast<const uint8_t *>(&cleared),
                            reinterpret_cast<const uint8_t *>(&cleared) + METER_CAL_SIZE,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(stored_meter_image(), fram_before) << "a clear is not saved";

    // The clear has already raised the flag; without this reset the check after the recalibrate
    // command would pass on the old value.
    meter_recalibrate_pending = 0;
    ASSERT_EQ(answer(request(SERVICE_GROUP_METER, METER_CMD_RECALIBRATE)), 8);
    EXPECT_EQ(printed, "calic recv data:\n7b 89 5a f0 5 1 2 3 \ncfg init com.\n");
    EXPECT_EQ(meter_recalibrate_pending.load(), 1);
}

TEST_F(ServiceFunctionTest, AnalogCommands) {
    // Each channel gets its own multiple of 0x1234. The eighth is 0x91A0, which still fits in 16
    // bits, so the reply and the log show the channel order.
    for (int c = 0; c < AI_CHANNELS; ++c)
        ref_write(static_cast<uint16_t>(30011 + c), static_cast<uint16_t>(0x1234 * (c + 1)));
    ASSERT_EQ(answer(request(SERVICE_GROUP_AI, AI_CMD_SNAPSHOT)), 24);
    for (int c = 0; c < AI_CHANNELS; ++c)
        EXPECT_EQ(response[8 + 2 * c] | response[9 + 2 * c] << 8, 0x1234 * (c + 1)) << "channel " << c;
    EXPECT_EQ(printed, "sdata:1234 2468 369c 48d0 5b04 6d38 7f6c 91a0 \nack_num:24\n");

    ASSERT_EQ(answer(request(SERVICE_GROUP_AI, AI_CMD_DEFAULTS)), 8);
    EXPECT_EQ(printed, "ai calib init.\r\ncrc:(c7f7 c7f7)\r\n");
    // The crc word 0xC7F7 stands at the start of the block with its low byte first. Unlike the
    // load in SetUp, this command also saves the defaults.
    EXPECT_EQ(stored_ai_image()[0], 0xF7);
    EXPECT_EQ(stored_ai_image()[1], 0xC7);

    ASSERT_EQ(answer(request(SERVICE_GROUP_AI, AI_CMD_READ_CAL)), 264);
    // Comparing up to response.end() works because this reply of 264 bytes fills the whole buffer.
    EXPECT_EQ(std::vector<uint8_t>(response.begin() + 8, response.end()), stored_ai_image());
    EXPECT_EQ(printed, "cfg_read flash com.\n");

    // A written block is saved with a crc of its own, whatever its crc word held.
    std::vector<uint8_t> block(AI_CAL_SIZE);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(answer(request(SERVICE_GROUP_AI, AI_CMD_WRITE_CAL, block)), 8);
    // The crc covers the block without its own two leading bytes. Those held 0 and 7 in the
    // request and are replaced below to form the image expected in FRAM.
    const uint16_t crc = crc16_modbus(block.data() + 2, AI_CAL_SIZE - 2);
    block[0] = static_cast<uint8_t>(crc);
    block[1] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(stored_ai_image(), block);
    char line[48];
    snprintf(line, sizeof line, "crc:(%x %x)\r\ncfg_write flash com.\n", crc, crc);
    EXPECT_EQ(printed, line);
}

TEST_F(ServiceFunctionTest, UnknownGroupsAndCommandsGetNoResponse) {
    const std::pair<uint8_t, uint8_t> unknown[] = {
        {SERVICE_GROUP_AI, 0},
        {SERVICE_GROUP_AI, 2},
        {SERVICE_GROUP_AI, 6},
        {SERVICE_GROUP_AI, 16},
        {SERVICE_GROUP_AI, 255},
        {SERVICE_GROUP_METER, 2},
        {SERVICE_GROUP_METER, 6},
        {SERVICE_GROUP_METER, 15},
        {SERVICE_GROUP_METER, 17},
        {SERVICE_GROUP_METER, 255},
        {0x55, 1},
        {0x55, 16},
        {0x00, 3},
        {0xA0, 1},
        {0xF1, 16},
    };
    for (const auto &[group, command] : unknown) {
        EXPECT_EQ(answer(request(group, command)), 0) << std::hex << +group << " " << +command;
        // The meter group logs the header before it looks at the command, so even an unknown
        // command leaves that line. Other groups must not print it.
        const bool logged = group == SERVICE_GROUP_METER;
        EXPECT_EQ(printed.find("calic recv data:\n") == 0, logged) << printed;
    }
    EXPECT_EQ(meter_recalibrate_pending.load(), 0);

    // Fewer bytes than the header: nothing is read past them.
    const std::vector<uint8_t> full = request(SERVICE_GROUP_METER, METER_CMD_RECALIBRATE);
    for (uint16_t n = 0; n < SERVICE_HEADER_LENGTH; ++n) {
        // The copy is exactly n bytes long, so a read beyond n would leave the buffer. From n = 5
        // on, group and command are both present, and the request must still be refused.
        std::vector<uint8_t> part(full.begin(), full.begin() + n);
        response.assign(SERVICE_RESPONSE_MAX, 0);
        EXPECT_EQ(service_respond(part.data(), response.data(), n), 0);
    }
    EXPECT_EQ(meter_recalibrate_pending.load(), 0);
}

TEST_F(ServiceFunctionTest, ReachedThroughAnRtuFrameWithAnyUnit) {
    std::vector<uint8_t> frame = request(SERVICE_GROUP_METER, METER_CMD_READ_CAL);
    // The unit byte is changed from the one request() sets, and the reply must carry the new one
    // back.
    frame[0] = 0xF7;
    const uint16_t crc = crc16_modbus(frame.data(), frame.size());
    // On the line the high byte of the crc16_modbus result goes first, the reverse of the order in
    // the stored analog block. The reply is checked in the same order.
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    std::vector<uint8_t> reply(RTU_RESPONSE_MAX);
    log_capture_begin();
    const uint16_t n = rtu_respond(frame.data(), reply.data(), static_cast<uint16_t>(frame.size()));
    log_capture_end();
    // The 88 bytes of the service response plus two of crc; the crc therefore covers the first 88
    // and sits in bytes 88 and 89.
    ASSERT_EQ(n, 90);
    EXPECT_EQ(reply[0], 0xF7);
    EXPECT_EQ(crc16_modbus(reply.data(), 88), reply[88] << 8 | reply[89]);
    EXPECT_EQ(reply[8] | reply[9] << 8 | reply[10] << 16 | reply[11] << 24,
              METER_CAL_DEFAULTS.voltage_gain_a);
}

} // namespace
