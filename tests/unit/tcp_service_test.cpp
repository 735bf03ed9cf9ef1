// The Modbus TCP service thread on a real loopback port: the connection limit and its eviction
// order, the reserve descriptor when the process has none left, the incomplete-ADU time-out, the
// replies flushed before a bad length closes, and the bind that is tried again.
#include "core/log.h"
#include "core/stop.h"
#include "modbus/tcp_service.h"
#include "modbus/tcp_stream.h"
#include "regmap_fixture.h"
#include "sim/runtime/settings.h"
#include "tests/support/eventually.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/raw_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Bounds on correctness, generous for sanitizer builds on a loaded machine; no test waits them out.
constexpr std::chrono::milliseconds REPLY_BOUND = 10s;

Bytes read_request(uint16_t transaction, uint16_t count) {
    return {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0, 0, 6, 1, 3, 0, 0,
            static_cast<uint8_t>(count >> 8),       static_cast<uint8_t>(count)};
}

// A one-register read answered: the connection is served.
bool served(int fd, uint16_t transaction = 1) {
    return raw_send_all(fd, read_request(transaction, 1)) && raw_receive(fd, 11, REPLY_BOUND).size() == 11;
}

// True once the service has closed the connection; replies still on the way are read past.
bool closed_by_service(int fd) {
    return raw_closed_by_peer(fd, REPLY_BOUND);
}

// Polls the counters until `condition` holds, within the bound.
template <typename Condition>
bool counters_reach(Condition condition) {
    return eventually([&] { return condition(tcp_service_counters()); }, REPLY_BOUND, 5ms);
}

TcpServiceState wait_state_other_than(TcpServiceState from) {
    TcpServiceState state = tcp_service_state();
    while (state == from || state == TcpServiceState::ENDED)
        state = tcp_service_wait_change(state);
    return state;
}

class TcpService : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        stop_clear();
        sim_settings.modbus_port = 0; // the system picks a free port; the service says which
    }
    void TearDown() override {
        stop_service();
        for (int fd : clients)
            close(fd);
        tcp_service_set_settings(TCP_SETTINGS);
        stop_clear();
        RegmapTest::TearDown();
    }

    // Starts the thread and waits until it listens.
    void start_service() {
        service = std::thread([] { tcp_service_thread(nullptr); });
        ASSERT_EQ(wait_state_other_than(TcpServiceState::STARTING), TcpServiceState::LISTENING);
        port = tcp_service_port();
    }
    void stop_service() {
        if (!service.joinable()) return;
        stop_request();
        service.join();
    }
    int client(int receive_buffer = 0) {
        const int fd = raw_connect(port, receive_buffer);
        if (fd >= 0) clients.push_back(fd);
        return fd;
    }

    // Takes a port for `holder` from the system and makes it the service's port.
    void hold_the_port(int holder) {
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
        socklen_t length = sizeof any;
        ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&any), &length), 0);
        port = ntohs(any.sin_port);
        sim_settings.modbus_port = port;
    }

    std::thread service;
    std::vector<int> clients;
    uint16_t port = 0;
};

TEST_F(TcpService, AtTheLimitANewClientClosesTheOneIdleTheLongest) {
    tcp_service_set_settings({.max_connections = 3});
    start_service();
    const int a = client(), b = client(), c = client();
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));
    ASSERT_TRUE(served(c));
    ASSERT_TRUE(served(a, 2)); // a spoke last: b is now idle the longest
    const int d = client();
    ASSERT_TRUE(served(d));
    EXPECT_TRUE(closed_by_service(b));
    EXPECT_TRUE(served(a, 3));
    EXPECT_TRUE(served(c, 2));
    const int e = client(); // a and c spoke after d's request: d, the newest connection, is idlest
    ASSERT_TRUE(served(e));
    EXPECT_TRUE(closed_by_service(d));
    EXPECT_TRUE(served(a, 4));
    EXPECT_TRUE(served(c, 3));
    const TcpServiceCounters counters = tcp_service_counters();
    EXPECT_EQ(counters.limit, 3);
    EXPECT_EQ(counters.open, 3);
    EXPECT_EQ(counters.evicted, 2u);
    EXPECT_EQ(counters.timed_out, 0u);
}

