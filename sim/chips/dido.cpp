// The digital I/O device model: its state, the five requests of the driver and the request log.
#include "sim/chips/dido.h"

#include "platform/dido_ioctl.h"
#include "sim/seam/devices.h"
#include "sim/runtime/uptime.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

struct LineRecord {
    bool driven;
    uint32_t level;
    uint64_t drives;
    std::array<SimDidoDrive, SIM_DIDO_HISTORY> history; // ring: drive k sits at k % SIM_DIDO_HISTORY
};

struct Model {
    int open_files;
    uint64_t opens;
    uint64_t requests; // also the sequence number of the next request
    uint32_t inputs[SIM_DIDO_INPUTS];
    uint32_t counters[SIM_DIDO_COUNTERS];
    LineRecord outputs[SIM_DIDO_OUTPUTS];
    LineRecord controls[SIM_DIDO_CONTROLS];
    std::array<SimDidoRequest, SIM_DIDO_REQUESTS> log; // ring, like the history
};

std::mutex model_mutex;
Model model;

std::mutex listeners_mutex;
std::array<void (*)(int, uint32_t), 4> control_listeners{};

void drive(LineRecord &line, uint32_t level, int64_t now) {
    line.driven = true;
    line.level = level;
    line.history[line.drives % SIM_DIDO_HISTORY] = {now, level};
    ++line.drives;
}

SimDidoLine line_state(const LineRecord &line) {
    SimDidoLine state = {line.driven, line.level, line.drives, {}};
    const uint64_t kept = line.drives < SIM_DIDO_HISTORY ? line.drives : SIM_DIDO_HISTORY;
    for (uint64_t k = line.drives - kept; k < line.drives; ++k)
        state.history.push_back(line.history[k % SIM_DIDO_HISTORY]);
    return state;
}

// What the driver does with one request; the model lock is held.
int serve(unsigned long request, DidoLine &record, int64_t now) {
    const bool input = record.kind == DIDO_KIND_INPUT;
    switch (request) {
    case DIDO_IOC_GET_INPUT:
        if (!input || record.index >= SIM_DIDO_INPUTS) return -EINVAL;
        record.value = model.inputs[record.index];
        return 0;
    case DIDO_IOC_GET_COUNTER:
        if (!input || record.index >= SIM_DIDO_COUNTERS) return -EINVAL;
        record.value = model.counters[record.index];
        return 0;
    case DIDO_IOC_CLEAR_COUNTER:
        if (!input || record.index >= SIM_DIDO_COUNTERS) return -EINVAL;
        model.counters[record.index] = 0;
        return 0;
    case DIDO_IOC_SET_LINE:
        if (record.value > 1) return -EINVAL;
        if (record.kind == DIDO_KIND_OUTPUT && record.index < SIM_DIDO_OUTPUTS) {
            drive(model.outputs[record.index], record.value, now);
            return 0;
        }
        if (record.kind == DIDO_KIND_CONTROL && record.index < SIM_DIDO_CONTROLS) {
            drive(model.controls[record.index], record.value, now);
            return 0;
        }
        return -EINVAL;
    case DIDO_IOC_REQUEST1:
        return 0;
    default:
        return -ENOTTY; // another number, direction or record size
    }
}

int dido_model_open(SimOpenFile *, int) {
    std::lock_guard lock(model_mutex);
    ++model.open_files;
    ++model.opens;
    return 0;
}

void dido_model_close(SimOpenFile *) {
    std::lock_guard lock(model_mutex);
    --model.open_files;
}

int dido_model_ioctl(SimOpenFile *, unsigned long request, void *arg) {
    DidoLine record = {};
    if (arg != nullptr) std::memcpy(&record, arg, sizeof record);
    const int64_t now = sim_now_ns();
    std::lock_guard lock(model_mutex);
    SimDidoRequest &entry = model.log[model.requests % SIM_DIDO_REQUESTS];
    entry = {model.requests, now, request, {}, 0, 0};
    std::memcpy(entry.record, &record, sizeof record);
    ++model.requests;
    entry.result = arg == nullptr ? -EFAULT : serve(request, record, now);
    if (entry.result == 0 && (request == DIDO_IOC_GET_INPUT || request == DIDO_IOC_GET_COUNTER)) {
        entry.answer = record.value;
        std::memcpy(arg, &record, sizeof record);
    }
    return entry.result;
}

