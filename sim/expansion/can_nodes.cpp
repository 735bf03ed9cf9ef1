// The expansion-node models: the module side of the segmented request and response exchange.
#include "sim/expansion/can_nodes.h"

#include "core/crc16.h"
#include "sim/lines/can_bus.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t MESSAGE_SIZE = 256;
constexpr size_t SEGMENT = 8;

// The module's side of the identifiers: it hears its own node number, answers to the board (254).
constexpr uint32_t FOLLOWING = 0x200;
constexpr uint32_t FLOW = 0x400;
constexpr uint32_t ACK_ID = FLOW + 254;
constexpr uint32_t RESPONSE_FIRST_ID = 254;
constexpr uint32_t RESPONSE_NEXT_ID = FOLLOWING + 254;

struct NodeModel {
    uint8_t node;
    int fd;
    std::mutex mutex; // guards state
    SimCanNodeState state;
    // The exchange in progress; the node's thread only.
    uint8_t request[MESSAGE_SIZE];
    size_t request_length;
    bool receiving;
    uint8_t response[MESSAGE_SIZE];
    size_t response_length;
    size_t response_sent;
    bool responding;
};

NodeModel models[SIM_CAN_LAST_NODE - SIM_CAN_FIRST_NODE + 1];
SimThread node_threads[std::size(models)];
std::once_flag install_once;
bool installed;

NodeModel *model_of(uint8_t node) {
    if (node < SIM_CAN_FIRST_NODE || node > SIM_CAN_LAST_NODE) return nullptr;
    return &models[node - SIM_CAN_FIRST_NODE];
}

void note_error(NodeModel &m, const char *format, ...) {
    std::lock_guard lock(m.mutex);
    ++m.state.errors;
    va_list args;
    va_start(args, format);
    vsnprintf(m.state.last_error, sizeof m.state.last_error, format, args);
    va_end(args);
}

void send_frame(NodeModel &m, uint32_t id, const uint8_t *data, size_t length) {
    uint32_t delay_ms;
    {
        std::lock_guard lock(m.mutex);
        delay_ms = m.state.delay_ms;
    }
    if (delay_ms > 0) sim_clock_sleep_until(sim_clock_now_ns() + static_cast<int64_t>(delay_ms) * 1000000);
    can_frame frame = {};
    frame.can_id = id;
    frame.can_dlc = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(frame.data, data, length);
    send(m.fd, &frame, sizeof frame, MSG_NOSIGNAL);
}

void send_response_segment(NodeModel &m) {
    const size_t segment = std::min(SEGMENT, m.response_length - m.response_sent);
    const uint32_t id = m.response_sent == 0 ? RESPONSE_FIRST_ID : RESPONSE_NEXT_ID;
    // A full segment waits for the next remote frame, even when nothing is left: the message then
    // ends with an empty segment. The last one is counted before it goes out, so that whoever has
    // received it also sees the count.
    m.responding = segment == SEGMENT;
    if (!m.responding) {
        std::lock_guard lock(m.mutex);
        ++m.state.responses;
    }
    send_frame(m, id, m.response + m.response_sent, segment);
    m.response_sent += segment;
}

// The request's expected length for its function and count, 0 for a function not handled.
size_t request_length_for(uint8_t function, uint8_t count) {
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
        return 6;
    case 15:
        return 6 + (count + 7u) / 8;
    case 16:
        return 6 + 2u * count;
    default:
        return 0;
    }
}

SimCanTable table_of(uint8_t function) {
    switch (function) {
    case 1:
    case 15:
        return SIM_CAN_COILS;
    case 2:
        return SIM_CAN_DISCRETE_INPUTS;
    case 4:
        return SIM_CAN_INPUT_REGISTERS;
    default:
        return SIM_CAN_HOLDING_REGISTERS;
    }
}

// Checks the whole request, carries it out and builds the response; false (with the reason noted)
// when the request is refused and gets no answer.
bool serve_request(NodeModel &m) {
    const uint8_t *rq = m.request;
    const size_t length = m.request_length;
    {
        std::lock_guard lock(m.mutex);
        std::memcpy(m.state.last_request, rq, length);
        m.state.last_request_length = static_cast<uint16_t>(length);
    }
    if (length < 6 || crc16_modbus(rq, static_cast<uint16_t>(length)) != 0) {
        note_error(m, "request of %zu bytes with a bad CRC", length);
        return false;
    }
    const uint8_t function = rq[0];
    const unsigned address = static_cast<unsigned>(rq[1] << 8 | rq[2]);
    const uint8_t count = rq[3];
    const size_t expected = request_length_for(function, count);
    if (expected == 0) {
        note_error(m, "function %u is not handled", function);
        return false;
    }
    if (length != expected) {
        note_error(m, "request of %zu bytes for function %u and count %u", length, function, count);
        return false;
    }
    if (count == 0 || address + count > SIM_CAN_POINTS) {
        note_error(m, "points %u..%d are not all within 0..%u", address,
                   static_cast<int>(address + count) - 1, SIM_CAN_POINTS - 1);
        return false;
    }

    const SimCanTable table = table_of(function);
    size_t n = 0;
    uint8_t *out = m.response;
    bool bad_crc;
    {
        std::lock_guard lock(m.mutex);
        ++m.state.requests;
        bad_crc = m.state.bad_crc;
        uint16_t *points = m.state.tables[table] + address;
        if (function == 1 || function == 2) {
            n = (count + 7u) / 8;
            std::fill_n(out, n, 0);
            for (unsigned i = 0; i < count; ++i)
                if (points[i] != 0) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        } else if (function == 3 || function == 4) {
            for (unsigned i = 0; i < count; ++i) {
                out[n++] = static_cast<uint8_t>(points[i] >> 8);
                out[n++] = static_cast<uint8_t>(points[i]);
            }
        } else {
            for (unsigned i = 0; i < count; ++i)
                points[i] = function == 15 ? static_cast<uint16_t>((rq[4 + i / 8] >> (i % 8)) & 1)
                                           : static_cast<uint16_t>(rq[4 + 2 * i] << 8 | rq[5 + 2 * i]);
            // A write is confirmed with its address and count, as a Modbus slave does.
            out[n++] = rq[1];
            out[n++] = rq[2];
            out[n++] = 0;
            out[n++] = count;
        }
    }
    const uint16_t crc = crc16_modbus(out, static_cast<uint16_t>(n));
    out[n++] = static_cast<uint8_t>(crc >> 8);
    out[n++] = static_cast<uint8_t>(crc ^ (bad_crc ? 0xFFu : 0u));
    m.response_length = n;
    m.response_sent = 0;
    return true;
}

