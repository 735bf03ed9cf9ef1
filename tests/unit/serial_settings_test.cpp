// Reading the two ends' settings of a serial line from what their pseudo-terminals keep.
#include "sim/lines/serial_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace {

// A termios record as the board's side shows it after the board set speed, stop bits and parity
// checking (the pseudo-terminal keeps no character size and no PARENB).
struct termios board_side(speed_t speed, bool two_stop, bool checks, bool odd) {
    struct termios t = {};
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    if (two_stop) t.c_cflag |= CSTOPB;
    if (checks) t.c_iflag |= INPCK;
    if (odd) t.c_cflag |= PARODD;
    return t;
}

SimLineCodes codes(uint16_t speed, uint8_t data_bits, uint8_t stop_bits, uint8_t parity) {
    return {true, speed, data_bits, stop_bits, parity};
}

TEST(SerialLineEnds, TheBoardsFormatTakesTheCodesItsSideAgreesWith) {
    const SimBoardCodes none = {};
    struct Case {
        const char *what;
        struct termios side;
        SimLineCodes written;
        const char *format;
    } cases[] = {
        {"nothing applied yet", board_side(B9600, false, false, false), {}, "9600 8N1"},
        {"7 data bits, even", board_side(B9600, false, true, false), codes(9600, 2, 0, 0), "9600 7E1"},
        {"odd, two stop bits", board_side(B19200, true, true, true), codes(19200, 3, 2, 1), "19200 8O2"},
        {"no parity with checking", board_side(B9600, false, true, false), codes(9600, 3, 0, 2), "9600 8N1"},
        {"6 data bits, no parity", board_side(B4800, false, false, false), codes(4800, 1, 0, 4), "4800 6N1"},
        // Codes the side does not show were not applied: the side alone tells.
        {"another speed", board_side(B9600, false, true, false), codes(19200, 2, 0, 0), "9600 8E1"},
        {"other stop bits", board_side(B9600, false, false, false), codes(9600, 2, 2, 4), "9600 8N1"},
        {"parity checking off", board_side(B9600, false, false, false), codes(9600, 2, 0, 0), "9600 8N1"},
        {"odd against even", board_side(B9600, false, true, true), codes(9600, 2, 0, 0), "9600 8O1"},
        {"a refused parity", board_side(B9600, false, false, false), codes(9600, 2, 0, 3), "9600 8N1"},
        {"refused stop bits", board_side(B9600, false, false, false), codes(9600, 2, 1, 4), "9600 8N1"},
    };
    for (const Case &c : cases) {
        const SimBoardCodes taken = sim_serial_board_codes(none, c.written, c.side);
        EXPECT_EQ(sim_uart_text(sim_serial_board_format(c.side, taken)), c.format) << c.what;
    }
}

TEST(SerialLineEnds, ARefusedCommandKeepsTheFormatTakenBefore) {
    const struct termios seven = board_side(B9600, false, true, false);
    const SimBoardCodes kept = sim_serial_board_codes({}, codes(9600, 2, 0, 2), seven);
    // The speed of a refused command is applied, its format is not.
    const struct termios faster = board_side(B19200, false, true, false);
    const SimBoardCodes after = sim_serial_board_codes(kept, codes(19200, 3, 0, 3), faster);
    EXPECT_EQ(sim_uart_text(sim_serial_board_format(faster, after)), "19200 7N1");
    // A side that no longer agrees (parity checking switched off by other means) is read alone.
    EXPECT_EQ(sim_uart_text(sim_serial_board_format(board_side(B19200, false, false, false), after)),
              "19200 8N1");
}

TEST(SerialLineEnds, AMastersSettingsAreKnownOnceItSetsASpeed) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, B0);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    EXPECT_FALSE(sim_serial_master_end(master).known) << "speed 0: never set";
    EXPECT_FALSE(sim_serial_master_end(-1).known);

    // Even parity as libmodbus sets it: PARENB, which the pseudo-terminal drops, and INPCK.
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
    cfsetspeed(&t, B19200);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    SimLineEnd end = sim_serial_master_end(master);
    EXPECT_TRUE(end.known);
    EXPECT_EQ(sim_uart_text(end.format), "19200 8E1");
    EXPECT_TRUE(end.iflag & INPCK);

    // Odd parity as pyserial sets it: PARENB and PARODD, INPCK off.
    t.c_iflag &= ~tcflag_t{INPCK};
    t.c_cflag |= PARODD | CSTOPB;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    end = sim_serial_master_end(master);
    EXPECT_EQ(sim_uart_text(end.format), "19200 8O2");
    close(slave);
    close(master);
}

} // namespace
