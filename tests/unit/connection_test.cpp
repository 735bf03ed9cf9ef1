// The connection layer under a transport with a handshake of its own (one byte: 'A' accepts, any
// other refuses), on a real loopback port: the handshake's time-out and its slots apart from the
// masters', the hooks a port gives (gate, authenticated, wake descriptor) and idle meaning heard from.
#include "core/stop.h"
#include "modbus/connection.h"
#include "regmap_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds REPLY_BOUND = 10s;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// What the test port saw through its hooks.
struct TestPort {
    std::atomic<int> authenticated{0};
    std::atomic<int> orderly_closes{0};
    std::atomic<int> abrupt_closes{0};
    std::atomic<int> woken{0};
    std::atomic<int> proven_seen{0}; // masters visited on the last wake
    int wake_fd = -1;
};

HandshakeStep byte_handshake(void *, ConnectionIo *io) {
    uint8_t byte = 0;
    const ssize_t n = recv(io->fd, &byte, 1, 0);
    if (n < 0 && would_block(errno)) return HandshakeStep::AGAIN;
    return n == 1 && byte == 'A' ? HandshakeStep::DONE : HandshakeStep::FAILED;
}

int socket_read(ConnectionIo *io, uint8_t *buffer, int size) {
    const ssize_t n = recv(io->fd, buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    return n < 0 && would_block(errno) ? 0 : -1;
}

ssize_t socket_write(ConnectionIo *io, const uint8_t *bytes, size_t count) {
    const ssize_t n = send(io->fd, bytes, count, MSG_NOSIGNAL);
    if (n >= 0) return n;
    return would_block(errno) ? 0 : -1;
}

bool nothing_pending(const ConnectionIo *) {
    return false;
}

void count_close(void *port, ConnectionIo *, bool orderly) {
    auto *test = static_cast<TestPort *>(port);
    (orderly ? test->orderly_closes : test->abrupt_closes).fetch_add(1);
}

constexpr ConnectionTransport BYTE_HANDSHAKE_TRANSPORT = {nullptr,      byte_handshake,  socket_read,
                                                          socket_write, nothing_pending, count_close};

// Writes of a single register are refused with exception 01; the rest is served.
uint8_t refuse_writes(void *, const ConnectionIo *, const uint8_t *request, uint16_t) {
    return request[1] == 6 ? 1 : 0;
}

void note_authenticated(void *port, ConnectionIo *) {
    static_cast<TestPort *>(port)->authenticated.fetch_add(1);
}

void count_proven(void *port, ConnectionIo *) {
    static_cast<TestPort *>(port)->proven_seen.fetch_add(1);
}

void note_woken(void *port, ConnectionServer *server) {
    auto *test = static_cast<TestPort *>(port);
    uint64_t count;
    if (read(test->wake_fd, &count, sizeof count) < 0) return;
    test->proven_seen.store(0);
    connection_server_each_proven(server, count_proven, test);
    test->woken.fetch_add(1);
}

uint16_t any_port() {
    return 0;
}

Bytes read_request(uint16_t transaction) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            0,
            0,
            0,
            6,
            1,
            3,
            0,
            0,
            0,
            1};
}

bool served(int fd, uint16_t transaction = 1) {
    return raw_send_all(fd, read_request(transaction)) && raw_receive(fd, 11, REPLY_BOUND).size() == 11;
}

class Connection : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        stop_clear();
        test.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(test.wake_fd, 0);
    }
    void TearDown() override {
        if (service.joinable()) {
            stop_request();
            service.join();
        }
        for (int fd : clients)
            close(fd);
        close(test.wake_fd);
        stop_clear();
        RegmapTest::TearDown();
    }

    void start(const ConnectionSettings &settings) {
        port = {
            &BYTE_HANDSHAKE_TRANSPORT, &test,        &status,    any_port, "create epoll err.", refuse_writes,
            note_authenticated,        test.wake_fd, note_woken, nullptr};
        connection_settings_request(status, settings);
        service = std::thread([this] {
            connection_port_run(port, connection_status_start(status));
            connection_status_set_state(status, PortState::ENDED);
        });
        PortState state = status.state.load();
        while (state == PortState::STARTING)
            state = connection_status_wait_change(status, state);
        ASSERT_EQ(state, PortState::LISTENING);
    }
    int client() {
        const int fd = raw_connect(status.port.load());
        if (fd >= 0) clients.push_back(fd);
        return fd;
    }
    // A client through its handshake.
    int master() {
        const int fd = client();
        EXPECT_TRUE(raw_send_all(fd, "A"));
        return fd;
    }
    template <typename Condition>
    bool status_reaches(Condition condition) {
        return eventually([&] { return condition(); }, REPLY_BOUND, 5ms);
    }

    TestPort test;
    ConnectionStatus status{{.max_connections = 2}};
    ConnectionPort port = {};
    std::thread service;
    std::vector<int> clients;
};

