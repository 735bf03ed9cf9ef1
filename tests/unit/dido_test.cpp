#include "io/dido.h"

#include "core/log.h"
#include "platform/board.h"
#include "sim/chips/dido.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> record_bytes(const SimDidoRequest &r) {
    return {r.record, r.record + 8};
}
// A reading request carries whatever its record's value word held before.
std::vector<uint8_t> kind_and_index(const SimDidoRequest &r) {
    return {r.record, r.record + 4};
}

class DidoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_dido_install();
        // The tables as at start-up: no answer and no level kept from an earlier test.
        for (DidoLine &line : dido_input_lines)
            line.value = 0;
        for (DidoLine &line : dido_output_lines)
            line.value = 0;
    }
    void TearDown() override {
        while (dido_device_state().use_count > 0)
            dido_close();
        sim_devices_reset();
    }
    // Requests the model received since the test's mark.
    std::vector<SimDidoRequest> requests() const { return sim_dido_requests(mark); }
    void set_mark() { sim_dido_requests(0, &mark); }

    TempRoot root;
    uint64_t mark = 0;
};

TEST_F(DidoTest, RecordAndRequestNumbersFollowTheIoctlRule) {
    EXPECT_EQ(sizeof(DidoLine), 8u);
    EXPECT_EQ(DIDO_IOC_REQUEST1, 0x40084701u);
    EXPECT_EQ(DIDO_IOC_GET_INPUT, 0x80084702u);
    EXPECT_EQ(DIDO_IOC_SET_LINE, 0x40084703u);
    EXPECT_EQ(DIDO_IOC_GET_COUNTER, 0x80084710u);
    EXPECT_EQ(DIDO_IOC_CLEAR_COUNTER, 0x40084711u);
    for (int i = 0; i < DIDO_INPUT_COUNT; ++i) {
        EXPECT_EQ(dido_input_lines[i].kind, DIDO_KIND_INPUT);
        EXPECT_EQ(dido_input_lines[i].index, i);
    }
    for (int i = 0; i <= DIDO_OUTPUT_COUNT; ++i) {
        EXPECT_EQ(dido_output_lines[i].kind, DIDO_KIND_OUTPUT);
        EXPECT_EQ(dido_output_lines[i].index, i);
    }
    const DidoLine *controls[] = {&voice_prompt_line, &rtu_start_line,    &meter_reset_line,
                                  &oled_reset_line,   &zigbee_reset_line, &oled_dc_line};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(controls[i]->kind, DIDO_KIND_CONTROL) << i;
        EXPECT_EQ(controls[i]->index, i) << i;
    }
}