void notify_control(int index, uint32_t level) {
    std::array<void (*)(int, uint32_t), 4> listeners;
    {
        std::lock_guard lock(listeners_mutex);
        listeners = control_listeners;
    }
    for (auto *listener : listeners)
        if (listener) listener(index, level);
}

int dido_model_request(SimOpenFile *file, unsigned long request, void *arg) {
    const int result = dido_model_ioctl(file, request, arg);
    if (result == 0 && request == DIDO_IOC_SET_LINE) {
        DidoLine record;
        std::memcpy(&record, arg, sizeof record);
        if (record.kind == DIDO_KIND_CONTROL) notify_control(record.index, record.value);
    }
    return result;
}

constexpr SimDevice dido_device = {"/dev/dido", dido_model_open,    nullptr,
                                   nullptr,     dido_model_request, dido_model_close};

} // namespace

void sim_dido_install() {
    {
        std::lock_guard lock(model_mutex);
        static_assert(std::is_trivially_copyable_v<Model>);
        std::memset(&model, 0, sizeof model); // all zero is the model at power-up
    }
    {
        std::lock_guard lock(listeners_mutex);
        control_listeners.fill(nullptr);
    }
    sim_device_register(&dido_device);
}

bool sim_dido_set_input(int index, uint32_t value) {
    if (index < 0 || index >= SIM_DIDO_INPUTS) return false;
    std::lock_guard lock(model_mutex);
    if (index < SIM_DIDO_COUNTERS && model.inputs[index] == 0 && value != 0) ++model.counters[index];
    model.inputs[index] = value;
    return true;
}

bool sim_dido_set_counter(int index, uint32_t total) {
    if (index < 0 || index >= SIM_DIDO_COUNTERS) return false;
    std::lock_guard lock(model_mutex);
    model.counters[index] = total;
    return true;
}

bool sim_dido_add_pulses(int index, uint32_t pulses) {
    if (index < 0 || index >= SIM_DIDO_COUNTERS) return false;
    std::lock_guard lock(model_mutex);
    model.counters[index] += pulses; // a 32-bit total wraps like the driver's
    return true;
}

SimDidoState sim_dido_state() {
    std::lock_guard lock(model_mutex);
    SimDidoState state = {model.open_files, model.opens, model.requests, {}, {}, {}, {}};
    std::memcpy(state.inputs, model.inputs, sizeof state.inputs);
    std::memcpy(state.counters, model.counters, sizeof state.counters);
    for (int i = 0; i < SIM_DIDO_OUTPUTS; ++i)
        state.outputs[i] = line_state(model.outputs[i]);
    for (int i = 0; i < SIM_DIDO_CONTROLS; ++i)
        state.controls[i] = line_state(model.controls[i]);
    return state;
}

std::vector<SimDidoRequest> sim_dido_requests(uint64_t since, uint64_t *next) {
    std::lock_guard lock(model_mutex);
    if (next != nullptr) *next = model.requests;
    const uint64_t oldest = model.requests > SIM_DIDO_REQUESTS ? model.requests - SIM_DIDO_REQUESTS : 0;
    std::vector<SimDidoRequest> requests;
    for (uint64_t k = since > oldest ? since : oldest; k < model.requests; ++k)
        requests.push_back(model.log[k % SIM_DIDO_REQUESTS]);
    return requests;
}

uint32_t sim_dido_control_level(int index) {
    if (index < 0 || index >= SIM_DIDO_CONTROLS) return 0;
    std::lock_guard lock(model_mutex);
    return model.controls[index].level;
}

void sim_dido_on_control(void (*listener)(int index, uint32_t level)) {
    std::lock_guard lock(listeners_mutex);
    for (auto &slot : control_listeners) {
        if (slot == nullptr || slot == listener) {
            slot = listener;
            return;
        }
    }
}
