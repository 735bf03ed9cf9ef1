#include "serial/serial_port.h"

#include "core/log.h"
#include "temp_root.h"
#include "tests/support/eventually.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

SerialLineSettings defaults() {
    SerialLineSettings s;
    serial_defaults(&s);
    return s;
}

SerialLineSettings with_format(uint32_t speed, uint8_t data_bits, uint8_t parity, uint8_t stop_bits) {
    SerialLineSettings s = defaults();
    s.speed = speed;
    s.data_bits = data_bits;
    s.parity = parity;
    s.stop_bits = stop_bits;
    return s;
}

struct termios attributes_of(int fd) {
    struct termios t = {};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// Waits until the terminal holds `count` unread input bytes.
bool pending_input_is(int fd, int count) {
    return eventually(
        [&] {
            int n = -1;
            return ioctl(fd, FIONREAD, &n) == 0 && n == count;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// Each board line is a pseudo-terminal under a temporary board root, as on the simulated board.
class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int port = 0; port < 6; ++port) {
            masters[port] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(masters[port], 0);
            ASSERT_EQ(grantpt(masters[port]), 0);
            ASSERT_EQ(unlockpt(masters[port]), 0);
            slaves[port] = ptsname(masters[port]);
            ASSERT_EQ(symlink(slaves[port].c_str(), device(port).c_str()), 0);
        }
    }

    void TearDown() override {
        for (int port = 0; port < SERIAL_PORT_COUNT; ++port)
            while (serial_port_slot(port).open_count > 0)
                serial_close(port);
        for (int fd : masters)
            close(fd);
        if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
    }

    std::string device(int port) const { return root.path() + "/dev/ttyS" + std::to_string(port + 1); }

    // A stty of our own ahead on PATH: records its arguments one per line and exits with `status`.
    void fake_stty(int status) {
        const std::string bin = root.path() + "/bin";
        mkdir(bin.c_str(), 0755);
        std::ofstream(bin + "/stty") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << root.path()
                                     << "/stty.args'\nexit " << status << "\n";
        chmod((bin + "/stty").c_str(), 0755);
        if (saved_path.empty()) saved_path = getenv("PATH");
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
        unlink((root.path() + "/stty.args").c_str());
    }

    std::vector<std::string> stty_args() const {
        std::ifstream in(root.path() + "/stty.args");
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }

    // Opens the slave directly, in raw mode at 9600 bit/s without parity checking.
    int open_raw(int port) {
        const int fd = open(device(port).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        struct termios t = attributes_of(fd);
        cfmakeraw(&t);
        t.c_cflag &= ~(PARODD | CSTOPB | CRTSCTS);
        t.c_iflag &= ~INPCK;
        cfsetspeed(&t, B9600);
        EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        return fd;
    }

    TempRoot root;
    std::array<int, 6> masters{};
    std::array<std::string, 6> slaves;
    std::string saved_path;
};

TEST_F(SerialPortTest, DefaultsDescribe9600EightNoneOne) {
    SerialLineSettings s = {};
    ASSERT_EQ(serial_defaults(&s), 1);
    EXPECT_EQ(s.speed, 9600u);
    EXPECT_EQ(s.data_bits, 3);
    EXPECT_EQ(s.parity, 4);
    EXPECT_EQ(s.stop_bits, 0);
    EXPECT_EQ(s.flow_control, 1);
    EXPECT_EQ(s.spare_1, 1);
    EXPECT_EQ(s.spare_2, 1);
    EXPECT_EQ(s.spare_3, 0);
    EXPECT_EQ(s.spare_4, 1);
    EXPECT_EQ(s.spare_5, 100);
    EXPECT_EQ(s.spare_6, 0);
    EXPECT_EQ(serial_defaults(nullptr), 0);
}

TEST_F(SerialPortTest, FirstOpenRunsSttyWithTheWordsOfTheSettings) {
    struct Case {
        SerialLineSettings settings;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {defaults(), {"9600", "cs8", "-parenb", "-cstopb"}},
        {with_format(19200, 2, 0, 2), {"19200", "cs7", "parenb", "-parodd", "cstopb"}},
        {with_format(1200, 0, 1, 0), {"1200", "cs5", "parenb", "parodd", "-cstopb"}},
        {with_format(1800, 1, 2, 1), {"1800", "cs6", "-parenb", "-cstopb"}},
        {with_format(230400, 7, 4, 3), {"230400", "cs8", "-parenb", "-cstopb"}},
        {with_format(57600, 255, 3, 0), {"57600", "cs8", "-parenb", "-cstopb"}},
        {with_format(4294967295u, 3, 255, 2), {"4294967295", "cs8", "-parenb", "cstopb"}},
    };
    fake_stty(0);
    for (const Case &c : cases) {
        std::vector<std::string> expected = {"-F" + device(0)};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        for (const char *word : {"-crtscts", "-echo", "cbreak", "raw"})
            expected.push_back(word);
        std::string line = "stty";
        for (const std::string &word : expected)
            line += " " + word;

        log_capture_begin();
        const int fd = serial_open(0, &c.settings);
        EXPECT_EQ(log_capture_end().out, line + "\n");
        EXPECT_GT(fd, 0) << line;
        EXPECT_EQ(stty_args(), expected) << "each word is one argument";
        serial_close(0);
    }
}

TEST_F(SerialPortTest, FirstOpenPutsTheLineInRawModeWithStty) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    const int fd = serial_open(0, &s);
    EXPECT_EQ(log_capture_end().out,
              "stty -F" + device(0) + " 9600 cs8 -parenb -cstopb -crtscts -echo cbreak raw\n");
    ASSERT_GT(fd, 0);
    const SerialPortSlot slot = serial_port_slot(0);
    EXPECT_EQ(slot.fd, fd);
    EXPECT_EQ(slot.open_count, 1);
    EXPECT_STREQ(slot.device_path, "/dev/ttyS1");

    const struct termios t = attributes_of(fd);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    // Only a later application of settings gives the one-second read timing.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(SerialPortTest, FailedSttyIsReportedAndTheNextOpenRunsItAgain) {
    fake_stty(1);
    const SerialLineSettings s = defaults();
    log_capture_begin();
    EXPECT_EQ(serial_open(2, &s), -1);
    const LogCapture printed = log_capture_end();
    const std::string err = printed.err;
    EXPECT_EQ(printed.out, "stty -F" + device(2) + " 9600 cs8 -parenb -cstopb -crtscts -echo cbreak raw\n");
    EXPECT_EQ(err.rfind("open usart: ", 0), 0u) << err;
    EXPECT_EQ(serial_port_slot(2).open_count, 0);
    EXPECT_EQ(serial_port_slot(2).fd, 0);

    fake_stty(0);
    log_capture_begin();
    EXPECT_GT(serial_open(2, &s), 0);
    EXPECT_NE(log_capture_end().out.find("stty -F"), std::string::npos);
    EXPECT_EQ(stty_args().size(), 9u);
    EXPECT_EQ(serial_port_slot(2).open_count, 1);
}

TEST_F(SerialPortTest, RealSttyOnAMissingDeviceFails) {
    ASSERT_EQ(unlink(device(1).c_str()), 0);
    const SerialLineSettings s = defaults();
    log_capture_begin();
    EXPECT_EQ(serial_open(1, &s), -1);
    const std::string err = log_capture_end().err;
    EXPECT_NE(err.find("open usart: "), std::string::npos) << err;
    EXPECT_EQ(serial_port_slot(1).open_count, 0);
}

TEST_F(SerialPortTest, DeviceThatDoesNotOpenLeavesTheSlotClosed) {
    fake_stty(0);
    ASSERT_EQ(unlink(device(3).c_str()), 0);
    const SerialLineSettings s = defaults();
    log_capture_begin();
    EXPECT_EQ(serial_open(3, &s), -1);
    const std::string err = log_capture_end().err;
    EXPECT_EQ(err, std::string("us err:: ") + strerror(ENOENT) + "\n");
    EXPECT_LE(serial_port_slot(3).fd, 0);
    EXPECT_EQ(serial_port_slot(3).open_count, 0);

    ASSERT_EQ(symlink(slaves[3].c_str(), device(3).c_str()), 0);
    log_capture_begin();
    EXPECT_GT(serial_open(3, &s), 0);
    EXPECT_NE(log_capture_end().out.find("stty"), std::string::npos);
}

TEST_F(SerialPortTest, ReopenTakesAUseAndAppliesOnlyGivenSettings) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    const int fd = serial_open(0, &s);
    log_capture_end();
    ASSERT_GT(fd, 0);
    const struct termios before = attributes_of(fd);

