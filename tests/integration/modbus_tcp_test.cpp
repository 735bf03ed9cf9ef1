// The Modbus TCP service of the real ioboard-sim, driven by libmodbus masters and by raw sockets that
// send what libmodbus would not: pipelined and split ADUs, bad lengths, clients that stop reading.
#include "modbus_master.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/raw_socket.h"
#include "tests/support/sim_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <latch>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A plain TCP connection to the sim, or -1.
int connect_raw(uint16_t port, int receive_buffer = 0) {
    int fd = -1;
    eventually([&] { return (fd = raw_connect(port, receive_buffer)) >= 0; }, 10s);
    return fd;
}

class ModbusTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = SimProcess::start_sim(root.path());
        master = connect_master(*sim);
        ASSERT_TRUE(master) << "no Modbus TCP connection";
    }
    TempDir root;
    std::unique_ptr<SimProcess> sim;
    Master master;
};

TEST_F(ModbusTcp, ReadsAndWritesEveryTable) {
    modbus_t *m = master.get();
    // Coils: written by the master, seen by the control interface and read back.
    ASSERT_EQ(modbus_write_bit(m, 0, 1), 1);
    const uint8_t pattern[10] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1};
    ASSERT_EQ(modbus_write_bits(m, 1, 10, pattern), 10);
    ASSERT_EQ(modbus_write_bit(m, 4095, 1), 1);
    uint8_t bits[11];
    ASSERT_EQ(modbus_read_bits(m, 0, 11, bits), 11);
    EXPECT_EQ(bits[0], 1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(bits[i + 1], pattern[i]) << "coil " << i + 2;
    EXPECT_EQ(sim->get("/api/registers/1?count=11")["values"],
              nlohmann::json({1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1}));
    EXPECT_EQ(sim->read_register(4096), 1);

    // Discrete inputs and input registers: set through the plant side, read by the master. 10101..
    // are discrete inputs nothing publishes (the CAN poll refreshes 10001..10004).
    sim->put("/api/registers/10101", {{"values", {1, 0, 0, 1, 1}}});
    sim->put("/api/registers/14096", {{"value", 1}});
    ASSERT_EQ(modbus_read_input_bits(m, 100, 5, bits), 5);
    EXPECT_EQ(Bytes(bits, bits + 5), (Bytes{1, 0, 0, 1, 1}));
    ASSERT_EQ(modbus_read_input_bits(m, 4095, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);
    // 30501..30503: input registers nothing publishes (the analog inputs refresh 30001..30018).
    sim->put("/api/registers/30501", {{"values", {11, 22, 33}}});
    sim->put("/api/registers/31024", {{"value", 0xFFFF}});
    uint16_t words[125];
    ASSERT_EQ(modbus_read_input_registers(m, 500, 3, words), 3);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 3), (std::vector<uint16_t>{11, 22, 33}));
    ASSERT_EQ(modbus_read_input_registers(m, 1023, 2, words), 2);
    EXPECT_EQ(words[0], 0xFFFF);
    EXPECT_EQ(words[1], 0) << "past the input table";

    // Holding registers: single and multiple writes, the last register, the end of the table.
    // 40011..40015: holding registers nothing publishes (the Zigbee supervision writes 40004).
    ASSERT_EQ(modbus_write_register(m, 10, 0xA55A), 1);
    const uint16_t values[4] = {1, 2, 65535, 40000};
    ASSERT_EQ(modbus_write_registers(m, 11, 4, values), 4);
    ASSERT_EQ(modbus_write_register(m, 9998, 4242), 1);
    ASSERT_EQ(modbus_read_registers(m, 10, 5, words), 5);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 5), (std::vector<uint16_t>{0xA55A, 1, 2, 65535, 40000}));
    EXPECT_EQ(sim->get("/api/registers/40011?count=5")["values"],
              nlohmann::json({0xA55A, 1, 2, 65535, 40000}));
    ASSERT_EQ(modbus_read_registers(m, 9998, 2, words), 2);
    EXPECT_EQ(words[0], 4242);
    EXPECT_EQ(words[1], 0) << "past the holding table";
    EXPECT_EQ(sim->read_register(49999), 4242);

    // 125 registers at once, the most libmodbus asks for.
    std::vector<uint16_t> many(125);
    for (uint16_t i = 0; i < 125; ++i)
        many[i] = static_cast<uint16_t>(i * 7 + 1);
    sim->put("/api/registers/41000", {{"values", many}});
    ASSERT_EQ(modbus_read_registers(m, 999, 125, words), 125);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 125), many);
}

