// The simulated board's wiring, written once: the board path of each chip model, the serial lines,
// and the digital I/O device's control lines that reach other chips.
#pragma once

#include <cstdint>

// Chips on the SPI buses (spidevB.C: bus B, chip select C).
constexpr const char *SIM_METER_PATH = "/dev/spidev0.0"; // the metering IC
constexpr const char *SIM_PANEL_PATH = "/dev/spidev0.1"; // the OLED panel's controller
constexpr const char *SIM_ADC_PATH = "/dev/spidev1.0";   // the analog converter

// Chips on the I2C buses, at their 7-bit addresses.
constexpr const char *SIM_LED_DRIVER_BUS = "/dev/i2c-0";
constexpr uint16_t SIM_LED_DRIVER_ADDRESS = 0x32;
constexpr const char *SIM_SENSOR_BUS = "/dev/i2c-1"; // the temperature sensor
constexpr uint16_t SIM_SENSOR_ADDRESS = 0x48;

// Control lines (kind 2 of the digital I/O device) wired to other chips: reset pins, and the
// panel's data/command select.
constexpr int SIM_METER_RESET_LINE = 2;
constexpr int SIM_PANEL_RESET_LINE = 3;
constexpr int SIM_RADIO_RESET_LINE = 4;
constexpr int SIM_PANEL_DC_LINE = 5;

// Hands a control line's new level to the chip it is wired to (a listener of the digital I/O model).
void sim_wiring_control_line(int index, uint32_t level);

// The level of the panel's data/command select: true for display data.
bool sim_wiring_panel_dc();

// Connects the radio module's model to the far end of the Zigbee serial line, both ways.
void sim_wiring_connect_radio();
