// The metering calibration block: its stored image and crc, save, load, clear, and what the apply
// writes into the IC.
#include "core/crc16.h"
#include "core/log.h"
#include "meter_fixture.h"

#include <cstring>

namespace {

// Follows a calibration block through the three places it can lie: the working copy, the stored
// image in the FRAM and the registers of the IC. Set, clear and field writes change the working
// copy, a save copies it to the FRAM with a fresh crc, opening the meter loads it back if the crc
// matches, and an apply writes it to the IC. Blocks are compared as raw bytes, so reserved fields
// and the crc count too. In the image the crc takes bytes 0 and 1, low byte first, and covers the
// 166 bytes after them.
std::vector<uint8_t> image_of(const MeteringCalibrationBlock &block) {
    std::vector<uint8_t> bytes(METER_CAL_SIZE);
    std::memcpy(bytes.data(), &block, METER_CAL_SIZE);
    return bytes;
}

// The dump line of an image: each byte as lower-case hex without leading zeros and a space.
std::string dump_of(const std::vector<uint8_t> &bytes) {
    std::string line;
    // Room for the longest piece, two hex digits, a space and the terminator; a zero byte prints
    // as "0 ".
    char text[4];
    for (const uint8_t b : bytes) {
        snprintf(text, sizeof text, "%x ", b);
        line += text;
    }
    return line + "\n";
}

// Compares every byte, the crc and the reserved fields included, so two blocks with equal gains
// but a different crc are not the same.
bool same_block(const MeteringCalibrationBlock &a, const MeteringCalibrationBlock &b) {
    return image_of(a) == image_of(b);
}

class MeterCalibrationTest : public MeterTest {
  protected:
    // The metering calibration image as it lies in the FRAM.
    std::vector<uint8_t> stored_image() const {
        std::vector<uint8_t> bytes(METER_CAL_SIZE);
        for (size_t i = 0; i < METER_CAL_SIZE; ++i)
            bytes[i] = fram_byte(FRAM_METER_CAL_OFFSET + i);
        return bytes;
    }
    // Puts a block with its right crc into the FRAM, as a save at an earlier run would have.
    void store(MeteringCalibrationBlock block) {
        // The block is passed by value, so the caller's copy keeps its old crc.
        block.crc = meter_cal_crc(block);
        const std::vector<uint8_t> bytes = image_of(block);
        for (size_t i = 0; i < METER_CAL_SIZE; ++i)
            set_fram_byte(FRAM_METER_CAL_OFFSET + i, bytes[i]);
    }
    // Returns the result of the save and leaves the lines it printed in `saved`, where the next
    // call replaces them.
    static int save() {
        log_capture_begin();
        const int result = meter_cal_save();
        saved = log_capture_end().out;
        return result;
    }
    static inline std::string saved;
};

// A block whose every field differs from the defaults, thresholds brought to their forced values.
MeteringCalibrationBlock sample_block() {
    MeteringCalibrationBlock b{};
    // Skips the first 12 bytes and fills the 33 words from there up to byte 144, where the
    // thresholds begin. The values alternate in sign, 1000, -2000, 3000 and so on to 33000, so a
    // swapped pair of fields shows.
    auto *words = reinterpret_cast<int32_t *>(reinterpret_cast<uint8_t *>(&b) + 12);
    for (int i = 0; i < 33; ++i)
        words[i] = (i + 1) * 1000 * (i % 2 ? -1 : 1);
    b.reserved_2 = 0xBEEF;
    b.reserved_4 = 0x01020304;
    b.reserved_8 = 0xA0B0C0D0;
    b.phase_cal_c = 0x12345; // the IC takes 0x2345
    // With the forced values already in place an apply doesn't alter the block, and tests can
    // compare it before and after.
    for (MeterThresholdPair &pair : b.thresholds)
        pair = {METER_THRESHOLD_LOW, METER_THRESHOLD_HIGH};
    return b;
}

TEST_F(MeterCalibrationTest, DefaultsAsTheStoredImageLaysThemOut) {
    // Bytes that no put() call below touches are expected to be zero, so reserved fields and the
    // crc are checked as well.
    std::vector<uint8_t> expected(METER_CAL_SIZE, 0);
    // Lays down the bytes of a little-endian word: -4070686 is 0xFFC1E2E2 and lies in the image as
    // E2 E2 C1 FF.
    auto put = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    for (size_t offset : {12, 16, 20, 24})
        put(offset, {0xE2, 0xE2, 0xC1, 0xFF}); // -4070686
    for (size_t offset : {28, 32, 36})
        put(offset, {0x36, 0xB0, 0x04, 0x00}); // 307254
    for (size_t offset : {40, 44, 48})
        put(offset, {0x15, 0x02, 0x00, 0x00}); // 533
    for (size_t offset : {144, 152, 160})
        put(offset, {0x0B, 0xD0, 0x18, 0x00}); // 1626123
    put(148, {13});
    put(156, {13});
    put(164, {11});
    EXPECT_EQ(image_of(METER_CAL_DEFAULTS), expected);
}

TEST_F(MeterCalibrationTest, CrcOfTheZeroImageMakesTheLoadFail) {
    const uint8_t zeros[166] = {};
    // The crc of 166 zero bytes is 55045, not 0, so a zeroed FRAM with its stored crc of 0 can't
    // pass as a valid block.
    EXPECT_EQ(crc16_modbus(zeros, 166), 0xD705);
    EXPECT_EQ(meter_cal_crc(MeteringCalibrationBlock{}), 0xD705);

    // A FRAM of zeros, as after the clear-all: the start-up goes on with the defaults.
    ASSERT_GT(open_meter(), 0);
    const std::string load = "read crc=55045, crc cal:0\n" + dump_of(std::vector<uint8_t>(METER_CAL_SIZE, 0));
    EXPECT_EQ(opened, load + "run state:1\n");
    EXPECT_EQ(ic_register("AIGAIN"), 0xFFC1E2E2u);
    EXPECT_EQ(ic_register("AVGAIN"), 307254u);
    EXPECT_EQ(ic_register("CPHCAL"), 533u);

    // A failed load leaves the working copy as it was.
    const MeteringCalibrationBlock before = sample_block();
    // A block unlike the defaults is put in place first; a failed load that fell back to the
    // defaults would then be noticed.
    meter_cal_set(before);
    log_capture_begin();
    EXPECT_EQ(meter_cal_load(), 0);
    EXPECT_EQ(log_capture_end().out, load);
    EXPECT_TRUE(same_block(meter_cal_get(), before));
}

TEST_F(MeterCalibrationTest, SaveStoresTheWholeBlockWithItsCrcLowByteFirst) {
    // Marks the register behind the image to show that the save doesn't write past its end.
    ref_write(42517, 0x5555); // the word after the image
    meter_cal_clear();
    EXPECT_EQ(save(), 1);
    std::vector<uint8_t> zero_image(METER_CAL_SIZE, 0);
    zero_image[0] = 0x05;
    zero_image[1] = 0xD7;
    EXPECT_EQ(saved, "write crc=55045, crc cal:55045\n" + dump_of(zero_image));
    EXPECT_EQ(stored_image(), zero_image);
    EXPECT_EQ(ref_read(42433), 0xD705) << "the image lies in holding registers 42433..42516";
    EXPECT_EQ(ref_read(42517), 0x5555);

    meter_cal_set(sample_block());
    EXPECT_EQ(save(), 1);
    const std::vector<uint8_t> image = stored_image();
    const uint16_t crc = crc16_modbus(image.data() + 2, 166);
    EXPECT_EQ(image[0], crc & 0xFF);
    EXPECT_EQ(image[1], crc >> 8);
    EXPECT_EQ(image, image_of(meter_cal_get())) << "the working copy keeps the new crc";
    const std::vector<uint8_t> sample = image_of(sample_block());
    // The first two bytes are left out because the sample has no crc of its own, while the stored
    // image carries the computed one.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 2, image.end()),
              std::vector<uint8_t>(sample.begin() + 2, sample.end()));
    const std::string number = std::to_string(crc);
    EXPECT_EQ(saved, "write crc=" + number + ", crc cal:" + number + "\n" + dump_of(image));
}

