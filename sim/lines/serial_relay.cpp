// The serial lines of the simulated board: pseudo-terminal pairs, their links under the board
// root, and one relay thread per line pacing both directions through serial_wire.
#include "sim/lines/serial_relay.h"

#include "sim/lines/serial_faults.h"
#include "sim/lines/serial_frames.h"
#include "sim/lines/serial_settings.h"
#include "sim/lines/serial_tap.h"
#include "sim/lines/serial_wire.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/file_watch.h"
#include "sim/runtime/thread.h"
#include "sim/runtime/uptime.h"
#include "sim/seam/board_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// A terminal that has hung up is tried again after this long.
constexpr int64_t HANGUP_RETRY_NS = 20'000'000;

struct Line {
    // Set by start and stop; the relay thread only reads them.
    int board_master = -1, board_slave = -1, user_master = -1, user_slave = -1, user_watch = -1, wake = -1;
    std::string device_path, terminal_path, board_pty, user_pty;
    SimThread thread{};
    std::atomic<bool> stopping{false};
    std::atomic<SimSerialListener> listener{nullptr};

    // The relay thread's own.
    SimWire to_board, from_board;
    SimFaultFrame request_frame, reply_frame;      // what the user side and the board send, cut into frames
    SimSerialTap to_board_tap{}, from_board_tap{}; // what each receiver is handed, for the capture
    SimRtuFrames request_frames{};                 // what the board is handed, cut into frames
    SimRtuFrames reply_frames{};                   // what the board sends, cut into frames

    std::mutex mutex; // guards what follows
    uint8_t outbox[SIM_WIRE_CAPACITY];
    size_t outbox_count = 0;
    SimSerialFlow to_board_flow{}, from_board_flow{};
    SimSerialFrames to_board_frames{}; // request_frames' counts, for the status
    SimFaultRecord faults;
    bool release_held = false;   // the faults were cleared: what they hold goes
    SimBoardCodes board_codes{}; // the format of the line command the board last applied
};

std::mutex relay_mutex; // start, stop and the status of the lines' terminals
bool relay_running = false;
Line lines[SIM_SERIAL_LINES];

struct LineFormat {
    bool ok;
    struct termios attributes;
    SimUartFormat board; // the board's settings, as its UART would have them
    uint32_t bit_rate;
    int64_t char_ns;
};

// The board side's settings decide the pace of both directions, as one UART clocks a line.
LineFormat line_format(Line &line) {
    LineFormat format = {};
    format.ok = tcgetattr(line.board_slave, &format.attributes) == 0;
    if (!format.ok) {
        cfmakeraw(&format.attributes);
        cfsetspeed(&format.attributes, B9600);
    }
    SimBoardCodes codes;
    {
        std::lock_guard lock(line.mutex);
        codes = line.board_codes;
    }
    format.board = sim_serial_board_format(format.attributes, codes);
    format.bit_rate = format.board.bit_rate;
    format.char_ns = sim_char_ns(format.bit_rate, format.board.data_bits,
                                 format.board.parity != SIM_UART_PARITY_NONE, format.board.stop_bits);
    return format;
}

// Where the master's settings differ from the board's: what the receiving end's UART makes of
// the sender's bits. A master whose settings are unknown is served as one that matches.
struct LineEnds {
    LineFormat format;
    SimLineEnd master;
    bool mismatch;
};

LineEnds line_ends(Line &line) {
    LineEnds ends = {line_format(line), sim_serial_master_end(line.user_master), false};
    ends.mismatch = ends.master.known && !sim_uart_same(ends.master.format, ends.format.board);
    return ends;
}

std::string mismatch_note(const LineEnds &ends) {
    return "line settings differ: master " + sim_uart_text(ends.master.format) + ", board " +
           sim_uart_text(ends.format.board) + " (each end receives what its UART makes of the other's bits)";
}

