// RTU frame delimiting, fed by the simulated line's own UART model so that the bytes come in the
// pieces a 16-byte FIFO hands over.
#include "modbus/rtu_framer.h"

#include "sim/lines/serial_wire.h"
#include "tests/support/modbus_frames.h"

#include <climits>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t T0 = 7'000'000'000;

Bytes read_holding() {
    return with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
}

// Write multiple registers: 7 + 2q bytes and the CRC.
Bytes write_registers(uint16_t quantity) {
    Bytes frame = {0x11,
                   0x10,
                   0x00,
                   0x10,
                   static_cast<uint8_t>(quantity >> 8),
                   static_cast<uint8_t>(quantity),
                   static_cast<uint8_t>(2 * quantity)};
    for (uint16_t i = 0; i < 2 * quantity; ++i)
        frame.push_back(static_cast<uint8_t>(0xA0 + i));
    return with_crc(frame);
}

// Function 0x89, analog calibration write: header, 256 bytes of block, CRC.
Bytes service_write_calibration() {
    Bytes frame = {0x01, 0x89, 0x00, 0xA1, 0x04, 0x00, 0x00, 0x00};
    for (int i = 0; i < 256; ++i)
        frame.push_back(static_cast<uint8_t>(i));
    return with_crc(frame);
}

struct Send {
    double at_chars; // when the sender starts, in character times from T0
    Bytes bytes;
};

struct Heard {
    Bytes frame;
    int64_t at_ns; // when the framer delimited it
};

struct LineRun {
    std::vector<Heard> frames;
    uint64_t dropped_bytes;
    std::vector<int64_t> piece_ns; // when each piece was handed over
};

struct Collector {
    std::vector<Heard> *frames;
    int64_t now_ns;
};

void collect(void *context, const uint8_t *frame, uint16_t length) {
    auto *collector = static_cast<Collector *>(context);
    collector->frames->push_back({Bytes(frame, frame + length), collector->now_ns});
}

// Sends the bytes on a line with the given timing and feeds the framer each piece the moment the
// receiving FIFO hands it over, expiring frames at their deadlines.
LineRun run_line(const std::vector<Send> &sends, RtuLineTiming timing) {
    auto wire = std::make_unique<SimWire>();
    RtuFramer framer;
    rtu_framer_init(&framer, timing);
    LineRun run = {};
    Collector collector = {&run.frames, 0};
    size_t next = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const int64_t send_ns = next < sends.size()
                                    ? T0 + static_cast<int64_t>(sends[next].at_chars * timing.char_ns)
                                    : INT64_MAX;
        const int64_t now = std::min({send_ns, sim_wire_due_ns(*wire), rtu_framer_deadline_ns(&framer)});
        if (now == INT64_MAX) break;
        collector.now_ns = now;
        if (now == send_ns) {
            const Bytes &bytes = sends[next++].bytes;
            EXPECT_EQ(sim_wire_push(*wire, bytes.data(), bytes.size(), now, timing.char_ns), bytes.size());
        }
        uint8_t piece[SIM_UART_FIFO_BYTES];
        for (size_t n; (n = sim_wire_take(*wire, now, piece, nullptr)) > 0;) {
            run.piece_ns.push_back(now);
            rtu_framer_receive(&framer, piece, n, now, collect, &collector);
        }
        rtu_framer_expire(&framer, now, collect, &collector);
    }
    EXPECT_EQ(framer.length, 0) << "every frame ends";
    run.dropped_bytes = framer.dropped_bytes;
    return run;
}

const RtuLineTiming AT_9600 = rtu_line_timing(9600, 8, false, 1);
const RtuLineTiming AT_115200 = rtu_line_timing(115200, 8, false, 1);

