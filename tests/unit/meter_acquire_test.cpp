// The measurements: conversions of the register words, the acquisition against the IC model, the
// metering step of the scan with its lines and published floats, and readers on other threads.
#include "core/log.h"
#include "meter_fixture.h"

#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>

namespace {

// The plant's phases: volts, amps and the current's lag in degrees.
struct Phase {
    // A positive lag puts the current behind its voltage and gives positive reactive power; with a
    // negative one the current leads.
    double volts, amps, lag;
};

// The balanced mains of zero volts and amps supply the frequency, then the three phases are
// replaced. The voltages stand at 0, 120 and 240 degrees and a current at its voltage's angle
// minus the lag: phase 1 with a lag of 60 has its voltage at 120 and its current at 60.
SimMains mains_of(const Phase (&phases)[3], double hz) {
    SimMains mains = sim_mains_balanced(0, 0, hz);
    for (int k = 0; k < 3; ++k)
        mains.phases[k] = {phases[k].volts, phases[k].amps, 120.0 * k, 120.0 * k - phases[k].lag};
    return mains;
}

// Joins the register pair that starts at `ref` and takes its 32 bits as a float without converting
// them, so the checks can ask for exact equality.
float published(uint16_t ref) {
    return std::bit_cast<float>(ref_read32(ref, LOW_WORD_FIRST));
}

// Opens the IC in the set-up and hands its descriptor to the program's `meter_fd`, which the scan
// step works with; tests of the bare acquisition pass `fd` themselves.
class MeterAcquireTest : public MeterTest {
  protected:
    void SetUp() override {
        // The base set-up installs the IC model on its device path, so it has to run before the
        // open.
        MeterTest::SetUp();
        ASSERT_GT(open_meter(), 0) << opened;
        meter_fd = fd;
    }
    void TearDown() override {
        // The base tear-down closes the simulated descriptors; the global is cleared first so that
        // it does not keep the number of a closed one.
        meter_fd = 0;
        MeterTest::TearDown();
    }
    static void set_mains(const SimMains &mains) {
        std::string why;
        // A failed ASSERT leaves this helper, not the calling test, and requires the helper to
        // return void.
        ASSERT_TRUE(sim_ade7878_set_mains(mains, why)) << why;
    }
    // Runs one metering step and returns what it logged; the values are left in the register map
    // and in meter_readings().
    static std::string publish() {
        log_capture_begin();
        meter_publish();
        return log_capture_end().out;
    }
};

TEST(MeterConversions, EdgesOfEachConversion) {
    const double scale = meter_power_scale(1.0f, 1.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(scale)), 0x3B09AA42u);
    // The factor has exactly a single-precision value although it is held in a double; one carried
    // at full double precision would in general miss this equality.
    EXPECT_EQ(scale, static_cast<double>(std::bit_cast<float>(0x3B09AA42u))) << "widened exactly";
    EXPECT_DOUBLE_EQ(scale, 0.0021006022579967976);
    EXPECT_EQ(std::bit_cast<uint32_t>(METER_PF_MIN_APPARENT), 0x3C23D70Au);

    struct Frequency {
        uint16_t period;
        float hz;
    };
    // The result is 256000 / (period + 1) with the sum taken as a signed 16-bit number: 5119 gives
    // 256000 / 5120 = 50 and 0x7FFF gives 256000 / -32768 = -7.8125. For 0xFFFF the sum wraps to
    // 0, which yields 0 Hz instead of a division by zero.
    for (const Frequency &c : {Frequency{5119, 50.0f}, Frequency{0xFFFF, 0.0f}, Frequency{0x7FFF, -7.8125f},
                               Frequency{0xFFFE, -256000.0f}, Frequency{0, 256000.0f}})
        EXPECT_EQ(meter_frequency(c.period), c.hz) << c.period;
    for (const uint16_t period : {0x7FFF, 0x8000, 0xC000, 0xFFFE})
        EXPECT_LT(meter_frequency(period), 0.0f) << period << ": the sum wraps to a negative number";