void count_piece(Line &line, SimSerialFlow &flow, size_t n, size_t taken, bool absent) {
    std::lock_guard lock(line.mutex);
    ++flow.pieces;
    flow.max_piece = std::max<uint64_t>(flow.max_piece, n);
    if (absent) {
        flow.dropped += n;
        return;
    }
    flow.bytes += taken;
    flow.overruns += n - taken;
}

// Hands every due piece of a wire to its receiver: a terminal (fd, -1 for none), a listening
// model, or both. While no program has the terminal open its pieces are lost, as on a line
// nobody listens to, so a program that opens it later meets no old bytes.
void deliver(Line &line, int index, SimWire &wire, int fd, bool absent, SimSerialFlow &flow, bool from_board,
             int64_t now, int64_t char_ns) {
    uint8_t piece[SIM_UART_FIFO_BYTES];
    int64_t done[SIM_UART_FIFO_BYTES];
    SimSerialTap &tap = from_board ? line.from_board_tap : line.to_board_tap;
    size_t n;
    while ((n = sim_wire_take(wire, now, piece, done)) > 0) {
        size_t taken = n;
        if (fd >= 0 && !absent) {
            const ssize_t wrote = write(fd, piece, n);
            taken = wrote > 0 ? static_cast<size_t>(wrote) : 0;
        }
        count_piece(line, flow, n, taken, fd >= 0 && absent);
        sim_tap_take(tap, index, from_board, piece, done, n, char_ns);
        const SimSerialListener listener = from_board ? line.listener.load() : nullptr;
        if (listener != nullptr) listener(index, piece, done, n, char_ns);
        // A reply lost for want of a program on the terminal reached no master.
        if (fd < 0 || !absent)
            sim_rtu_frames_take(from_board ? line.reply_frames : line.request_frames, piece, done, n,
                                char_ns);
    }
    if (from_board) {
        sim_rtu_frames_flush(line.reply_frames, wire, now, char_ns);
        return;
    }
    SimRtuFrames &frames = line.request_frames;
    const uint64_t ended = frames.frames;
    sim_rtu_frames_flush(frames, wire, now, char_ns);
    if (frames.frames == ended && line.to_board_frames.frames == ended) return;
    std::lock_guard lock(line.mutex);
    line.to_board_frames = {frames.frames, frames.bad_frames};
}

// Bytes a sender may still put on its wire: the wire's room less what armed faults may add.
size_t sender_room(Line &line, const SimWire &wire, bool from_board) {
    const size_t room = sim_wire_room(wire);
    if (from_board) return room;
    std::lock_guard lock(line.mutex);
    const size_t reserve = sim_faults_reserve(line.faults);
    return room > reserve ? room - reserve : 0;
}

// Reads what the board program wrote on its side, which is in packet mode: a lone status byte
// with TIOCPKT_IOCTL says that the program set its line, and the line command's codes it may have
// applied are read again. Returns the data bytes, or -1 (EAGAIN) for a status alone.
ssize_t read_board(Line &line, int fd, uint8_t *buffer, size_t room) {
    uint8_t packet[SIM_WIRE_CAPACITY + 1];
    const ssize_t got = read(fd, packet, std::min(room, SIM_WIRE_CAPACITY) + 1);
    if (got <= 0) return got;
    if (packet[0] != TIOCPKT_DATA || got == 1) {
        struct termios attributes;
        if ((packet[0] & TIOCPKT_IOCTL) && tcgetattr(line.board_slave, &attributes) == 0) {
            const SimLineCodes codes = sim_serial_line_codes(static_cast<int>(&line - lines));
            std::lock_guard lock(line.mutex);
            line.board_codes = sim_serial_board_codes(line.board_codes, codes, attributes);
        }
        errno = EAGAIN;
        return -1;
    }
    std::memcpy(buffer, packet + 1, static_cast<size_t>(got - 1));
    return got - 1;
}