TEST(RtuFramer, LineTimingFollowsSpeedAndFormat) {
    struct Case {
        uint32_t rate;
        int data_bits;
        bool parity;
        int stop_bits;
        int64_t char_ns, silence_ns;
    };
    const Case cases[] = {
        {9600, 8, false, 1, 1'041'667, 3'645'833}, {9600, 7, true, 2, 1'145'833, 4'010'417},
        {19200, 8, true, 1, 572'917, 2'005'208},   {300, 5, false, 1, 23'333'333, 81'666'667},
        {38400, 8, false, 1, 260'417, 1'750'000},  {115200, 8, false, 1, 86'806, 1'750'000},
        {0, 8, false, 1, 1'041'667, 3'645'833},
    };
    for (const Case &c : cases) {
        const RtuLineTiming timing = rtu_line_timing(c.rate, c.data_bits, c.parity, c.stop_bits);
        EXPECT_EQ(timing.char_ns, c.char_ns) << c.rate;
        EXPECT_EQ(timing.silence_ns, c.silence_ns) << c.rate;
    }

    struct termios attributes = {};
    cfsetspeed(&attributes, B19200);
    attributes.c_cflag = (attributes.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
    EXPECT_EQ(rtu_line_timing_of(attributes).char_ns, rtu_line_timing(19200, 7, true, 2).char_ns);
    cfsetspeed(&attributes, B230400);
    attributes.c_cflag = (attributes.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8;
    EXPECT_EQ(rtu_line_timing_of(attributes).char_ns, 43'403);
    EXPECT_EQ(rtu_line_timing_of(attributes).silence_ns, RTU_FIXED_SILENCE_NS);
}

TEST(RtuFramer, FunctionCodesImplyTheirLength) {
    struct Case {
        Bytes head;
        int expected;
    };
    const Case cases[] = {
        {{0x01}, 0},
        {{0x01, 0x03}, 8},
        {{0x01, 0x01}, 8},
        {{0x07, 0x06, 0x00}, 8},
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02}, 0},
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04}, 13},
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02}, 11},
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0xFF}, 264},
        {{0x01, 0x89, 0x00, 0xA1}, 0},
        {{0x01, 0x89, 0x00, 0xA1, 0x04}, 266},
        {{0x01, 0x89, 0x00, 0xF0, 0x04}, 90},
        {{0x01, 0x89, 0x00, 0xA1, 0x03}, 10},
        {{0x01, 0x89, 0x00, 0xF0, 0x10}, 10},
        {{0x01, 0x89, 0x00, 0x55, 0x04}, 10},
        {{0x01, 0x07}, -1},
        {{0x01, 0x2B, 0x0E}, -1},
        {{0x01, 0x00}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rtu_expected_length(c.head.data(), static_cast<uint16_t>(c.head.size())), c.expected)
            << testing::PrintToString(c.head);
}