TEST_F(TcpService, SilentClientsMakeRoomAmongThemselvesAndNeverCloseAMaster) {
    // and 8 slots for clients without a whole ADU
    tcp_service_set_settings({.max_connections = 3, .incomplete_timeout_ms = 600000});
    start_service();
    const int a = client(), b = client(), c = client();
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));
    ASSERT_TRUE(served(c));
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i)
        silent.push_back(client());
    // The twelve oldest silent ones made room for the later ones, in the order they came.
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(closed_by_service(silent[static_cast<size_t>(i)])) << i;
    EXPECT_TRUE(served(a, 2));
    EXPECT_TRUE(served(b, 2));
    EXPECT_TRUE(served(c, 2));
    // Part of an ADU is not a whole one: the oldest silent client, now part-way, is still new and
    // makes room for the next new client.
    const Bytes request = read_request(9, 1);
    ASSERT_TRUE(raw_send_all(silent[12], Bytes(request.begin(), request.begin() + 7)));
    const int late = client();
    EXPECT_TRUE(closed_by_service(silent[12]));
    // A first whole ADU makes a client a master; past the limit, the master idle the longest made room.
    ASSERT_TRUE(served(silent[19]));
    EXPECT_TRUE(closed_by_service(a));
    EXPECT_TRUE(served(b, 3));
    EXPECT_TRUE(served(c, 3));
    // The late client's first ADU: silent[19], which spoke before b and c, is idle the longest now.
    EXPECT_TRUE(served(late));
    EXPECT_TRUE(closed_by_service(silent[19]));
    const TcpServiceCounters counters = tcp_service_counters();
    EXPECT_EQ(counters.newcomers_evicted, 13u);
    EXPECT_EQ(counters.evicted, 15u); // newcomers included
    EXPECT_EQ(counters.timed_out, 0u);
    EXPECT_EQ(counters.open, 3 + 6); // b, c, late and six silent clients
}

// The lowest free descriptor number: with no holes below it, the process may open `limit - it`
// more before RLIMIT_NOFILE `limit` stops it.
int next_descriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

class ScopedDescriptorLimit {
  public:
    explicit ScopedDescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const rlimit lowered = {limit, saved_.rlim_max};
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

  private:
    rlimit saved_;
    bool ok_;
};

TEST_F(TcpService, OutOfDescriptorsANewClientIsServedInPlaceOfTheIdlest) {
    start_service();
    // The clients' own sockets exist before the limit falls; only the service's accepts meet it.
    std::vector<int> sockets;
    for (int i = 0; i < 12; ++i)
        sockets.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    clients.insert(clients.end(), sockets.begin(), sockets.end());
    constexpr int SPARE = 4;
    ScopedDescriptorLimit limit(static_cast<rlim_t>(next_descriptor() + SPARE));
    ASSERT_TRUE(limit.ok());
    for (size_t i = 0; i < sockets.size(); ++i) {
        ASSERT_TRUE(raw_connect_socket(sockets[i], port)) << i;
        ASSERT_TRUE(served(sockets[i])) << "client " << i << " hangs unserved";
    }
    // The first ones made room for the later ones, in the order they came.
    for (size_t i = 0; i < sockets.size() - SPARE; ++i)
        EXPECT_TRUE(closed_by_service(sockets[i])) << i;
    for (size_t i = sockets.size() - SPARE; i < sockets.size(); ++i)
        EXPECT_TRUE(served(sockets[i], 2)) << i;
    const TcpServiceCounters counters = tcp_service_counters();
    EXPECT_EQ(counters.evicted, sockets.size() - SPARE);
    EXPECT_EQ(counters.open, SPARE);
    EXPECT_EQ(counters.refused, 0u);
}

TEST_F(TcpService, OutOfDescriptorsWithNoneToFreeANewClientIsClosedAtOnce) {
    start_service();
    const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients.push_back(waiting);
    {
        ScopedDescriptorLimit limit(static_cast<rlim_t>(next_descriptor()));
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(raw_connect_socket(waiting, port));
        EXPECT_TRUE(closed_by_service(waiting)) << "the client was left in the backlog";
        EXPECT_TRUE(counters_reach([](const TcpServiceCounters &c) { return c.refused == 1; }));
    }
    // The reserve is back: once descriptors are free, a client is served as before.
    const int later = client();
    ASSERT_GE(later, 0);
    EXPECT_TRUE(served(later));
    EXPECT_EQ(tcp_service_counters().refused, 1u);
}

TEST_F(TcpService, AnAduLeftIncompleteClosesItsConnectionAfterTheTimeOut) {
    tcp_service_set_settings({.max_connections = TCP_MAX_CONNECTIONS, .incomplete_timeout_ms = 200});
    start_service();
    const int quiet = client(); // answered, then silent: nothing incomplete
    ASSERT_TRUE(served(quiet));
    struct Case {
        const char *name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"three header bytes", {0, 1, 0}},
        {"a header without its PDU", {0, 1, 0, 0, 0, 6, 1}},
        {"a whole ADU and the start of the next", read_request(1, 1) + Bytes{0, 2, 0, 0}},
    };
    uint64_t expected = 0;
    for (const Case &c : cases) {
        const int fd = client();
        ASSERT_TRUE(raw_send_all(fd, c.bytes)) << c.name;
        EXPECT_TRUE(closed_by_service(fd)) << c.name;
        ++expected;
        EXPECT_TRUE(counters_reach([&](const TcpServiceCounters &k) { return k.timed_out == expected; }))
            << c.name;
    }
    EXPECT_TRUE(served(quiet, 2)) << "an idle connection with nothing incomplete was closed";
    EXPECT_EQ(tcp_service_counters().evicted, 0u);
}