// What the receiving end gets of `n` bytes sent at the other end's settings.
size_t receive_across(const LineEnds &ends, bool from_board, const uint8_t *data, size_t n, uint8_t *out,
                      size_t max) {
    const SimUartFormat &board = ends.format.board, &master = ends.master.format;
    return from_board ? sim_uart_translate(board, master, ends.master.iflag, data, n, out, max)
                      : sim_uart_translate(master, board, ends.format.attributes.c_iflag, data, n, out, max);
}

// Reads what a sender wrote onto the wire, frame by frame with the faults armed for them.
// Returns false when the terminal has hung up: no program has its other side open.
bool take_sent(Line &line, int fd, bool from_board, int64_t now, int64_t char_ns) {
    SimWire &wire = from_board ? line.from_board : line.to_board;
    SimFaultFrame &frame = from_board ? line.reply_frame : line.request_frame;
    uint8_t buffer[SIM_WIRE_CAPACITY];
    const size_t room = sender_room(line, wire, from_board);
    if (room == 0) return true; // faults armed since the wait keep the rest of the room
    const ssize_t got = from_board ? read_board(line, fd, buffer, room) : read(fd, buffer, room);
    if (got > 0) {
        uint8_t received[SIM_WIRE_CAPACITY];
        const LineEnds ends = line_ends(line);
        const size_t n =
            ends.mismatch ? receive_across(ends, from_board, buffer, static_cast<size_t>(got), received, room)
                          : static_cast<size_t>(got);
        SimSerialTap &tap = from_board ? line.from_board_tap : line.to_board_tap;
        if (sim_faults_frame_starts(frame, now, char_ns)) {
            std::lock_guard lock(line.mutex);
            sim_faults_begin(frame, sim_faults_plan(line.faults, from_board));
            sim_tap_fault(tap, frame.plan);
        }
        // On the frame the bytes received go into; a write that gave nothing leaves no note.
        if (ends.mismatch && n > 0) sim_tap_note(tap, mismatch_note(ends));
        if (n > 0) sim_faults_push(frame, wire, ends.mismatch ? received : buffer, n, now, char_ns);
    }
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
}

// Whether a program has the other side of a pseudo-terminal open: the master hangs up while none has.
bool user_side_open(int master) {
    struct pollfd state = {master, POLLIN, 0};
    return poll(&state, 1, 0) >= 0 && (state.revents & (POLLHUP | POLLERR)) == 0;
}

