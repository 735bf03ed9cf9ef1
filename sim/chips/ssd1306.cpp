// The SSD1306 panel controller model: command decoder, display RAM with its three addressing modes,
// and the mapping from RAM to the pixels of the mounted panel.
#include "sim/chips/ssd1306.h"

#include "sim/bus/spidev.h"
#include "sim/runtime/uptime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <linux/spi/spidev.h>
#include <mutex>

namespace {

using Clock = SimBoardClock;

std::mutex panel_mutex;
SimOledState panel;
std::atomic<bool (*)()> dc_hook{nullptr};
Clock::time_point reset_low_since;

// A command waiting for its parameter bytes.
struct PendingCommand {
    uint8_t command;
    uint8_t needed;
    uint8_t got;
    uint8_t params[6];
};
PendingCommand pending;

// Parameter bytes that follow each command of the set; all others stand alone.
uint8_t parameter_count(uint8_t command) {
    switch (command) {
    case 0x20: // memory addressing mode
    case 0x23: // fade out and blinking
    case 0x81: // contrast
    case 0x8D: // charge pump
    case 0xA8: // multiplex ratio
    case 0xD3: // display offset
    case 0xD5: // clock divide ratio and oscillator frequency
    case 0xD6: // zoom in
    case 0xD9: // pre-charge period
    case 0xDA: // COM pins hardware configuration
    case 0xDB: // VCOMH deselect level
        return 1;
    case 0x21: // column address window
    case 0x22: // page address window
    case 0xA3: // vertical scroll area
        return 2;
    case 0x29: // vertical and horizontal scroll set-up
    case 0x2A:
        return 5;
    case 0x26: // horizontal scroll set-up
    case 0x27:
        return 6;
    default:
        return 0;
    }
}

// The registers after a reset pulse; the RAM and the records are kept.
void reset_registers(SimOledState &s) {
    s.display_on = false;
    s.inverse = false;
    s.entire_on = false;
    s.charge_pump = false;
    s.segment_remap = false;
    s.com_reversed = false;
    s.scrolling = false;
    s.contrast = 0x7F;
    s.addressing = SIM_OLED_PAGE;
    s.page = 0;
    s.column = 0;
    s.column_start = 0;
    s.column_end = SIM_OLED_COLUMNS - 1;
    s.page_start = 0;
    s.page_end = SIM_OLED_PAGES - 1;
    s.start_line = 0;
    s.display_offset = 0;
    s.multiplex = 64;
    s.com_pins = 0x12;
    s.clock_divide = 0x80;
    s.precharge = 0x22;
    s.vcomh = 0x20;
    pending = {};
}

void execute(uint8_t command, const uint8_t *p) {
    SimOledState &s = panel;
    const bool page_mode = s.addressing == SIM_OLED_PAGE;
    if (command <= 0x0F) {
        if (page_mode) s.column = static_cast<uint8_t>((s.column & 0x70) | command);
    } else if (command <= 0x1F) {
        // Three bits of the higher nibble exist: 0x18..0x1F land on columns 0..127 again.
        if (page_mode) s.column = static_cast<uint8_t>(((command & 0x07) << 4) | (s.column & 0x0F));
    } else if (command >= 0x40 && command <= 0x7F) {
        s.start_line = command & 0x3F;
    } else if (command >= 0xB0 && command <= 0xBF) {
        if (page_mode) {
            s.page = command & 0x07;
            sim_log_add(s.page_selects, {sim_now_ns(), s.page});
        }
    } else if (command >= 0xC0 && command <= 0xCF) {
        s.com_reversed = (command & 0x08) != 0;
    } else {
        switch (command) {
        case 0x20:
            if ((p[0] & 0x03) != 0x03) s.addressing = p[0] & 0x03; // 11b is invalid and ignored
            break;
        case 0x21:
            s.column_start = p[0] & 0x7F;
            s.column_end = p[1] & 0x7F;
            if (!page_mode) s.column = s.column_start;
            break;
        case 0x22:
            s.page_start = p[0] & 0x07;
            s.page_end = p[1] & 0x07;
            if (!page_mode) s.page = s.page_start;
            break;
        case 0x2E:
            s.scrolling = false;
            break;
        case 0x2F:
            s.scrolling = true;
            break;
        case 0x81:
            s.contrast = p[0];
            break;
        case 0x8D:
            s.charge_pump = (p[0] & 0x04) != 0;
            break;
        case 0xA0:
        case 0xA1:
            s.segment_remap = command & 1;
            break;
        case 0xA4:
        case 0xA5:
            s.entire_on = command & 1;
            break;
        case 0xA6:
        case 0xA7:
            s.inverse = command & 1;
            break;
        case 0xA8:
            if ((p[0] & 0x3F) >= 15) s.multiplex = static_cast<uint8_t>((p[0] & 0x3F) + 1); // 0..14 invalid
            break;
        case 0xAE:
        case 0xAF:
            s.display_on = command & 1;
            break;
        case 0xD3:
            s.display_offset = p[0] & 0x3F;
            break;
        case 0xD5:
            s.clock_divide = p[0];
            break;
        case 0xD9:
            s.precharge = p[0];
            break;
        case 0xDA:
            s.com_pins = p[0];
            break;
        case 0xDB:
            s.vcomh = p[0];
            break;
        default: // scroll set-up, fade, zoom, NOP and the undefined codes change nothing drawn here
            break;
        }
    }
}

void command_byte(uint8_t byte) {
    SimOledState &s = panel;
    if (s.commands.size() < SIM_OLED_MAX_COMMANDS)
        s.commands.push_back(byte);
    else
        ++s.commands_dropped;
    if (pending.got < pending.needed) {
        pending.params[pending.got++] = byte;
        if (pending.got == pending.needed) execute(pending.command, pending.params);
        return;
    }
    pending = {byte, parameter_count(byte), 0, {}};
    if (pending.needed == 0) execute(byte, pending.params);
}

// Writes one column byte at the pointer and moves the pointer as the addressing mode says.
void data_byte(uint8_t byte) {
    SimOledState &s = panel;
    ++s.data_bytes;
    s.ram[s.page & 0x07][s.column & 0x7F] = byte;
    switch (s.addressing) {
    case SIM_OLED_HORIZONTAL:
        if (s.column == s.column_end) {
            s.column = s.column_start;
            s.page = s.page == s.page_end ? s.page_start : static_cast<uint8_t>((s.page + 1) & 0x07);
        } else {
            s.column = static_cast<uint8_t>((s.column + 1) & 0x7F);
        }
        break;
    case SIM_OLED_VERTICAL:
        if (s.page == s.page_end) {
            s.page = s.page_start;
            s.column =
                s.column == s.column_end ? s.column_start : static_cast<uint8_t>((s.column + 1) & 0x7F);
        } else {
            s.page = static_cast<uint8_t>((s.page + 1) & 0x07);
        }
        break;
    default: // page addressing: the column wraps within its page
        s.column = static_cast<uint8_t>((s.column + 1) & 0x7F);
        break;
    }
}

void record_fault(std::string fault) {
    ++panel.refused;
    if (panel.faults.size() < SIM_OLED_MAX_FAULTS) panel.faults.push_back(std::move(fault));
}

// Why a frame is not one the panel driver may send, or empty when it is.
std::string transfer_fault(const SimSpiSettings &device, const SimSpiTransfer *t, size_t count) {
    if (device.mode != SPI_MODE_0)
        return "SPI mode " + std::to_string(device.mode) + ", the panel takes mode 0";
    if (count != 1) return std::to_string(count) + " transfers in one frame, the panel takes one byte each";
    if (t->len != 1) return std::to_string(t->len) + " bytes in one transfer, the panel takes one byte each";
    if (t->bits_per_word != 8) return std::to_string(t->bits_per_word) + " bits per word, the panel takes 8";
    if (t->speed_hz != SIM_OLED_SPEED_HZ)
        return std::to_string(t->speed_hz) + " Hz, the panel is driven at " +
               std::to_string(SIM_OLED_SPEED_HZ) + " Hz";
    if (t->tx == nullptr) return "a read: the panel has no output";
    return {};
}

int panel_frame(void *, const SimSpiSettings &device, const SimSpiTransfer *t, size_t count) {
    // D/C is sampled with the byte, outside the panel's lock (the hook takes the I/O model's lock).
    bool (*hook)() = dc_hook.load();
    const bool data = hook != nullptr && hook();
    std::lock_guard lock(panel_mutex);
    std::string fault = transfer_fault(device, t, count);
    if (fault.empty() && panel.in_reset) fault = "a byte while the reset line is low";
    if (!fault.empty()) {
        record_fault(std::move(fault));
        return -EIO;
    }
    if (t->rx != nullptr) t->rx[0] = 0; // nothing drives the input line
    if (data)
        data_byte(t->tx[0]);
    else
        command_byte(t->tx[0]);
    return 0;
}

// The COM signal on physical row `row` (0 at the COM0 edge) for a COM pins configuration: the
// panel's rows alternate between the two pin banks, which the alternative configuration matches.
int com_of_row(int row, uint8_t com_pins) {
    const bool alternative = (com_pins & 0x10) != 0;
    const bool left_right = (com_pins & 0x20) != 0;
    if (alternative) return left_right ? row ^ 1 : row;
    const bool upper_bank = ((row & 1) != 0) != left_right;
    return (upper_bank ? 32 : 0) + (row >> 1);
}

} // namespace