TEST_F(ModbusTcp, FloatSetThroughTheControlInterfaceReadsAsTwoRegistersLowWordFirst) {
    sim->put("/api/registers/40500", {{"float", 230.5}});
    uint16_t words[2];
    ASSERT_EQ(modbus_read_registers(master.get(), 499, 2, words), 2);
    EXPECT_EQ(words[0], 0x8000); // 230.5 is 0x43668000
    EXPECT_EQ(words[1], 0x4366);
    EXPECT_FLOAT_EQ(modbus_get_float_cdab(words), 230.5f);
}

TEST_F(ModbusTcp, SeveralAdusInOneSegmentAreAnsweredInOneReplyInOrder) {
    const int fd = connect_raw(sim->modbus_port());
    ASSERT_GE(fd, 0);
    const Bytes requests = adu(1, {1, 6, 0, 0, 0x12, 0x34}) + adu(2, {1, 3, 0, 0, 0, 1}) +
                           adu(3, {1, 0x89, 0, 0xF0, 1, 0, 0, 0}) + adu(4, {7, 4, 0x01, 0xF4, 0, 1});
    ASSERT_TRUE(raw_send_all(fd, requests)); // 30501: an input register nothing publishes
    const Bytes expected = adu(1, {1, 6, 0, 0, 0x12, 0x34}) + adu(2, {1, 3, 2, 0x12, 0x34}) +
                           Bytes{0, 3, 0, 0, 0, 0} + adu(4, {7, 4, 2, 0, 0});
    // One send on the sim's side arrives whole in one receive on loopback.
    EXPECT_EQ(raw_receive_some(fd, 10s), expected);
    close(fd);
}

TEST_F(ModbusTcp, AduSplitOverTwoSendsIsAnsweredOnceComplete) {
    const int fd = connect_raw(sim->modbus_port());
    ASSERT_GE(fd, 0);
    const Bytes request = adu(0x0102, {1, 16, 0, 9, 0, 2, 4, 0, 5, 0, 6});
    ASSERT_TRUE(raw_send_all(fd, Bytes(request.begin(), request.begin() + 5)));
    EXPECT_TRUE(raw_receive_some(fd, 300ms).empty()) << "answered before the ADU was complete";
    ASSERT_TRUE(raw_send_all(fd, Bytes(request.begin() + 5, request.end())));
    EXPECT_EQ(raw_receive(fd, 12, 10s), adu(0x0102, {1, 16, 0, 9, 0, 2}));
    EXPECT_TRUE(raw_receive_some(fd, 300ms).empty()) << "answered twice";
    EXPECT_EQ(sim->get("/api/registers/40010?count=2")["values"], nlohmann::json({5, 6}));
    close(fd);
}

TEST_F(ModbusTcp, UnservedFunctionsGetTheSixByteHeaderAlone) {
    const int fd = connect_raw(sim->modbus_port());
    ASSERT_GE(fd, 0);
    const std::pair<uint16_t, Bytes> requests[] = {
        {0x0A01, {1, 0x89, 0, 0xA1, 3, 0, 0, 0}}, {0x0A02, {1, 7}}, {0x0A03, {1, 43, 14, 1, 0}}};
    for (const auto &[transaction, pdu] : requests) {
        ASSERT_TRUE(raw_send_all(fd, adu(transaction, pdu)));
        EXPECT_EQ(raw_receive(fd, 6, 10s), (Bytes{static_cast<uint8_t>(transaction >> 8),
                                                  static_cast<uint8_t>(transaction), 0, 0, 0, 0}));
    }
    close(fd);
}

