// The control interface's HTTP server on a real loopback port, with a small handler of the test's
// own: stalled and trickling clients beside real ones, the deadlines and the connection cap, the
// answers the server gives itself, keep-alive and decoding, streams, and the bind.
#include "sim/control/http/http_server.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_socket.h"
#include "tests/support/raw_trickler.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds on correctness, generous for sanitizer builds on a loaded machine; no test waits them out.
constexpr auto REPLY_BOUND = std::chrono::seconds(20);
constexpr std::chrono::milliseconds EVENT_BOUND{60000};
// Deadlines no test reaches, for the tests about something else.
constexpr std::chrono::milliseconds NEVER{600000};
constexpr size_t BODY_LIMIT = 1024;

std::atomic<int> stream_done_calls{0};
std::atomic<int> stream_chunks{0};

// Big chunks for the stream whose client does not read, so that the buffers between fill quickly.
constexpr size_t BIG_CHUNK = 256 * 1024;

// GET /stream sends "data: N" events (?count=N: N of them, then it ends), GET /big-stream sends
// big chunks, /throw throws and /throwing-stream's producer throws at its third chunk; everything
// else is echoed as JSON.
void test_handler(const HttpRequest &req, HttpResponse &res) {
    if (req.path == "/throw") throw std::runtime_error("out of \xff order");
    if (req.path == "/throwing-stream") {
        res.content_type = "text/event-stream";
        res.stream = [sent = 0](std::string &out) mutable {
            if (sent == 2) throw std::logic_error("producer broke");
            out = "data: " + std::to_string(sent++) + "\n\n";
            return true;
        };
        res.stream_done = [] { ++stream_done_calls; };
        return;
    }
    if (req.path == "/stream" || req.path == "/big-stream") {
        int count = -1;
        for (const auto &[name, value] : req.params)
            if (name == "count") count = std::stoi(value);
        const bool big = req.path == "/big-stream";
        res.content_type = "text/event-stream";
        res.headers.emplace_back("Cache-Control", "no-store");
        res.stream = [count, big, sent = 0](std::string &out) mutable {
            if (!big) std::this_thread::sleep_for(5ms); // the producer's own pace
            out = big ? std::string(BIG_CHUNK, 'x') : "data: " + std::to_string(sent) + "\n\n";
            ++sent;
            ++stream_chunks;
            return count < 0 || sent < count;
        };
        res.stream_done = [] { ++stream_done_calls; };
        res.stream_group = "test";
        return;
    }
    json params = json::array();
    for (const auto &[name, value] : req.params)
        params.push_back({name, value});
    json headers = json::object();
    for (const auto &[name, value] : req.headers)
        headers[name] = value;
    res.content_type = "application/json";
    res.headers.emplace_back("X-Echo", "yes");
    res.body = json{
        {"method", req.method},
        {"path", req.path},
        {"params", params},
        {"body", req.body},
        {"headers",
         headers}}.dump();
}

void test_error(HttpResponse &res, int status, const std::string &message) {
    res.status = status;
    res.content_type = "application/json";
    res.body = json{{"error", message}}.dump() + "\n";
}

HttpServerSettings test_settings() {
    HttpServerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.body_limit = BODY_LIMIT;
    s.max_connections = 256;
    s.head_deadline = NEVER;
    s.body_deadline = NEVER;
    s.idle_timeout = NEVER;
    s.write_deadline = NEVER;
    s.stream_deadline = NEVER;
    return s;
}

struct Client {
    int fd = -1;
    std::string pending; // received, not yet taken
};

// Receives more into c.pending; false when the peer closed or the bound passed.
bool receive_more(Client &c) {
    const std::vector<uint8_t> got = raw_receive_some(c.fd, REPLY_BOUND);
    c.pending.append(got.begin(), got.end());
    return !got.empty();
}

// Waits for the server to close the connection (end of stream or reset), taking what comes first.
bool closed_by_server(int fd) {
    return raw_closed_by_peer(fd, REPLY_BOUND);
}