// The service's listening socket in this process, found by its port; -1 when there is none.
int listening_descriptor(uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage address = {};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening)
            continue;
        const uint16_t bound = address.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        if (bound == port) return fd;
    }
    return -1;
}

TEST_F(TcpService, RepliesBeforeABadLengthGoOutBeforeTheClose) {
    start_service();
    // Small kernel buffers on both sides (accepted sockets take the listening socket's send buffer)
    // and no reading: most replies have to wait in the service's own queue.
    const int listener = listening_descriptor(port);
    ASSERT_GE(listener, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const int fd = client(small);
    ASSERT_GE(fd, 0);
    // Their replies (63 KB) fit the queue of 64 KiB whatever the kernel holds.
    constexpr int READS = 240;
    Bytes segment;
    for (int i = 0; i < READS; ++i) {
        const Bytes request = read_request(static_cast<uint16_t>(i), 127);
        segment.insert(segment.end(), request.begin(), request.end());
    }
    const Bytes bad = {0, 0, 0, 0, 0x01, 0x00, 1, 3}; // length 256 frames no ADU
    segment.insert(segment.end(), bad.begin(), bad.end());
    ASSERT_TRUE(raw_send_all(fd, segment));
    constexpr size_t REPLY = MBAP_HEADER_LENGTH + 3 + 2 * 127;
    const Bytes replies = raw_receive(fd, READS * REPLY + 1, REPLY_BOUND);
    ASSERT_EQ(replies.size(), READS * REPLY) << "the replies before the bad length were not all sent";
    for (int i = 0; i < READS; ++i) {
        const uint8_t *reply = replies.data() + static_cast<size_t>(i) * REPLY;
        EXPECT_EQ(reply[0] << 8 | reply[1], i) << "reply " << i << " out of order";
        EXPECT_EQ(reply[7], 3);
    }
    EXPECT_TRUE(closed_by_service(fd));
    EXPECT_TRUE(counters_reach([](const TcpServiceCounters &c) { return c.open == 0; }));
}

// The service's end of a client's connection in this process, found by the client's port.
int accepted_descriptor(int client_fd) {
    sockaddr_storage mine = {};
    socklen_t length = sizeof mine;
    getsockname(client_fd, reinterpret_cast<sockaddr *>(&mine), &length);
    const uint16_t client_port = ntohs(reinterpret_cast<sockaddr_in *>(&mine)->sin_port);
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage peer = {};
        socklen_t peer_length = sizeof peer;
        if (fd == client_fd || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0)
            continue;
        const uint16_t peer_port = peer.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
        if (peer_port == client_port) return fd;
    }
    return -1;
}

TEST_F(TcpService, AcceptedConnectionsProbeAVanishedPeerWithinAboutTwoMinutes) {
    start_service();
    const int fd = client();
    ASSERT_TRUE(served(fd));
    const int accepted = accepted_descriptor(fd);
    ASSERT_GE(accepted, 0);
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(accepted, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
}

TEST_F(TcpService, ABindThatFailsIsTriedAgainUntilThePortIsFree) {
    tcp_service_set_settings({.max_connections = TCP_MAX_CONNECTIONS, .bind_retry_ms = 20});
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    hold_the_port(holder);
    ASSERT_EQ(listen(holder, 1), 0);
    log_capture_begin();
    service = std::thread([] { tcp_service_thread(nullptr); });
    EXPECT_EQ(wait_state_other_than(TcpServiceState::STARTING), TcpServiceState::BIND_FAILED);
    EXPECT_EQ(tcp_service_bind_error(), EADDRINUSE);
    close(holder);
    const TcpServiceState state = wait_state_other_than(TcpServiceState::BIND_FAILED);
    const std::string report = log_capture_end().err;
    ASSERT_EQ(state, TcpServiceState::LISTENING);
    const int fd = client();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(served(fd));
    const std::string line = "err:: " + std::string(strerror(EADDRINUSE));
    EXPECT_NE(report.find(line), std::string::npos) << report;
    EXPECT_EQ(report.find(line), report.rfind(line)) << "the same error was printed more than once";
}

TEST_F(TcpService, AStopEndsTheBindRetries) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    hold_the_port(holder);
    ASSERT_EQ(listen(holder, 1), 0);
    service = std::thread([] { tcp_service_thread(nullptr); });
    EXPECT_EQ(wait_state_other_than(TcpServiceState::STARTING), TcpServiceState::BIND_FAILED);
    // The default five-second retry wait: only the stop can end it within the test.
    stop_request();
    service.join();
    EXPECT_EQ(tcp_service_state(), TcpServiceState::ENDED);
    close(holder);
}

} // namespace