    log_capture_begin();
    EXPECT_EQ(serial_open(0, nullptr), fd);
    EXPECT_EQ(log_capture_end().out, "") << "a later open runs no stty";
    EXPECT_EQ(serial_port_slot(0).open_count, 2);
    const struct termios untouched = attributes_of(fd);
    EXPECT_EQ(untouched.c_cflag, before.c_cflag);
    EXPECT_EQ(untouched.c_cc[VTIME], 0);

    const SerialLineSettings changed = with_format(19200, 3, 1, 2);
    EXPECT_EQ(serial_open(0, &changed), fd);
    EXPECT_EQ(serial_port_slot(0).open_count, 3);
    const struct termios applied = attributes_of(fd);
    EXPECT_EQ(cfgetospeed(&applied), B19200);
    EXPECT_EQ(cfgetispeed(&applied), B19200);
    EXPECT_TRUE(applied.c_cflag & CSTOPB);
    EXPECT_TRUE(applied.c_cflag & PARODD);
    EXPECT_TRUE(applied.c_iflag & INPCK);
    EXPECT_EQ(applied.c_cc[VTIME], 10);
    EXPECT_EQ(applied.c_cc[VMIN], 0);

    serial_close(0);
    serial_close(0);
    EXPECT_EQ(serial_port_slot(0).open_count, 1);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "still open";
    serial_close(0);
    EXPECT_EQ(serial_port_slot(0).fd, 0);
    EXPECT_EQ(serial_port_slot(0).open_count, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the last use closes the line";
    serial_close(0);
    EXPECT_EQ(serial_port_slot(0).open_count, 0) << "a release without a use does nothing";

    log_capture_begin();
    EXPECT_GT(serial_open(0, &s), 0);
    EXPECT_NE(log_capture_end().out.find("stty -F" + device(0)), std::string::npos) << "stty runs again";
    EXPECT_EQ(serial_port_slot(0).open_count, 1);
}

TEST_F(SerialPortTest, FirstOpenWithoutSettingsFails) {
    log_capture_begin();
    EXPECT_EQ(serial_open(0, nullptr), -1);
    const LogCapture printed = log_capture_end();
    const std::string err = printed.err;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(err.rfind("open usart: ", 0), 0u) << err;
    EXPECT_EQ(serial_port_slot(0).open_count, 0);
}

TEST_F(SerialPortTest, IndexSixHasNoDeviceAndOthersAreOutsideTheTable) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    for (int port : {7, 8, -1, 1000})
        EXPECT_EQ(serial_open(port, &s), 0) << port;
    EXPECT_EQ(serial_apply(7, &s), 0);
    serial_close(7);
    serial_close(-1);
    const LogCapture quiet = log_capture_end();
    const std::string quiet_err = quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet_err, "");

    log_capture_begin();
    EXPECT_EQ(serial_open(6, &s), -1);
    const LogCapture printed = log_capture_end();
    const std::string err = printed.err;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(err.rfind("open usart: ", 0), 0u) << err;
    EXPECT_EQ(serial_port_slot(6).device_path, nullptr);
    EXPECT_EQ(serial_port_slot(6).open_count, 0);
    EXPECT_EQ(serial_apply(6, &s), 0);
    EXPECT_EQ(serial_apply(0, &s), 0) << "not open";
}

