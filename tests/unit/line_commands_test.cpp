// The command registers: line settings on pseudo-terminals standing for the board's lines, and the
// clock against the sim's board clock and RTC model.
#include "app/line_commands.h"
#include "tests/support/scoped_time_zone.h"

#include "core/log.h"
#include "core/register_table.h"
#include "io/clock.h"
#include "regmap_fixture.h"
#include "serial/serial_port.h"
#include "sim/chips/rtc.h"
#include "sim/runtime/board_clock.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int LINES = 5;

uint16_t trigger_of(int port) {
    return static_cast<uint16_t>(REF_LINE_COMMAND_BASE + 10 * port);
}

class LineCommandsTest : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        sim_clock_reset();
        sim_devices_reset();
        sim_rtc_install();
        for (int port = 0; port < LINES; ++port) {
            masters[port] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(masters[port], 0);
            ASSERT_EQ(grantpt(masters[port]), 0);
            ASSERT_EQ(unlockpt(masters[port]), 0);
            const std::string device = root.path() + "/dev/ttyS" + std::to_string(port + 1);
            ASSERT_EQ(symlink(ptsname(masters[port]), device.c_str()), 0);
        }
    }
    void TearDown() override {
        for (int port = 0; port < SERIAL_PORT_COUNT; ++port)
            while (serial_port_slot(port).open_count > 0)
                serial_close(port);
        for (int fd : masters)
            close(fd);
        sim_clock_reset();
        sim_devices_reset();
        RegmapTest::TearDown();
    }

    // Opens a line as start-up does: 9600 bit/s, 8 data bits, no parity, one stop bit.
    int open_line(int port) {
        SerialLineSettings settings;
        serial_defaults(&settings);
        log_capture_begin(); // the stty line
        const int fd = serial_open(port, &settings);
        log_capture_end();
        EXPECT_GT(fd, 0);
        return fd;
    }

    static struct termios line_of(int fd) {
        struct termios t = {};
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        return t;
    }

    static void write_command(int port, uint16_t speed, uint16_t data, uint16_t stop, uint16_t parity,
                              uint16_t trigger = 1) {
        const uint16_t base = trigger_of(port);
        ref_write(base + 1, speed);
        ref_write(base + 2, data);
        ref_write(base + 3, stop);
        ref_write(base + 4, parity);
        ref_write(base, trigger);
    }

    TempRoot root;
    std::array<int, LINES> masters{};
    ScopedTimeZone time_zone{"UTC0"};
};

TEST_F(LineCommandsTest, LineCommandAppliesTheSettingsAndClearsItsTrigger) {
    const int fd = open_line(0);
    for (uint16_t trigger : {1, 7, 0xFFFF}) {
        SCOPED_TRACE(trigger);
        // Start from 9600 8N1 each time.
        write_command(0, 9600, 3, 0, 4);
        register_commands();
        write_command(0, 19200, 3, 0, 0, trigger);
        register_commands();
        EXPECT_EQ(ref_read(trigger_of(0)), 0);
        const struct termios t = line_of(fd);
        EXPECT_EQ(cfgetospeed(&t), B19200);
        EXPECT_EQ(cfgetispeed(&t), B19200);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_FALSE(t.c_cflag & PARODD) << "even";
        EXPECT_TRUE(t.c_iflag & INPCK) << "parity is checked";
        EXPECT_FALSE(t.c_cflag & CSTOPB);
        // The settings stay for the master to read back.
        EXPECT_EQ(ref_read(40121), 19200);
        EXPECT_EQ(ref_read(40122), 3);
        EXPECT_EQ(ref_read(40123), 0);
        EXPECT_EQ(ref_read(40124), 0);
    }
}

TEST_F(LineCommandsTest, OnlyTheLowBytesOfTheCodesCount) {
    const int fd = open_line(4); // RS-232-1, at 40160
    write_command(4, 38400, 0x0103, 0x0202, 0xFF01);
    register_commands();
    EXPECT_EQ(ref_read(40160), 0);
    const struct termios t = line_of(fd);
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_TRUE(t.c_cflag & PARODD) << "odd";
    EXPECT_TRUE(t.c_cflag & CSTOPB) << "two stop bits";
    EXPECT_TRUE(t.c_iflag & INPCK);
}