// What the map or the service does not serve is counted in the API: a read that reaches an address
// no tag covers (or past its table), and a request with a function the service does not carry.
// Writes and reads of mapped tags count nothing. The trace counts before the board replies, so
// once a reply is in, its request is counted.
TEST_F(ModbusTcp, DiagnosticsCountUnmappedReadsAndUnsupportedFunctions) {
    const int fd = connect_raw(sim->modbus_port());
    ASSERT_GE(fd, 0);
    const nlohmann::json before = sim->get("/api/modbus-tcp")["diagnostics"];
    EXPECT_EQ(before, nlohmann::json({{"unmapped_reads", 0}, {"unsupported_functions", 0}}));
    const struct {
        Bytes pdu;
        size_t reply_length; // the whole reply ADU
        int unmapped, unsupported;
    } cases[] = {
        {{1, 3, 0, 40, 0, 30}, 9 + 60, 0, 0},      // 40041..40070: the fifteen published floats
        {{1, 1, 0, 0, 0, 10}, 9 + 2, 0, 0},        // DO1..DO10
        {{1, 4, 0, 0, 0, 8}, 9 + 16, 0, 0},        // AI1..AI8 scaled
        {{1, 6, 0, 9, 0, 1}, 12, 0, 0},            // a write of 40010, which no tag covers
        {{1, 3, 0, 9, 0, 1}, 9 + 2, 1, 0},         // a read of it
        {{1, 4, 0, 0, 0, 10}, 9 + 20, 1, 0},       // 30001..30010: 30009 and 30010 have no tag
        {{1, 4, 0x03, 0xFF, 0, 2}, 9 + 4, 1, 0},   // 31024 and one past the input registers
        {{1, 7}, 6, 0, 1},                         // read exception status
        {{1, 43, 14, 1, 0}, 6, 0, 1},              // read device identification
        {{1, 0x89, 0, 0xF0, 1, 0, 0, 0}, 6, 0, 1}, // the service function, serial lines only
    };
    int unmapped = 0, unsupported = 0;
    for (const auto &c : cases) {
        ASSERT_TRUE(raw_send_all(fd, adu(7, c.pdu)));
        ASSERT_EQ(raw_receive(fd, c.reply_length, 10s).size(), c.reply_length) << int(c.pdu[1]);
        unmapped += c.unmapped;
        unsupported += c.unsupported;
        const nlohmann::json diagnostics = sim->get("/api/modbus-tcp")["diagnostics"];
        EXPECT_EQ(diagnostics["unmapped_reads"], unmapped) << "function " << int(c.pdu[1]);
        EXPECT_EQ(diagnostics["unsupported_functions"], unsupported) << "function " << int(c.pdu[1]);
    }
    close(fd);
}

TEST_F(ModbusTcp, ServesIpv6ClientsToo) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this host";
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(sim->modbus_port());
    addr.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int error = errno;
        close(fd);
        if (error != ECONNREFUSED) GTEST_SKIP() << "no IPv6 loopback: " << strerror(error);
        FAIL() << "the service does not listen on IPv6";
    }
    ASSERT_TRUE(raw_send_all(fd, adu(0x6666, {1, 6, 0, 0, 0, 6})));
    EXPECT_EQ(raw_receive(fd, 12, 10s), adu(0x6666, {1, 6, 0, 0, 0, 6}));
    close(fd);
}

TEST_F(ModbusTcp, LengthThatFramesNoAduClosesThatConnectionOnly) {
    for (uint16_t bad : {0, 1, 255, 65535}) {
        const int fd = connect_raw(sim->modbus_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            raw_send_all(fd, {0, 1, 0, 0, static_cast<uint8_t>(bad >> 8), static_cast<uint8_t>(bad), 1, 3}));
        EXPECT_TRUE(raw_closed_by_peer(fd, 10s)) << "length " << bad;
        close(fd);
    }
    uint16_t word;
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &word), 1) << "the other client was dropped too";
}