void sim_ssd1306_install(const char *path, bool (*dc_level)()) {
    {
        std::lock_guard lock(panel_mutex);
        panel = {};
        reset_registers(panel);
    }
    dc_hook.store(dc_level);
    sim_spidev_install(path, {nullptr, panel_frame});
}

void sim_ssd1306_reset_line(bool level) {
    std::lock_guard lock(panel_mutex);
    const auto now = Clock::now();
    if (!level) {
        if (!panel.in_reset) reset_low_since = now;
        panel.in_reset = true;
        reset_registers(panel);
        return;
    }
    if (!panel.in_reset) return;
    panel.in_reset = false;
    ++panel.resets;
    panel.last_reset_low_us = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - reset_low_since).count());
    panel.commands.clear();
    panel.commands_dropped = 0;
    panel.page_selects = {};
    panel.data_bytes = 0;
}

void sim_ssd1306_reset() {
    sim_ssd1306_reset_line(false);
    sim_ssd1306_reset_line(true);
}

SimOledState sim_ssd1306_state() {
    std::lock_guard lock(panel_mutex);
    return panel;
}

void sim_ssd1306_clear_log() {
    std::lock_guard lock(panel_mutex);
    panel.commands.clear();
    panel.commands_dropped = 0;
    panel.faults.clear();
    panel.refused = 0;
}

