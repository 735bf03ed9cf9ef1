// The capture's queue, its thread and its sinks: the file and the live readers.
#include "sim/capture/capture.h"

#include "sim/capture/pcapng.h"
#include "sim/seam/thread.h"
#include "sim/seam/trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

const SimCaptureBusInfo sim_capture_buses[SIM_CAPTURE_BUSES] = {
    {"tcp", PCAPNG_LINK_UPPER_PDU},     {"rs485-1", PCAPNG_LINK_UPPER_PDU},
    {"rs485-2", PCAPNG_LINK_UPPER_PDU}, {"rs485-3", PCAPNG_LINK_UPPER_PDU},
    {"rs485-4", PCAPNG_LINK_UPPER_PDU}, {"rs232-1", PCAPNG_LINK_UPPER_PDU},
    {"zigbee", PCAPNG_LINK_USER0},      {"can", PCAPNG_LINK_SOCKETCAN},
};

namespace {

// Packets the queue holds: about 100 ms of the busiest Modbus TCP traffic.
constexpr size_t QUEUE_PACKETS = 16384;
// The thread writes out what is queued this often, and when the queue is half full.
constexpr auto DRAIN_INTERVAL = std::chrono::milliseconds(10);

struct Pending {
    SimCaptureBus bus;
    uint32_t flags;
    uint64_t time_us;
    std::vector<uint8_t> payload;
    std::string comment;
};

struct Reader {
    bool open;
    uint32_t buses;
    uint32_t interface_of[SIM_CAPTURE_BUSES];
    std::string unread;
    uint64_t lost_unsaid; // packets lost since the last that got through
    bool ended;
};

std::atomic<int> sinks{0}; // the file and the open readers
std::atomic<bool> stopped{false};

// The thread may still run while the process exits (the unit tests end without a stop): what it
// uses is never destroyed.
std::mutex queue_mutex; // guards what follows down to the thread
std::condition_variable &queue_wake = *new std::condition_variable;
// Two halves: the buses fill one while the thread writes out the other, swapped in one step.
std::vector<Pending> *filling = new std::vector<Pending>, *draining = new std::vector<Pending>;
size_t count = 0; // packets in *filling
uint64_t last_us = 0, packets = 0, queue_lost = 0;
bool stopping = false;
SimThread thread{};

std::mutex drain_mutex; // one drain at a time: the thread's, or the file's last one at its stop

std::mutex sink_mutex; // guards what follows
std::condition_variable &reader_wake = *new std::condition_variable;
FILE *file = nullptr;
Reader *const readers = new Reader[SIM_CAPTURE_READERS]();
uint64_t queue_lost_said = 0, reader_lost = 0;

uint64_t wall_clock_us() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec / 1000);
}

std::string lost_note(uint64_t lost, const char *why) {
    return std::to_string(lost) + (lost == 1 ? " packet" : " packets") + " lost before this one: " + why;
}

std::string joined(const std::string &note, const std::string &comment) {
    if (note.empty()) return comment;
    return comment.empty() ? note : note + "; " + comment;
}

void write_packet(const Pending &p, uint64_t queue_lost_now, std::vector<uint8_t> &block) {
    std::string queue_note;
    if (queue_lost_now > queue_lost_said) {
        queue_note = lost_note(queue_lost_now - queue_lost_said, "the capture queue was full");
        queue_lost_said = queue_lost_now;
    }
    if (file != nullptr) {
        block.clear();
        pcapng_packet(block, static_cast<uint32_t>(p.bus), p.time_us, p.flags, p.payload.data(),
                      p.payload.size(), joined(queue_note, p.comment));
        fwrite(block.data(), 1, block.size(), file);
    }
    for (int i = 0; i < SIM_CAPTURE_READERS; ++i) {
        Reader &reader = readers[i];
        if (!reader.open || reader.ended || (reader.buses & (1u << p.bus)) == 0) continue;
        std::string note = queue_note;
        if (reader.lost_unsaid > 0)
            note = joined(note, lost_note(reader.lost_unsaid, "this reader fell behind"));
        block.clear();
        pcapng_packet(block, reader.interface_of[p.bus], p.time_us, p.flags, p.payload.data(),
                      p.payload.size(), joined(note, p.comment));
        if (reader.unread.size() + block.size() > SIM_CAPTURE_READER_BYTES) {
            ++reader.lost_unsaid;
            ++reader_lost;
            continue;
        }
        reader.unread.append(reinterpret_cast<const char *>(block.data()), block.size());
        reader.lost_unsaid = 0;
    }
}