void *relay(void *line_index) {
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(line_index));
    Line &line = lines[index];
    // Hand-overs are due to the microsecond (a character at 115200 bit/s takes 87 us); the
    // default 50 us of timer slack would make every one late.
    prctl(PR_SET_TIMERSLACK, 1UL);
    // Whether a program has the user-side terminal open: it hangs up when the last one closes it,
    // and the watch wakes the relay at the next open. Without a watch, a hung-up terminal is
    // looked at every HANGUP_RETRY_NS.
    bool user_present = false;
    int64_t board_retry = 0, user_retry = 0;
    while (!line.stopping.load()) {
        int64_t now = sim_now_ns();
        bool release;
        {
            std::lock_guard lock(line.mutex);
            release = std::exchange(line.release_held, false);
        }
        if (release) sim_faults_release(line.reply_frame, line.from_board, now);
        // Asked of the terminal itself, so that an open before the board's next bytes is seen
        // before them, whenever the watch's wake comes.
        if (!user_present && line.user_master >= 0) user_present = user_side_open(line.user_master);
        if (!user_present && line.user_watch < 0 && now >= user_retry) user_retry = now + HANGUP_RETRY_NS;
        const int64_t char_ns = line_format(line).char_ns;
        deliver(line, index, line.from_board, line.user_master, !user_present, line.from_board_flow, true,
                now, char_ns);
        deliver(line, index, line.to_board, line.board_master, false, line.to_board_flow, false, now,
                char_ns);
        sim_tap_flush_line(line.to_board_tap, line.to_board, line.from_board_tap, line.from_board, index, now,
                           char_ns, false);
        {
            std::lock_guard lock(line.mutex);
            const size_t queued = sim_wire_push(line.to_board, line.outbox, line.outbox_count, now, char_ns);
            std::memmove(line.outbox, line.outbox + queued, line.outbox_count - queued);
            line.outbox_count -= queued;
        }

        struct pollfd fds[3] = {{line.wake, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        int64_t due = std::min(sim_wire_due_ns(line.to_board), sim_wire_due_ns(line.from_board));
        due = std::min({due, sim_tap_due_ns(line.to_board_tap, line.to_board, char_ns),
                        sim_tap_due_ns(line.from_board_tap, line.from_board, char_ns),
                        sim_rtu_frames_due_ns(line.request_frames, line.to_board, char_ns),
                        sim_rtu_frames_due_ns(line.reply_frames, line.from_board, char_ns)});
        if (sender_room(line, line.from_board, true) > 0) {
            if (now >= board_retry)
                fds[1].fd = line.board_master;
            else
                due = std::min(due, board_retry);
        }
        // A hung-up terminal is never polled (it reports POLLHUP at once, every time): the watch's
        // wake, or without a watch the retry time, brings the next look at it.
        if (line.user_master >= 0) {
            if (!user_present) {
                if (line.user_watch < 0) due = std::min(due, user_retry);
            } else if (sender_room(line, line.to_board, false) > 0) {
                fds[2].fd = line.user_master;
            }
        }
        if (sim_clock_poll_until(fds, 3, due == INT64_MAX ? nullptr : &due, nullptr) <= 0) continue;

        // The board program may have changed the line's settings during the wait.
        now = sim_now_ns();
        const int64_t sent_char_ns = line_format(line).char_ns;
        if (fds[0].revents & POLLIN) {
            uint64_t ignored;
            if (read(line.wake, &ignored, sizeof ignored) < 0) {}
        }
        // The board side never hangs up (its slave stays open here); should it fail, try later.
        if (fds[1].revents != 0 && !take_sent(line, line.board_master, true, now, sent_char_ns))
            board_retry = now + HANGUP_RETRY_NS;
        if (fds[2].revents == 0) continue;
        if (!take_sent(line, line.user_master, false, now, sent_char_ns)) {
            user_present = false;
            user_retry = now + HANGUP_RETRY_NS;
        }
    }
    // What the capture has not been handed yet was carried all the same.
    sim_tap_flush_line(line.to_board_tap, line.to_board, line.from_board_tap, line.from_board, index,
                       INT64_MAX, line_format(line).char_ns, true);
    return nullptr;
}

// A pseudo-terminal pair in raw mode, the slave open. The board's side runs at 9600 bit/s with its
// master in packet mode and EXTPROC set, so that each change of its settings is reported there;
// the user's side starts at B0, which no program talking on a line sets: until a program sets
// its speed, the master's settings are unknown.
bool make_pty(int &master, int &slave, std::string &slave_name, bool board_side) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0)
        return false;
    slave_name = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || fcntl(master, F_SETFL, O_NONBLOCK) != 0) return false;
    struct termios attributes;
    if (tcgetattr(slave, &attributes) != 0) return false;
    cfmakeraw(&attributes);
    attributes.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&attributes, board_side ? B9600 : B0);
    if (board_side) attributes.c_lflag |= EXTPROC;
    const int packet = 1;
    return tcsetattr(slave, TCSANOW, &attributes) == 0 &&
           (!board_side || ioctl(master, TIOCPKT, &packet) == 0);
}

// Points path at target, replacing whatever a previous run left there.
bool link_path(const std::string &path, const std::string &target) {
    const std::string fresh = path + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), path.c_str()) == 0) return true;
    fprintf(stderr, "ioboard-sim: cannot link %s to %s: %s\n", path.c_str(), target.c_str(), strerror(errno));
    unlink(fresh.c_str());
    return false;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A program opened the user-side terminal: the relay looks at it again.
