// The revoked sessions of the secure port: a revoked number is refused, and a full list refuses
// every session numbered until then rather than forget one.
#include "modbus/tls_resumption.h"

#include <gtest/gtest.h>

namespace {

TEST(TlsRevocations, ARevokedSessionIsRefusedAndTheOthersAreNot) {
    TlsRevocations revocations = {};
    tls_revocations_add(revocations, 7, 10);
    tls_revocations_add(revocations, 7, 10); // twice is once
    EXPECT_EQ(revocations.count, 1u);
    EXPECT_TRUE(tls_revocations_refuse(revocations, 7));
    EXPECT_FALSE(tls_revocations_refuse(revocations, 6));
    EXPECT_FALSE(tls_revocations_refuse(revocations, 8));
}

TEST(TlsRevocations, AFullListRefusesEverySessionNumberedBeforeAndForgetsNone) {
    TlsRevocations revocations = {};
    for (uint64_t n = 1; n <= TLS_REVOKED_MAX; ++n)
        tls_revocations_add(revocations, 2 * n, 2 * TLS_REVOKED_MAX + 1);
    EXPECT_EQ(revocations.count, TLS_REVOKED_MAX);
    EXPECT_FALSE(tls_revocations_refuse(revocations, 3));
    // One more: the list cannot hold it, so every session numbered so far is refused.
    tls_revocations_add(revocations, 5, 2 * TLS_REVOKED_MAX + 1);
    for (uint64_t n = 1; n <= 2 * TLS_REVOKED_MAX; ++n)
        EXPECT_TRUE(tls_revocations_refuse(revocations, n)) << n;
    EXPECT_FALSE(tls_revocations_refuse(revocations, 2 * TLS_REVOKED_MAX + 1));
    // The list is free again for sessions made after.
    tls_revocations_add(revocations, 2 * TLS_REVOKED_MAX + 2, 2 * TLS_REVOKED_MAX + 5);
    EXPECT_TRUE(tls_revocations_refuse(revocations, 2 * TLS_REVOKED_MAX + 2));
    EXPECT_FALSE(tls_revocations_refuse(revocations, 2 * TLS_REVOKED_MAX + 3));
}

} // namespace