struct Reply {
    bool whole = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string &name) const {
        for (const auto &[n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return "";
    }
};

// Reads the head of an answer.
bool read_head(Client &c, Reply &r) {
    size_t end;
    while ((end = c.pending.find("\r\n\r\n")) == std::string::npos)
        if (!receive_more(c)) return false;
    const std::string head = c.pending.substr(0, end + 2);
    c.pending.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    r.status = std::stoi(head.substr(9, 3));
    for (size_t at = line_end + 2; at < head.size(); at = line_end + 2) {
        line_end = head.find("\r\n", at);
        const std::string line = head.substr(at, line_end - at);
        const size_t colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return true;
}

// Reads one whole answer with a Content-Length body (none for a HEAD).
Reply read_reply(Client &c, bool head_only = false) {
    Reply r;
    if (!read_head(c, r)) return r;
    const size_t length = head_only ? 0 : std::stoul(r.header("Content-Length"));
    while (c.pending.size() < length)
        if (!receive_more(c)) return r;
    r.body = c.pending.substr(0, length);
    c.pending.erase(0, length);
    r.whole = true;
    return r;
}

// Reads one chunk of a chunked body; false at the end or a close.
bool read_chunk(Client &c, std::string &data, bool &last) {
    size_t line_end;
    while ((line_end = c.pending.find("\r\n")) == std::string::npos)
        if (!receive_more(c)) return false;
    const size_t size = std::stoul(c.pending.substr(0, line_end), nullptr, 16);
    while (c.pending.size() < line_end + 2 + size + 2)
        if (!receive_more(c)) return false;
    data = c.pending.substr(line_end + 2, size);
    if (c.pending.compare(line_end + 2 + size, 2, "\r\n") != 0) return false;
    c.pending.erase(0, line_end + 2 + size + 2);
    last = size == 0;
    return true;
}

Reply ask(Client &c, const std::string &request, bool head_only = false) {
    if (!raw_send_all(c.fd, request)) return {};
    return read_reply(c, head_only);
}

std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Waits until the counters satisfy `done`.
template <typename Done>
bool wait_counters(Done done) {
    return eventually([&] { return done(http_server_counters()); }, EVENT_BOUND, 2ms);
}

class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stream_done_calls = 0;
        stream_chunks = 0;
    }
    void TearDown() override {
        http_server_stop();
        for (int fd : fds)
            close(fd);
    }
    void start(const HttpServerSettings &settings) {
        port = http_server_start(settings, test_handler, test_error);
        ASSERT_NE(port, 0);
    }
    Client open_client(int receive_buffer = 0) {
        const int fd = raw_connect(port, receive_buffer);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return {fd, ""};
    }
    uint16_t port = 0;
    std::vector<int> fds;
};

constexpr int STALLERS = 100;
constexpr int TRICKLERS = 30;

// Opens the stalled heads and the trickling ones; their descriptors.
std::vector<int> open_hostile(uint16_t port, std::vector<int> &all, std::vector<int> &tricklers) {
    std::vector<int> hostile;
    for (int i = 0; i < STALLERS + TRICKLERS; ++i) {
        const int fd = raw_connect(port);
        EXPECT_GE(fd, 0);
        all.push_back(fd);
        hostile.push_back(fd);
        if (i < STALLERS) {
            EXPECT_TRUE(raw_send_all(fd, "GET /stalled HTTP/1.1\r\nHost: te"));
        } else {
            EXPECT_TRUE(raw_send_all(fd, "GET /trickle HTTP/1.1\r\nX-Trickle: "));
            tricklers.push_back(fd);
        }
    }
    return hostile;
}

TEST_F(HttpServerTest, RealRequestsAreAnsweredBesideStalledAndTricklingClientsAndTheStopIsPrompt) {
    start(test_settings());
    std::vector<int> tricklers;
    const std::vector<int> hostile = open_hostile(port, fds, tricklers);
    RawTrickler trickler(tricklers, 20ms);
    ASSERT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.open == STALLERS + TRICKLERS; }));

    for (int i = 0; i < 5; ++i) {
        Client real = open_client();
        const Reply r = ask(real, get("/real?n=" + std::to_string(i)));
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body)["params"], json::parse("[[\"n\",\"" + std::to_string(i) + "\"]]"));
    }
    // Answered while every hostile client is still connected and none was cut off.
    EXPECT_GE(http_server_counters().open, static_cast<uint64_t>(STALLERS + TRICKLERS));
    EXPECT_EQ(http_server_counters().timed_out, 0u);
    for (int fd : hostile)
        EXPECT_TRUE(raw_open_and_quiet(fd));

    http_server_stop(); // returns although the hostile clients are still there
    for (int fd : hostile)
        EXPECT_TRUE(closed_by_server(fd));
    EXPECT_EQ(http_server_counters().open, 0u);
}