void take_request_segment(NodeModel &m, const can_frame &frame) {
    if (m.request_length + frame.can_dlc > MESSAGE_SIZE) {
        note_error(m, "request longer than %zu bytes", MESSAGE_SIZE);
        m.receiving = false;
        return;
    }
    std::memcpy(m.request + m.request_length, frame.data, frame.can_dlc);
    m.request_length += frame.can_dlc;
    if (frame.can_dlc == SEGMENT) {
        send_frame(m, ACK_ID, nullptr, 0);
        return;
    }
    m.receiving = false;
    if (serve_request(m)) send_response_segment(m);
}

void take_frame(NodeModel &m, const can_frame &frame) {
    {
        std::lock_guard lock(m.mutex);
        if (m.state.silent) {
            m.receiving = m.responding = false;
            return;
        }
    }
    const uint32_t first = m.node;
    const uint32_t following = FOLLOWING + m.node;
    const uint32_t next_please = (FLOW + m.node) | CAN_RTR_FLAG;
    if (frame.can_id == first) {
        // A new request ends whatever exchange was in progress.
        m.responding = false;
        m.receiving = true;
        m.request_length = 0;
        take_request_segment(m, frame);
    } else if (frame.can_id == following) {
        if (m.receiving)
            take_request_segment(m, frame);
        else
            note_error(m, "following segment 0x%03X without a first segment", following);
    } else if (frame.can_id == next_please) {
        if (m.responding)
            send_response_segment(m);
        else
            note_error(m, "remote frame 0x%03X with no response pending", FLOW + m.node);
    } else if (const uint32_t bare = frame.can_id & CAN_SFF_MASK;
               (bare == first || bare == following || bare == (FLOW + m.node)) &&
               (frame.can_id & CAN_EFF_FLAG) == 0) {
        note_error(m, "frame 0x%03X with the wrong frame type", bare);
    }
}

void *run_node(void *model) {
    NodeModel *m = static_cast<NodeModel *>(model);
    for (;;) {
        can_frame frame;
        const ssize_t n = read(m->fd, &frame, sizeof frame);
        if (n == sizeof frame) {
            take_frame(*m, frame);
        } else if (n == 0 || (n < 0 && errno != EINTR)) {
            return nullptr; // the bus is gone
        }
    }
}

} // namespace

bool sim_can_nodes_install() {
    std::call_once(install_once, [] {
        int fds[SIM_CAN_LAST_NODE - SIM_CAN_FIRST_NODE + 1];
        for (size_t i = 0; i < std::size(fds); ++i) {
            int &fd = fds[i];
            const std::string name = "node " + std::to_string(SIM_CAN_FIRST_NODE + i);
            fd = sim_can_bus_connect_named(name.c_str());
            if (fd < 0) {
                for (int &opened : fds) {
                    if (&opened == &fd) break;
                    close(opened);
                }
                return;
            }
        }
        for (size_t i = 0; i < std::size(models); ++i) {
            models[i].node = static_cast<uint8_t>(SIM_CAN_FIRST_NODE + i);
            models[i].fd = fds[i];
            char name[SIM_THREAD_NAME_MAX + 1];
            snprintf(name, sizeof name, "can-node-%u", static_cast<unsigned>(models[i].node));
            sim_thread_start(node_threads[i], name, run_node, &models[i]);
        }
        installed = true;
    });
    return installed;
}

bool sim_can_node_get(uint8_t node, SimCanNodeState &out) {
    NodeModel *m = model_of(node);
    if (m == nullptr) return false;
    std::lock_guard lock(m->mutex);
    out = m->state;
    return true;
}

bool sim_can_node_change(uint8_t node, const SimCanNodeChange &change) {
    NodeModel *m = model_of(node);
    if (m == nullptr || change.address >= SIM_CAN_POINTS) return false;
    for (uint16_t count : change.counts)
        if (count > SIM_CAN_POINTS - change.address) return false;
    std::lock_guard lock(m->mutex);
    for (size_t t = 0; t < SIM_CAN_TABLES; ++t) {
        const bool bits = t == SIM_CAN_COILS || t == SIM_CAN_DISCRETE_INPUTS;
        for (size_t i = 0; i < change.counts[t]; ++i) {
            const uint16_t value = change.values[t][i];
            m->state.tables[t][change.address + i] = bits ? value != 0 : value;
        }
    }
    if (change.silent) m->state.silent = *change.silent;
    if (change.delay_ms) m->state.delay_ms = *change.delay_ms;
    if (change.bad_crc) m->state.bad_crc = *change.bad_crc;
    return true;
}

void sim_can_nodes_join() {
    for (size_t i = 0; i < std::size(models); ++i) {
        if (!node_threads[i].running) continue;
        sim_thread_join(node_threads[i]);
        close(models[i].fd);
        models[i].fd = -1;
    }
}
