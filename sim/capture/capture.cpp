// The capture's queue, its thread and its sinks: the file and the live readers.
#include "sim/capture/capture.h"

#include "sim/capture/capture_ring.h"
#include "sim/capture/pcapng.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/thread.h"
#include "sim/seam/trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <vector>

const SimCaptureBusInfo sim_capture_buses[SIM_CAPTURE_BUSES] = {
    {"tcp", PCAPNG_LINK_UPPER_PDU},     {"rs485-1", PCAPNG_LINK_UPPER_PDU},
    {"rs485-2", PCAPNG_LINK_UPPER_PDU}, {"rs485-3", PCAPNG_LINK_UPPER_PDU},
    {"rs485-4", PCAPNG_LINK_UPPER_PDU}, {"rs232-1", PCAPNG_LINK_UPPER_PDU},
    {"zigbee", PCAPNG_LINK_UPPER_PDU},  {"can", PCAPNG_LINK_SOCKETCAN},
};

namespace {

// The rings: the Modbus TCP service's holds about 400 ms of its busiest traffic (a receive of 16
// pipelined requests takes about 1 KB), so that a write of the file held up that long loses
// nothing; a serial line or the CAN bus fills 1 MB in minutes.
constexpr size_t TCP_RING_BYTES = 32 << 20;
constexpr size_t RING_BYTES = 1 << 20;
// Threads that may hand packets at once; a thread that ends gives its ring to the next.
constexpr int PRODUCERS = 32;
// The thread writes out what is queued this often, and when a ring is half full.
constexpr auto DRAIN_INTERVAL = std::chrono::milliseconds(10);
// What the thread gathers for the file before it writes.
constexpr size_t FILE_BLOCK = 1 << 20;
constexpr size_t MBAP_HEADER = 6; // transaction, protocol, length; the length counts from the unit

enum RecordKind : uint8_t { RECORD_PACKET, RECORD_TCP };
constexpr uint32_t RECORD_TCP_SECURE = 1; // a receive of the Modbus TCP Security port

// The start of every record in a ring; a packet's payload and comment follow it, or a receive's
// two endpoints, requests and replies.
struct RecordHead {
    uint64_t time_us;
    uint32_t flags;       // a packet's direction; for a receive, RECORD_TCP_SECURE
    uint32_t length;      // the payload, or the requests
    uint32_t more_length; // the replies
    uint16_t comment_length;
    uint8_t bus;
    uint8_t kind;
};

struct Producer {
    CaptureRing ring;
    std::atomic<bool> owned;
    // Written by the owner alone, read by sim_capture_counts.
    std::atomic<uint64_t> packets, lost;
    uint64_t last_us; // the owner's latest stamp: a thread's packets never go back in time
};

struct Reader {
    bool open;
    uint32_t buses;
    uint32_t interface_of[SIM_CAPTURE_BUSES];
    std::string unread;
    uint64_t lost_unsaid;     // packets lost since the last that got through
    uint64_t queue_lost_said; // the queue's losses told in its stream (or before it opened)
    bool ended;
};

std::atomic<int> sinks{0}; // the file and the open readers
// The buses some sink takes: packets of the others are never queued, so that they cost nothing and
// a flood of them takes no room from the buses asked for.
std::atomic<uint32_t> wanted{0};
std::atomic<bool> stopped{false};

// The thread may still run while the process exits (the unit tests end without a stop): what it
// uses is never destroyed.
Producer *const producers = new Producer[PRODUCERS]();
std::atomic<int> producers_made{0};
std::mutex producers_mutex; // one claim at a time
// Packets of threads beyond PRODUCERS: counted and lost.
std::atomic<uint64_t> unplaced{0};

// A thread's claim on its producer, given back when the thread ends.
struct Claim {
    Producer *producer = nullptr;
    ~Claim() {
        if (producer != nullptr) producer->owned.store(false, std::memory_order_release);
    }
};
thread_local Claim claim;

std::mutex queue_mutex; // guards what follows down to the thread
std::condition_variable &queue_wake = *new std::condition_variable;
std::atomic<bool> wake_asked{false};
bool stopping = false;
SimThread thread{};

std::mutex drain_mutex; // one drain at a time: the thread's, or the file's last one at its stop

std::mutex sink_mutex; // guards what follows
std::condition_variable &reader_wake = *new std::condition_variable;
FILE *file = nullptr;
uint32_t file_buses = 0;
uint32_t file_interface_of[SIM_CAPTURE_BUSES];
std::string &file_path = *new std::string;
bool file_failed = false; // said once on standard error
Reader *const readers = new Reader[SIM_CAPTURE_READERS]();
uint64_t file_lost_said = 0, reader_lost = 0, last_written_us = 0;
std::vector<uint8_t> &file_block = *new std::vector<uint8_t>;
std::vector<uint8_t> &scratch = *new std::vector<uint8_t>;

// The board's wall clock: packets are stamped in board time.
uint64_t wall_clock_us() {
    const int64_t now = sim_clock_realtime_ns();
    return now > 0 ? static_cast<uint64_t>(now / 1000) : 0;
}

// The calling thread's producer, claimed on its first packet with a ring of at least `bytes` if
// one is free or can be made; nullptr when every one is taken.
Producer *producer_mine(size_t bytes) {
    if (claim.producer != nullptr) return claim.producer;
    std::lock_guard lock(producers_mutex);
    const int made = producers_made.load(std::memory_order_relaxed);
    const auto claim_free = [&](size_t at_least) -> Producer * {
        for (int i = 0; i < made; ++i) {
            bool free = false;
            if (producers[i].ring.capacity >= at_least &&
                producers[i].owned.compare_exchange_strong(free, true, std::memory_order_acquire))
                return claim.producer = &producers[i];
        }
        return nullptr;
    };
    if (Producer *free = claim_free(bytes)) return free;
    if (made == PRODUCERS) return claim_free(0);
    Producer &fresh = producers[made];
    capture_ring_init(fresh.ring, bytes);
    fresh.owned.store(true, std::memory_order_relaxed);
    producers_made.store(made + 1, std::memory_order_release);
    return claim.producer = &fresh;
}

// Adds to a counter that only the calling thread writes.
void count(std::atomic<uint64_t> &counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Calls each(adu, length) for every whole ADU of a run of them; an ADU of length 0 (no reply) is
// skipped.
template <typename Each>
void each_adu(const uint8_t *adus, size_t length, Each each) {
    size_t at = 0;
    while (at + MBAP_HEADER <= length) {
        const size_t adu = MBAP_HEADER + (static_cast<size_t>(adus[at + 4]) << 8 | adus[at + 5]);
        if (at + adu > length) break;
        if (adu > MBAP_HEADER) each(adus + at, adu);
        at += adu;
    }
}

size_t adus_in(const uint8_t *adus, size_t length) {
    size_t n = 0;
    each_adu(adus, length, [&n](const uint8_t *, size_t) { ++n; });
    return n;
}

struct Part {
    const void *bytes;
    size_t length;
};

// Puts a record of `packets` packets in the calling thread's ring, stamped now; lost when it
// cannot. Wakes the capture thread when the ring is half full, and only then.
void queue(RecordHead head, std::initializer_list<Part> parts, uint64_t packets, size_t ring_bytes) {
    Producer *producer = producer_mine(ring_bytes);
    if (producer == nullptr) {
        unplaced.fetch_add(packets, std::memory_order_relaxed);
        return;
    }
    count(producer->packets, packets);
    size_t length = sizeof head;
    for (const Part &part : parts)
        length += part.length;
    uint8_t *at = capture_ring_reserve(producer->ring, length);
    if (at == nullptr) {
        count(producer->lost, packets);
        return;
    }
    // One clock for every bus; a clock set back leaves a thread's stamps where they were.
    const uint64_t now = wall_clock_us();
    producer->last_us = now > producer->last_us ? now : producer->last_us;
    head.time_us = producer->last_us;
    std::memcpy(at, &head, sizeof head);
    at += sizeof head;
    for (const Part &part : parts) {
        if (part.length > 0) std::memcpy(at, part.bytes, part.length);
        at += part.length;
    }
    capture_ring_commit(producer->ring);
    if (capture_ring_over_half(producer->ring) && !wake_asked.exchange(true)) queue_wake.notify_one();
}

std::string lost_note(uint64_t lost, const char *why) {
    return std::to_string(lost) + (lost == 1 ? " packet" : " packets") + " lost before this one: " + why;
}

std::string joined(std::string_view note, std::string_view comment) {
    if (note.empty()) return std::string(comment);
    return comment.empty() ? std::string(note) : std::string(note) + "; " + std::string(comment);
}

uint64_t queue_lost_now() {
    uint64_t lost = unplaced.load(std::memory_order_relaxed);
    const int made = producers_made.load(std::memory_order_acquire);
    for (int i = 0; i < made; ++i)
        lost += producers[i].lost.load(std::memory_order_relaxed);
    return lost;
}

void file_failure() {
    if (file_failed) return;
    file_failed = true;
    fprintf(stderr, "ioboard-sim: cannot write the capture %s: %s\n", file_path.c_str(), strerror(errno));
}

// Under sink_mutex.
void write_file_block() {
    if (fwrite(file_block.data(), 1, file_block.size(), file) != file_block.size()) file_failure();
    file_block.clear();
}

// What a sink has not been told of losses yet, as a note: the queue's since `said` and the
// reader's own.
std::string losses_note(uint64_t queue_lost, uint64_t said, uint64_t reader_lost_unsaid) {
    std::string note;
    if (queue_lost > said) note = lost_note(queue_lost - said, "the capture queue was full");
    if (reader_lost_unsaid > 0) note = joined(note, lost_note(reader_lost_unsaid, "this reader fell behind"));
    return note;
}

// Writes one packet to every sink that takes its bus: encoded once, for the file's interface
// numbers, and copied for each reader with its own, unless a reader has other losses to tell.
// Under sink_mutex.
void write_packet(SimCaptureBus bus, uint64_t time_us, uint32_t flags, const uint8_t *head,
                  size_t head_length, const uint8_t *data, size_t length, std::string_view comment,
                  uint64_t queue_lost) {
    const bool to_file = file != nullptr && (file_buses & (1u << bus)) != 0;
    std::string file_note;
    if (to_file) {
        file_note = losses_note(queue_lost, file_lost_said, 0);
        file_lost_said = queue_lost;
    }
    const std::string noted = file_note.empty() ? std::string() : joined(file_note, comment);
    std::vector<uint8_t> &encoded = to_file ? file_block : scratch;
    if (!to_file) scratch.clear();
    const size_t at = encoded.size();
    pcapng_packet2(encoded, to_file ? file_interface_of[bus] : 0, time_us, flags, head, head_length, data,
                   length, file_note.empty() ? comment : std::string_view(noted));
    const size_t size = encoded.size() - at;
    for (int i = 0; i < SIM_CAPTURE_READERS; ++i) {
        Reader &reader = readers[i];
        if (!reader.open || reader.ended || (reader.buses & (1u << bus)) == 0) continue;
        const std::string note = losses_note(queue_lost, reader.queue_lost_said, reader.lost_unsaid);
        const bool same = note == file_note;
        std::vector<uint8_t> own;
        if (!same)
            pcapng_packet2(own, reader.interface_of[bus], time_us, flags, head, head_length, data, length,
                           joined(note, comment));
        if (reader.unread.size() + (same ? size : own.size()) > SIM_CAPTURE_READER_BYTES) {
            ++reader.lost_unsaid;
            ++reader_lost;
            continue;
        }
        const size_t from = reader.unread.size();
        if (same) {
            reader.unread.append(reinterpret_cast<const char *>(encoded.data() + at), size);
            std::memcpy(reader.unread.data() + from + 8, &reader.interface_of[bus], 4);
        } else {
            reader.unread.append(reinterpret_cast<const char *>(own.data()), own.size());
        }
        reader.lost_unsaid = 0;
        reader.queue_lost_said = queue_lost;
    }
    if (to_file && file_block.size() >= FILE_BLOCK) write_file_block();
}

// Writes out one record of a ring. Under sink_mutex.
void write_record(const uint8_t *record, uint64_t queue_lost) {
    RecordHead head;
    std::memcpy(&head, record, sizeof head);
    // Stamped no earlier than what is written already: a thread held up between its stamp and
    // its ring keeps the order of the file.
    const uint64_t time_us = head.time_us > last_written_us ? head.time_us : last_written_us;
    last_written_us = time_us;
    const uint8_t *at = record + sizeof head;
    if (head.kind == RECORD_PACKET) {
        const std::string_view comment(reinterpret_cast<const char *>(at + head.length), head.comment_length);
        write_packet(static_cast<SimCaptureBus>(head.bus), time_us, head.flags, nullptr, 0, at, head.length,
                     comment, queue_lost);
        return;
    }
    ExportedPduEndpoint client, board;
    std::memcpy(&client, at, sizeof client);
    std::memcpy(&board, at + sizeof client, sizeof board);
    at += sizeof client + sizeof board;
    std::string_view comment(reinterpret_cast<const char *>(at + head.length + head.more_length),
                             head.comment_length);
    // The tags of each direction once, then each ADU behind them.
    static std::vector<uint8_t> &to_board = *new std::vector<uint8_t>,
                                &from_board = *new std::vector<uint8_t>;
    to_board.clear();
    from_board.clear();
    const char *protocol = (head.flags & RECORD_TCP_SECURE) != 0 ? "mbtls" : "mbtcp";
    exported_pdu_tcp(to_board, protocol, client, board, nullptr, 0);
    exported_pdu_tcp(from_board, protocol, board, client, nullptr, 0);
    each_adu(at, head.length, [&](const uint8_t *adu, size_t length) {
        write_packet(SIM_CAPTURE_TCP, time_us, PCAPNG_INBOUND, to_board.data(), to_board.size(), adu, length,
                     comment, queue_lost);
        comment = {};
    });
    each_adu(at + head.length, head.more_length, [&](const uint8_t *adu, size_t length) {
        write_packet(SIM_CAPTURE_TCP, time_us, PCAPNG_OUTBOUND, from_board.data(), from_board.size(), adu,
                     length, {}, queue_lost);
    });
}

// Takes what the rings hold and writes it to every sink, the oldest record of any ring first.
void drain() {
    std::lock_guard drainer(drain_mutex);
    wake_asked.store(false);
    struct Source {
        CaptureRing *ring;
        uint64_t end; // what was committed when the drain began: a busy ring cannot hold it up
        const uint8_t *record;
        size_t length;
        uint64_t time_us;
    };
    Source sources[PRODUCERS];
    int live = 0;
    const auto next = [](Source &source) {
        source.record = capture_ring_peek(*source.ring, source.end, source.length);
        if (source.record != nullptr) std::memcpy(&source.time_us, source.record, sizeof source.time_us);
        return source.record != nullptr;
    };
    const int made = producers_made.load(std::memory_order_acquire);
    for (int i = 0; i < made; ++i) {
        sources[live] = {&producers[i].ring, capture_ring_committed(producers[i].ring), nullptr, 0, 0};
        if (next(sources[live])) ++live;
    }
    const uint64_t lost = queue_lost_now();
    std::lock_guard lock(sink_mutex);
    bool wrote = live > 0;
    while (live > 0) {
        int oldest = 0;
        for (int i = 1; i < live; ++i)
            if (sources[i].time_us < sources[oldest].time_us) oldest = i;
        Source &source = sources[oldest];
        write_record(source.record, lost);
        capture_ring_pop(*source.ring, source.length);
        if (!next(source)) sources[oldest] = sources[--live];
    }
    // Written out each round: a killed sim leaves a file whole up to its last round.
    if (file != nullptr && !file_block.empty()) {
        write_file_block();
        if (fflush(file) != 0) file_failure();
    }
    if (wrote) reader_wake.notify_all();
}

void *capture_loop(void *) {
    for (;;) {
        bool stop;
        {
            std::unique_lock lock(queue_mutex);
            queue_wake.wait_for(lock, DRAIN_INTERVAL, [] { return stopping || wake_asked.load(); });
            stop = stopping;
        }
        drain();
        if (stop) return nullptr;
    }
}

// The Modbus TCP service traces its ADUs only while something captures. Under sink_mutex, after
// the sinks have changed.
void sinks_change(int by) {
    uint32_t buses = file != nullptr ? file_buses : 0;
    for (int i = 0; i < SIM_CAPTURE_READERS; ++i)
        if (readers[i].open) buses |= readers[i].buses;
    wanted.store(buses, std::memory_order_relaxed);
    const int before = sinks.fetch_add(by);
    if (before == 0 && by > 0) sim_trace_modbus_tcp_set(sim_capture_modbus_tcp);
    if (before + by == 0) sim_trace_modbus_tcp_set(nullptr);
}

void ensure_thread() {
    std::lock_guard lock(queue_mutex);
    if (thread.running || stopping) return;
    sim_thread_start(thread, "capture", capture_loop, nullptr);
}

// What each interface says of itself: where the tcp bus's ports come from.
std::string interface_comment(int bus) {
    if (bus != SIM_CAPTURE_TCP) return {};
    return "the board's end of each connection is written as port " +
           std::to_string(SIM_CAPTURE_BOARD_MODBUS_PORT) + " (Modbus TCP) or " +
           std::to_string(SIM_CAPTURE_BOARD_TLS_PORT) +
           " (Modbus TCP Security, its ADUs in the clear), the board's own ports; the sim's port "
           "of a connection is in the comment of its first packet";
}

void header(std::vector<uint8_t> &out, uint32_t buses, uint32_t *interface_of) {
    pcapng_section_header(out);
    char clock_note[96];
    const int64_t speed = sim_clock_speed_milli();
    snprintf(clock_note, sizeof clock_note,
             "time stamps in board time; the board clock runs at %lld.%03lld x real time",
             static_cast<long long>(speed / SIM_CLOCK_MILLI),
             static_cast<long long>(speed % SIM_CLOCK_MILLI));
    uint32_t next = 0;
    for (int bus = 0; bus < SIM_CAPTURE_BUSES; ++bus) {
        if ((buses & (1u << bus)) == 0) continue;
        const std::string comment = interface_comment(bus);
        pcapng_interface(out, sim_capture_buses[bus].link_type, sim_capture_buses[bus].name,
                         comment.empty() ? std::string(clock_note) : comment + "; " + clock_note);
        interface_of[bus] = next;
        ++next;
    }
}

} // namespace

int sim_capture_bus_named(std::string_view name) {
    for (int bus = 0; bus < SIM_CAPTURE_BUSES; ++bus)
        if (name == sim_capture_buses[bus].name) return bus;
    return -1;
}

bool sim_capture_buses_parse(std::string_view list, uint32_t &buses, std::string &unknown) {
    buses = 0;
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        const int bus = sim_capture_bus_named(name);
        if (bus < 0) {
            unknown = std::string(name);
            return false;
        }
        buses |= 1u << bus;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

std::string sim_capture_buses_named(uint32_t buses) {
    std::string names;
    for (int bus = 0; bus < SIM_CAPTURE_BUSES; ++bus)
        if ((buses & (1u << bus)) != 0)
            names += std::string(names.empty() ? "" : ", ") + sim_capture_buses[bus].name;
    return names;
}

bool sim_capture_on() {
    return sinks.load(std::memory_order_relaxed) > 0 && !stopped.load(std::memory_order_relaxed);
}

bool sim_capture_wants(SimCaptureBus bus) {
    return sim_capture_on() && bus >= 0 && bus < SIM_CAPTURE_BUSES &&
           (wanted.load(std::memory_order_relaxed) & (1u << bus)) != 0;
}

void sim_capture_packet(SimCaptureBus bus, uint32_t flags, const uint8_t *payload, size_t length,
                        std::string_view comment) {
    if (!sim_capture_wants(bus)) return;
    const size_t comment_length = comment.size() < UINT16_MAX ? comment.size() : UINT16_MAX;
    RecordHead head = {};
    head.kind = RECORD_PACKET;
    head.bus = static_cast<uint8_t>(bus);
    head.flags = flags;
    head.length = static_cast<uint32_t>(length);
    head.comment_length = static_cast<uint16_t>(comment_length);
    queue(head, {{payload, length}, {comment.data(), comment_length}}, 1, RING_BYTES);
}

void sim_capture_tcp(const ExportedPduEndpoint &client, const ExportedPduEndpoint &board, bool secure,
                     const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                     size_t replies_length, std::string_view comment) {
    if (!sim_capture_wants(SIM_CAPTURE_TCP)) return;
    const size_t packets = adus_in(requests, requests_length) + adus_in(replies, replies_length);
    if (packets == 0) return;
    const size_t comment_length = comment.size() < UINT16_MAX ? comment.size() : UINT16_MAX;
    RecordHead head = {};
    head.kind = RECORD_TCP;
    head.bus = SIM_CAPTURE_TCP;
    head.flags = secure ? RECORD_TCP_SECURE : 0;
    head.length = static_cast<uint32_t>(requests_length);
    head.more_length = static_cast<uint32_t>(replies_length);
    head.comment_length = static_cast<uint16_t>(comment_length);
    queue(head,
          {{&client, sizeof client},
           {&board, sizeof board},
           {requests, requests_length},
           {replies, replies_length},
           {comment.data(), comment_length}},
          packets, TCP_RING_BYTES);
}

bool sim_capture_file_start(const std::string &path, uint32_t buses) {
    FILE *opened = fopen(path.c_str(), "wb");
    if (opened == nullptr) {
        fprintf(stderr, "ioboard-sim: cannot write the capture %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<uint8_t> start;
    uint32_t interface_of[SIM_CAPTURE_BUSES] = {};
    buses &= SIM_CAPTURE_ALL;
    header(start, buses, interface_of);
    if (fwrite(start.data(), 1, start.size(), opened) != start.size() || fflush(opened) != 0) {
        fprintf(stderr, "ioboard-sim: cannot write the capture %s: %s\n", path.c_str(), strerror(errno));
        fclose(opened);
        return false;
    }
    {
        std::lock_guard lock(sink_mutex);
        const bool was_open = file != nullptr;
        if (was_open) fclose(file);
        file = opened;
        file_buses = buses;
        std::memcpy(file_interface_of, interface_of, sizeof interface_of);
        sinks_change(was_open ? 0 : 1);
        file_path = path;
        file_failed = false;
        file_lost_said = queue_lost_now(); // losses before it began are not the file's
    }
    ensure_thread();
    return true;
}

void sim_capture_file_stop() {
    {
        std::lock_guard lock(sink_mutex);
        if (file == nullptr) return;
    }
    drain();
    std::lock_guard lock(sink_mutex);
    fclose(file);
    file = nullptr;
    sinks_change(-1);
}

int sim_capture_reader_open(uint32_t buses) {
    int id = -1;
    {
        std::lock_guard lock(sink_mutex);
        for (int i = 0; i < SIM_CAPTURE_READERS && id < 0; ++i)
            if (!readers[i].open) id = i;
        if (id < 0) return -1;
        Reader &reader = readers[id];
        reader = {};
        reader.open = true;
        reader.buses = buses & SIM_CAPTURE_ALL;
        std::vector<uint8_t> start;
        header(start, reader.buses, reader.interface_of);
        reader.unread.assign(reinterpret_cast<const char *>(start.data()), start.size());
        reader.ended = stopped.load();
        reader.queue_lost_said = queue_lost_now();
        sinks_change(1);
    }
    ensure_thread();
    return id;
}

bool sim_capture_reader_take(int id, std::string &out, int wait_ms) {
    if (id < 0 || id >= SIM_CAPTURE_READERS) return false;
    std::unique_lock lock(sink_mutex);
    Reader &reader = readers[id];
    reader_wake.wait_for(lock, std::chrono::milliseconds(wait_ms),
                         [&] { return !reader.unread.empty() || reader.ended; });
    // Handed over whole: the reader's bytes become the caller's without a copy when it holds none.
    if (out.empty())
        out.swap(reader.unread);
    else
        out.append(reader.unread);
    reader.unread.clear();
    return !reader.ended;
}

void sim_capture_reader_close(int id) {
    if (id < 0 || id >= SIM_CAPTURE_READERS) return;
    std::lock_guard lock(sink_mutex);
    if (!readers[id].open) return;
    readers[id] = {};
    sinks_change(-1);
}

SimCaptureCounts sim_capture_counts() {
    SimCaptureCounts counts = {};
    counts.packets = unplaced.load(std::memory_order_relaxed);
    const int made = producers_made.load(std::memory_order_acquire);
    for (int i = 0; i < made; ++i)
        counts.packets += producers[i].packets.load(std::memory_order_relaxed);
    counts.queue_lost = queue_lost_now();
    std::lock_guard lock(sink_mutex);
    counts.reader_lost = reader_lost;
    return counts;
}

void sim_capture_stop() {
    stopped = true;
    {
        std::lock_guard lock(queue_mutex);
        stopping = true;
        queue_wake.notify_one();
    }
    sim_thread_join(thread);
    sim_capture_file_stop();
    std::lock_guard lock(sink_mutex);
    for (int i = 0; i < SIM_CAPTURE_READERS; ++i)
        readers[i].ended = true;
    reader_wake.notify_all();
}
