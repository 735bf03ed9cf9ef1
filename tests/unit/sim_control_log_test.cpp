// What a control-interface GET shows of a log: the newest entries, or those from a number on.
#include "sim/control/http/http.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The numbers of the entries `query` selects from a log that recorded `total` and keeps `KEEP`.
std::vector<uint64_t> selected(uint64_t total, const ControlLogQuery &query) {
    SimLog<int, 8> log;
    for (uint64_t i = 0; i < total; ++i)
        sim_log_add(log, static_cast<int>(i * 10));
    std::vector<uint64_t> numbers;
    control_log_each(log, query, [&](uint64_t n, int entry) {
        EXPECT_EQ(static_cast<uint64_t>(entry), n * 10) << "the number belongs to its entry";
        numbers.push_back(n);
    });
    return numbers;
}

TEST(SimControlLog, NewestWithoutSinceOldestFirstFromSince) {
    using V = std::vector<uint64_t>;
    const struct {
        uint64_t total;
        ControlLogQuery query;
        V expected;
    } cases[] = {
        {0, {}, V{}},
        {5, {}, V{0, 1, 2, 3, 4}},
        {12, {}, V{4, 5, 6, 7, 8, 9, 10, 11}}, // the log keeps 8
        {12, {false, 0, 3}, V{9, 10, 11}},     // the newest 3
        {12, {true, 0, 3}, V{4, 5, 6}},        // the oldest kept 3 from 0 on
        {12, {true, 6, 3}, V{6, 7, 8}},        // from 6 on
        {12, {true, 10, 100}, V{10, 11}},      // from 10 on, fewer than the limit
        {12, {true, 12, 100}, V{}},            // nothing new
        {12, {true, 1000, 1}, V{}},
        {12, {false, 0, 1}, V{11}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(selected(c.total, c.query), c.expected)
            << c.total << " recorded, since " << c.query.since << (c.query.from_since ? "" : " (absent)")
            << ", limit " << c.query.limit;
}

} // namespace