// Every accepted code, on a termios record (all bits) and on a pseudo-terminal (the bits a
// pseudo-terminal keeps: it always reports 8 data bits without parity).
TEST_F(SerialPortTest, FormatCodesSetSizeParityStopBitsAndReadTiming) {
    struct Case {
        uint8_t data_bits, stop_bits, parity;
        tcflag_t size;
        bool parenb, parodd, cstopb, inpck;
    };
    const Case cases[] = {
        {0, 0, 4, CS5, false, false, false, false}, {1, 0, 4, CS6, false, false, false, false},
        {2, 0, 4, CS7, false, false, false, false}, {3, 0, 4, CS8, false, false, false, false},
        {7, 0, 4, CS8, false, false, false, false}, {255, 0, 4, CS8, false, false, false, false},
        {3, 0, 0, CS8, true, false, false, true},   {3, 0, 1, CS8, true, true, false, true},
        {3, 0, 2, CS8, false, false, false, true},  {2, 2, 0, CS7, true, false, true, true},
        {3, 2, 4, CS8, false, false, true, false},  {0, 2, 1, CS5, true, true, true, true},
    };
    const int fd = open_raw(0);
    const struct termios base = attributes_of(fd);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << int(c.data_bits) << " stop " << int(c.stop_bits)
                                        << " parity " << int(c.parity));
        struct termios t = base;
        ASSERT_EQ(serial_format_termios(&t, c.data_bits, c.stop_bits, c.parity), 1);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck);
        EXPECT_EQ(t.c_cc[VTIME], 10);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB),
                  base.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB));
        EXPECT_EQ(t.c_iflag & ~INPCK, base.c_iflag & ~INPCK);

        // A pseudo-terminal carries 8-bit characters only (the kernel refuses or replaces the others).
        if (c.size != CS8) continue;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &base), 0);
        ASSERT_EQ(serial_set_format(fd, c.data_bits, c.stop_bits, c.parity), 1);
        const struct termios line = attributes_of(fd);
        EXPECT_EQ((line.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((line.c_iflag & INPCK) != 0, c.inpck);
        EXPECT_EQ(line.c_cc[VTIME], 10);
        EXPECT_EQ(line.c_cc[VMIN], 0);
    }
    close(fd);
}

