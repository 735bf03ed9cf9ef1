// The board's digital I/O device /dev/dido: inputs, outputs, pulse counters and control lines,
// reached through one shared descriptor with a use count.
#pragma once

#include "platform/dido_ioctl.h"

#include <cstdint>

constexpr int DIDO_INPUT_COUNT = 12;  // DI1..DI12; records 0..3 also address the pulse counters
constexpr int DIDO_OUTPUT_COUNT = 10; // DO1..DO10
constexpr int DIDO_COUNTER_COUNT = 4;

// The line tables. Kinds and indices never change; the value words hold the last level driven or
// the last answer, and are only touched through the operations below.
extern DidoLine dido_input_lines[DIDO_INPUT_COUNT];
extern DidoLine dido_output_lines[DIDO_OUTPUT_COUNT + 1]; // the last record is never driven

// The control lines (kind 2), each driven by one thread.
extern DidoLine voice_prompt_line; // 2/0
extern DidoLine rtu_start_line;    // 2/1
extern DidoLine meter_reset_line;  // 2/2
extern DidoLine oled_reset_line;   // 2/3
extern DidoLine zigbee_reset_line; // 2/4
extern DidoLine oled_dc_line;      // 2/5

// Takes one use of the device, opening it when it is not open: 1, or 0 after "open device failed.".
int dido_open();
// Releases one use; the last one closes the device.
void dido_close();
// One use each, for the inputs and for the outputs.
void di_open();
void do_open();

// Drives an output or control line to level: 1 when sent, 0 for a null record or a closed device.
int dido_set_line(DidoLine *line, uint8_t level);
// The state of an input: 1 on, 0 off (also when the device is not open).
uint8_t dido_get_input(DidoLine *line);
// The running total of pulse counter n (below 12): the driver's answer, or the record's last value
// when the request cannot be made or fails.
uint32_t dido_get_counter(uint16_t n);
// Resets pulse counter n: 0, or -1 when the request cannot be made or fails.
int dido_clear_counter(uint16_t n);
// Reads the 12 inputs into states[0..11]: 12 (0 without a buffer).
int dido_read_inputs(uint8_t *states);
// Drives the 10 outputs from levels[0..9]: 10 (0 without a buffer).
int dido_write_outputs(const uint8_t *levels);
// Hands the caller's record to the driver as request 1: 1 when sent, 0 otherwise.
int dido_request1(DidoLine *line);

// The shared descriptor (0 or less: not open) and its number of users.
struct DidoDeviceState {
    int fd;
    int use_count;
};
DidoDeviceState dido_device_state();
