// Model of the panel's SSD1306 controller behind spidev: each byte is a command or display data by
// the level of the D/C line at that moment; 128 x 64 display RAM; the picture the mounted panel shows.
#pragma once

#include "sim/chips/traffic_log.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int SIM_OLED_COLUMNS = 128;
constexpr int SIM_OLED_PAGES = 8;
constexpr int SIM_OLED_ROWS = 64;
constexpr size_t SIM_OLED_MAX_COMMANDS = 4096; // command bytes kept in the log
constexpr size_t SIM_OLED_MAX_FAULTS = 64;

// The transfers the panel takes: SPI mode 0, 8-bit words, 1 MHz, one byte per transfer.
constexpr uint32_t SIM_OLED_SPEED_HZ = 1000000;

enum SimOledAddressing : uint8_t { SIM_OLED_HORIZONTAL = 0, SIM_OLED_VERTICAL = 1, SIM_OLED_PAGE = 2 };

// A page-address command (B0..B7) taken in page addressing mode, with its time (sim_now_ns()).
struct SimOledPageSelect {
    int64_t time_ns;
    uint8_t page;
};

struct SimOledState {
    std::array<std::array<uint8_t, SIM_OLED_COLUMNS>, SIM_OLED_PAGES> ram; // [page][column], bit 0 on top
    // The controller's registers, at their reset values until commands change them.
    bool display_on;                  // AE/AF
    bool inverse;                     // A6/A7
    bool entire_on;                   // A4/A5: every pixel lit whatever the RAM holds
    bool charge_pump;                 // 8D: the module has no other panel supply, so off means dark
    bool segment_remap;               // A0/A1: column 127 on segment 0
    bool com_reversed;                // C0/C8: scan from COM[N-1] to COM0
    bool scrolling;                   // 2E/2F (kept, not animated)
    uint8_t contrast;                 // 81
    uint8_t addressing;               // 20: SimOledAddressing
    uint8_t page, column;             // the RAM pointer
    uint8_t column_start, column_end; // 21: window of the horizontal and vertical modes
    uint8_t page_start, page_end;     // 22
    uint8_t start_line;               // 40..7F
    uint8_t display_offset;           // D3
    uint8_t multiplex;                // A8: rows driven, 16..64
    uint8_t com_pins;                 // DA
    uint8_t clock_divide;             // D5
    uint8_t precharge;                // D9
    uint8_t vcomh;                    // DB
    // The reset line and the record of what came over the bus.
    bool in_reset;                               // the line is low: the chip ignores the bus
    uint64_t resets;                             // rising edges of the line
    uint32_t last_reset_low_us;                  // how long the line was last held low
    uint64_t data_bytes;                         // display data bytes since the last reset
    std::vector<uint8_t> commands;               // command and parameter bytes since the last reset, in order
    uint64_t commands_dropped;                   // command bytes past SIM_OLED_MAX_COMMANDS
    SimLog<SimOledPageSelect, 256> page_selects; // since the last reset, the newest kept
    std::vector<std::string> faults;             // transfers refused, and why (the first SIM_OLED_MAX_FAULTS)
    uint64_t refused;                            // every refused transfer
};

// Serves `path` (the board's "/dev/spidev0.1") with the panel, powered up with its reset state and
// blank RAM. `dc_level` reads the D/C line (true: data) at each byte; it is called with the SPI
// device's lock held but not the panel's, so it may take the digital I/O model's lock. Null reads
// the line as 0. A transfer other than the driver's (SPI mode 0, 8-bit words, 1 MHz, one byte per
// chip select), or a byte while the reset line is low, fails with EIO and is recorded in `faults`.
void sim_ssd1306_install(const char *path, bool (*dc_level)());

// The reset line (active low): while low the chip ignores the bus and its registers take their reset
// values; the RAM keeps its contents. Safe to call with the caller's own lock held.
void sim_ssd1306_reset_line(bool level);
// A complete reset pulse.
void sim_ssd1306_reset();

SimOledState sim_ssd1306_state();

// Forgets the recorded commands and faults.
void sim_ssd1306_clear_log();

// What a person sees on the panel in `state`: pixel (x, y) at [y * SIM_OLED_COLUMNS + x], y = 0 the
// top row; 0 for a dark pixel, its brightness (1..255, after the contrast) for a lit one. The module
// is mounted the usual way: segment remap and reversed COM scan show the RAM upright, and its rows
// alternate between the controller's two COM pin banks.
using SimOledPicture = std::array<uint8_t, SIM_OLED_COLUMNS * SIM_OLED_ROWS>;
SimOledPicture sim_ssd1306_picture(const SimOledState &state);