TEST_F(DidoTest, OutputWriteSendsTheEightByteRecord) {
    ASSERT_EQ(dido_open(), 1);
    set_mark();
    EXPECT_EQ(dido_set_line(&dido_output_lines[3], 1), 1);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request, 0x40084703u);
    EXPECT_EQ(record_bytes(sent[0]), (std::vector<uint8_t>{0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sent[0].result, 0);
    EXPECT_EQ(dido_output_lines[3].value, 1u);
    const SimDidoState state = sim_dido_state();
    EXPECT_EQ(state.outputs[3].level, 1u);
    ASSERT_EQ(state.outputs[3].history.size(), 1u);
    EXPECT_EQ(state.outputs[3].history[0].level, 1u);
    EXPECT_GT(state.outputs[3].history[0].time_ns, 0);
}

TEST_F(DidoTest, ControlLineDriveReachesTheModelWithItsTime) {
    ASSERT_EQ(dido_open(), 1);
    set_mark();
    EXPECT_EQ(dido_set_line(&zigbee_reset_line, 0), 1);
    EXPECT_EQ(dido_set_line(&zigbee_reset_line, 1), 1);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(record_bytes(sent[1]), (std::vector<uint8_t>{0x02, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_LE(sent[0].time_ns, sent[1].time_ns);
    const SimDidoLine line = sim_dido_state().controls[4];
    EXPECT_EQ(line.drives, 2u);
    ASSERT_EQ(line.history.size(), 2u);
    EXPECT_EQ(line.history[0].level, 0u);
    EXPECT_EQ(line.history[1].level, 1u);
}

// Chips wired to a control line (reset pins) hear each drive of it, and outputs are not control lines.
TEST_F(DidoTest, ControlLineListenersHearEveryDrive) {
    static std::vector<std::pair<int, uint32_t>> heard;
    heard.clear();
    sim_dido_on_control([](int index, uint32_t level) { heard.emplace_back(index, level); });
    ASSERT_EQ(dido_open(), 1);
    dido_set_line(&meter_reset_line, 0);
    dido_set_line(&meter_reset_line, 1);
    dido_set_line(&dido_output_lines[2], 1);
    EXPECT_EQ(heard, (std::vector<std::pair<int, uint32_t>>{{2, 0}, {2, 1}}));
    EXPECT_EQ(sim_dido_control_level(2), 1u);
    EXPECT_EQ(sim_dido_control_level(6), 0u);
}

TEST_F(DidoTest, InputAnsweredSevenReadsOne) {
    ASSERT_EQ(dido_open(), 1);
    sim_dido_set_input(4, 7);
    set_mark();
    EXPECT_EQ(dido_get_input(&dido_input_lines[4]), 1);
    EXPECT_EQ(dido_input_lines[4].value, 7u) << "the driver's answer is kept in the record";
    EXPECT_EQ(dido_get_input(&dido_input_lines[5]), 0);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request, 0x80084702u);
    EXPECT_EQ(sent[0].answer, 7u);
    EXPECT_EQ(kind_and_index(sent[1]), (std::vector<uint8_t>{0x00, 0x00, 0x05, 0x00}));
}

TEST_F(DidoTest, ReadInputsAsksTwelveInputsInOrder) {
    ASSERT_EQ(dido_open(), 1);
    const uint32_t answers[12] = {1, 0, 0xFFFFFFFF, 0, 2, 0, 0, 0x100, 0, 0, 0, 1};
    for (int i = 0; i < 12; ++i)
        sim_dido_set_input(i, answers[i]);
    set_mark();
    uint8_t states[12];
    std::memset(states, 0xAA, sizeof states);
    EXPECT_EQ(dido_read_inputs(states), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(states[i], answers[i] != 0 ? 1 : 0) << i;
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(sent[i].request, DIDO_IOC_GET_INPUT);
        EXPECT_EQ(sent[i].record[2], i);
    }
}

TEST_F(DidoTest, WriteOutputsDrivesExactlyTheTenOutputs) {
    ASSERT_EQ(dido_open(), 1);
    const uint8_t levels[10] = {1, 0, 1, 1, 0, 0, 0, 1, 0, 1};
    set_mark();
    EXPECT_EQ(dido_write_outputs(levels), 10);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(sent[i].request, DIDO_IOC_SET_LINE);
        EXPECT_EQ(record_bytes(sent[i]),
                  (std::vector<uint8_t>{0x01, 0x00, static_cast<uint8_t>(i), 0x00, levels[i], 0, 0, 0}));
        EXPECT_EQ(sim_dido_state().outputs[i].level, levels[i]);
    }
}

TEST_F(DidoTest, CountersReadAndClear) {
    ASSERT_EQ(dido_open(), 1);
    sim_dido_set_counter(2, 123456789);
    set_mark();
    EXPECT_EQ(dido_get_counter(2), 123456789u);
    EXPECT_EQ(dido_clear_counter(2), 0);
    EXPECT_EQ(sim_dido_state().counters[2], 0u);
    EXPECT_EQ(dido_get_counter(2), 0u);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].request, 0x80084710u);
    EXPECT_EQ(kind_and_index(sent[0]), (std::vector<uint8_t>{0, 0, 2, 0}));
    EXPECT_EQ(sent[1].request, 0x40084711u);

    // Pulses on DI1..DI4 count on counters 0..3.
    sim_dido_set_input(0, 1);
    sim_dido_set_input(0, 0);
    sim_dido_set_input(0, 5);
    sim_dido_set_input(0, 1); // still on: no new pulse
    sim_dido_add_pulses(0, 10);
    EXPECT_EQ(dido_get_counter(0), 12u);
}