// How the framer cuts what a master sends, and when: frames that complete their function code's
// length with a good CRC at once, the others once the line has been silent long enough.
TEST(RtuFramer, DelimitsFramesBySilenceAndByLength) {
    const Bytes request = read_holding();
    const Bytes long_write = write_registers(20); // 49 bytes: four pieces
    const Bytes fragment = {0x01, 0x03, 0x00};
    Bytes bad_crc = request;
    bad_crc.back() ^= 0x01;
    const Bytes unknown = with_crc({0x01, 0x2B, 0x0E}); // no rule for its length
    const Bytes head = {0x01, 0x03, 0x00, 0x00};
    const Bytes tail = {0x00, 0x01, request[6], request[7]};
    const Bytes bad_tail = {0x00, 0x01, request[6], static_cast<uint8_t>(request[7] ^ 0x01)};
    const Bytes first16(long_write.begin(), long_write.begin() + 16);
    const Bytes rest16(long_write.begin() + 16, long_write.end());
    Bytes bad_rest16 = rest16;
    bad_rest16.back() ^= 0x01;
    const Bytes service = service_write_calibration();

    struct Case {
        const char *name;
        RtuLineTiming timing;
        std::vector<Send> sends;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"a request in one piece", AT_9600, {{0, request}}, {request}},
        {"a long write in pieces of a full FIFO", AT_9600, {{0, long_write}}, {long_write}},
        {"the service function's longest request", AT_9600, {{0, service}}, {service}},
        {"two requests back to back", AT_9600, {{0, request + long_write}}, {request, long_write}},
        {"a gap of 3 characters inside a frame", AT_9600, {{0, head}, {7, bad_tail}}, {head + bad_tail}},
        {"a gap of 4.5 characters splits it", AT_9600, {{0, head}, {8.5, bad_tail}}, {head, bad_tail}},
        {"unless what follows completes it", AT_9600, {{0, head}, {8.5, tail}}, {request}},
        {"a gap of 3 characters after a full FIFO",
         AT_9600,
         {{0, first16}, {19, bad_rest16}},
         {first16 + bad_rest16}},
        {"a gap of 4.5 characters after a full FIFO",
         AT_9600,
         {{0, first16}, {20.5, bad_rest16}},
         {first16, bad_rest16}},
        {"a fragment, silence, a request", AT_9600, {{0, fragment}, {13, request}}, {fragment, request}},
        {"a fragment, a long silence, a request",
         AT_9600,
         {{0, fragment}, {80, request}},
         {fragment, request}},
        {"a cut-off write, silence, a request", AT_9600, {{0, first16}, {30, request}}, {first16, request}},
        {"a fragment glued to a request", AT_9600, {{0, fragment + request}}, {fragment + request}},
        {"a bad CRC, then a request after silence",
         AT_9600,
         {{0, bad_crc}, {20, request}},
         {bad_crc, request}},
        {"a bad CRC glued to more bytes", AT_9600, {{0, bad_crc + fragment}}, {bad_crc + fragment}},
        {"a function without a length rule", AT_9600, {{0, unknown}, {10, request}}, {unknown, request}},
        {"at 115200 a long write in pieces", AT_115200, {{0, long_write}}, {long_write}},
        // 1750 us is 20 characters at 115200 bit/s.
        {"at 115200 a gap of 15 characters", AT_115200, {{0, head}, {19, bad_tail}}, {head + bad_tail}},
        {"at 115200 a gap of 25 characters", AT_115200, {{0, head}, {29, bad_tail}}, {head, bad_tail}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LineRun run = run_line(c.sends, c.timing);
        std::vector<Bytes> frames;
        for (const Heard &heard : run.frames)
            frames.push_back(heard.frame);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(run.dropped_bytes, 0u);
    }
}

TEST(RtuFramer, CompleteRequestIsDelimitedTheMomentItsLastPieceArrives) {
    for (const RtuLineTiming &timing : {AT_9600, AT_115200}) {
        for (const Bytes &frame : {read_holding(), write_registers(20), service_write_calibration()}) {
            const LineRun run = run_line({{0, frame}}, timing);
            ASSERT_EQ(run.frames.size(), 1u);
            EXPECT_EQ(run.frames[0].frame, frame);
            EXPECT_EQ(run.frames[0].at_ns, run.piece_ns.back()) << frame.size() << " bytes";
            EXPECT_GT(run.piece_ns.size(), frame.size() / SIM_UART_FIFO_BYTES) << "it came in pieces";
        }
    }
}

// A frame with a bad CRC at its length ends once nothing more of it can be in the FIFO; one still
// short of its length also waits out a late hand-over of its rest.
TEST(RtuFramer, UnfinishedFrameEndsAfterTheSilenceAndWhatMayStillArrive) {
    const Bytes fragment = {0x01, 0x03, 0x00};
    Bytes bad_crc = read_holding();
    bad_crc[3] ^= 0x40;
    struct Case {
        const Bytes &frame;
        int64_t late_ns;
    };
    for (const RtuLineTiming &timing : {AT_9600, AT_115200}) {
        for (const Case &c : {Case{bad_crc, 0}, Case{fragment, RTU_LATE_HANDOVER_NS}}) {
            const LineRun run = run_line({{0, c.frame}}, timing);
            ASSERT_EQ(run.frames.size(), 1u);
            EXPECT_EQ(run.frames[0].frame, c.frame);
            const int64_t after_ns =
                run.frames[0].at_ns - T0 - static_cast<int64_t>(c.frame.size()) * timing.char_ns;
            EXPECT_GE(after_ns, timing.silence_ns + c.late_ns) << c.frame.size();
            EXPECT_LE(after_ns, timing.silence_ns + (SIM_UART_FIFO_BYTES + 1) * timing.char_ns + c.late_ns);
        }
    }
}

