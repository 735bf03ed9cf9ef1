// Reading the settings of a serial line's two ends.
#include "sim/lines/serial_settings.h"

#include "core/register_table.h"
#include "core/regmap.h"
#include "sim/lines/serial_relay.h"

namespace {

constexpr int LINES_WITH_COMMANDS = 5; // RS-485-1..4 and RS-232-1

// PARODD alone still means odd: the pseudo-terminal dropped PARENB, and programs (pyserial among
// them) that leave INPCK off clear PARODD for no parity and for even parity.
SimUartParity parity_of(tcflag_t cflag, tcflag_t iflag) {
    if (cflag & PARODD) return SIM_UART_PARITY_ODD;
    return (cflag & PARENB) || (iflag & INPCK) ? SIM_UART_PARITY_EVEN : SIM_UART_PARITY_NONE;
}

// Whether a termios record shows the parity of a parity code: checking on for every code but 4
// (none), PARODD set for 1 (odd) and clear for 0 (even).
bool parity_agrees(uint8_t parity, const struct termios &attributes) {
    const bool checks = (attributes.c_iflag & INPCK) != 0, odd = (attributes.c_cflag & PARODD) != 0;
    if (checks != (parity != 4)) return false;
    return parity == 0 ? !odd : parity == 1 ? odd : true;
}

} // namespace

SimUartFormat sim_serial_termios_format(const struct termios &attributes) {
    SimUartFormat format = {};
    format.bit_rate = sim_serial_bit_rate(cfgetospeed(&attributes));
    if (format.bit_rate == 0) format.bit_rate = 9600;
    format.data_bits = static_cast<uint8_t>(sim_serial_data_bits(attributes.c_cflag));
    format.parity = parity_of(attributes.c_cflag, attributes.c_iflag);
    format.stop_bits = (attributes.c_cflag & CSTOPB) ? 2 : 1;
    return format;
}

SimLineEnd sim_serial_master_end(int user_master) {
    SimLineEnd end = {};
    struct termios attributes;
    if (user_master < 0 || tcgetattr(user_master, &attributes) != 0) return end;
    // On Linux the master side of a pseudo-terminal answers with its slave's settings.
    if (cfgetospeed(&attributes) == B0 || sim_serial_bit_rate(cfgetospeed(&attributes)) == 0) return end;
    end.known = true;
    end.format = sim_serial_termios_format(attributes);
    end.iflag = attributes.c_iflag;
    return end;
}

SimLineCodes sim_serial_line_codes(int line) {
    SimLineCodes codes = {};
    if (line < 0 || line >= LINES_WITH_COMMANDS || !regmap_is_bound()) return codes;
    const auto base = static_cast<uint16_t>(REF_LINE_COMMAND_BASE + LINE_COMMAND_STRIDE * line);
    codes.valid = true;
    codes.speed = ref_read(static_cast<uint16_t>(base + 1));
    codes.data_bits = static_cast<uint8_t>(ref_read(static_cast<uint16_t>(base + 2)));
    codes.stop_bits = static_cast<uint8_t>(ref_read(static_cast<uint16_t>(base + 3)));
    codes.parity = static_cast<uint8_t>(ref_read(static_cast<uint16_t>(base + 4)));
    return codes;
}

SimBoardCodes sim_serial_board_codes(const SimBoardCodes &kept, const SimLineCodes &codes,
                                     const struct termios &attributes) {
    // Codes the board's format step refuses leave the line as it was.
    const bool accepted = codes.valid && (codes.parity <= 2 || codes.parity == 4) &&
                          (codes.stop_bits == 0 || codes.stop_bits == 2);
    if (!accepted || codes.speed != sim_serial_bit_rate(cfgetospeed(&attributes)) ||
        ((attributes.c_cflag & CSTOPB) != 0) != (codes.stop_bits == 2) ||
        !parity_agrees(codes.parity, attributes))
        return kept;
    return {true, codes.data_bits, codes.parity};
}

SimUartFormat sim_serial_board_format(const struct termios &attributes, const SimBoardCodes &codes) {
    SimUartFormat format = sim_serial_termios_format(attributes);
    if (!codes.taken || !parity_agrees(codes.parity, attributes)) return format;
    format.data_bits = static_cast<uint8_t>(codes.data_bits < 3 ? 5 + codes.data_bits : 8);
    format.parity = codes.parity == 0   ? SIM_UART_PARITY_EVEN
                    : codes.parity == 1 ? SIM_UART_PARITY_ODD
                                        : SIM_UART_PARITY_NONE;
    return format;
}