TEST_F(MeterCalibrationTest, SavedBlockIsTakenOverAndReachesTheIcAtTheNextStart) {
    meter_cal_set(sample_block());
    save();
    const std::vector<uint8_t> image = stored_image();
    // With the defaults back in the working copy, the sample values found after the opening can
    // only come from the FRAM.
    meter_cal_set(METER_CAL_DEFAULTS); // the next run starts with the defaults

    const uint64_t mark = writes_total();
    ASSERT_GT(open_meter(), 0);
    const std::string number = std::to_string(image[0] | image[1] << 8);
    EXPECT_EQ(opened, "read crc=" + number + ", crc cal:" + number + "\n" + dump_of(image) + "run state:1\n");
    EXPECT_EQ(image_of(meter_cal_get()), image);
    // Compares the full list of writes since the mark, so an extra, missing or reordered write
    // fails even if the registers end up right.
    EXPECT_EQ(writes_since(mark), meter_start_up_writes(sample_block()));
    EXPECT_EQ(ic_register("CPHCAL"), 0x2345u) << "the low 16 bits of the phase field";
    EXPECT_EQ(ic_register("AIGAIN"), static_cast<uint32_t>(sample_block().current_gain_a));
    EXPECT_EQ(ic_register("BIGAIN"), static_cast<uint32_t>(sample_block().current_gain_b));
    EXPECT_EQ(sim_ade7878_state().faults.total, 0u);
}