TEST_F(HttpServerTest, StalledAndTricklingHeadsAreCutOffByTheHeadDeadline) {
    HttpServerSettings settings = test_settings();
    settings.head_deadline = 300ms;
    start(settings);
    std::vector<int> tricklers;
    const std::vector<int> hostile = open_hostile(port, fds, tricklers);
    RawTrickler trickler(tricklers, 20ms); // keeps sending to the end: only the deadline ends them
    for (int fd : hostile)
        EXPECT_TRUE(closed_by_server(fd));
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.open == 0; }));
    const HttpServerCounters c = http_server_counters();
    EXPECT_EQ(c.timed_out, static_cast<uint64_t>(STALLERS + TRICKLERS));
    EXPECT_EQ(c.accepted, static_cast<uint64_t>(STALLERS + TRICKLERS));
    EXPECT_EQ(c.refused, 0u);
}

TEST_F(HttpServerTest, ABodyThatNeverCompletesIsCutOffByTheBodyDeadline) {
    HttpServerSettings settings = test_settings();
    settings.body_deadline = 300ms;
    start(settings);
    Client c = open_client();
    ASSERT_TRUE(raw_send_all(c.fd, "PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(closed_by_server(c.fd));
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &k) { return k.timed_out == 1 && k.open == 0; }));
}

TEST_F(HttpServerTest, AKeptConnectionClosesWhenIdle) {
    HttpServerSettings settings = test_settings();
    settings.idle_timeout = 300ms;
    start(settings);
    Client c = open_client();
    ASSERT_EQ(ask(c, get("/a")).status, 200);
    EXPECT_TRUE(closed_by_server(c.fd));
    EXPECT_EQ(http_server_counters().timed_out, 0u); // idle is no request cut off
}

void expect_stream_head(Client &c) {
    Reply head;
    ASSERT_TRUE(read_head(c, head));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.header("Cache-Control"), "no-store");
}

TEST_F(HttpServerTest, AtTheCapTheConnectionWaitingLongestOnItsClientMakesRoom) {
    HttpServerSettings settings = test_settings();
    settings.max_connections = 4;
    start(settings);
    // Kept connections waiting for their next request, the first the longest; the last has sent
    // half a head.
    std::vector<Client> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(open_client());
        ASSERT_EQ(ask(kept.back(), get("/kept")).status, 200);
    }
    Client half = open_client();
    ASSERT_TRUE(raw_send_all(half.fd, "GET /half HTTP/1.1\r\nHo"));
    ASSERT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.open == 4; }));

    Client over = open_client();
    EXPECT_EQ(ask(over, get("/over")).status, 200);
    EXPECT_TRUE(closed_by_server(kept[0].fd));
    HttpServerCounters c = http_server_counters();
    EXPECT_EQ(c.evicted, 1u);
    EXPECT_EQ(c.refused, 0u);
    for (size_t i = 1; i < kept.size(); ++i) // the others are still served
        EXPECT_EQ(ask(kept[i], get("/again")).status, 200);
    // Now the half head has waited longest.
    Client next = open_client();
    EXPECT_EQ(ask(next, get("/next")).status, 200);
    EXPECT_TRUE(closed_by_server(half.fd));
    EXPECT_EQ(http_server_counters().evicted, 2u);
}

TEST_F(HttpServerTest, AConnectionPastACapOfStreamsIsClosedAtOnce) {
    HttpServerSettings settings = test_settings();
    settings.max_connections = 2;
    start(settings);
    std::vector<Client> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(open_client());
        ASSERT_TRUE(raw_send_all(streams.back().fd, get("/stream")));
        expect_stream_head(streams.back());
    }
    Client over = open_client();
    EXPECT_TRUE(closed_by_server(over.fd));
    EXPECT_EQ(http_server_counters().refused, 1u);
    EXPECT_EQ(http_server_counters().evicted, 0u);
    std::string data;
    bool last = false;
    for (Client &s : streams) { // the streams go on
        ASSERT_TRUE(read_chunk(s, data, last));
        EXPECT_EQ(data.compare(0, 6, "data: "), 0);
    }
}

