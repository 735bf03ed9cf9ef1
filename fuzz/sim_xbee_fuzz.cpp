// Bytes from the board into the radio module model: API frames in each API mode, command lines.
#include "sim/modules/xbee.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

// The first byte picks the API mode, the reply setting and whether to enter command mode first;
// the rest arrives in pieces whose sizes the data gives.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t config = data[0];
    sim_xbee_install({nullptr, nullptr}, {static_cast<uint16_t>(config % 3), 2, 1, 2});
    SimXbeeSettings settings;
    settings.reply = static_cast<SimXbeeReply>((config / 3) % 5);
    settings.reply_delay_ms = 0;
    settings.split_gap_ms = 0;
    sim_xbee_configure(settings);
    if (config & 0x80) {
        const uint8_t plus[3] = {'+', '+', '+'};
        sim_xbee_receive(plus, 3);
        for (int i = 0; i < 50 && !sim_xbee_state().command_mode; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    size_t at = 1;
    while (at < size) {
        const size_t piece = 1 + data[at] % 32;
        const size_t count = piece < size - at ? piece : size - at;
        sim_xbee_receive(data + at, count);
        at += count;
    }
    const SimXbeeState state = sim_xbee_state();
    if (state.events.size() > SIM_XBEE_MAX_EVENTS) __builtin_trap();
    return 0;
}
