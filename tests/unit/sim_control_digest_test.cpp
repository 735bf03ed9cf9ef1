// The event stream's digest of the register map: a change anywhere in the four tables changes it,
// but for the words it is told to leave out.
#include "core/register_table.h"
#include "regmap_fixture.h"
#include "sim/control/state/state.h"

namespace {

using SimControlDigest = RegmapTest;

TEST_F(SimControlDigest, AChangeInAnyTableChangesIt) {
    // The first and last of each table, and holding registers past the calibration images.
    const uint16_t refs[] = {1, 4096, 10001, 14096, 30001, 31024, 40001, 42305, 42516, 45000, 49999};
    for (uint16_t ref : refs) {
        const uint32_t before = state_map_digest();
        const uint16_t value = ref_read(ref);
        ref_write(ref, ref < REF_INPUT_FIRST ? !value : value ^ 0x0100);
        EXPECT_NE(state_map_digest(), before) << ref;
        ref_write(ref, value);
        EXPECT_EQ(state_map_digest(), before) << ref << " written back";
    }
}

TEST_F(SimControlDigest, TheWordsLeftOutDoNotChangeIt) {
    const uint16_t skipped_first = REF_CLOCK_FIELDS, skipped_count = 7;
    const uint32_t before = state_map_digest(skipped_first, skipped_count);
    const uint32_t whole_before = state_map_digest();
    for (uint16_t ref = skipped_first; ref < skipped_first + skipped_count; ++ref)
        ref_write(ref, static_cast<uint16_t>(ref_read(ref) + 1));
    EXPECT_EQ(state_map_digest(skipped_first, skipped_count), before);
    EXPECT_NE(state_map_digest(), whole_before); // the whole map still counts them
    for (uint16_t ref :
         {static_cast<uint16_t>(skipped_first - 1), static_cast<uint16_t>(skipped_first + skipped_count)}) {
        const uint16_t value = ref_read(ref);
        ref_write(ref, value ^ 1);
        EXPECT_NE(state_map_digest(skipped_first, skipped_count), before) << ref;
        ref_write(ref, value);
    }
}

} // namespace