TEST_F(SerialPortTest, ParityNoneAfterParityTurnsInputCheckingOff) {
    const int fd = open_raw(0);
    ASSERT_EQ(serial_set_format(fd, 3, 0, 0), 1);
    EXPECT_TRUE(attributes_of(fd).c_iflag & INPCK);
    ASSERT_EQ(serial_set_format(fd, 3, 0, 4), 1);
    EXPECT_FALSE(attributes_of(fd).c_iflag & INPCK);
    close(fd);
}

TEST_F(SerialPortTest, RejectedCodesApplyNothing) {
    struct Case {
        uint8_t data_bits, stop_bits, parity;
        const char *message;
    };
    const Case cases[] = {
        {2, 0, 3, "Unsupported parity\n"},    {3, 0, 5, "Unsupported parity\n"},
        {3, 2, 255, "Unsupported parity\n"},  {3, 1, 4, "Unsupported stop bits\n"},
        {0, 3, 0, "Unsupported stop bits\n"}, {2, 255, 1, "Unsupported stop bits\n"},
        {2, 1, 3, "Unsupported parity\n"},
    };
    const int fd = open_raw(0);
    const struct termios base = attributes_of(fd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        struct termios t = base;
        log_capture_begin();
        EXPECT_EQ(serial_format_termios(&t, c.data_bits, c.stop_bits, c.parity), 0);
        EXPECT_EQ(log_capture_end().err, c.message);
        EXPECT_EQ(memcmp(&t, &base, sizeof t), 0) << "the record is untouched";

        // On the line: nothing changes and pending input stays.
        ASSERT_EQ(write(masters[0], "abc", 3), 3);
        ASSERT_TRUE(pending_input_is(fd, 3));
        log_capture_begin();
        EXPECT_EQ(serial_set_format(fd, c.data_bits, c.stop_bits, c.parity), 0);
        EXPECT_EQ(log_capture_end().err, c.message);
        const struct termios line = attributes_of(fd);
        EXPECT_EQ(line.c_cflag, base.c_cflag);
        EXPECT_EQ(line.c_iflag, base.c_iflag);
        EXPECT_EQ(line.c_cc[VTIME], base.c_cc[VTIME]);
        EXPECT_EQ(line.c_cc[VMIN], base.c_cc[VMIN]);
        EXPECT_TRUE(pending_input_is(fd, 3));
        tcflush(fd, TCIFLUSH);
    }
    close(fd);
}

TEST_F(SerialPortTest, SpeedTableHasTenRates) {
    const std::pair<uint32_t, speed_t> table[] = {
        {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
        {4800, B4800},     {2400, B2400},   {1200, B1200},   {600, B600},     {300, B300},
    };
    const int fd = open_raw(0);
    for (const auto &[rate, constant] : table) {
        EXPECT_EQ(serial_set_speed(fd, rate), 0) << rate;
        const struct termios t = attributes_of(fd);
        EXPECT_EQ(cfgetospeed(&t), constant) << rate;
        EXPECT_EQ(cfgetispeed(&t), constant) << rate;
    }
    ASSERT_EQ(serial_set_speed(fd, 4800), 0);
    log_capture_begin();
    for (uint32_t rate : {1800u, 230400u, 0u, 9601u, 110u, 4000000u})
        EXPECT_EQ(serial_set_speed(fd, rate), 0) << rate;
    EXPECT_EQ(log_capture_end().err, "") << "rates outside the table are ignored silently";
    const struct termios t = attributes_of(fd);
    EXPECT_EQ(cfgetospeed(&t), B4800);
    close(fd);
}

TEST_F(SerialPortTest, SameSpeedDiscardsNothingNewSpeedDiscardsPendingInput) {
    const int fd = open_raw(0);
    ASSERT_EQ(write(masters[0], "abcd", 4), 4);
    ASSERT_TRUE(pending_input_is(fd, 4));
    EXPECT_EQ(serial_set_speed(fd, 9600), 0);
    EXPECT_TRUE(pending_input_is(fd, 4)) << "the speed was already 9600";
    EXPECT_EQ(serial_set_speed(fd, 19200), 0);
    EXPECT_TRUE(pending_input_is(fd, 0));
    close(fd);
}

TEST_F(SerialPortTest, ApplyAtTheSameSpeedStillDiscardsInputInTheFormatStep) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    const int fd = serial_open(0, &s);
    log_capture_end();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(write(masters[0], "xyz", 3), 3);
    ASSERT_TRUE(pending_input_is(fd, 3));
    EXPECT_EQ(serial_apply(0, &s), 1);
    EXPECT_TRUE(pending_input_is(fd, 0));
}

