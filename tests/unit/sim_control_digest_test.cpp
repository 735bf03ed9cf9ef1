// The event stream's digest of the register map: a change anywhere in the four tables changes it.
#include "regmap_fixture.h"
#include "sim/control/state.h"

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

} // namespace