TEST_F(Connection, AHandshakeNotDoneInTimeIsClosedAndAFailedOneIsCountedWhileMastersStay) {
    start({.max_connections = 2, .handshake_timeout_ms = 300});
    const int a = master();
    ASSERT_TRUE(served(a));
    const int silent = client();
    EXPECT_TRUE(raw_closed_by_peer(silent, REPLY_BOUND));
    EXPECT_TRUE(status_reaches([&] { return status.handshake_timed_out.load() == 1; }));
    const int refused = client();
    ASSERT_TRUE(raw_send_all(refused, "X"));
    EXPECT_TRUE(raw_closed_by_peer(refused, REPLY_BOUND));
    EXPECT_TRUE(status_reaches([&] { return status.handshake_failed.load() == 1; }));
    // Closed in their handshake: no orderly close for either.
    EXPECT_EQ(test.abrupt_closes.load(), 2);
    EXPECT_EQ(test.orderly_closes.load(), 0);
    // The master, silent longer than the handshake time-out, was never timed out.
    EXPECT_TRUE(served(a, 2));
    EXPECT_EQ(status.timed_out.load(), 0u);
    EXPECT_EQ(status.evicted.load(), 0u);
}

TEST_F(Connection, HandshakesMakeRoomAmongThemselvesAndAMasterTakesThePlaceOfTheOneHeardFromLongestAgo) {
    start({.max_connections = 2, .handshake_timeout_ms = 600000}); // and 8 handshake slots
    const int a = master(), b = master();
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i)
        silent.push_back(client());
    // The two oldest handshakes made room for the newest; no master went for them.
    EXPECT_TRUE(raw_closed_by_peer(silent[0], REPLY_BOUND));
    EXPECT_TRUE(raw_closed_by_peer(silent[1], REPLY_BOUND));
    EXPECT_TRUE(served(b, 2));
    EXPECT_TRUE(served(a, 2)); // a spoke last: b is heard from the longest time ago
    // A third master past the limit of two, the moment its handshake is done.
    ASSERT_TRUE(raw_send_all(silent[9], "A"));
    EXPECT_TRUE(raw_closed_by_peer(b, REPLY_BOUND));
    EXPECT_TRUE(served(a, 3));
    EXPECT_TRUE(served(silent[9]));
    EXPECT_TRUE(raw_open_and_quiet(silent[2]));
    EXPECT_EQ(status.newcomers_evicted.load(), 2u);
    EXPECT_EQ(status.evicted.load(), 3u);
    EXPECT_EQ(test.authenticated.load(), 3);
    // The evicted master was closed in order; the handshakes were not.
    EXPECT_EQ(test.orderly_closes.load(), 1);
    EXPECT_EQ(test.abrupt_closes.load(), 2);
    EXPECT_EQ(status.open.load(), 2 + 7);
}

TEST_F(Connection, ThePortsGateAnswersInPlaceOfTheMapAndItsDescriptorWakesItsHook) {
    start({.max_connections = 2});
    const int a = master();
    ASSERT_TRUE(served(a));
    // A write of register 40001: the gate answers exception 01 in its place.
    ASSERT_TRUE(raw_send_all(a, Bytes{0, 7, 0, 0, 0, 6, 1, 6, 0, 0, 0, 1}));
    EXPECT_EQ(raw_receive(a, 9, REPLY_BOUND), (Bytes{0, 7, 0, 0, 0, 3, 1, 0x86, 1}));
    const int handshaking = client();
    const uint64_t one = 1;
    ASSERT_EQ(write(test.wake_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(status_reaches([&] { return test.woken.load() == 1; }));
    EXPECT_EQ(test.proven_seen.load(), 1); // the master, not the client in its handshake
    EXPECT_TRUE(raw_open_and_quiet(handshaking));
    EXPECT_TRUE(served(a, 8));
}

} // namespace
