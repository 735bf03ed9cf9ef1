// The secure port's refusal lines: one at once per role and peer, its further refusals said as one
// count per interval, sources beyond the table counted together, and a quiet source logged anew.
#include "modbus/refusal_log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

void keep(void *context, const char *line) {
    static_cast<Lines *>(context)->push_back(line);
}

struct RefusalLogTest : ::testing::Test {
    RefusalLog log = {};
    Lines lines;
    void note(const char *role, const char *peer, int64_t at_ms, uint8_t function = 0x06) {
        refusal_log_note(log, role, peer, function, at_ms, keep, &lines);
    }
    int64_t flush(int64_t at_ms) { return refusal_log_flush(log, at_ms, keep, &lines); }
};

TEST_F(RefusalLogTest, AFloodFromOneRoleAndPeerIsOneLineThenOneCountPerInterval) {
    for (int i = 0; i < 1000; ++i)
        note("operator", "10.0.0.7", i);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Modbus TCP Security: role 'operator' from 10.0.0.7 may not use function 0x06 here; its "
              "further refusals are counted, said once a minute");
    EXPECT_EQ(flush(1000), REFUSAL_LOG_INTERVAL_MS - 1000);
    ASSERT_EQ(lines.size(), 1u) << "nothing is said before the interval ends";
    EXPECT_EQ(flush(REFUSAL_LOG_INTERVAL_MS), REFUSAL_LOG_INTERVAL_MS);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Modbus TCP Security: role 'operator' from 10.0.0.7: 999 more refusals in 60 s");
    // The flood goes on: still counted, said at the next interval's end.
    note("operator", "10.0.0.7", REFUSAL_LOG_INTERVAL_MS + 5);
    EXPECT_EQ(lines.size(), 2u);
    flush(2 * REFUSAL_LOG_INTERVAL_MS);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Modbus TCP Security: role 'operator' from 10.0.0.7: 1 more refusals in 60 s");
    // A whole quiet interval frees the source: its next refusal is logged at once again.
    EXPECT_EQ(flush(3 * REFUSAL_LOG_INTERVAL_MS), -1);
    EXPECT_EQ(lines.size(), 3u);
    note("operator", "10.0.0.7", 3 * REFUSAL_LOG_INTERVAL_MS + 1, 0x10);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("may not use function 0x10"), std::string::npos) << lines[3];
}

TEST_F(RefusalLogTest, RolesAndPeersAreSourcesOfTheirOwn) {
    note("operator", "10.0.0.7", 0);
    note("operator", "10.0.0.8", 1);
    note("monitor", "10.0.0.7", 2);
    note("", "10.0.0.7", 3);
    note("operator", "10.0.0.7", 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("role '(none)' from 10.0.0.7"), std::string::npos) << lines[3];
}

TEST_F(RefusalLogTest, SourcesBeyondTheTableAreCountedInOneLine) {
    for (size_t i = 0; i < REFUSAL_LOG_SOURCES + 500; ++i)
        note("operator", ("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 10);
    ASSERT_EQ(lines.size(), REFUSAL_LOG_SOURCES);
    flush(10 + REFUSAL_LOG_INTERVAL_MS);
    ASSERT_EQ(lines.size(), REFUSAL_LOG_SOURCES + 1);
    EXPECT_EQ(lines.back(), "Modbus TCP Security: 500 refusals from further roles and peers in 60 s, "
                            "counted, not logged one by one");
}

TEST_F(RefusalLogTest, LongNamesAreCutToTheirFields) {
    const std::string role(TLS_ROLE_NAME_MAX, 'r');
    const std::string peer(TCP_PEER_ADDRESS_SIZE - 1, '9');
    note(role.c_str(), peer.c_str(), 0);
    note(role.c_str(), peer.c_str(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(role + "' from " + peer), std::string::npos) << lines[0];
}

} // namespace
