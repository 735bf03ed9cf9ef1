// The trends' history: one point a second of the board clock, of every series the front panel
// charts, read from what the board publishes in its map, the latest minutes kept in a bounded ring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int SIM_HISTORY_DEFAULT_MINUTES = 10;
constexpr int SIM_HISTORY_MAX_MINUTES = 1440;
constexpr int64_t SIM_HISTORY_INTERVAL_MS = 1000;

// The series, named as the register table names their tags.
constexpr size_t SIM_HISTORY_SERIES = 22;
struct SimHistorySeries {
    const char *name;
    const char *unit;
};
extern const std::array<SimHistorySeries, SIM_HISTORY_SERIES> sim_history_series;

// One point: the board clock's second (milliseconds since 1970) and each series' value in its
// unit, NaN where it has none. 96 bytes: 10 minutes take 58 KB, 1440 minutes 8.3 MB.
struct SimHistoryPoint {
    int64_t clock_ms;
    std::array<float, SIM_HISTORY_SERIES> values;
};

// Keeps the latest `minutes` (held to 1..SIM_HISTORY_MAX_MINUTES), dropping the older points now.
void sim_history_keep(int minutes);
int sim_history_minutes();
// Keeps `minutes` and starts the sampling thread; the stop request ends it, sim_history_stop joins
// it. Without a start the history takes only what sim_history_take and sim_history_insert give it.
void sim_history_start(int minutes);
void sim_history_stop();
// Forgets every point (a test's fresh start).
void sim_history_clear();

// Takes the point of the board clock's second `clock_ms` from the map (nothing before the board
// has bound its map). A point at or before the newest one means the board clock went back: the
// points after it are dropped, so the history never runs backwards.
void sim_history_take(int64_t clock_ms);

// Puts points in (a saved history, or one a test makes), each in its place by time, a point of the
// same second replaced; the oldest beyond the bound fall out. Series given as NaN stay NaN.
void sim_history_insert(const std::vector<SimHistoryPoint> &points);

// The points after `since_ms`, oldest first.
std::vector<SimHistoryPoint> sim_history_since(int64_t since_ms);