TEST_F(HttpServerTest, AHandlerOrProducerThatThrowsIsAnswered500AndCounted) {
    start(test_settings());
    const uint64_t before = http_failures();
    Client c = open_client();
    const Reply failed = ask(c, get("/throw"));
    ASSERT_TRUE(failed.whole);
    EXPECT_EQ(failed.status, 500);
    const json body = json::parse(failed.body); // valid UTF-8: the bad byte became U+FFFD
    EXPECT_EQ(body["error"], "GET /throw failed: out of \xEF\xBF\xBD order");
    EXPECT_EQ(http_failures(), before + 1);
    EXPECT_EQ(ask(c, get("/after")).status, 200); // the same connection goes on

    Client s = open_client();
    ASSERT_TRUE(raw_send_all(s.fd, get("/throwing-stream")));
    Reply head;
    ASSERT_TRUE(read_head(s, head));
    EXPECT_EQ(head.status, 200);
    std::vector<std::string> got;
    std::string data;
    bool last = false;
    while (read_chunk(s, data, last) && !last)
        got.push_back(data);
    EXPECT_TRUE(last); // ended as a stream ends
    EXPECT_EQ(got, (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n"}));
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &k) { return k.streams == 0; }));
    EXPECT_EQ(stream_done_calls, 1);
    EXPECT_EQ(http_failures(), before + 2);
    EXPECT_EQ(ask(c, get("/still")).status, 200);
}

TEST_F(HttpServerTest, MakingRoomCutsTheStreamBlockedLongestElseTheOldest) {
    start(test_settings());
    // The oldest reads; a newer one does not, and blocks on its big chunks.
    Client reader = open_client();
    ASSERT_TRUE(raw_send_all(reader.fd, get("/stream")));
    expect_stream_head(reader);
    Client young = open_client();
    ASSERT_TRUE(raw_send_all(young.fd, get("/stream")));
    expect_stream_head(young);
    Client blocked = open_client(4096);
    ASSERT_TRUE(raw_send_all(blocked.fd, get("/big-stream")));
    // Its first chunk is far larger than the buffers between.
    ASSERT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.streams == 3 && c.blocked == 1; }));

    EXPECT_FALSE(http_server_make_room("another group"));
    EXPECT_TRUE(http_server_make_room("test"));
    EXPECT_TRUE(closed_by_server(blocked.fd));
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.streams == 2 && c.evicted == 1; }));
    EXPECT_EQ(http_server_counters().blocked, 0u);

    EXPECT_TRUE(http_server_make_room("test"));
    EXPECT_TRUE(closed_by_server(reader.fd));
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.streams == 1; }));
    EXPECT_EQ(stream_done_calls, 2);
    std::string data;
    bool last = false;
    ASSERT_TRUE(read_chunk(young, data, last)); // the youngest goes on
    EXPECT_FALSE(last);
}

TEST_F(HttpServerTest, TheServerAnswersWhatItRefusesInJsonAndCloses) {
    struct Case {
        const char *what;
        std::string request;
        int status;
        std::string error;
    };
    const std::string read_error = "the request could not be read (HTTP status ";
    std::string many_fields;
    for (int i = 0; i < 20; ++i)
        many_fields += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    const Case cases[] = {
        {"chunked body", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
         "a body needs its Content-Length (at most 1024 bytes)"},
        {"chunked with a length",
         "POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         411, "a body needs its Content-Length (at most 1024 bytes)"},
        {"body over the limit", "PUT /x HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'),
         413, "the body is over the 1024 bytes the largest request needs"},
        {"long path", "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\n\r\n", 414,
         "the request's path is too long"},
        {"path over the head", "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\n\r\n", 414,
         "the request's path is too long"},
        {"garbage", "GARBAGE\r\n\r\n", 400, read_error + "400)"},
        {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", 400, read_error + "400)"},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400, read_error + "400)"},
        {"long header line", "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n", 400,
         read_error + "400)"},
        {"bad length", "PUT /x HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400, read_error + "400)"},
        {"head over the limit", "GET / HTTP/1.1\r\n" + many_fields + "\r\n", 431, read_error + "431)"},
    };
    start(test_settings());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Client c = open_client();
        const Reply r = ask(c, k.request);
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(json::parse(r.body), json({{"error", k.error}}));
        EXPECT_TRUE(closed_by_server(c.fd));
    }
}