TEST_F(MeterCalibrationTest, DamagedStoredCopyIsNeitherTakenNorRepaired) {
    meter_cal_set(sample_block());
    save();
    // Register 42440 lies 7 words into the image, so this flips one bit of byte 14, inside the
    // word at offset 12. The stored crc is left alone and no longer matches.
    ref_write(42440, static_cast<uint16_t>(ref_read(42440) ^ 1)); // a master changes a stored register
    const std::vector<uint8_t> damaged = stored_image();
    meter_cal_set(METER_CAL_DEFAULTS);
    ASSERT_GT(open_meter(), 0);
    const std::string first_line = opened.substr(0, opened.find('\n'));
    const std::string stored = std::to_string(damaged[0] | damaged[1] << 8);
    const std::string computed = std::to_string(crc16_modbus(damaged.data() + 2, 166));
    EXPECT_EQ(first_line, "read crc=" + computed + ", crc cal:" + stored);
    EXPECT_NE(computed, stored);
    // The start-up still applies the defaults, and that apply raises the upper value of pair 2
    // from 11 to 13 in the working copy.
    MeteringCalibrationBlock forced = METER_CAL_DEFAULTS;
    forced.thresholds[2].high = METER_THRESHOLD_HIGH;
    EXPECT_TRUE(same_block(meter_cal_get(), forced));
    EXPECT_EQ(ic_register("AIGAIN"), 0xFFC1E2E2u);
    EXPECT_EQ(stored_image(), damaged);
}

TEST_F(MeterCalibrationTest, ThresholdsAreForcedWhateverTheBlockBrings) {
    MeteringCalibrationBlock odd = sample_block();
    odd.thresholds[0] = {1, 2};
    odd.thresholds[1] = {3, 4};
    odd.thresholds[2] = {5, 6};
    // The odd thresholds are stored with a right crc, so the load accepts the block and it is the
    // apply that has to replace them.
    store(odd);
    ASSERT_GT(open_meter(), 0);
    for (const MeterThresholdPair &pair : meter_cal_get().thresholds) {
        EXPECT_EQ(pair.low, 1626123);
        EXPECT_EQ(pair.high, 13);
    }
    for (const char *name : {"WTHR1", "VARTHR1", "VATHR1"})
        EXPECT_EQ(ic_register(name), 13u) << name;
    for (const char *name : {"WTHR0", "VARTHR0", "VATHR0"})
        EXPECT_EQ(ic_register(name), 1626123u) << name;
    save();
    EXPECT_EQ(stored_image()[164], 13) << "a saved block carries the forced thresholds";

    // The defaults bring 11 in pair 2; the first apply makes it 13.
    meter_cal_set(METER_CAL_DEFAULTS);
    // Setting a block doesn't force anything: 11 is still there until the apply below changes it.
    EXPECT_EQ(meter_cal_get().thresholds[2].high, 11);
    log_capture_begin();
    meter_apply_calibration(fd);
    log_capture_end();
    EXPECT_EQ(meter_cal_get().thresholds[2].high, 13);
}

TEST_F(MeterCalibrationTest, ClearedCalibrationAppliedZeroesGainsOffsetsAndPhases) {
    ASSERT_GT(open_meter(), 0);
    meter_cal_clear();
    const MeteringCalibrationBlock cleared = meter_cal_get();
    EXPECT_EQ(image_of(cleared), std::vector<uint8_t>(METER_CAL_SIZE, 0)) << "crc included";
    // Clearing works on the working copy alone; without a save the FRAM keeps what it had, here
    // zeros.
    EXPECT_EQ(ref_read(42433), 0) << "the stored copy is not touched";

    const uint64_t mark = writes_total();
    meter_apply_calibration(fd);
    const std::vector<MeterWrite> writes = writes_since(mark);
    EXPECT_EQ(writes, meter_calibration_writes(MeteringCalibrationBlock{}));
    ASSERT_EQ(writes.size(), 41u);
    // The zero check covers the first 32 of the 41 writes. The later ones are not all zero: the
    // thresholds are forced even for a cleared block, and VANOLOAD gets 15578.
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(writes[i].value, 0u) << writes[i];
    EXPECT_EQ(ic_register("VANOLOAD"), 15578u);
    EXPECT_EQ(sim_ade7878_state().faults.total, 0u);
}

TEST_F(MeterCalibrationTest, FieldsAreWrittenInOneStepAndReadBackWhole) {
    const MeterCalField fields[] = {&MeteringCalibrationBlock::voltage_gain_b,
                                    &MeteringCalibrationBlock::current_rms_offset_n,
                                    &MeteringCalibrationBlock::active_power_offset_c};
    // Covers a negative value and the largest positive one, so a field that was cut short or lost
    // its sign would differ.
    const int32_t values[] = {-1, 0x7FFFFFFF, 42};
    meter_cal_write_fields(fields, values, 3);
    // A field write leaves the crc alone, so the expected block keeps the one from the defaults; a
    // new crc would make the byte comparison fail.
    MeteringCalibrationBlock expected = METER_CAL_DEFAULTS;
    expected.voltage_gain_b = -1;
    expected.current_rms_offset_n = 0x7FFFFFFF;
    expected.active_power_offset_c = 42;
    EXPECT_TRUE(same_block(meter_cal_get(), expected));
    // A null list of fields or of values makes the call do nothing, even with a count of 3.
    meter_cal_write_fields(nullptr, values, 3);
    meter_cal_write_fields(fields, nullptr, 3);
    EXPECT_TRUE(same_block(meter_cal_get(), expected));
}

} // namespace
