// RTU frame delimiting: the silence between hand-overs, as far as the UART's FIFO lets it be told,
// and the lengths the function codes imply.
#include "modbus/rtu_framer.h"

#include "core/crc16.h"
#include "modbus/engine.h"
#include "modbus/service_function.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr int CRC_BYTES = 2;
constexpr int FIXED_REQUEST_BYTES = 8; // unit, function, address, quantity or value, CRC

// Function 0x89: group in byte 3, command in byte 4; two commands carry data after the header.
constexpr uint8_t SERVICE_WRITE_CAL = 4;
constexpr int AI_CALIBRATION_BYTES = 256;   // the whole analog calibration block
constexpr int METER_CALIBRATION_BYTES = 80; // twenty words of the metering calibration

// Hand-overs longer than this are only ever a backlog; their exact size no longer tells anything.
constexpr size_t BACKLOG_BYTES = 4096;

struct SpeedRate {
    speed_t constant;
    uint32_t rate;
};
constexpr SpeedRate speed_rates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

// How long after the last byte collected the next one can still turn up: one that starts within
// the silence lands a character later and may then wait in the FIFO until it fills.
int64_t arrival_allowance_ns(const RtuLineTiming &timing) {
    return timing.silence_ns + (RTU_UART_FIFO_BYTES - 1 + std::max(1, RTU_UART_IDLE_CHARS)) * timing.char_ns;
}

void clear(RtuFramer *framer) {
    framer->length = 0;
    framer->excess = 0;
    framer->doubt_at = 0;
}

// Hands the bytes before the apparent silence over as a frame of their own; the rest stays under way.
void split_at_doubt(RtuFramer *framer, RtuFrameSink sink, void *context) {
    const uint16_t count = framer->doubt_at;
    sink(context, framer->frame, count);
    std::memmove(framer->frame, framer->frame + count, framer->length - count);
    framer->length = static_cast<uint16_t>(framer->length - count);
    framer->doubt_at = 0;
}

// A frame with an apparent silence inside it that fails its CRC was two frames.
void finish(RtuFramer *framer, RtuFrameSink sink, void *context) {
    if (framer->excess > 0) {
        framer->dropped_bytes += framer->length + framer->excess;
    } else if (framer->length > 0) {
        if (framer->doubt_at > 0 && crc16_modbus(framer->frame, framer->length) != 0)
            split_at_doubt(framer, sink, context);
        sink(context, framer->frame, framer->length);
    }
    clear(framer);
}

// Whether the frame under way falls short of the length its function code implies, or cannot tell yet.
bool short_of_length(const RtuFramer *framer) {
    const int expected = rtu_expected_length(framer->frame, framer->length);
    return framer->excess == 0 && (expected == 0 || expected > framer->length);
}

// Whether the bytes from `from` on are a frame of their own: at the length their function code
// implies, with a good CRC.
bool complete_from(const RtuFramer *framer, uint16_t from) {
    const uint8_t *frame = framer->frame + from;
    const auto length = static_cast<uint16_t>(framer->length - from);
    return length > 0 && rtu_expected_length(frame, length) == length && crc16_modbus(frame, length) == 0;
}

// After each byte: the frame under way is complete at its function code's length with a good CRC.
// When an apparent silence fell inside it, the bytes after the silence may instead turn out to be
// a frame of their own, complete, or the whole may reach its length with a bad CRC.
void settle(RtuFramer *framer, RtuFrameSink sink, void *context) {
    while (framer->excess == 0 && framer->length > 0) {
        if (complete_from(framer, 0)) {
            finish(framer, sink, context);
            return;
        }
        if (framer->doubt_at == 0) return;
        if (!complete_from(framer, framer->doubt_at) &&
            rtu_expected_length(framer->frame, framer->length) != framer->length)
            return;
        split_at_doubt(framer, sink, context);
    }
}

} // namespace

