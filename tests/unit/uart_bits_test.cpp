// Two UARTs at different settings on one line: what the receiver samples and what its tty hands over.
#include "sim/lines/uart_bits.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr SimUartFormat B9600_8N1 = {9600, 8, SIM_UART_PARITY_NONE, 1};
constexpr SimUartFormat B19200_8N1 = {19200, 8, SIM_UART_PARITY_NONE, 1};
constexpr SimUartFormat B4800_8N1 = {4800, 8, SIM_UART_PARITY_NONE, 1};
constexpr SimUartFormat B9600_8E1 = {9600, 8, SIM_UART_PARITY_EVEN, 1};
constexpr SimUartFormat B9600_8O1 = {9600, 8, SIM_UART_PARITY_ODD, 1};
constexpr SimUartFormat B9600_7N1 = {9600, 7, SIM_UART_PARITY_NONE, 1};
constexpr SimUartFormat B9600_8N2 = {9600, 8, SIM_UART_PARITY_NONE, 2};
constexpr SimUartFormat B19200_8E1 = {19200, 8, SIM_UART_PARITY_EVEN, 1};

std::vector<SimUartChar> receive(const SimUartFormat &sender, const SimUartFormat &receiver,
                                 const std::vector<uint8_t> &bytes) {
    std::vector<SimUartChar> chars(bytes.size() * SIM_UART_CHARS_PER_BYTE);
    chars.resize(sim_uart_receive(sender, receiver, bytes.data(), bytes.size(), chars.data(), chars.size()));
    return chars;
}

std::vector<uint8_t> translate(const SimUartFormat &sender, const SimUartFormat &receiver, tcflag_t iflag,
                               const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> out(bytes.size() * SIM_UART_CHARS_PER_BYTE * SIM_UART_BYTES_PER_CHAR);
    out.resize(
        sim_uart_translate(sender, receiver, iflag, bytes.data(), bytes.size(), out.data(), out.size()));
    return out;
}

std::string describe(const std::vector<SimUartChar> &chars) {
    static constexpr const char *ERRORS[] = {"ok", "parity", "framing", "break"};
    std::string text;
    char item[32];
    for (const SimUartChar &c : chars) {
        snprintf(item, sizeof item, "%s%02X %s", text.empty() ? "" : ", ", c.value, ERRORS[c.error]);
        text += item;
    }
    return text;
}

