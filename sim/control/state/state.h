// The models' state and the map's values as JSON, each built in one place: the routes answer with
// it, and the event stream (events.cpp) puts it into its snapshot.
#pragma once

#include "sim/bus/spidev.h"
#include "sim/chips/adc.h"
#include "sim/chips/ade7878.h"
#include "sim/expansion/can_nodes.h"
#include "sim/chips/dido.h"
#include "sim/chips/lm75.h"
#include "sim/chips/watchdog.h"
#include "sim/modules/xbee.h"
#include "sim/control/http/http.h"
#include "sim/lines/serial_relay.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

// {"board_time": "YYYY-MM-DDTHH:MM:SSZ", "unix", "offset_s"}
nlohmann::json state_clock_json(const struct timespec &board_now);
// The 32-bit float at `ref` (low word first), null when it is not a finite number.
nlohmann::json state_float_json(uint16_t ref);
// open, keepalives, timeout_s, bites: the watchdog without the times of its keep-alives.
nlohmann::json state_watchdog_json(const SimWatchdogState &s);

// The status LEDs' values: {"red", "green", "blue"}.
nlohmann::json state_leds_json();
// celsius, answering, configuration: the sensor without the writes it received.
nlohmann::json state_temperature_json(const SimTemperatureState &s);

// An SPI device node with the settings the board gave it: path, mode, bits_per_word, max_speed_hz.
nlohmann::json state_spi_device_json(const char *path);
// A model's faults: {"total", "recent"}.
nlohmann::json state_faults_json(const SimFaultLog &faults);
// {"channels": [{"channel": 1.., "count", "milliamps", "conversions"}], "failing", "device"}
nlohmann::json state_adc_json(const SimAdcState &s);
// The phases by their names in the JSON: "a", "b", "c".
constexpr const char *STATE_PHASE_NAMES[] = {"a", "b", "c"};
// {"frequency", "phases": {"a", "b", "c"}}: each phase's values with the powers they give.
nlohmann::json state_mains_json(const SimMains &mains);

// A line's level: null until driven.
nlohmann::json state_dido_level_json(const SimDidoLine &line);
// open_files, opens, requests, inputs, counters, outputs and control lines (null until driven).
nlohmann::json state_dido_json(const SimDidoState &s);

// An expansion node's tables by their names in the JSON, in the model's order.
constexpr const char *STATE_CAN_TABLE_NAMES[SIM_CAN_TABLES] = {"coils", "discrete_inputs", "input_registers",
                                                               "holding_registers"};
// Bytes as an array of numbers.
nlohmann::json state_bytes_json(const uint8_t *bytes, size_t count);
// An expansion node: its faults, counters, last request and tables.
nlohmann::json state_can_node_json(uint8_t node, const SimCanNodeState &s);

// The board side's line settings, or null before the board has set the line.
nlohmann::json state_serial_settings_json(const SimSerialStatus &s);
// The settings of a line's two ends: `master` ("19200 8E1", null while unknown), `board`
// ("9600 8N1"), `mismatch`, and `line_check`, what a user reads of them (null without a terminal).
nlohmann::json state_serial_ends_json(const SimSerialStatus &s, bool has_terminal);
// "rs485-1" for the terminal "serial/rs485-1": the line's name in the fault routes' paths.
const char *state_serial_terminal_name(const SimSerialLineInfo &info);
// A line's faults: {"line", "armed", "injected", "frames": {"requests", "replies"}}.
nlohmann::json state_serial_faults_json(int line);

// A parameter's member in the JSON: "ap" for AP, and so on.
std::string state_zigbee_parameter_key(const SimXbeeParameter &parameter);
// The radio module's settings, parameters and counters, as a PUT answers them.
nlohmann::json state_zigbee_settings_json(const SimXbeeState &s);
// The same with the events `events` selects.
nlohmann::json state_zigbee_json(const SimXbeeState &s, const ControlLogQuery &events);

// A digest of every word of the four tables, calibration images included, so that any change in
// the map, also in registers the snapshot does not carry, makes a new event.
uint32_t state_map_digest();
// The same without the `skip_count` input registers from reference `skip_first` (the clock
// fields, which change every second on their own and reach the panel by themselves).
uint32_t state_map_digest(uint16_t skip_first, size_t skip_count);
