// The stop request: the loops' waits end on it, a device's timing does not, and the TCP service
// closes its clients when it ends.
#include "core/pause.h"
#include "core/stop.h"
#include "modbus/tcp_service.h"
#include "sim/runtime/settings.h"
#include "tests/support/raw_socket.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Stop : public ::testing::Test {
  protected:
    void SetUp() override { stop_clear(); }
    void TearDown() override { stop_clear(); }
};

TEST_F(Stop, AWaitEndsOnTheRequestFromAnotherThread) {
    ASSERT_GE(stop_fd(), 0);
    bool stopped = false;
    // Far longer than any test may take: only the request can end it.
    std::thread waiter([&] { stopped = stop_wait_us(600'000'000L); });
    stop_request();
    waiter.join();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(stop_requested());
}

TEST_F(Stop, AWaitWithoutRequestRunsOutAndAClearTakesTheRequestBack) {
    EXPECT_FALSE(stop_wait_us(1000));
    stop_request();
    EXPECT_TRUE(stop_wait_us(600'000'000L));
    stop_clear();
    EXPECT_FALSE(stop_requested());
    struct pollfd ready = {stop_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "the descriptor must not stay readable after a clear";
    EXPECT_FALSE(stop_wait_us(1000));
}

TEST_F(Stop, AnEpollLoopWatchingTheDescriptorEnds) {
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd, 0);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd(), &event), 0);
    // No time-out: the join below returns only because the request wakes the wait.
    std::thread loop([&] {
        while (!stop_requested()) {
            struct epoll_event ready;
            epoll_wait(epoll_fd, &ready, 1, -1);
        }
    });
    stop_request();
    loop.join();
    // Every later wait sees it too, until the request is taken back.
    struct epoll_event ready;
    EXPECT_EQ(epoll_wait(epoll_fd, &ready, 1, 0), 1);
    close(epoll_fd);
}

TEST_F(Stop, ADevicePauseRunsOutDespiteTheRequest) {
    stop_request();
    const auto start = Clock::now();
    pause_us(20000);
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST_F(Stop, TheTcpServiceClosesItsClientsAndEnds) {
    sim_settings.modbus_port = 0; // the system picks a free port; the service says which
    std::thread service([] { tcp_service_thread(nullptr); });
    TcpServiceState state = tcp_service_state();
    while (state != TcpServiceState::LISTENING && state != TcpServiceState::BIND_FAILED)
        state = tcp_service_wait_change(state);
    ASSERT_EQ(state, TcpServiceState::LISTENING);
    const uint16_t port = tcp_service_port();

    const int client = raw_connect(port);
    ASSERT_GE(client, 0);
    // A request answered shows the client taken into the service's set.
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    ASSERT_EQ(send(client, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    uint8_t reply[64];
    ASSERT_GT(recv(client, reply, sizeof reply, 0), 0);

    stop_request();
    service.join();
    EXPECT_EQ(tcp_service_state(), TcpServiceState::ENDED);
    EXPECT_EQ(recv(client, reply, sizeof reply, 0), 0) << "the service must close its clients";
    close(client);
    // Its port is free again.
    const int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int reuse = 1;
    setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(again);
}

} // namespace
