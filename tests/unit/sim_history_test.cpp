// The trends' history: points read from the map in the register table's units, bounded to its
// minutes, never running backwards when the board clock is set back, and points put in by time.
#include "core/register_table.h"
#include "regmap_fixture.h"
#include "sim/runtime/history.h"

#include <bit>
#include <cmath>
#include <string_view>

namespace {

constexpr int64_t T0 = 1'800'000'000'000; // a board clock second, in milliseconds since 1970

size_t series(std::string_view name) {
    for (size_t i = 0; i < SIM_HISTORY_SERIES; ++i)
        if (name == sim_history_series[i].name) return i;
    ADD_FAILURE() << "no series " << name;
    return 0;
}

std::vector<int64_t> times() {
    std::vector<int64_t> out;
    for (const SimHistoryPoint &p : sim_history_since(-1))
        out.push_back(p.clock_ms);
    return out;
}

SimHistoryPoint point_at(int64_t clock_ms, float ai1) {
    SimHistoryPoint p{clock_ms, {}};
    p.values.fill(NAN);
    p.values[series("AI1")] = ai1;
    return p;
}

class SimHistory : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        sim_history_clear();
        sim_history_keep(SIM_HISTORY_DEFAULT_MINUTES);
    }
    void TearDown() override {
        sim_history_clear();
        sim_history_keep(SIM_HISTORY_DEFAULT_MINUTES);
    }
};

TEST_F(SimHistory, EverySeriesIsATagOfTheRegisterTableReadInItsUnit) {
    ref_write(REF_AI_SCALED, 30000);     // 12 mA at the table's scale of 2500
    ref_write(REF_AI_SCALED + 7, 50000); // AI8: 20 mA
    ref_write(REF_COUNTER_INCREMENTS + 2, 17);
    ref_write32(REF_TEMPERATURE, std::bit_cast<uint32_t>(21.5f), LOW_WORD_FIRST);
    ref_write32(REF_METER_VALUES + 2, std::bit_cast<uint32_t>(229.75f), LOW_WORD_FIRST); // VOLTAGE_B
    ref_write32(REF_METER_VALUES + 14, std::bit_cast<uint32_t>(-1.5f), LOW_WORD_FIRST);  // ACTIVE_POWER_B
    sim_history_take(T0);
    const std::vector<SimHistoryPoint> points = sim_history_since(T0 - 1);
    ASSERT_EQ(points.size(), 1u);
    const auto value = [&](const char *name) { return points[0].values[series(name)]; };
    EXPECT_FLOAT_EQ(value("AI1"), 12.0f);
    EXPECT_FLOAT_EQ(value("AI8"), 20.0f);
    EXPECT_FLOAT_EQ(value("AI2"), 0.0f);
    EXPECT_FLOAT_EQ(value("COUNTER3_RATE"), 17.0f);
    EXPECT_FLOAT_EQ(value("TEMPERATURE"), 21.5f);
    EXPECT_FLOAT_EQ(value("VOLTAGE_B"), 229.75f);
    EXPECT_FLOAT_EQ(value("ACTIVE_POWER_B"), -1.5f);
    for (const SimHistorySeries &s : sim_history_series)
        EXPECT_FALSE(std::isnan(value(s.name))) << s.name << " has no tag in the register table";
    EXPECT_TRUE(sim_history_since(T0).empty()) << "since is exclusive";
}

TEST_F(SimHistory, KeepsItsMinutesAndNoMore) {
    sim_history_keep(1);
    for (int64_t s = 0; s < 100; ++s)
        sim_history_take(T0 + 1000 * s);
    const std::vector<int64_t> kept = times();
    ASSERT_EQ(kept.size(), 60u);
    EXPECT_EQ(kept.front(), T0 + 40'000);
    EXPECT_EQ(kept.back(), T0 + 99'000);
    sim_history_keep(SIM_HISTORY_MAX_MINUTES + 1);
    EXPECT_EQ(sim_history_minutes(), SIM_HISTORY_MAX_MINUTES);
    sim_history_keep(0);
    EXPECT_EQ(sim_history_minutes(), 1);
}

TEST_F(SimHistory, AClockSetBackDropsThePointsAfterIt) {
    for (int64_t s = 0; s < 5; ++s)
        sim_history_take(T0 + 1000 * s);
    sim_history_take(T0 + 2000);
    EXPECT_EQ(times(), (std::vector<int64_t>{T0, T0 + 1000, T0 + 2000}));
    sim_history_take(T0 - 60'000);
    EXPECT_EQ(times(), (std::vector<int64_t>{T0 - 60'000}));
}

TEST_F(SimHistory, PointsPutInGoInTheirPlaceAndReplaceTheirSecond) {
    sim_history_take(T0 + 2000);
    sim_history_insert({point_at(T0 + 3000, 7.0f), point_at(T0, 5.0f), point_at(T0 + 2000, 6.0f)});
    EXPECT_EQ(times(), (std::vector<int64_t>{T0, T0 + 2000, T0 + 3000}));
    const std::vector<SimHistoryPoint> points = sim_history_since(-1);
    EXPECT_FLOAT_EQ(points[1].values[series("AI1")], 6.0f) << "the same second takes the new point";
    EXPECT_TRUE(std::isnan(points[1].values[series("TEMPERATURE")]));
    sim_history_keep(1);
    std::vector<SimHistoryPoint> many;
    for (int64_t s = 0; s < 90; ++s)
        many.push_back(point_at(T0 - 1000 * s, 1.0f));
    sim_history_insert(many);
    EXPECT_EQ(times().size(), 60u);
    EXPECT_EQ(times().back(), T0 + 3000) << "the oldest fall out, the newest stay";
}

} // namespace
