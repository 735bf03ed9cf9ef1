// The Modbus RTU service: five serial ports in one epoll set, each with its framer, answered through
// the request engine; and the voice prompt that holding 40201 asks for on RS-485-4.
#include "modbus/rtu_service.h"

#include "core/crc16.h"
#include "core/log.h"
#include "core/monotonic.h"
#include "core/register_table.h"
#include "core/regmap.h"
#include "core/stop.h"
#include "io/dido.h"
#include "modbus/engine.h"
#include "modbus/rtu_framer.h"
#include "modbus/voice_frame.h"
#include "platform/board.h"
#include "serial/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int RTU_PORT_COUNT = 5;
constexpr int RTU_PORT_VOICE = 3; // RS-485-4 also carries the voice prompt
constexpr int RTU_PORT_RS232 = 4; // reports each frame with a dump of its bytes, short ones not at all
constexpr int RTU_WAIT_EVENTS = 10;
constexpr int64_t RTU_WAIT_NS = 100'000'000; // the longest wait, so 40201 is looked at ten times a second
constexpr uint16_t RTU_SHORTEST_FRAME = 5;   // unit, function, CRC and at least one byte more
constexpr size_t RTU_READ_BYTES = 512;

// A port whose descriptor reports an error or a hang-up, or cannot be watched, rests this long before
// it is watched again, so that a line in that state cannot keep the loop spinning.
constexpr int64_t RTU_PORT_REST_NS = 1'000'000'000;
// A reply that the line does not take at once gets this many waits of this long.
constexpr int RTU_WRITE_WAITS = 5;
constexpr int RTU_WRITE_WAIT_MS = 100;

constexpr int64_t VOICE_HOLD_NS = 1'000'000'000; // voice_prompt_line stays 0 this long after the frame
// The greeting is in no hurry: it leaves the line this much quieter still after what went before, so
// that the module hears it as a frame of its own even when the line started that late.
constexpr int64_t VOICE_GUARD_NS = 20'000'000;

struct RtuPort {
    const char *open_message;
    const char *name; // as in the reception message
    int fd;           // 0 or less: not open, not served
    bool watched;     // in the epoll set
    int64_t rest_until_ns;
    int64_t tx_end_ns;        // when what was last written will have left the line
    int64_t tx_not_before_ns; // a reply waits for the voice frame and the silence after it
    RtuFramer framer;
};

struct RtuPortName {
    const char *open_message;
    const char *name;
};
constexpr RtuPortName RTU_PORT_NAMES[RTU_PORT_COUNT] = {
    {"rs485-1 open device successful.", "rs485-1"}, {"rs485-2 open device successful.", "rs485-2"},
    {"rs485-3 open device successful.", "rs485-3"}, {"rs485-4 open device successful.", "rs485-4"},
    {"232-1 open device successful.", "rs232-1"},
};

enum class VoiceState { IDLE, WAITING_FOR_LINE, SPEAKING };
struct VoicePrompt {
    VoiceState state;
    int64_t until_ns; // SPEAKING: when the line goes back to 1
};

// The running service, on its thread's stack: its epoll set, its ports, the voice prompt and its
// buffers.
struct RtuService {
    int epoll_fd;
    RtuPort ports[RTU_PORT_COUNT];
    VoicePrompt voice_prompt;
    uint8_t rx[RTU_READ_BYTES];
    uint8_t tx[512];
    uint8_t voice[sizeof VOICE_GREETING + VOICE_FRAME_OVERHEAD];
    // The RS-232 reception message and its dump: "recv rs232-1:512\n", then "ff " per byte and a
    // line end.
    char dump_text[32 + 3 * RTU_FRAME_MAX + 2];
};
static_assert(sizeof RtuService::tx >= RTU_RESPONSE_MAX);

// What the framer hands back with each frame: the port it came in on.
struct RtuFrameContext {
    RtuService *service;
    RtuPort *port;
};

// Whether the service has opened its ports: a master's first request must not meet a port that its
// open then flushes.
std::mutex ports_mutex;
std::condition_variable ports_changed;
bool ports_opened = false;

void set_ports_opened(bool opened) {
    {
        std::lock_guard lock(ports_mutex);
        ports_opened = opened;
    }
    ports_changed.notify_all();
}