TEST_F(HttpServerTest, RequestsAreDecodedAndKeptAliveOnOneConnection) {
    start(test_settings());
    Client c = open_client();
    Reply r = ask(c, get("/a%20b/c+d?x=1&name=caf%C3%A9+au+lait&empty=&flag&%u00e9t%C3%A9=%zz&=skipped",
                         "X-Mixed-Case: Value\r\n"));
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Echo"), "yes");
    EXPECT_EQ(r.header("Connection"), ""); // HTTP/1.1 keeps it
    json echo = json::parse(r.body);
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["path"], "/a b/c+d");
    EXPECT_EQ(echo["params"], json::parse(R"([["x","1"],["name","café au lait"],["empty",""],["flag",""],)"
                                          R"(["été","%zz"]])"));
    EXPECT_EQ(echo["headers"]["X-Mixed-Case"], "Value");

    // A body with its length; then a PUT with no length, answered without a body being awaited.
    r = ask(c, "PUT /with-body HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(json::parse(r.body)["body"], "{\"a\":1}");
    r = ask(c, "PUT /bodyless HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(json::parse(r.body)["path"], "/bodyless");
    EXPECT_EQ(json::parse(r.body)["body"], "");

    // Two requests in one send; a HEAD answered as its GET without the body.
    ASSERT_TRUE(raw_send_all(c.fd, get("/first") + get("/second")));
    EXPECT_EQ(json::parse(read_reply(c).body)["path"], "/first");
    EXPECT_EQ(json::parse(read_reply(c).body)["path"], "/second");
    const Reply head = ask(c, "HEAD /h HTTP/1.1\r\n\r\n", true);
    ASSERT_TRUE(head.whole);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(std::stoul(head.header("Content-Length")), 0u);
    EXPECT_EQ(json::parse(ask(c, get("/after-head")).body)["path"], "/after-head");

    // A body past the 100-continue a client such as curl awaits.
    ASSERT_TRUE(
        raw_send_all(c.fd, "PUT /continued HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    Reply go_on;
    ASSERT_TRUE(read_head(c, go_on));
    EXPECT_EQ(go_on.status, 100);
    r = ask(c, "body");
    EXPECT_EQ(json::parse(r.body)["body"], "body");

    // The client's close ends it.
    r = ask(c, get("/last", "Connection: close\r\n"));
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(closed_by_server(c.fd));
    EXPECT_EQ(http_server_counters().accepted, 1u);
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
    start(test_settings());
    Client kept = open_client();
    Reply r = ask(kept, "GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    r = ask(kept, "GET /two HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(json::parse(r.body)["path"], "/two");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(closed_by_server(kept.fd));
}

// Reads a stream's head and checks it.

TEST_F(HttpServerTest, AStreamSendsItsChunksUntilTheStop) {
    start(test_settings());
    Client s = open_client();
    ASSERT_TRUE(raw_send_all(s.fd, get("/stream")));
    expect_stream_head(s);
    std::string data;
    bool last = false;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(read_chunk(s, data, last));
        EXPECT_EQ(data, "data: " + std::to_string(i) + "\n\n");
    }
    Client other = open_client(); // the loop serves others meanwhile
    EXPECT_EQ(ask(other, get("/beside")).status, 200);
    EXPECT_EQ(http_server_counters().streams, 1u);

    http_server_stop();
    EXPECT_EQ(stream_done_calls, 1);
    while (read_chunk(s, data, last) && !last)
        EXPECT_EQ(data.compare(0, 6, "data: "), 0);
    EXPECT_TRUE(last); // ended by its last chunk
    EXPECT_TRUE(closed_by_server(s.fd));
    EXPECT_EQ(http_server_counters().streams, 0u);
}

TEST_F(HttpServerTest, AStreamThatEndsItselfClosesItsConnection) {
    start(test_settings());
    Client s = open_client();
    ASSERT_TRUE(raw_send_all(s.fd, get("/stream?count=3")));
    expect_stream_head(s);
    std::string data;
    bool last = false;
    std::vector<std::string> got;
    while (read_chunk(s, data, last) && !last)
        got.push_back(data);
    EXPECT_TRUE(last);
    EXPECT_EQ(got, (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "data: 2\n\n"}));
    EXPECT_TRUE(closed_by_server(s.fd));
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.streams == 0 && c.open == 0; }));
    EXPECT_EQ(stream_done_calls, 1);

    // A HEAD runs no stream, and its end is still told once.
    Client h = open_client();
    const Reply head = ask(h, "HEAD /stream HTTP/1.1\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(stream_done_calls, 2);
}