TEST(UartBits, SameSettingsCarryEveryValueUnchanged) {
    std::vector<uint8_t> all(256);
    for (int v = 0; v < 256; ++v)
        all[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
    for (const SimUartFormat &format : {B9600_8N1, B9600_8E1, B9600_8O1, B9600_8N2, B19200_8E1,
                                        SimUartFormat{115200, 5, SIM_UART_PARITY_ODD, 2}, B9600_7N1}) {
        SCOPED_TRACE(sim_uart_text(format));
        const std::vector<SimUartChar> chars = receive(format, format, all);
        ASSERT_EQ(chars.size(), all.size());
        for (int v = 0; v < 256; ++v) {
            const uint8_t expected = static_cast<uint8_t>(v & ((1 << format.data_bits) - 1));
            EXPECT_EQ(chars[static_cast<size_t>(v)].value, expected) << v;
            EXPECT_EQ(chars[static_cast<size_t>(v)].error, SIM_UART_OK) << v;
        }
    }
}

// Worked out bit by bit: the receiver samples each bit in its middle from the falling edge of a
// start bit, checks the first stop bit only, and hunts again from there.
TEST(UartBits, OtherSettingsGiveWhatTheReceiverSamples) {
    struct Case {
        const char *what;
        SimUartFormat sender, receiver;
        std::vector<uint8_t> sent;
        const char *received;
    } cases[] = {
        // Twice the receiver's speed: 0xFF's start bit is over at the receiver's mid-start sample.
        {"x2: a glitch", B19200_8N1, B9600_8N1, {0xFF}, ""},
        {"x2: 0x00 reads as 0xF8", B19200_8N1, B9600_8N1, {0x00}, "F8 ok"},
        // Half the receiver's speed: each sent bit is sampled twice.
        {"x0.5: 0x55 gives two characters", B4800_8N1, B9600_8N1, {0x55}, "66 framing, E6 ok"},
        {"x0.5: 0x00 is a break", B4800_8N1, B9600_8N1, {0x00}, "00 break"},
        // A parity bit where the receiver wants its stop bit, and the reverse.
        {"8E1 to 8N1: parity 1 passes as a stop bit", B9600_8E1, B9600_8N1, {0x01}, "01 ok"},
        {"8E1 to 8N1: parity 0 is a framing error", B9600_8E1, B9600_8N1, {0x03}, "03 framing"},
        {"8N1 to 8E1: the stop bit is a wrong parity", B9600_8N1, B9600_8E1, {0x03}, "03 parity"},
        {"8N1 to 8E1: back to back, the next start bit is where the stop bit should be",
         B9600_8N1,
         B9600_8E1,
         {0x01, 0x01},
         "01 framing, C0 parity"},
        {"even to odd", B9600_8E1, B9600_8O1, {0x01, 0x02}, "01 parity, 02 parity"},
        // 7 against 8 data bits: the eighth bit is the sender's stop bit, or the receiver's stop
        // bit is the sender's eighth.
        {"7N1 to 8N1", B9600_7N1, B9600_8N1, {0x41}, "C1 ok"},
        {"8N1 to 7N1, bit 7 clear", B9600_8N1, B9600_7N1, {0x41}, "41 framing"},
        {"8N1 to 7N1, bit 7 set", B9600_8N1, B9600_7N1, {0xC1}, "41 ok"},
        // Only the first stop bit is checked: one against two stop bits carries the data.
        {"8N2 to 8N1", B9600_8N2, B9600_8N1, {0x12, 0x34, 0x00}, "12 ok, 34 ok, 00 ok"},
        {"8N1 to 8N2", B9600_8N1, B9600_8N2, {0x12, 0x34, 0x00}, "12 ok, 34 ok, 00 ok"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(receive(c.sender, c.receiver, c.sent)), c.received) << c.what;
}

TEST(UartBits, TheTtyHandsOverErrorsAsItsInputFlagsSay) {
    // 0x55 at half the speed: 0x66 with a framing error, then 0xE6; 0x00 at half the speed: a break.
    struct Case {
        tcflag_t iflag;
        std::vector<uint8_t> framing, brk;
    } cases[] = {
        {0, {0x66, 0xE6}, {0x00}},        {INPCK, {0x00, 0xE6}, {0x00}},
        {INPCK | IGNPAR, {0xE6}, {0x00}}, {INPCK | PARMRK, {0xFF, 0x00, 0x66, 0xE6}, {0xFF, 0x00, 0x00}},
        {ISTRIP, {0x66, 0x66}, {0x00}},   {IGNBRK, {0x66, 0xE6}, {}},
        {BRKINT, {0x66, 0xE6}, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(translate(B4800_8N1, B9600_8N1, c.iflag, {0x55}), c.framing) << std::hex << c.iflag;
        EXPECT_EQ(translate(B4800_8N1, B9600_8N1, c.iflag, {0x00}), c.brk) << std::hex << c.iflag;
    }
    // A good 0xFF is doubled under PARMRK, so that it is not taken for a mark.
    EXPECT_EQ(translate(B9600_8N1, B9600_8N1, PARMRK, {0xFF, 0x01}),
              (std::vector<uint8_t>{0xFF, 0xFF, 0x01}));
}

TEST(UartBits, AModbusRequestAtAnotherSpeedNeverArrivesWhole) {
    const std::vector<uint8_t> request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    EXPECT_EQ(translate(B9600_8N1, B9600_8N1, 0, request), request);
    for (const SimUartFormat &sender : {B19200_8E1, B19200_8N1, B4800_8N1}) {
        SCOPED_TRACE(sim_uart_text(sender));
        EXPECT_NE(translate(sender, B9600_8N1, 0, request), request);
        EXPECT_NE(translate(sender, B9600_8N1, INPCK, request), request);
    }
    // At the right speed an even-parity master's bytes reach an 8N1 receiver that checks nothing
    // (its parity bit is taken for the stop bit, errors pass as data); one that checks gets zeros.
    EXPECT_EQ(translate(B9600_8E1, B9600_8N1, 0, request), request);
    EXPECT_NE(translate(B9600_8E1, B9600_8N1, INPCK, request), request);
    // The 8N1 reply back to a master checking even parity: the stop bit is read as parity, the next
    // start bit as the stop bit.
    EXPECT_NE(translate(B9600_8N1, B9600_8E1, INPCK, request), request);
}

TEST(UartBits, OutputStopsAtItsRoom) {
    const std::vector<uint8_t> zeros(64, 0x00);
    uint8_t out[5];
    EXPECT_EQ(
        sim_uart_translate(B4800_8N1, B9600_8N1, INPCK | PARMRK, zeros.data(), zeros.size(), out, sizeof out),
        3u)
        << "whole marks only";
    SimUartChar chars[2];
    EXPECT_EQ(sim_uart_receive(B9600_8N1, B9600_8N1, zeros.data(), zeros.size(), chars, 2), 2u);
}

TEST(UartBits, TextNamesSpeedDataParityAndStop) {
    EXPECT_EQ(sim_uart_text(B19200_8E1), "19200 8E1");
    EXPECT_EQ(sim_uart_text(B9600_8N1), "9600 8N1");
    EXPECT_EQ(sim_uart_text({1200, 7, SIM_UART_PARITY_ODD, 2}), "1200 7O2");
    EXPECT_TRUE(sim_uart_same(B9600_8N1, B9600_8N1));
    EXPECT_FALSE(sim_uart_same(B9600_8N1, B9600_8N2));
    EXPECT_FALSE(sim_uart_same(B9600_8N1, B9600_8E1));
    EXPECT_FALSE(sim_uart_same(B9600_8N1, B19200_8N1));
    EXPECT_FALSE(sim_uart_same(B9600_8N1, B9600_7N1));
}

} // namespace
