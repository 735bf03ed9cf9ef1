// Supervision of the Zigbee radio module on serial port 5: one reset, then a check that the module
// answers in API mode, the command-mode reconfiguration when it does not, the outcome in 40004.
#pragma once

#include <cstdint>

constexpr uint16_t ZIGBEE_STATE_API = 1;            // the module confirmed API mode
constexpr uint16_t ZIGBEE_STATE_RECONFIGURED = 255; // the command-mode sequence was run

constexpr int ZIGBEE_REPLY_TIMEOUT_MS = 1000; // each of the two waits for a reply
constexpr int ZIGBEE_STEP_PAUSE_MS = 100;     // after the first two command-mode steps
constexpr int ZIGBEE_CYCLE_PAUSE_MS = 100;    // between two checks
constexpr int ZIGBEE_RESET_LOW_MS = 10;

// Sends the AT command frame "AP 1" up to two times: 1 when a reply confirmed API mode, else 0.
int zigbee_check_api_mode(int fd);

// The command-mode sequence: "+++", then factory settings, API mode 1, stack profile 2 and a
// write to memory, then leaving command mode. 1 when all three steps passed, 0 at the first step
// whose reply differed (silence passes).
int zigbee_configure_api_mode(int fd);

// Pulses the module's reset line: low for 10 ms, then high, where it stays.
void zigbee_reset();

// Thread entry of the supervision (argument not used); returns a null pointer once a stop is
// requested (core/stop.h).
void *zigbee_thread(void *);
