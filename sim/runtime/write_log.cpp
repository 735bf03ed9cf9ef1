// The write log's ring, under its own small lock (never taken with the register map's).
#include "sim/runtime/write_log.h"

#include <deque>
#include <mutex>

namespace {

struct WriteLog {
    std::mutex mutex;
    std::deque<SimWrite> writes;
    size_t words = 0;
    uint64_t next = 0;
    uint64_t dropped = 0;
};

WriteLog &write_log() {
    static WriteLog log;
    return log;
}

size_t words_of(const SimWrite &write) {
    return write.values.size() + (write.request.size() + 1) / 2;
}

} // namespace

void sim_write_log_add(SimWrite write) {
    WriteLog &log = write_log();
    std::lock_guard lock(log.mutex);
    write.n = log.next++;
    log.words += words_of(write);
    log.writes.push_back(std::move(write));
    while (log.writes.size() > SIM_WRITE_LOG_RECORDS ||
           (log.words > SIM_WRITE_LOG_WORDS && log.writes.size() > 1)) {
        log.words -= words_of(log.writes.front());
        log.writes.pop_front();
        ++log.dropped;
    }
}

std::vector<SimWrite> sim_write_log_since(uint64_t since, size_t limit, uint64_t *next) {
    WriteLog &log = write_log();
    std::lock_guard lock(log.mutex);
    std::vector<SimWrite> out;
    if (next != nullptr) *next = log.next;
    if (log.writes.empty() || since >= log.next) return out;
    const uint64_t first = log.writes.front().n;
    for (size_t i = since > first ? static_cast<size_t>(since - first) : 0;
         i < log.writes.size() && out.size() < limit; ++i)
        out.push_back(log.writes[i]);
    return out;
}

uint64_t sim_write_log_next() {
    WriteLog &log = write_log();
    std::lock_guard lock(log.mutex);
    return log.next;
}

uint64_t sim_write_log_dropped() {
    WriteLog &log = write_log();
    std::lock_guard lock(log.mutex);
    return log.dropped;
}
