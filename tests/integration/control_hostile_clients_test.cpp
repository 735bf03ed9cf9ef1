// The real ioboard-sim's control interface beside clients that never finish a request: stalled and
// trickling heads hold up no real request, the head deadline closes them, SIGTERM stops the sim
// while they are there; at the connection cap the one waiting longest on its client makes room, at
// the stream cap the oldest stream; a stream its client stops taking is cut.
#include "tests/support/raw_socket.h"
#include "tests/support/raw_trickler.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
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

// Sends a whole keep-alive GET of `path` on `fd` and reads its answer's head and body; the status,
// or 0 when no whole answer came within ANSWER_BOUND.
int raw_get(int fd, const std::string &path) {
    if (!raw_send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: sim\r\n\r\n")) return 0;
    std::string got;
    for (;;) {
        const size_t end = got.find("\r\n\r\n");
        const size_t length_at = got.find("Content-Length: ");
        if (end != std::string::npos && length_at != std::string::npos && length_at < end &&
            got.size() >= end + 4 + std::stoul(got.substr(length_at + 16)))
            return got.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(got.substr(9, 3)) : 0;
        const std::vector<uint8_t> more = raw_receive_some(fd, ANSWER_BOUND);
        if (more.empty()) return 0;
        got.append(more.begin(), more.end());
    }
}

TEST(ControlHostileClients, AtTheCapTheConnectionWaitingLongestOnItsClientMakesRoom) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const uint16_t port = sim->control_port();
    // One kept connection of the 256 asks for the counters all along.
    auto observer = bounded_client(port);
    observer->set_keep_alive(true);
    auto counters = [&] { return counters_of(observer->Get("/api/status")); };
    const json before = counters();
    ASSERT_EQ(before.value("open", uint64_t{0}), 1u) << before;

    // The first has had its answer and waits for its next request: it has waited the longest.
    const int first = raw_connect(port);
    ASSERT_GE(first, 0);
    ASSERT_EQ(raw_get(first, "/api/status"), 200);
    Hostile hostile;
    hostile.stalled.push_back(first);
    open_hostile(port, hostile, static_cast<int>(MAX_CONNECTIONS) - 2, 0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return counters().value("open", uint64_t{0}) == MAX_CONNECTIONS; }, 20s))
        << counters();

    // The cap is full of connections that hold it: a new client is served all the same, and the
    // first one makes room.
    auto probe = bounded_client(port);
    const auto res = probe->Get("/api/status");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(raw_closed_by_peer(first, ANSWER_BOUND));
    for (size_t i = 1; i < hostile.stalled.size(); ++i)
        EXPECT_TRUE(raw_open_and_quiet(hostile.stalled[i])) << "connection " << i;
    const json now = counters(); // the observer is still served
    EXPECT_EQ(now["evicted"], before["evicted"].get<uint64_t>() + 1) << now;
    EXPECT_EQ(now["refused"], before["refused"]) << now;
    EXPECT_EQ(now["timed_out"], before["timed_out"]) << now; // the stalled ones still hold their places

    // Every further client is served too, each taking the place of a stalled one.
    for (int i = 0; i < 20; ++i) {
        auto next = bounded_client(port);
        const auto again = next->Get("/api/dido");
        ASSERT_TRUE(again) << i << ": " << httplib::to_string(again.error());
        EXPECT_EQ(again->status, 200);
    }
    EXPECT_EQ(counters()["refused"], before["refused"]);
}

// A GET /api/events on a connection of its own that never reads; the socket.
int silent_stream(uint16_t port) {
    const int fd = raw_connect(port);
    if (fd >= 0 &&
        !raw_send_all(fd, "GET /api/events HTTP/1.1\r\nHost: sim\r\nAccept: text/event-stream\r\n\r\n")) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads a stream's head and its first event; true when it is a 200 event stream that begins with
// the board's state.
bool stream_begins(int fd) {
    std::string got;
    while (got.find("event: state\ndata: ") == std::string::npos) {
        const std::vector<uint8_t> more = raw_receive_some(fd, ANSWER_BOUND);
        if (more.empty()) return false;
        got.append(more.begin(), more.end());
    }
    return got.compare(0, 12, "HTTP/1.1 200") == 0 &&
           got.find("Content-Type: text/event-stream") != std::string::npos;
}

TEST(ControlHostileClients, EventStreamsThatNeverReadKeepNoPageOut) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const uint16_t port = sim->control_port();
    const uint64_t evicted_before = sim->get("/api/status")["control"]["evicted"];

    // As many streams as are served at once, none of them reading: every place is taken.
    constexpr int STREAMS = 8;
    Hostile silent;
    for (int i = 0; i < STREAMS; ++i) {
        const int fd = silent_stream(port);
        ASSERT_GE(fd, 0);
        silent.stalled.push_back(fd);
        // One at a time, so that their order is the order they were taken in.
        ASSERT_TRUE(eventually(
            [&] {
                return control_counters(port).value("streams", uint64_t{0}) == static_cast<uint64_t>(i + 1);
            },
            20s));
    }

    // An honest page connects at once, in the place of the oldest.
    const int page = silent_stream(port);
    ASSERT_GE(page, 0);
    silent.trickling.push_back(page);
    EXPECT_TRUE(stream_begins(page));
    EXPECT_TRUE(raw_closed_by_peer(silent.stalled[0], ANSWER_BOUND));
    json now = control_counters(port);
    EXPECT_EQ(now["evicted"], evicted_before + 1) << now;
    EXPECT_TRUE(
        eventually([&] { return control_counters(port).value("streams", uint64_t{0}) == STREAMS; }, 20s))
        << control_counters(port);
    // And again: the page that came back after its stream was cut gets a place too.
    const int again = silent_stream(port);
    ASSERT_GE(again, 0);
    silent.trickling.push_back(again);
    EXPECT_TRUE(stream_begins(again));
    EXPECT_TRUE(raw_closed_by_peer(silent.stalled[1], ANSWER_BOUND));
    EXPECT_EQ(control_counters(port)["evicted"], evicted_before + 2);
}

TEST(ControlHostileClients, AStreamWhoseClientStopsTakingItIsCutAfterItsDeadline) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const uint16_t port = sim->control_port();
    const uint64_t dropped_before = sim->get("/api/status")["control"]["dropped"];
    // A client with the smallest receive buffer, that never reads: the board's state alone fills
    // what is between.
    const int fd = raw_connect(port, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_send_all(fd, "GET /api/events HTTP/1.1\r\nHost: sim\r\n\r\n"));
    EXPECT_TRUE(
        eventually([&] { return control_counters(port).value("blocked", uint64_t{0}) == 1; }, CLOSE_BOUND));
    // The deadline is a few seconds; the bound is for a loaded machine. Nothing is read meanwhile.
    EXPECT_TRUE(eventually(
        [&] {
            const json c = control_counters(port);
            return c.value("dropped", uint64_t{0}) == dropped_before + 1 &&
                   c.value("streams", uint64_t{1}) == 0 && c.value("blocked", uint64_t{1}) == 0;
        },
        CLOSE_BOUND))
        << control_counters(port);
    // Reset: the client learns of the end at once, however much it left unread.
    EXPECT_TRUE(eventually(
        [&] {
            pollfd p = {fd, POLLRDHUP, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
        },
        CLOSE_BOUND));
    close(fd);
}

} // namespace