TEST_F(ModbusTcp, TwoHundredConcurrentConnectionsAreAllAnswered) {
    constexpr int clients = 200;
    std::latch all_connected(clients);
    std::atomic<int> failures{0}, answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            Master m = connect_master(*sim);
            all_connected.count_down();
            if (!m) {
                ++failures;
                return;
            }
            all_connected.wait(); // every connection is open before the first request
            const int address = 1000 + i;
            for (uint16_t round = 0; round < 10; ++round) {
                const auto value = static_cast<uint16_t>(i * 100 + round);
                uint16_t back = 0;
                uint8_t bit = 0;
                if (modbus_write_register(m.get(), address, value) != 1 ||
                    modbus_read_registers(m.get(), address, 1, &back) != 1 || back != value ||
                    modbus_write_bit(m.get(), address, round & 1) != 1 ||
                    modbus_read_bits(m.get(), address, 1, &bit) != 1 || bit != (round & 1))
                    ++failures;
                else
                    ++answered;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(answered.load(), clients * 10);
    EXPECT_EQ(sim->read_register(41200), 199 * 100 + 9);
}

TEST_F(ModbusTcp, ClientThatStopsReadingNeitherDelaysOthersNorStaysForever) {
    const int stuck = connect_raw(sim->modbus_port(), 4096);
    ASSERT_GE(stuck, 0);
    const Bytes read_most = adu(1, {1, 3, 0, 0, 0, 127}); // 12 bytes asking for 263
    Bytes burst;
    for (int i = 0; i < 100; ++i)
        burst = burst + read_most;
    ASSERT_TRUE(raw_send_all(stuck, burst));

    // The other client is served while the stuck one has replies waiting: a service that waited for
    // the stuck client to read would leave these requests unanswered.
    uint16_t words[10];
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(modbus_read_registers(master.get(), 0, 10, words), 10) << modbus_strerror(errno);

    // Going on sending without reading, it overflows its queue and is closed; meanwhile the other
    // client goes on being served.
    fcntl(stuck, F_SETFL, O_NONBLOCK);
    std::atomic<bool> flooding{true};
    size_t sent = 0;
    bool dropped = false;
    std::thread flood([&] {
        dropped = eventually(
            [&] {
                for (int i = 0; i < 100; ++i) {
                    const ssize_t n = send(stuck, burst.data(), burst.size(), MSG_NOSIGNAL);
                    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
                    sent += static_cast<size_t>(n);
                }
                return false;
            },
            30s);
        flooding = false;
    });
    int served_during_flood = 0;
    do {
        if (modbus_read_registers(master.get(), 0, 10, words) != 10) {
            ADD_FAILURE() << "not answered during the flood: " << modbus_strerror(errno);
            break;
        }
        ++served_during_flood;
    } while (flooding);
    flood.join();
    EXPECT_TRUE(dropped) << "still open after " << sent << " bytes of requests";
    EXPECT_GE(served_during_flood, 1);
    close(stuck);
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 10, words), 10);
}

TEST_F(ModbusTcp, PipelinedReadsNeverReadAreClosedOnceTheirUnreadRepliesPassTheBound) {
    // 10 000 reads of 125 registers: 120 kB of requests asking for 2.6 MB of replies, never read.
    Bytes requests;
    for (int i = 0; i < 10000; ++i) {
        const Bytes request = adu(static_cast<uint16_t>(i), {1, 3, 0, 0, 0, 125});
        requests.insert(requests.end(), request.begin(), request.end());
    }
    const int stuck = connect_raw(sim->modbus_port());
    ASSERT_GE(stuck, 0);
    fcntl(stuck, F_SETFL, O_NONBLOCK);

    // The stuck client sends what its socket takes; the other client is answered between its sends,
    // until the service resets the stuck one (a bound on correctness: the close comes within about a
    // second of the backlog passing 64 KiB).
    size_t sent = 0;
    bool closed = false;
    int answered = 0;
    uint16_t words[10];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        if (sent < requests.size()) {
            const ssize_t n = send(stuck, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        ASSERT_EQ(modbus_read_registers(master.get(), 0, 10, words), 10)
            << "not answered beside the stuck client: " << modbus_strerror(errno);
        ++answered;
        pollfd p = {stuck, static_cast<short>(sent < requests.size() ? POLLOUT : 0), 0};
        poll(&p, 1, 100);
        closed = (p.revents & (POLLHUP | POLLERR)) != 0;
    }
    ASSERT_TRUE(closed) << "still open after " << sent << " bytes of requests";
    EXPECT_GE(answered, 1);
    close(stuck);
    // The service counts only the other client now.
    EXPECT_TRUE(eventually([&] { return sim->get("/api/modbus-tcp")["open"] == 1; }, 10s));
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 10, words), 10);
}

// The descriptors of the sim process.
int descriptor_count(pid_t pid) {
    int count = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// The count once it holds still for 300 ms: the sim closes its side of earlier control-interface
// connections a moment after the client has gone.
int settled_descriptor_count(pid_t pid) {
    int count = -1; // the first look has nothing to compare with
    eventually(
        [&] {
            const int before = count;
            count = descriptor_count(pid);
            return count == before;
        },
        3300ms, 300ms);
    return count;
}

TEST_F(ModbusTcp, ClosedConnectionsReleaseTheirDescriptors) {
    uint16_t word;
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &word), 1); // the master's connection is accepted
    const int before = settled_descriptor_count(sim->pid());
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) {
        const int fd = connect_raw(sim->modbus_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_send_all(fd, adu(1, {1, 3, 0, 0, 0, 1})));
        ASSERT_EQ(raw_receive(fd, 11, 10s).size(), 11u);
        fds.push_back(fd);
    }
    EXPECT_GE(descriptor_count(sim->pid()), before + 50);
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(eventually([&] { return descriptor_count(sim->pid()) <= before; }, 10s))
        << descriptor_count(sim->pid()) << " descriptors, " << before << " before";
}