// The receive path of a loaded system can hold a piece back for milliseconds: the rest of a request
// still completes it, while bytes that cannot complete it turn out to be a frame of their own.
TEST(RtuFramer, LateHandOverStillCompletesTheRequest) {
    const RtuLineTiming timing = AT_115200;
    const int64_t c = timing.char_ns;
    const int64_t late_ns = 6'000'000;       // 69 characters, far beyond the 1750 us of silence
    const Bytes frame = write_registers(20); // pieces of 16, 16, 16 and 1
    Bytes damaged = frame;
    damaged.back() ^= 0x01;
    const Bytes request = read_holding();
    struct Case {
        const char *name;
        Bytes sent;
        int late_piece; // which piece comes late
        std::vector<Bytes> frames;
        size_t on_arrival; // how many of them are delimited as their bytes arrive
    };
    const Case cases[] = {
        {"the last piece late", frame, 4, {frame}, 1},
        {"a middle piece late", frame, 2, {frame}, 1},
        {"the last piece late and damaged",
         damaged,
         4,
         {Bytes(damaged.begin(), damaged.begin() + 48), {damaged.back()}},
         1},
        // Sixteen bytes of the write, then a request: the write's length shows they are two frames.
        {"a request after a cut-off write",
         Bytes(frame.begin(), frame.begin() + 16) + request,
         2,
         {Bytes(frame.begin(), frame.begin() + 16), request},
         2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RtuFramer framer;
        rtu_framer_init(&framer, timing);
        std::vector<Heard> frames;
        Collector collector = {&frames, 0};
        int64_t delay = 0;
        for (size_t at = 0, piece = 1; at < k.sent.size(); at += 16, ++piece) {
            const size_t n = std::min<size_t>(16, k.sent.size() - at);
            int64_t due = T0 + static_cast<int64_t>(at + n) * c + (n < 16 ? c : 0);
            if (static_cast<int>(piece) == k.late_piece) {
                delay = late_ns;
                rtu_framer_expire(&framer, due + delay - 1, collect, &collector);
                EXPECT_TRUE(frames.empty()) << "still waiting for the rest";
            }
            collector.now_ns = due + delay;
            rtu_framer_receive(&framer, k.sent.data() + at, n, due + delay, collect, &collector);
        }
        EXPECT_EQ(frames.size(), k.on_arrival);
        collector.now_ns = INT64_MAX / 2;
        rtu_framer_expire(&framer, INT64_MAX / 2, collect, &collector);
        std::vector<Bytes> got;
        for (const Heard &heard : frames)
            got.push_back(heard.frame);
        EXPECT_EQ(got, k.frames);
    }
}

TEST(RtuFramer, OverlongFrameIsDroppedWholeAndTheLineRecovers) {
    Bytes babble(600);
    for (size_t i = 0; i < babble.size(); ++i)
        babble[i] = static_cast<uint8_t>(0x20 + i % 7); // function codes without a length rule
    const Bytes request = read_holding();
    const LineRun run = run_line({{0, babble}, {620, request}}, AT_9600);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].frame, request);
    EXPECT_EQ(run.dropped_bytes, babble.size());

    // Exactly RTU_FRAME_MAX bytes is still a frame, which its receiver judges.
    const Bytes full(RTU_FRAME_MAX, 0x55);
    const LineRun at_limit = run_line({{0, full}}, AT_9600);
    ASSERT_EQ(at_limit.frames.size(), 1u);
    EXPECT_EQ(at_limit.frames[0].frame.size(), RTU_FRAME_MAX);
    EXPECT_EQ(at_limit.dropped_bytes, 0u);
}

TEST(RtuFramer, BacklogReadLateIsCutByLength) {
    // A reader that was busy finds several requests in one read: each is served.
    RtuFramer framer;
    rtu_framer_init(&framer, AT_9600);
    std::vector<Heard> frames;
    Collector collector = {&frames, T0};
    const Bytes backlog = read_holding() + write_registers(3) + read_holding();
    rtu_framer_receive(&framer, backlog.data(), backlog.size(), T0, collect, &collector);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].frame, write_registers(3));
    EXPECT_EQ(framer.length, 0);
    EXPECT_EQ(rtu_framer_deadline_ns(&framer), INT64_MAX);
}

} // namespace