    struct PowerFactor {
        float active, apparent, ratio;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The quotient is formed for an apparent power above 0.01; exactly 0.01, negative values and
    // NaN give 0. The sign is that of the active power: -0.01 / 0.02 = -0.5.
    const PowerFactor factors[] = {
        {0.0f, 0.0f, 0.0f},   {0.005f, 0.01f, 0.0f},  {-0.01f, -0.02f, 0.0f}, {0.01f, nan, 0.0f},
        {0.01f, 0.02f, 0.5f}, {-0.01f, 0.02f, -0.5f}, {1.5f, 1.5f, 1.0f},     {0.3f, 0.0f, 0.0f},
    };
    for (const PowerFactor &c : factors)
        EXPECT_EQ(meter_power_factor(c.active, c.apparent), c.ratio) << c.active << " / " << c.apparent;
    // The next float above the bound is the smallest apparent power that gets a real quotient.
    const float just_above = std::nextafter(0.01f, 1.0f);
    EXPECT_EQ(meter_power_factor(0.005f, just_above), 0.005f / just_above);

    // All ones is -1, so this is a single count in kW: -0.0021006 / 1000.
    const float minus_one = meter_power(0xFFFFFFFF, scale);
    EXPECT_EQ(minus_one, static_cast<float>(-scale / 1000.0)) << "the word is signed";
    EXPECT_NEAR(minus_one, -2.1006e-6, 1e-10);
    // The lowest signed word, about -4511 kW, must keep its sign and not overflow on the way.
    EXPECT_EQ(meter_power(0x80000000, scale), static_cast<float>(-2147483648.0 * scale / 1000.0));
    EXPECT_EQ(meter_power(0, scale), 0.0f);

    // Ten thousand counts make 1.0. The largest word is worth 429496.7295, and floats of that size
    // lie 1/32 apart, which leaves 429496.71875; read as signed it would be -0.0001.
    EXPECT_EQ(meter_energy(0xFFFFFFFF, 1.0f, 1.0f), 429496.71875f) << "unsigned, not a negative energy";
    EXPECT_EQ(meter_energy(10000, 1.0f, 1.0f), 1.0f);
    EXPECT_EQ(meter_energy(10000, 2.0f, 3.0f), 6.0f);