TEST_F(ModbusTcp, OutOfDescriptorsANewClientIsServedInPlaceOfTheIdlest) {
    const int in_use = descriptor_count(sim->pid());
    rlimit old_limit;
    ASSERT_EQ(prlimit(sim->pid(), RLIMIT_NOFILE, nullptr, &old_limit), 0);
    // The soft limit alone, so that it can be raised again without privileges.
    const rlimit limit = {static_cast<rlim_t>(in_use + 16), old_limit.rlim_max};
    ASSERT_EQ(prlimit(sim->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    // Far more clients than the sim has descriptors: each is served, none is left hanging.
    std::vector<int> clients;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_raw(sim->modbus_port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(raw_send_all(fd, adu(static_cast<uint16_t>(i), {1, 3, 0, 0, 0, 1})));
        ASSERT_EQ(raw_receive(fd, 11, 10s).size(), 11u) << "client " << i << " was not served";
    }
    // The first ones made room: the libmodbus master of the fixture and the earliest raw clients.
    EXPECT_TRUE(raw_closed_by_peer(clients.front(), 10s));
    EXPECT_TRUE(raw_send_all(clients.back(), adu(99, {1, 3, 0, 0, 0, 1})));
    EXPECT_EQ(raw_receive(clients.back(), 11, 10s).size(), 11u) << "the newest client was closed";
    ASSERT_EQ(prlimit(sim->pid(), RLIMIT_NOFILE, &old_limit, nullptr), 0);
    const auto counters = sim->get("/api/modbus-tcp");
    // Every client taken in, the fixture's master with them: each is open or was evicted.
    EXPECT_GT(counters["evicted"].get<int>(), 0) << counters.dump();
    EXPECT_EQ(counters["open"].get<int>() + counters["evicted"].get<int>(), 65) << counters.dump();
    EXPECT_EQ(counters["refused"], 0) << counters.dump();
    for (int fd : clients)
        close(fd);
}

TEST(ModbusTcpLimits, BeyondMaxConnectionsTheIdlestMakeRoomAndANewMasterIsServed) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {"--max-connections", "8"});
    // A burst of clients that connect and say nothing.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_raw(sim->modbus_port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    ASSERT_TRUE(eventually(
        [&] {
            const auto c = sim->get("/api/modbus-tcp");
            return c["open"] == 8 && c["evicted"] == 12;
        },
        10s))
        << sim->get("/api/modbus-tcp").dump();
    Master master = connect_master(*sim);
    ASSERT_NE(master, nullptr);
    uint16_t word;
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &word), 1) << "the new master was not served";
    // Accepted in the order they came, the first 13 made room (the master's arrival the last).
    for (int i = 0; i < 13; ++i)
        EXPECT_TRUE(raw_closed_by_peer(idle[static_cast<size_t>(i)], 10s)) << i;
    for (int i = 13; i < 20; ++i) {
        EXPECT_TRUE(raw_send_all(idle[static_cast<size_t>(i)], adu(1, {1, 3, 0, 0, 0, 1}))) << i;
        EXPECT_EQ(raw_receive(idle[static_cast<size_t>(i)], 11, 10s).size(), 11u) << i;
    }
    const auto counters = sim->get("/api/modbus-tcp");
    EXPECT_EQ(counters["limit"], 8);
    EXPECT_EQ(counters["open"], 8);
    EXPECT_EQ(counters["evicted"], 13);
    EXPECT_EQ(counters["timed_out"], 0);
    for (int fd : idle)
        close(fd);
}

TEST_F(ModbusTcp, AnAduLeftIncompleteIsClosedWhileAnIdleMasterStays) {
    uint16_t word;
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &word), 1);
    const int trickle = connect_raw(sim->modbus_port());
    ASSERT_GE(trickle, 0);
    ASSERT_TRUE(raw_send_all(trickle, {0, 1, 0, 0, 0, 6, 1, 3})); // four bytes short of its PDU
    EXPECT_TRUE(raw_closed_by_peer(trickle, 30s));
    close(trickle);
    // The service counts the time-out just after it closed the connection.
    EXPECT_TRUE(eventually([&] { return sim->get("/api/modbus-tcp")["timed_out"] == 1; }, 10s))
        << sim->get("/api/modbus-tcp");
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &word), 1) << "the idle master was closed too";
}

} // namespace
