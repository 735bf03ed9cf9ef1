// Model of the digital I/O device /dev/dido: 12 inputs, 10 outputs, 4 pulse counters on inputs
// DI1..DI4 and 6 control lines, answering the driver's 'G' requests. It refuses a request of
// another number, size, kind or index, and records every request with its time.
#pragma once

#include <cstdint>
#include <vector>

constexpr int SIM_DIDO_INPUTS = 12;
constexpr int SIM_DIDO_OUTPUTS = 10;
constexpr int SIM_DIDO_COUNTERS = 4;
constexpr int SIM_DIDO_CONTROLS = 6;
constexpr int SIM_DIDO_HISTORY = 256;   // drives kept per line
constexpr int SIM_DIDO_REQUESTS = 4096; // requests kept

// The control lines by index, named after the board signals they drive.
constexpr const char *SIM_DIDO_CONTROL_NAMES[SIM_DIDO_CONTROLS] = {
    "voice_prompt", "rtu_start", "meter_reset", "oled_reset", "zigbee_reset", "oled_dc"};

struct SimDidoDrive {
    int64_t time_ns; // sim_now_ns()
    uint32_t level;
};

struct SimDidoLine {
    bool driven;                       // a level has been set since the model started
    uint32_t level;                    // the last level set
    uint64_t drives;                   // how many times it was set
    std::vector<SimDidoDrive> history; // the last SIM_DIDO_HISTORY drives, oldest first
};

struct SimDidoState {
    int open_files;                   // descriptors open now
    uint64_t opens;                   // opens so far
    uint64_t requests;                // requests so far
    uint32_t inputs[SIM_DIDO_INPUTS]; // what the driver answers: 0 off, anything else on
    uint32_t counters[SIM_DIDO_COUNTERS];
    SimDidoLine outputs[SIM_DIDO_OUTPUTS];
    SimDidoLine controls[SIM_DIDO_CONTROLS];
};

struct SimDidoRequest {
    uint64_t seq; // from 0, in the order received
    int64_t time_ns;
    unsigned long request;
    uint8_t record[8]; // the record as received
    int result;        // 0, or the negative errno it was refused with
    uint32_t answer;   // the value written back by a reading request
};

// Registers the device with every input off, every counter and output at 0, no line driven and
// nothing wired to the control lines yet.
void sim_dido_install();

// Back doors of the plant. An index out of range is refused with false. An input of DI1..DI4
// going from off to on counts one pulse on its counter.
bool sim_dido_set_input(int index, uint32_t value);
bool sim_dido_set_counter(int index, uint32_t total);
bool sim_dido_add_pulses(int index, uint32_t pulses);

SimDidoState sim_dido_state();

// The level last driven on a control line (0 before any drive).
uint32_t sim_dido_control_level(int index);

// Calls `listener` after every drive of a control line, outside the model's lock, so chips wired
// to the line (reset pins) can follow it. At most four listeners.
void sim_dido_on_control(void (*listener)(int index, uint32_t level));
// The requests kept with a sequence number of at least `since`, oldest first; `next` receives the
// sequence number the next request will get.
std::vector<SimDidoRequest> sim_dido_requests(uint64_t since, uint64_t *next = nullptr);
