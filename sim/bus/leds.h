// The three status LEDs of the simulated board: the LED class files under the board root
// (sys/class/leds/{red,green,blue}/brightness), watched so that every write is recorded with its time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimLedChange {
    uint64_t n;        // from 0, in the order seen
    int64_t time_ns;   // sim_now_ns() when the write was seen
    std::string led;   // "red", "green" or "blue"
    std::string value; // the file's content without its line end
};

// Creates missing brightness files with "0\n" and starts watching them. False when they cannot be made.
bool sim_leds_install();

// Ends the watcher; the files and the history stay.
void sim_leds_stop();

// The current content of an LED's file, without its line end ("" when unreadable).
std::string sim_led_value(const char *led);

// The recorded writes, oldest first (at most the last 4096).
std::vector<SimLedChange> sim_led_history();
// The recorded writes numbered `since` and later, oldest first; `next` receives the number the next
// write will get.
std::vector<SimLedChange> sim_led_history_since(uint64_t since, uint64_t *next);
