// The simulated board's wiring, written once: one table of the parts on the board (where the
// board program reaches each, the model that answers there, the control lines wired to it), the
// serial line table, and the connections between the models that the table's rows make.
#pragma once

#include "sim/runtime/settings.h"

#include <cstdint>
#include <span>

// Chips on the SPI buses (spidevB.C: bus B, chip select C), also read by the control interface.
constexpr const char *SIM_METER_PATH = "/dev/spidev0.0"; // the metering IC
constexpr const char *SIM_PANEL_PATH = "/dev/spidev0.1"; // the OLED panel's controller
constexpr const char *SIM_ADC_PATH = "/dev/spidev1.0";   // the analog converter

// Control lines (kind 2 of the digital I/O device) wired to other chips: reset pins, and the
// panel's data/command select.
constexpr int SIM_METER_RESET_LINE = 2;
constexpr int SIM_PANEL_RESET_LINE = 3;
constexpr int SIM_RADIO_RESET_LINE = 4;
constexpr int SIM_PANEL_DC_LINE = 5;
constexpr int SIM_NO_LINE = -1;

// One part of the board and how the sim puts its model there.
struct SimBoardPart {
    const char *model;         // what answers there, "LM75 temperature sensor"
    const char *path;          // the board path the program opens (the bus, for a chip at an address);
                               // null for a part at the far end of a serial line
    uint16_t address;          // its 7-bit address on an I2C bus; 0 elsewhere
    int serial_line;           // the serial line it sits at the far end of (sim_serial_lines), or SIM_NO_LINE
    int reset_line;            // the control line on its reset pin, or SIM_NO_LINE
    int select_line;           // the control line on its data/command select, or SIM_NO_LINE
    void (*reset)(bool level); // takes the reset line's level; null without one
    // Puts the model there with the settings it starts from; false, said on standard error, when
    // it cannot.
    bool (*install)(const SimBoardPart &part, const SimSettings &settings);
};

// Every part, in the order the sim installs them: a model before the models it listens to.
std::span<const SimBoardPart> sim_board_parts();

// Hands a control line's new level to the part whose reset pin it is wired to (a listener of the
// digital I/O model).
void sim_wiring_control_line(int index, uint32_t level);