RtuLineTiming rtu_line_timing(uint32_t bit_rate, int data_bits, bool parity, int stop_bits) {
    if (bit_rate == 0) bit_rate = 9600;
    const int64_t bits = 1 + std::clamp(data_bits, 5, 8) + (parity ? 1 : 0) + std::clamp(stop_bits, 1, 2);
    const int64_t rate = bit_rate;
    const int64_t char_ns = (bits * 1'000'000'000 + rate / 2) / rate;
    const int64_t silence_ns = bit_rate > RTU_FIXED_SILENCE_ABOVE
                                   ? RTU_FIXED_SILENCE_NS
                                   : (7 * bits * 1'000'000'000 + rate) / (2 * rate);
    return {char_ns, silence_ns};
}

RtuLineTiming rtu_line_timing_of(const struct termios &attributes) {
    const speed_t speed = cfgetospeed(&attributes);
    uint32_t rate = 0;
    for (const SpeedRate &entry : speed_rates)
        if (entry.constant == speed) rate = entry.rate;
    int data_bits = 8;
    switch (attributes.c_cflag & CSIZE) {
    case CS5:
        data_bits = 5;
        break;
    case CS6:
        data_bits = 6;
        break;
    case CS7:
        data_bits = 7;
        break;
    default:
        break;
    }
    return rtu_line_timing(rate, data_bits, (attributes.c_cflag & PARENB) != 0,
                           (attributes.c_cflag & CSTOPB) ? 2 : 1);
}

int rtu_expected_length(const uint8_t *frame, uint16_t length) {
    if (frame == nullptr || length < 2) return 0;
    switch (frame[1]) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS:
    case FC_WRITE_SINGLE_COIL:
    case FC_WRITE_SINGLE_REGISTER:
        return FIXED_REQUEST_BYTES;
    case FC_WRITE_MULTIPLE_COILS:
    case FC_WRITE_MULTIPLE_REGISTERS: // unit, function, address, quantity, byte count, data, CRC
        return length < 7 ? 0 : 7 + frame[6] + CRC_BYTES;
    case SERVICE_FUNCTION:
        if (length < 5) return 0;
        if (frame[4] == SERVICE_WRITE_CAL && frame[3] == SERVICE_GROUP_AI)
            return SERVICE_HEADER_LENGTH + AI_CALIBRATION_BYTES + CRC_BYTES;
        if (frame[4] == SERVICE_WRITE_CAL && frame[3] == SERVICE_GROUP_METER)
            return SERVICE_HEADER_LENGTH + METER_CALIBRATION_BYTES + CRC_BYTES;
        return SERVICE_HEADER_LENGTH + CRC_BYTES;
    default:
        return -1;
    }
}

void rtu_framer_init(RtuFramer *framer, RtuLineTiming timing) {
    *framer = {};
    framer->timing = timing;
}

void rtu_framer_receive(RtuFramer *framer, const uint8_t *data, size_t n, int64_t now_ns, RtuFrameSink sink,
                        void *context) {
    if (n == 0) return;
    // Where these bytes were on the line: a piece that does not fill the FIFO was handed over once
    // the line had been idle after it; each byte took a character time.
    const int64_t char_ns = framer->timing.char_ns;
    const bool filled_fifo = n % RTU_UART_FIFO_BYTES == 0;
    const int64_t end_ns = now_ns - (filled_fifo ? 0 : RTU_UART_IDLE_CHARS * char_ns);
    const int64_t start_ns = end_ns - static_cast<int64_t>(std::min(n, BACKLOG_BYTES)) * char_ns;
    const int64_t silence_ns = start_ns - framer->end_ns;
    if (framer->length > 0 && silence_ns > framer->timing.silence_ns) {
        // A frame still short of its length may only look separated from its rest, because the
        // hand-over came late; which it was shows once its length is reached.
        if (short_of_length(framer) && silence_ns <= framer->timing.silence_ns + RTU_LATE_HANDOVER_NS) {
            if (framer->doubt_at == 0) framer->doubt_at = framer->length;
        } else {
            finish(framer, sink, context);
        }
    }

    for (size_t i = 0; i < n; ++i) {
        if (framer->length < RTU_FRAME_MAX)
            framer->frame[framer->length++] = data[i];
        else
            ++framer->excess;
        settle(framer, sink, context);
    }
    framer->end_ns = framer->length > 0 ? std::max(framer->end_ns, end_ns) : end_ns;
}

void rtu_framer_expire(RtuFramer *framer, int64_t now_ns, RtuFrameSink sink, void *context) {
    if (framer->length > 0 && now_ns >= rtu_framer_deadline_ns(framer)) finish(framer, sink, context);
}

int64_t rtu_framer_deadline_ns(const RtuFramer *framer) {
    if (framer->length == 0) return INT64_MAX;
    return framer->end_ns + arrival_allowance_ns(framer->timing) +
           (short_of_length(framer) ? RTU_LATE_HANDOVER_NS : 0);
}
