// Bounded records of what a device model received: the newest entries and how many there were.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

template <typename T, size_t KEEP>
struct SimLog {
    std::deque<T> recent; // the newest KEEP entries, oldest first
    uint64_t total = 0;   // entries ever added; entry i of `recent` is number total - recent.size() + i
};

template <typename T, size_t KEEP>
void sim_log_add(SimLog<T, KEEP> &log, T entry) {
    log.recent.push_back(std::move(entry));
    if (log.recent.size() > KEEP) log.recent.pop_front();
    ++log.total;
}

// Faults a model noticed, as texts.
using SimFaultLog = SimLog<std::string, 64>;

// Appends a printf-formatted text of at most 200 characters.
__attribute__((format(printf, 2, 3))) inline void sim_fault(SimFaultLog &log, const char *format, ...) {
    char text[201];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sim_log_add(log, std::string(text));
}