void user_opened(void *line_record, uint32_t) {
    Line &line = *static_cast<Line *>(line_record);
    const uint64_t one = 1;
    if (write(line.wake, &one, sizeof one) < 0) {}
}

void close_line(Line &line) {
    // First, so that the watch's call has run for the last time before the wake goes.
    sim_file_watch_remove(line.user_watch);
    line.user_watch = -1;
    close_fd(line.board_master);
    close_fd(line.board_slave);
    close_fd(line.user_master);
    close_fd(line.user_slave);
    std::lock_guard lock(line.mutex); // sim_serial_send wakes the relay through it
    close_fd(line.wake);
}

bool open_line(int index) {
    Line &line = lines[index];
    const SimSerialLineInfo &info = sim_serial_lines[index];
    line.device_path = sim_root() + info.device;
    line.terminal_path = info.terminal ? sim_root() + "/" + info.terminal : "";
    for (SimWire *wire : {&line.to_board, &line.from_board})
        wire->head = wire->count = 0, wire->free_ns = 0;
    for (SimSerialTap *tap : {&line.to_board_tap, &line.from_board_tap}) {
        tap->length = 0;
        tap->note.clear();
        tap->dropped_ns = 0;
    }
    // The radio's line carries no Modbus: its frames count for no port.
    const int modbus_line = index == SIM_SERIAL_ZIGBEE ? -1 : index;
    line.request_frames = {};
    line.request_frames.line = modbus_line;
    line.reply_frames = {};
    line.reply_frames.line = modbus_line;
    line.reply_frames.from_board = true;
    for (SimFaultFrame *frame : {&line.request_frame, &line.reply_frame}) {
        *frame = {};
        frame->noise.seed(static_cast<uint32_t>(index + 1));
    }
    {
        std::lock_guard lock(line.mutex);
        line.outbox_count = 0;
        line.to_board_flow = line.from_board_flow = {};
        line.to_board_frames = {};
        line.faults = {};
        line.release_held = false;
        line.board_codes = {};
        line.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    line.stopping = false;
    bool ok = line.wake >= 0 && make_pty(line.board_master, line.board_slave, line.board_pty, true) &&
              link_path(line.device_path, line.board_pty);
    // The board side's slave stays open here: the line never hangs up while stty or the board
    // program opens and closes it, and its settings can be read. The user side's is closed, so
    // the relay sees when the last program on it goes; raw mode stays set for the next one.
    if (ok && info.terminal) {
        ok = make_pty(line.user_master, line.user_slave, line.user_pty, false) &&
             link_path(line.terminal_path, line.user_pty);
        close_fd(line.user_slave);
        // Without a watch the relay looks every HANGUP_RETRY_NS instead.
        if (ok) line.user_watch = sim_file_watch_add(line.user_pty, IN_OPEN, user_opened, &line);
    }
    if (!ok) {
        fprintf(stderr, "ioboard-sim: cannot set up serial line %s: %s\n", info.name, strerror(errno));
        close_line(line);
        return false;
    }
    // "relay-rs485-1" after the user-side terminal; the radio's line has none.
    const char *slash = info.terminal ? strrchr(info.terminal, '/') : nullptr;
    const std::string thread_name = std::string("relay-") + (slash           ? slash + 1
                                                             : info.terminal ? info.terminal
                                                                             : "zigbee");
    if (!sim_thread_start(line.thread, thread_name.c_str(), relay,
                          reinterpret_cast<void *>(static_cast<intptr_t>(index)))) {
        fprintf(stderr, "ioboard-sim: cannot start serial line %s: %s\n", info.name, strerror(errno));
        close_line(line);
        return false;
    }
    return true;
}

} // namespace