TEST_F(SerialPortTest, ApplyWithARateOutsideTheTableKeepsTheSpeedAndAppliesTheRest) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    const int fd = serial_open(0, &s);
    log_capture_end();
    ASSERT_GT(fd, 0);
    struct termios t = attributes_of(fd);
    t.c_cflag |= CRTSCTS;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    for (uint32_t rate : {1800u, 230400u}) {
        const SerialLineSettings odd = with_format(rate, 3, 4, 2);
        log_capture_begin();
        EXPECT_EQ(serial_apply(0, &odd), 1);
        EXPECT_EQ(log_capture_end().err, "");
        const struct termios line = attributes_of(fd);
        EXPECT_EQ(cfgetospeed(&line), B9600) << rate;
        EXPECT_TRUE(line.c_cflag & CSTOPB) << rate;
        EXPECT_FALSE(line.c_cflag & CRTSCTS) << rate;
        EXPECT_EQ(line.c_cc[VTIME], 10) << rate;
    }
}

TEST_F(SerialPortTest, ApplyReportsSuccessWhateverItsStepsSay) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    ASSERT_GT(serial_open(0, &s), 0);
    log_capture_end();
    const SerialLineSettings bad = with_format(9600, 3, 3, 1);
    log_capture_begin();
    EXPECT_EQ(serial_apply(0, &bad), 1);
    EXPECT_EQ(log_capture_end().err, "Unsupported parity\n");
}

TEST_F(SerialPortTest, FlowStepClearsHardwareFlowControlWhateverTheValue) {
    const int fd = open_raw(0);
    for (uint8_t value : {0, 1, 2, 255}) {
        struct termios t = attributes_of(fd);
        t.c_cflag |= CRTSCTS;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        EXPECT_EQ(serial_set_flow(fd, value), 1);
        EXPECT_FALSE(attributes_of(fd).c_cflag & CRTSCTS) << int(value);
    }
    close(fd);
}

TEST_F(SerialPortTest, StepsOnADescriptorThatIsNoTerminalFail) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    log_capture_begin();
    EXPECT_EQ(serial_set_speed(pipe_fds[0], 9600), -1);
    EXPECT_EQ(serial_set_format(pipe_fds[0], 3, 0, 4), -1);
    EXPECT_EQ(serial_set_flow(pipe_fds[0], 1), -1);
    const std::string err = log_capture_end().err;
    EXPECT_NE(err.find("tcsetattr fd1: "), std::string::npos) << err;
    EXPECT_NE(err.find("Setup Serial 1: "), std::string::npos) << err;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(SerialPortTest, ConcurrentOpensAppliesAndClosesKeepTheCount) {
    const SerialLineSettings s = defaults();
    log_capture_begin();
    const int fd = serial_open(4, &s);
    log_capture_end();
    ASSERT_GT(fd, 0);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const SerialLineSettings mine = with_format(t % 2 ? 19200 : 9600, 3, t % 2 ? 0 : 4, 0);
            for (int i = 0; i < 50; ++i) {
                if (serial_open(4, i % 3 ? &mine : nullptr) != fd) ++wrong;
                serial_apply(4, &mine);
                if (serial_port_slot(4).open_count < 2) ++wrong;
                serial_close(4);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(serial_port_slot(4).fd, fd);
    EXPECT_EQ(serial_port_slot(4).open_count, 1);
}

} // namespace