TEST_F(DidoTest, RefusedCounterRequestKeepsThePreviousValue) {
    // Counter numbers 4..11 address input records the driver has no counter for.
    ASSERT_EQ(dido_open(), 1);
    sim_dido_set_input(6, 9);
    ASSERT_EQ(dido_get_input(&dido_input_lines[6]), 1);
    set_mark();
    EXPECT_EQ(dido_get_counter(6), 9u) << "the record's last value";
    EXPECT_EQ(dido_clear_counter(6), -1);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].result, -EINVAL);
    EXPECT_EQ(sent[1].result, -EINVAL);
    // Beyond the input table nothing is sent.
    EXPECT_EQ(dido_get_counter(12), 0u);
    EXPECT_EQ(dido_clear_counter(12), -1);
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(DidoTest, UseCountKeepsTheDeviceOpenUntilTheLastRelease) {
    ASSERT_EQ(dido_open(), 1);
    ASSERT_EQ(dido_open(), 1);
    const int fd = dido_device_state().fd;
    EXPECT_GT(fd, 0);
    EXPECT_EQ(dido_device_state().use_count, 2);
    EXPECT_EQ(sim_dido_state().opens, 1u) << "a second use shares the descriptor";
    dido_close();
    EXPECT_EQ(dido_device_state().fd, fd);
    EXPECT_EQ(dido_device_state().use_count, 1);
    EXPECT_EQ(sim_dido_state().open_files, 1);
    dido_close();
    EXPECT_EQ(dido_device_state().fd, 0);
    EXPECT_EQ(dido_device_state().use_count, 0);
    EXPECT_EQ(sim_dido_state().open_files, 0);
    dido_close();
    EXPECT_EQ(dido_device_state().use_count, 0) << "a release without a use does nothing";
    EXPECT_EQ(dido_set_line(&dido_output_lines[0], 1), 0);

    di_open();
    do_open();
    EXPECT_EQ(dido_device_state().use_count, 2);
    EXPECT_EQ(sim_dido_state().opens, 2u);
}

TEST_F(DidoTest, WithoutTheDeviceEveryOperationGivesZeros) {
    sim_devices_reset(); // no model, and no dev/dido under the board root
    log_capture_begin();
    EXPECT_EQ(dido_open(), 0);
    EXPECT_EQ(dido_open(), 0);
    EXPECT_EQ(log_capture_end().out, "open device failed.\nopen device failed.\n");
    EXPECT_LE(dido_device_state().fd, 0);
    EXPECT_EQ(dido_device_state().use_count, 0);

    uint8_t states[12];
    std::memset(states, 0xAA, sizeof states);
    EXPECT_EQ(dido_read_inputs(states), 12);
    for (uint8_t s : states)
        EXPECT_EQ(s, 0);
    EXPECT_EQ(dido_get_input(&dido_input_lines[0]), 0);
    EXPECT_EQ(dido_set_line(&dido_output_lines[1], 1), 0);
    EXPECT_EQ(dido_output_lines[1].value, 0u) << "nothing was sent, nothing stored";
    EXPECT_EQ(dido_set_line(nullptr, 1), 0);
    const uint8_t levels[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(dido_write_outputs(levels), 10);
    EXPECT_EQ(dido_get_counter(1), 0u);
    EXPECT_EQ(dido_clear_counter(1), -1);
    DidoLine own = {0, 0, 0};
    EXPECT_EQ(dido_request1(&own), 0);

    // The next open tries again.
    sim_dido_install();
    EXPECT_EQ(dido_open(), 1);
    EXPECT_EQ(dido_device_state().use_count, 1);
    EXPECT_EQ(sim_dido_state().requests, 0u) << "nothing reached the device while it was missing";
}

TEST_F(DidoTest, RequestOneHandsTheCallersRecordOver) {
    ASSERT_EQ(dido_open(), 1);
    DidoLine own = {0x1234, 0x5678, 0x9ABCDEF0};
    set_mark();
    EXPECT_EQ(dido_request1(&own), 1);
    EXPECT_EQ(dido_request1(nullptr), 0);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request, 0x40084701u);
    EXPECT_EQ(record_bytes(sent[0]), (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56, 0xF0, 0xDE, 0xBC, 0x9A}));
}