uint32_t sim_serial_bit_rate(speed_t speed) {
    static constexpr struct {
        speed_t constant;
        uint32_t rate;
    } rates[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto &entry : rates)
        if (entry.constant == speed) return entry.rate;
    return 0;
}

int sim_serial_data_bits(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

bool sim_serial_start() {
    std::lock_guard lock(relay_mutex);
    if (relay_running) return true;
    for (const char *dir : {"/dev", "/serial"})
        mkdir((sim_root() + dir).c_str(), 0755);
    bool ok = true;
    for (int i = 0; i < SIM_SERIAL_LINES; ++i)
        ok = open_line(i) && ok;
    relay_running = true;
    return ok;
}

void sim_serial_stop() {
    std::lock_guard lock(relay_mutex);
    if (!relay_running) return;
    for (Line &line : lines) {
        if (!line.thread.running) continue;
        line.stopping = true;
        const uint64_t one = 1;
        if (write(line.wake, &one, sizeof one) < 0) {}
        sim_thread_join(line.thread);
        unlink(line.device_path.c_str());
        if (!line.terminal_path.empty()) unlink(line.terminal_path.c_str());
        close_line(line);
    }
    relay_running = false;
}

void sim_serial_listen(int line, SimSerialListener listener) {
    if (line >= 0 && line < SIM_SERIAL_LINES) lines[line].listener = listener;
}

size_t sim_serial_send(int index, const uint8_t *data, size_t n) {
    if (index < 0 || index >= SIM_SERIAL_LINES || data == nullptr) return 0;
    Line &line = lines[index];
    std::lock_guard lock(line.mutex);
    n = std::min(n, SIM_WIRE_CAPACITY - line.outbox_count);
    std::memcpy(line.outbox + line.outbox_count, data, n);
    line.outbox_count += n;
    const uint64_t one = 1;
    if (line.wake >= 0 && write(line.wake, &one, sizeof one) < 0) {}
    return n;
}

SimSerialStatus sim_serial_status(int index) {
    SimSerialStatus status = {};
    if (index < 0 || index >= SIM_SERIAL_LINES) return status;
    Line &line = lines[index];
    std::lock_guard lock(relay_mutex);
    status.running = line.thread.running;
    if (!status.running) return status;
    status.device_path = line.device_path;
    status.terminal_path = line.terminal_path;
    status.board_pty = line.board_pty;
    status.user_pty = line.user_pty;
    const LineEnds ends = line_ends(line);
    const LineFormat &format = ends.format;
    status.attributes_ok = format.ok;
    status.attributes = format.attributes;
    status.bit_rate = format.bit_rate;
    status.char_ns = format.char_ns;
    status.board = format.board;
    status.master_known = ends.master.known;
    status.master = ends.master.format;
    status.mismatch = ends.mismatch;
    std::lock_guard flows(line.mutex);
    status.to_board = line.to_board_flow;
    status.from_board = line.from_board_flow;
    status.to_board_frames = line.to_board_frames;
    return status;
}

SimSerialFaultStatus sim_serial_faults(int index) {
    if (index < 0 || index >= SIM_SERIAL_LINES) return {};
    Line &line = lines[index];
    std::lock_guard lock(line.mutex);
    return line.faults.status;
}

void sim_serial_faults_change(int index, const SimSerialFaultChange &change) {
    if (index < 0 || index >= SIM_SERIAL_LINES) return;
    Line &line = lines[index];
    std::lock_guard lock(line.mutex);
    sim_faults_change(line.faults, change);
}

void sim_serial_faults_clear(int index) {
    if (index < 0 || index >= SIM_SERIAL_LINES) return;
    Line &line = lines[index];
    std::lock_guard lock(line.mutex);
    sim_faults_clear(line.faults);
    line.release_held = true;
    const uint64_t one = 1;
    if (line.wake >= 0 && write(line.wake, &one, sizeof one) < 0) {}
}