TEST_F(HttpServerTest, AStreamWhoseClientStopsReadingHoldsUpNobodyAndIsDropped) {
    // First with a write deadline not reached: others are served, and the stop ends the stream.
    start(test_settings());
    Client stalled = open_client(4096);
    ASSERT_TRUE(raw_send_all(stalled.fd, get("/big-stream")));
    // Counted as it starts; under way once its producer has run.
    ASSERT_TRUE(
        wait_counters([](const HttpServerCounters &c) { return c.streams == 1 && stream_chunks >= 1; }));
    Client other = open_client();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ask(other, get("/beside")).status, 200);
    http_server_stop();
    EXPECT_EQ(stream_done_calls, 1);
    EXPECT_EQ(http_server_counters().dropped, 0u);
    EXPECT_GE(stream_chunks, 1);

    // Then with a short one: the stream is dropped on its own.
    HttpServerSettings settings = test_settings();
    settings.stream_deadline = 300ms;
    start(settings);
    Client dropped = open_client(4096);
    ASSERT_TRUE(raw_send_all(dropped.fd, get("/big-stream")));
    Client beside = open_client();
    EXPECT_EQ(ask(beside, get("/beside")).status, 200);
    EXPECT_TRUE(wait_counters([](const HttpServerCounters &c) { return c.dropped == 1 && c.streams == 0; }));
    EXPECT_EQ(stream_done_calls, 2);
    EXPECT_EQ(ask(beside, get("/after")).status, 200);
}

TEST_F(HttpServerTest, BindsOnlyAFreePortOfThisHostAndSharesNone) {
    start(test_settings());
    // Another socket asking to share the port is refused: the server did not offer SO_REUSEPORT.
    const int sharer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(sharer, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sharer, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(sharer, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(sharer);
    const uint16_t taken = port;
    EXPECT_EQ(http_server_start(test_settings(), test_handler, test_error), 0); // one at a time
    http_server_stop();

    HttpServerSettings settings = test_settings();
    settings.port = taken; // free again at once (SO_REUSEADDR), and now taken by another listener
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other, 1), 0);
    EXPECT_EQ(http_server_start(settings, test_handler, test_error), 0);
    close(other);

    struct Host {
        const char *host;
        bool binds;
    };
    // 192.0.2.1 is a documentation address, of no host here.
    for (const Host &h : {Host{"192.0.2.1", false}, Host{"localhost", true}, Host{"0.0.0.0", true}}) {
        SCOPED_TRACE(h.host);
        settings = test_settings();
        settings.host = h.host;
        const uint16_t bound = http_server_start(settings, test_handler, test_error);
        EXPECT_EQ(bound != 0, h.binds);
        http_server_stop();
    }
}

TEST_F(HttpServerTest, ServesIpv6) {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool has_ipv6 =
        probe >= 0 && bind(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    HttpServerSettings settings = test_settings();
    settings.host = "::1";
    start(settings);
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds.push_back(fd);
    address.sin6_port = htons(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    Client c{fd, ""};
    const Reply r = ask(c, get("/six"));
    EXPECT_EQ(json::parse(r.body)["path"], "/six");
}

} // namespace