void sleep_until_ns(int64_t when_ns) {
    const struct timespec until = {static_cast<time_t>(when_ns / 1'000'000'000),
                                   static_cast<long>(when_ns % 1'000'000'000)};
    while (board_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

// The line's character timing as its attributes stand now: a master may have changed them.
void refresh_timing(RtuPort &port) {
    struct termios attributes;
    if (tcgetattr(port.fd, &attributes) == 0) port.framer.timing = rtu_line_timing_of(attributes);
}

void watch(const RtuService &service, RtuPort &port, int64_t now_ns) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = port.fd;
    port.watched = epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, port.fd, &event) == 0;
    if (!port.watched) port.rest_until_ns = now_ns + RTU_PORT_REST_NS;
}

void rest(const RtuService &service, RtuPort &port, int64_t now_ns) {
    if (port.watched) epoll_ctl(service.epoll_fd, EPOLL_CTL_DEL, port.fd, nullptr);
    port.watched = false;
    port.rest_until_ns = now_ns + RTU_PORT_REST_NS;
}

void open_port(RtuService &service, int index) {
    RtuPort &port = service.ports[index];
    SerialLineSettings settings;
    serial_defaults(&settings);
    port.fd = serial_open(index, &settings);
    if (port.fd <= 0) return;
    log_line(port.open_message);
    // Readiness comes from epoll, and the framer needs every read to return at once: a read that
    // waited out the line's read timing (a master's settings can discard input between the wait
    // and the read) would hold up all five ports.
    const int flags = fcntl(port.fd, F_GETFL);
    if (flags >= 0) fcntl(port.fd, F_SETFL, flags | O_NONBLOCK);
    rtu_framer_init(&port.framer, rtu_line_timing(9600, 8, false, 1));
    refresh_timing(port);
    watch(service, port, monotonic_ns());
}

// Writes a reply or the voice frame whole, or gives up after a few waits on a line that takes nothing.
void transmit(RtuPort &port, const uint8_t *data, size_t n) {
    if (port.fd <= 0) return;
    const int64_t now = monotonic_ns();
    if (now < port.tx_not_before_ns) sleep_until_ns(port.tx_not_before_ns);
    size_t sent = 0;
    for (int waits = 0; sent < n;) {
        const ssize_t wrote = board_write(port.fd, data + sent, n - sent);
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if ((wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || waits++ == RTU_WRITE_WAITS) break;
        struct pollfd ready = {port.fd, POLLOUT, 0};
        board_poll(&ready, 1, RTU_WRITE_WAIT_MS);
    }
    port.tx_end_ns =
        std::max(port.tx_end_ns, monotonic_ns()) + static_cast<int64_t>(sent) * port.framer.timing.char_ns;
}

void print_reception(const RtuPort &port, int count) {
    log_out("recv %s:%d\n", port.name, count);
}

// One frame on an RS-485 port: short frames are reported, bad CRCs dropped silently, the rest
// answered and then reported.
void serve_rs485_frame(RtuService &service, RtuPort &port, const uint8_t *frame, uint16_t length) {
    if (length < RTU_SHORTEST_FRAME) {
        print_reception(port, length);
        return;
    }
    if (crc16_modbus(frame, length) != 0) return;
    const uint16_t reply = rtu_respond(frame, service.tx, length);
    board_trace_modbus_serial(port.name);
    if (reply > 0) transmit(port, service.tx, reply);
    print_reception(port, length);
}

// One frame on the RS-232 port: short frames and bad CRCs dropped silently; the rest reported with a
// dump of its bytes, then answered.
void serve_rs232_frame(RtuService &service, RtuPort &port, const uint8_t *frame, uint16_t length) {
    if (length < RTU_SHORTEST_FRAME || crc16_modbus(frame, length) != 0) return;
    char *text = service.dump_text;
    const size_t room = sizeof service.dump_text;
    int used = snprintf(text, room, "recv %s:%d\n", port.name, length);
    for (uint16_t i = 0; i < length; ++i)
        used += snprintf(text + used, room - static_cast<size_t>(used), "%x ", frame[i]);
    snprintf(text + used, room - static_cast<size_t>(used), "\n");
    // One call, so that no other thread's output lands between the message and the dump.
    log_text(text);
    const uint16_t reply = rtu_respond(frame, service.tx, length);
    board_trace_modbus_serial(port.name);
    if (reply > 0) transmit(port, service.tx, reply);
}

void serve_frame(void *context, const uint8_t *frame, uint16_t length) {
    const RtuFrameContext &from = *static_cast<RtuFrameContext *>(context);
    if (from.port == &from.service->ports[RTU_PORT_RS232])
        serve_rs232_frame(*from.service, *from.port, frame, length);
    else
        serve_rs485_frame(*from.service, *from.port, frame, length);
}

// What the line handed over since the last read, received at now_ns.
void serve_port(RtuService &service, RtuPort &port, uint32_t events, int64_t now_ns) {
    const ssize_t got = board_read(port.fd, service.rx, sizeof service.rx);
    if (got > 0) {
        refresh_timing(port);
        RtuFrameContext context = {&service, &port};
        rtu_framer_receive(&port.framer, service.rx, static_cast<size_t>(got), now_ns, serve_frame, &context);
    } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (&port != &service.ports[RTU_PORT_RS232]) print_reception(port, -1);
        rest(service, port, now_ns);
        return;
    }
    if (events & (EPOLLHUP | EPOLLERR)) rest(service, port, now_ns);
}

// When the line has been silent long enough after what was last sent on it for the next frame to be
// a frame of its own; a character more covers the driver's latency in starting a write.
int64_t quiet_after_ns(const RtuPort &port) {
    return port.tx_end_ns + port.framer.timing.silence_ns + port.framer.timing.char_ns;
}

RtuPort *port_of(RtuService &service, int fd) {
    for (RtuPort &port : service.ports)
        if (port.fd > 0 && port.fd == fd) return &port;
    return nullptr;
}

// Holding 40201 not 0: voice_prompt_line to 0, the greeting out on RS-485-4 once the line is quiet
// after whatever was sent there last (an answer just written, say); one second later the line back
// to 1 and 40201 cleared.
// Returns when it wants to be called again; INT64_MAX while idle.
int64_t voice_prompt_step(RtuService &service, int64_t now_ns) {
    RtuPort &line = service.ports[RTU_PORT_VOICE];
    VoicePrompt &prompt = service.voice_prompt;
    switch (prompt.state) {
    case VoiceState::IDLE:
        if (ref_read(REF_VOICE_PROMPT) == 0) return INT64_MAX;
        dido_set_line(&voice_prompt_line, 0);
        prompt.state = VoiceState::WAITING_FOR_LINE;
        [[fallthrough]];
    case VoiceState::WAITING_FOR_LINE: {
        const int64_t quiet_ns = quiet_after_ns(line) + VOICE_GUARD_NS;
        if (line.fd > 0 && now_ns < quiet_ns) return quiet_ns;
        const uint16_t n = voice_frame_build(VOICE_GREETING, sizeof VOICE_GREETING, service.voice);
        transmit(line, service.voice, n);
        line.tx_not_before_ns = quiet_after_ns(line);
        prompt = {VoiceState::SPEAKING, monotonic_ns() + VOICE_HOLD_NS};
        return prompt.until_ns;
    }
    case VoiceState::SPEAKING:
        if (now_ns < prompt.until_ns) return prompt.until_ns;
        dido_set_line(&voice_prompt_line, 1);
        ref_write(REF_VOICE_PROMPT, 0);
        prompt.state = VoiceState::IDLE;
        return INT64_MAX;
    }
    return INT64_MAX;
}

// Ends the frames that can have no more bytes coming, brings rested ports back, and moves the voice
// prompt on. Returns the earliest time something is due.
int64_t housekeeping(RtuService &service, int64_t now_ns) {
    int64_t due = INT64_MAX;
    for (RtuPort &port : service.ports) {
        if (port.fd <= 0) continue;
        RtuFrameContext context = {&service, &port};
        rtu_framer_expire(&port.framer, now_ns, serve_frame, &context);
        if (!port.watched && now_ns >= port.rest_until_ns) watch(service, port, now_ns);
        due = std::min(due, rtu_framer_deadline_ns(&port.framer));
        if (!port.watched) due = std::min(due, port.rest_until_ns);
    }
    return std::min(due, voice_prompt_step(service, now_ns));
}

int wait_timeout_ms(int64_t due_ns, int64_t now_ns) {
    const int64_t wait_ns = std::clamp<int64_t>(due_ns - now_ns, 0, RTU_WAIT_NS);
    return static_cast<int>((wait_ns + 999'999) / 1'000'000);
}

// Serves the ports until a stop is requested.
void serve(RtuService &service) {
    int64_t due_ns = housekeeping(service, monotonic_ns());
    while (!stop_requested()) {
        struct epoll_event events[RTU_WAIT_EVENTS];
        const int ready = board_epoll_wait(service.epoll_fd, events, RTU_WAIT_EVENTS,
                                           wait_timeout_ms(due_ns, monotonic_ns()));
        const int64_t now_ns = monotonic_ns();
        for (int i = 0; i < ready; ++i) {
            RtuPort *port = port_of(service, events[i].data.fd);
            if (port == nullptr || !port->watched) continue;
            if (events[i].events & (EPOLLIN | EPOLLOUT))
                serve_port(service, *port, events[i].events, now_ns);
            else
                rest(service, *port, now_ns);
        }
        due_ns = housekeeping(service, monotonic_ns());
    }
}

} // namespace

void *rtu_service_thread(void *) {
    RtuService service = {};
    for (int i = 0; i < RTU_PORT_COUNT; ++i) {
        service.ports[i].open_message = RTU_PORT_NAMES[i].open_message;
        service.ports[i].name = RTU_PORT_NAMES[i].name;
    }
    service.voice_prompt = {VoiceState::IDLE, 0};
    set_ports_opened(false);
    dido_open();
    service.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (service.epoll_fd <= 0) {
        log_line("create epoll err.");
        set_ports_opened(true); // given up: nobody waits for them
        return nullptr;
    }
    for (int port = 0; port < RTU_PORT_VOICE; ++port)
        open_port(service, port);
    dido_set_line(&voice_prompt_line, 1);
    dido_set_line(&rtu_start_line, 1);
    open_port(service, RTU_PORT_VOICE);
    open_port(service, RTU_PORT_RS232);
    set_ports_opened(true);

    // The stop request wakes the wait; port_of knows no port by its descriptor.
    struct epoll_event stop_event = {};
    stop_event.events = EPOLLIN;
    stop_event.data.fd = stop_fd();
    if (stop_fd() >= 0) epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, stop_fd(), &stop_event);

    serve(service);
    close(service.epoll_fd);
    return nullptr;
}

bool rtu_service_wait_ports(int timeout_ms) {
    std::unique_lock lock(ports_mutex);
    return ports_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return ports_opened; });
}
