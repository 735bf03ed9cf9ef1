// Model of the board's Zigbee radio module, a Digi XBee: API frames (mode 1, or 2 with escapes), the
// "+++" command mode with its guard times and the AT commands the board uses, on a byte stream.
// Replies go out through a callback from the model's own thread, after the module's reply delay;
// test settings make it silent, answer with a bad status or checksum, or split its writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t SIM_XBEE_MAX_EVENTS = 512;

enum class SimXbeeReply : uint8_t {
    ANSWER,       // as the module does
    SILENT,       // the module acts on what it receives but sends nothing
    BAD_STATUS,   // AT commands are refused: status 1 in API responses, "ERROR\r" in command mode
    BAD_CHECKSUM, // API frames go out with their checksum off by one
    SPLIT,        // every write goes out in two pieces, split_gap_ms apart
};

struct SimXbeeSettings {
    SimXbeeReply reply = SimXbeeReply::ANSWER;
    uint16_t reply_delay_ms = 5; // from the end of a command to its reply
    uint16_t split_gap_ms = 100;
};

// The module's parameters, as AT commands name them.
struct SimXbeeParameters {
    uint16_t ap = 1;    // API mode: 0 transparent, 1 API, 2 API with escapes
    uint16_t zs = 2;    // Zigbee stack profile
    uint16_t gt = 1000; // guard time around "+++", ms
    uint16_t ct = 100;  // command mode timeout, 100 ms units
};
constexpr SimXbeeParameters SIM_XBEE_FACTORY = {0, 0, 1000, 100}; // what ATRE restores

// Each parameter: its AT command, where it is kept, the width of its value in API frames, its range.
struct SimXbeeParameter {
    char name[3];
    uint16_t SimXbeeParameters::*field;
    uint8_t width;
    uint16_t low, high;
};
inline constexpr SimXbeeParameter SIM_XBEE_PARAMETERS[] = {
    {"AP", &SimXbeeParameters::ap, 1, 0, 2},
    {"ZS", &SimXbeeParameters::zs, 1, 0, 2},
    {"GT", &SimXbeeParameters::gt, 2, 1, 0x0CE4},
    {"CT", &SimXbeeParameters::ct, 2, 2, 0x1770},
};

struct SimXbeeEvent {
    enum Kind : uint8_t {
        FRAME,        // an API frame received (bytes: the whole frame)
        BAD_FRAME,    // a frame with a wrong checksum or length, dropped
        COMMAND,      // a command-mode line received (bytes: its text without the carriage return)
        DATA,         // radio data in transparent mode, bytes between frames in API mode ("+++" too)
        SENT,         // one write of the module (bytes: what it wrote)
        COMMAND_MODE, // entered (bytes "enter") or left ("leave", "timeout") command mode
        RESET,        // the module came out of reset
    };
    uint64_t n;      // from 0, in the order recorded since the model was installed
    int64_t time_ns; // sim_now_ns() when it happened
    Kind kind;
    std::vector<uint8_t> bytes;
};

struct SimXbeeState {
    SimXbeeSettings settings;
    SimXbeeParameters active; // in use
    SimXbeeParameters stored; // in non-volatile memory, loaded at reset
    bool command_mode;
    bool in_reset;
    uint64_t bytes_received, bytes_sent, resets;
    std::vector<SimXbeeEvent> events; // the latest SIM_XBEE_MAX_EVENTS
};

// Where the module's bytes go. `send` is called from the model's thread, never while a model call
// is running, and never again for a link once sim_xbee_install has replaced it.
struct SimXbeeLink {
    void *context;
    void (*send)(void *context, const uint8_t *bytes, size_t count);
};

// Powers the module up with `stored` in its memory, a fresh record and default settings, replying
// through `link` (a null send drops the replies).
void sim_xbee_install(SimXbeeLink link, SimXbeeParameters stored = {});

// Ends the model's reply thread (replies still due are dropped); a later install starts it again.
void sim_xbee_stop();

// Bytes from the board, as they arrive on the module's serial input.
void sim_xbee_receive(const uint8_t *bytes, size_t count);

// The reset line (active low): held low the module ignores its input and sends nothing; on the
// rising edge it restarts from its stored parameters and, in API mode, reports a hardware reset.
// Safe to call with the caller's own lock held.
void sim_xbee_reset_line(bool level);
// A complete reset pulse.
void sim_xbee_reset();

void sim_xbee_configure(const SimXbeeSettings &settings);
// Sets the parameters in use and in memory, as if the module had been configured so.
void sim_xbee_set_parameters(const SimXbeeParameters &parameters);
void sim_xbee_clear_log();
SimXbeeState sim_xbee_state();

// The reply mode's name in the control interface ("answer", "silent", "bad_status", "bad_checksum",
// "split"), and back; false for an unknown name.
const char *sim_xbee_reply_name(SimXbeeReply reply);
bool sim_xbee_reply_parse(const std::string &name, SimXbeeReply &reply);