SimOledPicture sim_ssd1306_picture(const SimOledState &s) {
    SimOledPicture picture{};
    if (!s.display_on || !s.charge_pump || s.in_reset) return picture;

    // Row counter k (RAM row start_line + k) for each COM signal, or -1 where no row is driven.
    const int rows = s.multiplex;
    int counter_of_com[SIM_OLED_ROWS];
    for (int &k : counter_of_com)
        k = -1;
    for (int k = 0; k < rows; ++k) {
        const int normal = k - s.display_offset;
        const int com = s.com_reversed ? rows - 1 - normal : normal;
        counter_of_com[(com % SIM_OLED_ROWS + SIM_OLED_ROWS) % SIM_OLED_ROWS] = k;
    }

    const uint8_t lit_level = static_cast<uint8_t>(48 + s.contrast * 207 / 255);
    for (int y = 0; y < SIM_OLED_ROWS; ++y) {
        // The module sits so that COM63 is the top row and segment 127 the leftmost column.
        const int k = counter_of_com[com_of_row(SIM_OLED_ROWS - 1 - y, s.com_pins)];
        if (k < 0) continue;
        const size_t ram_row = static_cast<size_t>(s.start_line + k) % SIM_OLED_ROWS; // k >= 0 here
        const auto &page = s.ram[ram_row / 8];
        const size_t picture_row = static_cast<size_t>(y) * SIM_OLED_COLUMNS;
        for (size_t x = 0; x < SIM_OLED_COLUMNS; ++x) {
            const size_t segment = SIM_OLED_COLUMNS - 1 - x;
            const size_t column = s.segment_remap ? SIM_OLED_COLUMNS - 1 - segment : segment;
            const bool bit = (page[column] >> (ram_row % 8)) & 1;
            if (s.entire_on || bit != s.inverse) picture[picture_row + x] = lit_level;
        }
    }
    return picture;
}
