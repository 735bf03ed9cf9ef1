// The real ioboard-sim's control interface beside clients that never finish a request: stalled and
// trickling heads hold up no real request, the head deadline closes them, SIGTERM stops the sim
// while they are there, and a connection past the cap is closed at once.
#include "sim_process.h"
#include "tests/support/raw_socket.h"
#include "tests/support/raw_trickler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr int STALLERS = 100;
constexpr int TRICKLERS = 30;
constexpr size_t MAX_CONNECTIONS = 256; // the sim's cap
// Bounds on correctness, not speed goals: a real request's answer, and a hostile client's close
// once the sim's 10 s head deadline has passed.
constexpr auto ANSWER_BOUND = 5s;
constexpr auto CLOSE_BOUND = 40s;

// The hostile clients' sockets, closed when the object goes.
struct Hostile {
    std::vector<int> stalled, trickling;
    ~Hostile() {
        for (int fd : stalled)
            close(fd);
        for (int fd : trickling)
            close(fd);
    }
    std::vector<int> all() const {
        std::vector<int> fds = stalled;
        fds.insert(fds.end(), trickling.begin(), trickling.end());
        return fds;
    }
};

// Opens `stallers` connections with a partial request line and `tricklers` with a head that a
// RawTrickler is to go on with.
void open_hostile(uint16_t port, Hostile &h, int stallers = STALLERS, int tricklers = TRICKLERS) {
    for (int i = 0; i < stallers + tricklers; ++i) {
        const int fd = raw_connect(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        const bool stalls = i < stallers;
        (stalls ? h.stalled : h.trickling).push_back(fd);
        ASSERT_TRUE(raw_send_all(fd, stalls ? "GET /api/sta" : "GET /api/status HTTP/1.1\r\nX-Trickle: "));
    }
}

// A client whose every wait is bounded by ANSWER_BOUND.
std::unique_ptr<httplib::Client> bounded_client(uint16_t port) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(ANSWER_BOUND);
    client->set_read_timeout(ANSWER_BOUND);
    client->set_write_timeout(ANSWER_BOUND);
    return client;
}

// The control counters of a GET /api/status answer; an empty object for a failed request.
json counters_of(const httplib::Result &res) {
    if (!res || res->status != 200) return json::object();
    const json body = json::parse(res->body, nullptr, false);
    return body.is_object() && body.contains("control") && body["control"].is_object() ? body["control"]
                                                                                       : json::object();
}

// GET /api/status's control counters on a connection of its own, answered within ANSWER_BOUND.
json control_counters(uint16_t port) {
    return counters_of(bounded_client(port)->Get("/api/status"));
}