TEST_F(LineCommandsTest, RejectedCodeKeepsTheFormatAndStillClearsTheTrigger) {
    const int fd = open_line(0);
    const struct termios before = line_of(fd);
    log_capture_begin();
    write_command(0, 9600, 3, 0, 3);
    register_commands();
    EXPECT_EQ(log_capture_end().err, "Unsupported parity\n");
    EXPECT_EQ(ref_read(trigger_of(0)), 0);
    EXPECT_EQ(line_of(fd).c_cflag, before.c_cflag);
    EXPECT_EQ(line_of(fd).c_iflag, before.c_iflag);

    // A speed outside the table (115200 cannot be written in 16 bits) keeps the speed; the format
    // is applied all the same, without a message.
    log_capture_begin();
    write_command(0, static_cast<uint16_t>(115200), 3, 2, 1);
    register_commands();
    EXPECT_EQ(log_capture_end().err, "");
    const struct termios t = line_of(fd);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & PARODD);
}

TEST_F(LineCommandsTest, CommandForALineThatIsNotOpenOnlyClearsTheTrigger) {
    const int fd = open_line(0);
    const struct termios before = line_of(fd);
    write_command(1, 19200, 3, 2, 1);
    register_commands();
    EXPECT_EQ(ref_read(trigger_of(1)), 0);
    EXPECT_EQ(serial_port_slot(1).fd, 0);
    EXPECT_EQ(line_of(fd).c_cflag, before.c_cflag) << "another line is not touched";
    // 40170 would be a sixth group's trigger: it is the clock's, and the Zigbee line has no command.
    EXPECT_EQ(trigger_of(5), REF_CLOCK_COMMAND);
}

TEST_F(LineCommandsTest, LineCommandsRunInPortOrderBeforeTheClock) {
    open_line(0);
    open_line(4);
    sim_devices_reset(); // no RTC: the clock command reports it
    write_command(4, 9600, 3, 1, 4);
    write_command(0, 9600, 3, 0, 3);
    const uint16_t fields[7] = {24, 2, 29, 0, 12, 0, 0};
    for (uint16_t k = 0; k < 7; ++k)
        ref_write(static_cast<uint16_t>(REF_CLOCK_COMMAND + 1 + k), fields[k]);
    ref_write(REF_CLOCK_COMMAND, 1);
    log_capture_begin();
    register_commands();
    EXPECT_EQ(log_capture_end().err,
              "Unsupported parity\nUnsupported stop bits\nopen rtc0: No such file or directory\n");
    EXPECT_EQ(ref_read(trigger_of(0)), 0);
    EXPECT_EQ(ref_read(trigger_of(4)), 0);
    EXPECT_EQ(ref_read(REF_CLOCK_COMMAND), 0);
}

TEST_F(LineCommandsTest, ClockCommandTakesTheLowBytesOfItsFields) {
    const uint16_t fields[7] = {0x0100 | 24, 0x0300 | 2, 0xFF00 | 29, 0x0100, 0x0800 | 12, 0x0100, 0x0200};
    for (uint16_t k = 0; k < 7; ++k)
        ref_write(static_cast<uint16_t>(REF_CLOCK_COMMAND + 1 + k), fields[k]);
    register_commands();
    EXPECT_FALSE(sim_rtc_state().set) << "nothing happens without the trigger";
    EXPECT_EQ(sim_clock_offset_ns(), 0);

    ref_write(REF_CLOCK_COMMAND, 7);
    register_commands();
    EXPECT_EQ(ref_read(REF_CLOCK_COMMAND), 0);
    for (uint16_t k = 0; k < 7; ++k)
        EXPECT_EQ(ref_read(static_cast<uint16_t>(REF_CLOCK_COMMAND + 1 + k)), fields[k]) << "fields stay";
    const SimRtcState rtc = sim_rtc_state();
    ASSERT_TRUE(rtc.set);
    EXPECT_EQ(rtc.last.tm_year, 124);
    EXPECT_EQ(rtc.last.tm_mon, 1);
    EXPECT_EQ(rtc.last.tm_mday, 29);
    EXPECT_EQ(rtc.last.tm_yday, 59);
    EXPECT_EQ(rtc.last.tm_wday, 4);
    EXPECT_EQ(rtc.last.tm_hour, 12);
    ClockFields now = {};
    clock_read_fields(&now);
    EXPECT_EQ(now.yy, 24);
    EXPECT_EQ(now.mm, 2);
    EXPECT_EQ(now.dd, 29);
    EXPECT_EQ(now.hh, 12);

    // The command ran once: the next pass leaves the clock alone.
    register_commands();
    EXPECT_EQ(sim_rtc_state().sets, 1u);
}

} // namespace