// Takes what is queued and writes it to every sink.
void drain() {
    std::lock_guard drainer(drain_mutex);
    size_t n;
    uint64_t lost;
    {
        std::lock_guard lock(queue_mutex);
        std::swap(filling, draining);
        n = count;
        count = 0;
        lost = queue_lost;
    }
    std::lock_guard lock(sink_mutex);
    std::vector<uint8_t> block;
    for (size_t i = 0; i < n; ++i)
        write_packet((*draining)[i], lost, block);
    // Flushed each round: a killed sim leaves a file whole up to its last round.
    if (file != nullptr && n > 0) fflush(file);
    if (n > 0) reader_wake.notify_all();
}

void *capture_loop(void *) {
    for (;;) {
        bool stop;
        {
            std::unique_lock lock(queue_mutex);
            queue_wake.wait_for(lock, DRAIN_INTERVAL, [] { return stopping || count >= QUEUE_PACKETS / 2; });
            stop = stopping;
        }
        drain();
        if (stop) return nullptr;
    }
}

// The Modbus TCP service traces its ADUs only while something captures. Under sink_mutex.
void sinks_change(int by) {
    const int before = sinks.fetch_add(by);
    if (before == 0 && by > 0) sim_trace_modbus_tcp_set(sim_capture_modbus_tcp);
    if (before + by == 0) sim_trace_modbus_tcp_set(nullptr);
}

void ensure_thread() {
    std::lock_guard lock(queue_mutex);
    if (thread.running || stopping) return;
    filling->resize(QUEUE_PACKETS);
    draining->resize(QUEUE_PACKETS);
    sim_thread_start(thread, "capture", capture_loop, nullptr);
}

void header(std::vector<uint8_t> &out, uint32_t buses, uint32_t *interface_of) {
    pcapng_section_header(out);
    uint32_t next = 0;
    for (int bus = 0; bus < SIM_CAPTURE_BUSES; ++bus) {
        if ((buses & (1u << bus)) == 0) continue;
        pcapng_interface(out, sim_capture_buses[bus].link_type, sim_capture_buses[bus].name);
        if (interface_of != nullptr) interface_of[bus] = next;
        ++next;
    }
}

} // namespace

int sim_capture_bus_named(std::string_view name) {
    for (int bus = 0; bus < SIM_CAPTURE_BUSES; ++bus)
        if (name == sim_capture_buses[bus].name) return bus;
    return -1;
}

bool sim_capture_on() {
    return sinks.load(std::memory_order_relaxed) > 0 && !stopped.load(std::memory_order_relaxed);
}

void sim_capture_packet(SimCaptureBus bus, uint32_t flags, const uint8_t *payload, size_t length,
                        std::string_view comment) {
    if (!sim_capture_on() || bus < 0 || bus >= SIM_CAPTURE_BUSES) return;
    std::lock_guard lock(queue_mutex);
    if (!thread.running) return;
    ++packets;
    if (count == QUEUE_PACKETS) {
        ++queue_lost;
        return;
    }
    // One clock for every bus, stamped in queue order, so that time never runs backwards in it.
    const uint64_t now = wall_clock_us();
    last_us = now > last_us ? now : last_us;
    Pending &p = (*filling)[count];
    p.bus = bus;
    p.flags = flags;
    p.time_us = last_us;
    p.payload.assign(payload, payload + length);
    p.comment.assign(comment);
    if (++count == QUEUE_PACKETS / 2) queue_wake.notify_one();
}

bool sim_capture_file_start(const std::string &path) {
    FILE *opened = fopen(path.c_str(), "wb");
    if (opened == nullptr) {
        fprintf(stderr, "ioboard-sim: cannot write the capture %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<uint8_t> start;
    header(start, SIM_CAPTURE_ALL, nullptr);
    if (fwrite(start.data(), 1, start.size(), opened) != start.size() || fflush(opened) != 0) {
        fprintf(stderr, "ioboard-sim: cannot write the capture %s: %s\n", path.c_str(), strerror(errno));
        fclose(opened);
        return false;
    }
    {
        std::lock_guard lock(sink_mutex);
        if (file != nullptr)
            fclose(file);
        else
            sinks_change(1);
        file = opened;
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
    {
        std::lock_guard lock(queue_mutex);
        counts.packets = packets;
        counts.queue_lost = queue_lost;
    }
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