TEST(ControlHostileClients, RealRequestsAreAnsweredTheStalledAreCutOffAndTheStopIsClean) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const uint16_t port = sim->control_port();
    const uint64_t timed_out_before = sim->get("/api/status")["control"]["timed_out"];

    Hostile hostile;
    open_hostile(port, hostile);
    ASSERT_FALSE(HasFatalFailure());
    RawTrickler trickler(hostile.trickling, 2s); // each one a byte every ~2 s
    // Every hostile client is open (the asking one too).
    ASSERT_TRUE(eventually(
        [&] {
            return control_counters(port).value("open", uint64_t{0}) >=
                   static_cast<uint64_t>(STALLERS + TRICKLERS + 1);
        },
        20s));

    // Real requests, each answered within its bound, while the hostile ones are connected.
    auto client = bounded_client(port);
    const auto status = client->Get("/api/status");
    ASSERT_TRUE(status) << httplib::to_string(status.error());
    ASSERT_EQ(status->status, 200);
    const json body = json::parse(status->body);
    EXPECT_EQ(body["running"], true);
    EXPECT_GE(body["control"]["open"].get<uint64_t>(), static_cast<uint64_t>(STALLERS + TRICKLERS + 1));
    EXPECT_EQ(body["control"]["timed_out"], timed_out_before);
    const auto put = client->Put("/api/dido/inputs/7", R"({"value":1})", "application/json");
    ASSERT_TRUE(put) << httplib::to_string(put.error());
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(json::parse(put->body), json({{"input", 7}, {"value", 1}}));
    const auto dido = client->Get("/api/dido");
    ASSERT_TRUE(dido) << httplib::to_string(dido.error());
    EXPECT_EQ(json::parse(dido->body)["inputs"][6], 1);
    // None of the hostile ones was cut off meanwhile: they were there for every answer.
    const json after = control_counters(port);
    EXPECT_EQ(after["timed_out"], timed_out_before) << after;
    for (int fd : hostile.all())
        EXPECT_TRUE(raw_open_and_quiet(fd));

    // The head deadline closes each of them, the trickling ones too, and each is counted.
    for (int fd : hostile.all())
        EXPECT_TRUE(raw_closed_by_peer(fd, CLOSE_BOUND)) << "connection " << fd;
    // The server closes a connection as its deadline passes and counts it as the read ends, a
    // moment later.
    const uint64_t cut_off = timed_out_before + static_cast<uint64_t>(STALLERS + TRICKLERS);
    EXPECT_TRUE(eventually([&] { return control_counters(port).value("timed_out", uint64_t{0}) >= cut_off; },
                           CLOSE_BOUND));
    EXPECT_EQ(control_counters(port)["timed_out"], cut_off);

    // A fresh set of them does not hold up the stop.
    Hostile fresh;
    open_hostile(port, fresh);
    ASSERT_FALSE(HasFatalFailure());
    RawTrickler fresh_trickler(fresh.trickling, 2s);
    ASSERT_TRUE(eventually(
        [&] {
            return control_counters(port).value("open", uint64_t{0}) >=
                   static_cast<uint64_t>(STALLERS + TRICKLERS + 1);
        },
        20s));
    ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
    const std::optional<int> exit = sim->wait_exit(SIM_STOP_BOUND);
    ASSERT_TRUE(exit.has_value()) << "ioboard-sim did not end within " << SIM_STOP_BOUND.count() << " ms";
    EXPECT_EQ(*exit, 0);
    const std::vector<std::string> out = sim->stdout_lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "ioboard-sim: stopped");
    for (int fd : fresh.all())
        EXPECT_TRUE(raw_closed_by_peer(fd, ANSWER_BOUND));
}

TEST(ControlHostileClients, AConnectionPastTheCapIsClosedAtOnce) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const uint16_t port = sim->control_port();
    // One kept connection of the 256 asks for the counters all along.
    auto observer = bounded_client(port);
    observer->set_keep_alive(true);
    auto counters = [&] { return counters_of(observer->Get("/api/status")); };
    const json before = counters();
    ASSERT_EQ(before.value("open", uint64_t{0}), 1u) << before;

    Hostile hostile;
    open_hostile(port, hostile, static_cast<int>(MAX_CONNECTIONS) - 1, 0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return counters().value("open", uint64_t{0}) == MAX_CONNECTIONS; }, 20s))
        << counters();

    const int over = raw_connect(port);
    ASSERT_GE(over, 0);
    EXPECT_TRUE(raw_closed_by_peer(over, ANSWER_BOUND));
    close(over);
    json now = counters();
    EXPECT_EQ(now["refused"], before["refused"].get<uint64_t>() + 1) << now;
    EXPECT_EQ(now["open"], MAX_CONNECTIONS) << now;
    EXPECT_EQ(now["timed_out"], before["timed_out"]) << now; // every stalled one still held its place

    // One freed: the next connection is served.
    close(hostile.stalled.back());
    hostile.stalled.pop_back();
    ASSERT_TRUE(eventually([&] { return counters().value("open", uint64_t{0}) == MAX_CONNECTIONS - 1; }, 20s))
        << counters();
    auto next = bounded_client(port);
    const auto res = next->Get("/api/status");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["control"]["refused"], before["refused"].get<uint64_t>() + 1);
}

} // namespace
