// The history's ring and its sampling thread, which looks at the board clock ten times a second
// and takes a point at each new second.
#include "sim/runtime/history.h"

#include "core/register_export.h"
#include "core/regmap.h"
#include "core/stop.h"
#include "platform/board.h"
#include "sim/runtime/thread.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

const std::array<SimHistorySeries, SIM_HISTORY_SERIES> sim_history_series = {{
    {"AI1", "mA"},
    {"AI2", "mA"},
    {"AI3", "mA"},
    {"AI4", "mA"},
    {"AI5", "mA"},
    {"AI6", "mA"},
    {"AI7", "mA"},
    {"AI8", "mA"},
    {"VOLTAGE_A", "V"},
    {"VOLTAGE_B", "V"},
    {"VOLTAGE_C", "V"},
    {"CURRENT_A", "A"},
    {"CURRENT_B", "A"},
    {"CURRENT_C", "A"},
    {"ACTIVE_POWER_A", "kW"},
    {"ACTIVE_POWER_B", "kW"},
    {"ACTIVE_POWER_C", "kW"},
    {"COUNTER1_RATE", "pulses/s"},
    {"COUNTER2_RATE", "pulses/s"},
    {"COUNTER3_RATE", "pulses/s"},
    {"COUNTER4_RATE", "pulses/s"},
    {"TEMPERATURE", "°C"},
}};

// The size the header and the README give: 10 minutes take 58 KB.
static_assert(sizeof(SimHistoryPoint) == 96);

namespace {

constexpr int64_t LOOK_US = 100'000;

// Where each series is read: its tag in the register table.
struct SeriesSource {
    uint16_t reference = 0; // 0: no such tag
    RegisterType type = RegisterType::u16;
    uint32_t scale = 1;
};

std::array<SeriesSource, SIM_HISTORY_SERIES> sources_of_table() {
    std::array<SeriesSource, SIM_HISTORY_SERIES> sources{};
    const std::vector<RegisterTag> tags = register_tags();
    for (size_t i = 0; i < SIM_HISTORY_SERIES; ++i) {
        for (const RegisterTag &tag : tags)
            if (tag.name == sim_history_series[i].name) {
                sources[i] = {tag.reference, tag.type, tag.scale == 0 ? 1 : tag.scale};
                break;
            }
    }
    return sources;
}

struct History {
    std::mutex mutex;
    std::deque<SimHistoryPoint> points; // by clock_ms, oldest first
    size_t capacity = SIM_HISTORY_DEFAULT_MINUTES * 60;
};

History &history() {
    static History h;
    return h;
}

std::atomic<int> minutes{SIM_HISTORY_DEFAULT_MINUTES};
SimThread sampler{};

void trim(History &h) {
    while (h.points.size() > h.capacity)
        h.points.pop_front();
}

// Puts one point in its place; a point of the same second takes the old one's place.
void place(History &h, const SimHistoryPoint &point) {
    const auto at = std::lower_bound(h.points.begin(), h.points.end(), point.clock_ms,
                                     [](const SimHistoryPoint &p, int64_t t) { return p.clock_ms < t; });
    if (at != h.points.end() && at->clock_ms == point.clock_ms)
        *at = point;
    else
        h.points.insert(at, point);
}

int64_t board_clock_ms() {
    struct timespec now;
    if (board_time(&now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void *sample(void *) {
    int64_t last_second = -1;
    while (!stop_wait_us(LOOK_US)) {
        const int64_t now = board_clock_ms();
        if (now < 0) continue;
        const int64_t second = now / SIM_HISTORY_INTERVAL_MS * SIM_HISTORY_INTERVAL_MS;
        if (second == last_second) continue;
        last_second = second;
        sim_history_take(second);
    }
    return nullptr;
}

} // namespace

void sim_history_keep(int wanted) {
    const int kept = std::clamp(wanted, 1, SIM_HISTORY_MAX_MINUTES);
    minutes.store(kept);
    History &h = history();
    std::lock_guard lock(h.mutex);
    h.capacity = static_cast<size_t>(kept) * 60;
    trim(h);
}

void sim_history_start(int wanted) {
    sim_history_keep(wanted);
    if (!sampler.running) sim_thread_start(sampler, "sim-history", sample, nullptr);
}

void sim_history_clear() {
    History &h = history();
    std::lock_guard lock(h.mutex);
    h.points.clear();
}

void sim_history_stop() {
    sim_thread_join(sampler);
}

int sim_history_minutes() {
    return minutes.load();
}

void sim_history_take(int64_t clock_ms) {
    if (!regmap_is_bound()) return;
    static const std::array<SeriesSource, SIM_HISTORY_SERIES> sources = sources_of_table();
    SimHistoryPoint point{clock_ms, {}};
    {
        RegmapLock lock(regmap_mutex());
        for (size_t i = 0; i < SIM_HISTORY_SERIES; ++i) {
            const SeriesSource &s = sources[i];
            if (s.reference == 0) {
                point.values[i] = NAN;
            } else if (s.type == RegisterType::float32) {
                point.values[i] = std::bit_cast<float>(ref_read32(s.reference, LOW_WORD_FIRST));
            } else {
                point.values[i] = static_cast<float>(ref_read(s.reference)) / static_cast<float>(s.scale);
            }
        }
    }
    History &h = history();
    std::lock_guard lock(h.mutex);
    while (!h.points.empty() && h.points.back().clock_ms >= clock_ms)
        h.points.pop_back();
    h.points.push_back(point);
    trim(h);
}

void sim_history_insert(const std::vector<SimHistoryPoint> &points) {
    History &h = history();
    std::lock_guard lock(h.mutex);
    for (const SimHistoryPoint &point : points)
        place(h, point);
    trim(h);
}

std::vector<SimHistoryPoint> sim_history_since(int64_t since_ms) {
    History &h = history();
    std::lock_guard lock(h.mutex);
    const auto from = std::upper_bound(h.points.begin(), h.points.end(), since_ms,
                                       [](int64_t t, const SimHistoryPoint &p) { return t < p.clock_ms; });
    return {from, h.points.end()};
}