    // At ratio 1 the same word is 311.17 as a voltage and 14.141 as a current. The ratio is a
    // plain factor: 0.5 halves the current to 7.0705.
    EXPECT_FLOAT_EQ(meter_voltage(4191910, 1.0f), 311.17f);
    EXPECT_FLOAT_EQ(meter_current(4191910, 1.0f), 14.141f);
    EXPECT_FLOAT_EQ(meter_voltage(4191910, 2.0f), 622.34f);
    EXPECT_FLOAT_EQ(meter_current(4191910, 0.5f), 7.0705f);
    // All ones is about 1024.6 times 4191910, hence some 318800 V; read as signed it would fall
    // just below zero.
    EXPECT_GT(meter_voltage(0xFFFFFFFF, 1.0f), 300000.0f) << "RMS words are unsigned";
    EXPECT_EQ(meter_voltage(0, 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(meter_power_scale(2.0f, 3.0f)), static_cast<float>(scale) * 6.0f);
}

TEST_F(MeterAcquireTest, PublishedFloatsGoLowWordFirstInTheirOrder) {
    // Marks in the registers on either side of the 15 floats (40041 to 40070) reveal a write that
    // strays past an end.
    ref_write(40040, 0x1111);
    ref_write(40071, 0x2222);
    MeasurementRecord r{};
    r.voltage_a = 230.0f;
    float *fields[] = {&r.voltage_a,      &r.voltage_b,        &r.voltage_c,        &r.current_a,
                       &r.current_b,      &r.current_c,        &r.active_power_a,   &r.active_power_b,
                       &r.active_power_c, &r.reactive_power_a, &r.reactive_power_b, &r.reactive_power_c,
                       &r.power_factor_a, &r.power_factor_b,   &r.power_factor_c};
    // The fields get different values (1.25, 2.25 and so on), so that two swapped ones show. The
    // index starts at 1 to leave the 230 V in place.
    for (size_t i = 1; i < std::size(fields); ++i)
        *fields[i] = static_cast<float>(i) + 0.25f;
    // Neither value occurs in a published field, so either one appearing in the block would fail a
    // comparison below.
    r.apparent_power_a = 99.0f;
    r.frequency = 50.0f;
    meter_publish_record(r);
    EXPECT_EQ(ref_read(40041), 0x0000);
    EXPECT_EQ(ref_read(40042), 0x4366) << "230.0 is 0x43660000";
    // Field i lies at 40041 + 2 * i; the last, i = 14, takes 40069 and 40070.
    for (size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(published(static_cast<uint16_t>(40041 + 2 * i)), *fields[i]) << i;
    EXPECT_EQ(ref_read(40040), 0x1111);
    EXPECT_EQ(ref_read(40071), 0x2222) << "apparent powers, energies and frequency are not published";
}

TEST_F(MeterAcquireTest, ReadsTheRegistersInOrderAndConvertsThem) {
    // One phase in step, one lagging, one leading: active 1.15, 0.22 and 2.078 kW, reactive 0,
    // 0.381 and -1.2 kvar.
    const Phase phases[3] = {{230, 5, 0}, {220, 2, 60}, {240, 10, -30}};
    set_mains(mains_of(phases, 50));
    // Moves the test's clock on by an hour so that energy builds up; without it the energy checks
    // would have little but zeros to compare.
    pass_seconds(3600);
    const uint64_t reads_before = sim_ade7878_state().reads.total;
    MeterReadings got;
    std::memset(&got, 0x7F, sizeof got); // replaced whole, reserved values included
    EXPECT_EQ(meter_acquire(fd, 1.0f, 1.0f, got), 0);

    const SimMeterState s = sim_ade7878_state();
    ASSERT_EQ(s.reads.total - reads_before, 25u);
    // Three runs of eight registers, the addresses stepping down from run to run (0xE515, 0xE514,
    // 0xE513), then the one 16-bit word at 0xE607.
    const uint16_t order[] = {0x43C4, 0xE515, 0xE518, 0xE51B, 0xE402, 0xE408, 0xE40E, 0x43C5, 0x43C2,
                              0xE514, 0xE517, 0xE51A, 0xE401, 0xE407, 0xE40D, 0x43C3, 0x43C0, 0xE513,
                              0xE516, 0xE519, 0xE400, 0xE406, 0xE40C, 0x43C1, 0xE607};
    // `recent` ends with the newest reads in order of arrival, so its last 25 entries belong to
    // this acquisition.
    const size_t first = s.reads.recent.size() - 25;
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(s.reads.recent[first + i].address, order[i]) << i;
        EXPECT_EQ(s.reads.recent[first + i].bits, i < 24 ? 32 : 16) << i;
    }
    EXPECT_EQ(s.faults.total, 0u) << (s.faults.recent.empty() ? "" : s.faults.recent.back());

    // A null name marks a slot that must be 0. The buffer was filled with 0x7F, so a zero there
    // proves that the slot was written.
    const char *raw_names[METER_RAW_COUNT] = {"AVRMS", "BVRMS", "CVRMS", "AIRMS", "BIRMS", "CIRMS", nullptr,
                                              "AWATT", "BWATT", "CWATT", "AVAR",  "BVAR",  "CVAR",  "AVA",
                                              "BVA",   "CVA",   nullptr, nullptr, nullptr};
    // The test's clock stands still after the acquisition, so the model still holds the words that
    // were read.
    for (size_t i = 0; i < METER_RAW_COUNT; ++i)
        EXPECT_EQ(got.raw[i], raw_names[i] ? ic_register(raw_names[i]) : 0u) << i;

    const MeasurementRecord &r = got.record;
    const float volts[] = {r.voltage_a, r.voltage_b, r.voltage_c};
    const float amps[] = {r.current_a, r.current_b, r.current_c};
    const float active[] = {r.active_power_a, r.active_power_b, r.active_power_c};
    const float reactive[] = {r.reactive_power_a, r.reactive_power_b, r.reactive_power_c};
    const float apparent[] = {r.apparent_power_a, r.apparent_power_b, r.apparent_power_c};
    const float factor[] = {r.power_factor_a, r.power_factor_b, r.power_factor_c};
    // Within the rounding of the IC's registers (half a count) and of the board's single precision.
    const auto within = [](double expected, double per_count) {
        // For 230 V the second term adds about 5.5e-5 V to the half count.
        return per_count / 2 + 2 * std::numeric_limits<float>::epsilon() * std::fabs(expected);
    };
    const double count_kw = sim_meter_watts_per_count() / 1000;
    for (int k = 0; k < 3; ++k) {
        const Phase &p = phases[k];
        const double kva = p.volts * p.amps / 1000.0, lag = p.lag * M_PI / 180.0;
        EXPECT_NEAR(volts[k], p.volts, within(p.volts, sim_meter_volts_per_count())) << k;
        EXPECT_NEAR(amps[k], p.amps, within(p.amps, sim_meter_amps_per_count())) << k;
        EXPECT_NEAR(active[k], kva * std::cos(lag), within(kva * std::cos(lag), count_kw)) << k;
        EXPECT_NEAR(reactive[k], kva * std::sin(lag), within(kva * std::sin(lag), count_kw)) << k;
        EXPECT_NEAR(apparent[k], kva, within(kva, count_kw)) << k;
        // Exact, because the factor is the single-precision quotient of the two floats in the
        // record; the check against the true cosine needs a tolerance.
        EXPECT_EQ(factor[k], active[k] / apparent[k]) << k;
        EXPECT_NEAR(factor[k], std::cos(lag), 1e-4) << k;
    }
    EXPECT_EQ(r.frequency, 50.0f);
    // Per phase active, reactive, apparent; the names below follow the same order, as the two
    // arrays are matched by index.
    const float energies[] = {r.active_energy_a, r.reactive_energy_a, r.apparent_energy_a,
                              r.active_energy_b, r.reactive_energy_b, r.apparent_energy_b,
                              r.active_energy_c, r.reactive_energy_c, r.apparent_energy_c};
    const char *energy_names[] = {"AWATTHR", "AVARHR",  "AVAHR",  "BWATTHR", "BVARHR",
                                  "BVAHR",   "CWATTHR", "CVARHR", "CVAHR"};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(energies[i], meter_energy(ic_register(energy_names[i]), 1.0f, 1.0f)) << energy_names[i];
    EXPECT_GT(r.active_energy_a, 100.0f) << "an hour of 1.15 kW";
    EXPECT_EQ(r.reactive_energy_a, 0.0f);

    // A copy, since `r` is const and the table below takes mutable pointers.
    MeasurementRecord reserved_only = r;
    float *zeroed[] = {&reserved_only.reserved_6, reserved_only.reserved_7, reserved_only.reserved_22,
                       reserved_only.reserved_39};
    const size_t counts[] = {1, 3, 8, 3};
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < counts[i]; ++j)
            EXPECT_EQ(zeroed[i][j], 0.0f) << i << " " << j;
}

TEST_F(MeterAcquireTest, RatiosScaleTheirOwnQuantities) {
    MeterReadings plain, scaled;
    meter_acquire(fd, 1.0f, 1.0f, plain);
    meter_acquire(fd, 2.0f, 3.0f, scaled);
    // The ratios are applied after the raw words are kept. Equal words also show that both
    // acquisitions measured the same, so the factors below come from the ratios alone.
    EXPECT_EQ(std::memcmp(plain.raw, scaled.raw, sizeof plain.raw), 0);
    EXPECT_FLOAT_EQ(scaled.record.current_a, 2 * plain.record.current_a);
    EXPECT_FLOAT_EQ(scaled.record.voltage_b, 3 * plain.record.voltage_b);
    // Power takes both ratios, 2 * 3 = 6; in the power factor they cancel.
    EXPECT_FLOAT_EQ(scaled.record.active_power_c, 6 * plain.record.active_power_c);
    EXPECT_FLOAT_EQ(scaled.record.apparent_power_a, 6 * plain.record.apparent_power_a);
    EXPECT_FLOAT_EQ(scaled.record.power_factor_a, plain.record.power_factor_a);
    EXPECT_EQ(scaled.record.frequency, plain.record.frequency);
}

TEST_F(MeterAcquireTest, TheScanStepRecalibratesAcquiresPrintsAndPublishes) {
    const Phase phases[3] = {{230, 5, 0}, {220, 2, 60}, {240, 10, -30}};
    set_mains(mains_of(phases, 60));
    meter_recalibrate_pending = 1;
    const uint64_t writes_before = writes_total(), reads_before = sim_ade7878_state().reads.total;
    EXPECT_EQ(publish(), "IA:5.00, IB:2.00, IC:10.00\nUA:230.00, UB:220.00, U:240.00\n");
    EXPECT_EQ(meter_recalibrate_pending, 0);

    MeteringCalibrationBlock forced = METER_CAL_DEFAULTS;
    forced.thresholds[2].high = 13;
    // Compares register, width, value and order, and allows no further write, such as one from the
    // start-up sequence.
    EXPECT_EQ(writes_since(writes_before), meter_calibration_writes(forced));
    const SimMeterState s = sim_ade7878_state();
    ASSERT_EQ(s.reads.total - reads_before, 25u);
    // `n` numbers reads and writes on a common count, so the last write must come before the first
    // of the 25 reads.
    EXPECT_LT(s.writes.recent.back().n, s.reads.recent[s.reads.recent.size() - 25].n)
        << "the calibration is applied before the acquisition";

    const MeterReadings kept = meter_readings();
    const MeasurementRecord &r = kept.record;
    const float in_order[] = {r.voltage_a,      r.voltage_b,        r.voltage_c,        r.current_a,
                              r.current_b,      r.current_c,        r.active_power_a,   r.active_power_b,
                              r.active_power_c, r.reactive_power_a, r.reactive_power_b, r.reactive_power_c,
                              r.power_factor_a, r.power_factor_b,   r.power_factor_c};
    for (size_t i = 0; i < std::size(in_order); ++i)
        EXPECT_EQ(published(static_cast<uint16_t>(40041 + 2 * i)), in_order[i]) << i;
    EXPECT_NEAR(published(40041), 230.0f, sim_meter_volts_per_count() / 2 + 2 * 230 * FLT_EPSILON);
    EXPECT_NEAR(published(40049), 2.0f, sim_meter_amps_per_count() / 2 + 2 * 2 * FLT_EPSILON);
    EXPECT_NEAR(published(40067), 0.5f, 1e-4) << "phase B lags 60 degrees";
    EXPECT_EQ(kept.raw[METER_RAW_VRMS], ic_register("AVRMS"));
    // The period is a whole number, and 256000 / 60 = 4266.67 is not: the nearest results are
    // 59.995 and 60.009 Hz, hence the tolerance.
    EXPECT_NEAR(r.frequency, 60.0f, 0.01f);

    // Without a request the next pass writes nothing.
    const uint64_t writes_after = writes_total();
    publish();
    EXPECT_EQ(writes_total(), writes_after);
}

TEST_F(MeterAcquireTest, AMissingOrFailingIcPublishesZeros) {
    // A good pass fills the block first, so that the zeros found later must have been written. The
    // high word is tested because the low word of a round value such as 230.0 is 0.
    publish();
    ASSERT_NE(ref_read(40042), 0);
    sim_ade7878_set_failing(true);
    const std::string zeros = "IA:0.00, IB:0.00, IC:0.00\nUA:0.00, UB:0.00, U:0.00\n";
    EXPECT_EQ(publish(), zeros);
    for (uint16_t ref = 40041; ref <= 40070; ++ref)
        EXPECT_EQ(ref_read(ref), 0) << ref;
    // The block recovers before the second case; otherwise its zeros could be left over from the
    // first.
    sim_ade7878_set_failing(false);
    publish();
    ASSERT_NE(ref_read(40042), 0);
    meter_fd = -1; // as a bring-up without the device leaves it
    meter_recalibrate_pending = 1;
    EXPECT_EQ(publish(), zeros);
    EXPECT_EQ(ref_read(40042), 0);
    // The kept acquisition is replaced as well, so other threads do not go on reading the last
    // good values.
    EXPECT_EQ(meter_readings().raw[METER_RAW_VRMS], 0u);
}

// The RTU service thread reads the kept acquisition and edits the calibration while the main thread
// runs its passes and a Modbus master reads the published block: no reader sees two passes mixed.
TEST_F(MeterAcquireTest, ReadersOnOtherThreadsNeverSeeTwoPassesMixed) {
    constexpr int PASSES = 150;
    std::atomic<bool> done{false};
    std::atomic<int> mixed_readings{0}, mixed_block{0}, snapshots{0};
    // The passes start once both readers have looked once, so that they read while the passes run.
    std::latch readers_running{2};
    log_capture_begin();
    std::thread main_loop([&] {
        readers_running.wait();
        for (int pass = 0; pass < PASSES; ++pass) {
            std::string why;
            // Passes alternate between 100 V, 2 A and 200 V, 4 A, so values from two neighbouring
            // passes differ by a factor of two and cannot be taken for one another.
            sim_ade7878_set_mains(sim_mains_balanced(pass % 2 ? 100.0 : 200.0, pass % 2 ? 2.0 : 4.0, 50.0),
                                  why);
            meter_publish();
        }
        done = true;
    });
    std::thread service([&] {
        const MeterCalField fields[] = {&MeteringCalibrationBlock::apparent_power_gain_b};
        for (int32_t i = 0; i == 0 || !done; ++i) {
            const MeterReadings got = meter_readings();
            const MeasurementRecord &r = got.record;
            // The record must match the raw words of the same snapshot, and on balanced mains the
            // phases must match each other. Either check fails if the copy was taken halfway
            // through an update.
            if (r.voltage_a != meter_voltage(got.raw[0], 1.0f) ||
                r.current_c != meter_current(got.raw[5], 1.0f) || r.voltage_a != r.voltage_c ||
                r.current_a != r.current_b)
                ++mixed_readings;
            ++snapshots;
            meter_cal_write_fields(fields, &i, 1);
            if (i % 16 == 0) meter_cal_save();
            meter_cal_get();
            // Asks for a recalibration again and again, so that the passes apply the calibration
            // while this thread is editing it.
            meter_recalibrate_pending = 1;
            if (i == 0) readers_running.count_down();
        }
    });
    std::thread master([&] {
        for (bool first = true; first || !done; first = false) {
            {
                // One lock spans all four reads. Taken separately for each, a pass could publish
                // between them and be counted as mixed.
                RegmapLock lock(regmap_mutex());
                if (ref_read32(40041, LOW_WORD_FIRST) != ref_read32(40045, LOW_WORD_FIRST) ||
                    ref_read32(40047, LOW_WORD_FIRST) != ref_read32(40051, LOW_WORD_FIRST))
                    ++mixed_block;
            }
            if (first) readers_running.count_down();
        }
    });
    main_loop.join();
    service.join();
    master.join();
    log_capture_end();
    // Guards against a run in which the reader took no snapshot and the zero counts below would
    // mean nothing.
    EXPECT_GT(snapshots, 0);
    EXPECT_EQ(mixed_readings, 0);
    EXPECT_EQ(mixed_block, 0);
    EXPECT_EQ(sim_ade7878_state().faults.total, 0u);
}

} // namespace