TEST_F(DidoTest, ModelRefusesWhatTheDriverWouldRefuse) {
    const int fd = board_open("/dev/dido", O_RDWR);
    ASSERT_GT(fd, 0);
    struct Case {
        unsigned long request;
        DidoLine record;
        int error;
    };
    const Case cases[] = {
        {DIDO_IOC_GET_INPUT, {1, 0, 0}, EINVAL},      {DIDO_IOC_GET_INPUT, {0, 12, 0}, EINVAL},
        {DIDO_IOC_SET_LINE, {1, 10, 1}, EINVAL},      {DIDO_IOC_SET_LINE, {2, 6, 1}, EINVAL},
        {DIDO_IOC_SET_LINE, {0, 0, 1}, EINVAL},       {DIDO_IOC_SET_LINE, {1, 0, 2}, EINVAL},
        {DIDO_IOC_GET_COUNTER, {0, 4, 0}, EINVAL},    {DIDO_IOC_CLEAR_COUNTER, {1, 0, 0}, EINVAL},
        {_IOR('G', 2, uint32_t), {0, 0, 0}, ENOTTY},  {_IOW('G', 3, uint64_t[2]), {1, 0, 1}, ENOTTY},
        {_IOWR('G', 2, DidoLine), {0, 0, 0}, ENOTTY}, {_IOR('H', 2, DidoLine), {0, 0, 0}, ENOTTY},
    };
    for (const Case &c : cases) {
        DidoLine record = c.record;
        errno = 0;
        EXPECT_EQ(board_ioctl(fd, c.request, &record), -1) << std::hex << c.request;
        EXPECT_EQ(errno, c.error) << std::hex << c.request;
    }
    errno = 0;
    EXPECT_EQ(board_ioctl(fd, DIDO_IOC_GET_INPUT, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    const SimDidoState state = sim_dido_state();
    EXPECT_EQ(state.requests, std::size(cases) + 1);
    EXPECT_FALSE(state.outputs[0].driven);
    board_close(fd);
}

TEST_F(DidoTest, ConcurrentUsersShareTheDeviceWithoutARace) {
    ASSERT_EQ(dido_open(), 1); // the bring-up's use keeps the device open throughout
    sim_dido_set_input(1, 1);
    sim_dido_set_counter(1, 77);
    std::atomic<int> wrong{0};
    std::thread scan([&] {
        uint8_t states[12];
        for (int i = 0; i < 300; ++i)
            if (dido_read_inputs(states) != 12 || states[1] != 1) ++wrong;
    });
    std::thread timer([&] {
        for (int i = 0; i < 300; ++i)
            if (dido_get_counter(1) != 77) ++wrong;
    });
    std::thread display([&] {
        for (int i = 0; i < 300; ++i)
            if (dido_set_line(&oled_dc_line, i & 1) != 1) ++wrong;
    });
    std::thread zigbee([&] {
        for (int i = 0; i < 100; ++i) {
            if (dido_open() != 1) ++wrong;
            dido_set_line(&zigbee_reset_line, i & 1);
            dido_close();
        }
    });
    for (std::thread *t : {&scan, &timer, &display, &zigbee})
        t->join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(dido_device_state().use_count, 1);
    EXPECT_EQ(sim_dido_state().opens, 1u);
}

} // namespace
