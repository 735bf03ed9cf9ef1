// The control interface of the real ioboard-sim as its users meet it: what it refuses and how, the
// register map's numbering, what a PUT answers, the one time origin, the bound on request bodies.
#include "modbus_master.h"
#include "tests/support/raw_socket.h"
#include "tests/support/sim_process.h"
#include "waits.h"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using nlohmann::json;

struct Call {
    const char *method;
    std::string path;
    std::string body;
};

httplib::Result send(httplib::Client &client, const Call &call) {
    const std::string method = call.method;
    if (method == "GET") return client.Get(call.path.c_str());
    if (method == "PUT") return client.Put(call.path.c_str(), call.body, "application/json");
    if (method == "POST") return client.Post(call.path.c_str(), call.body, "application/json");
    if (method == "PATCH") return client.Patch(call.path.c_str(), call.body, "application/json");
    return client.Delete(call.path.c_str());
}

// The input register `ref` (30001..) over Modbus TCP, or -1 when the read fails.
int read_input_register(modbus_t *master, int ref) {
    uint16_t value = 0;
    return modbus_read_input_registers(master, ref - 30001, 1, &value) == 1 ? value : -1;
}

// Sends `request` on a connection of its own and returns the answer: its head and the body of
// its Content-Length (or what came within 10 s).
std::string raw_exchange(uint16_t port, const std::string &request) {
    std::string answer;
    const int fd = raw_connect(port);
    if (fd < 0) return answer;
    if (raw_send_all(fd, request.data(), request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const std::vector<uint8_t> got = raw_receive_some(fd, left);
            if (got.empty()) break;
            answer.append(got.begin(), got.end());
            const size_t head_end = answer.find("\r\n\r\n");
            const size_t length_at = answer.find("Content-Length: ");
            if (head_end == std::string::npos || length_at == std::string::npos) continue;
            if (answer.size() >= head_end + 4 + std::stoul(answer.substr(length_at + 16))) break;
        }
    }
    close(fd);
    return answer;
}

// Resident memory of process `pid` in kB, from /proc.
long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(ControlInterface, RefusalsAreJsonAndChangeNothing) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    httplib::Client client("127.0.0.1", sim->control_port());
    const struct {
        Call call;
        int status;
        const char *allow; // the Allow header of a 405
    } cases[] = {
        {{"GET", "/nothing", ""}, 404, nullptr},
        {{"GET", "/api/nothing", ""}, 404, nullptr},
        {{"GET", "/api/registers", ""}, 404, nullptr},
        {{"PUT", "/api/dido/inputs/13", R"({"value":1})"}, 404, nullptr},
        {{"PUT", "/api/dido/counters/0", R"({"value":1})"}, 404, nullptr},
        {{"GET", "/api/can/nodes/4", ""}, 404, nullptr},
        {{"POST", "/api/adc", "{}"}, 405, "GET, PUT"},
        {{"DELETE", "/api/registers/1", ""}, 405, "GET, PUT"},
        {{"PUT", "/api/status", "{}"}, 405, "GET"},
        {{"PATCH", "/api/temperature", "{}"}, 405, "GET, PUT"},
        {{"GET", "/api/oled/log", ""}, 405, "DELETE"},
        {{"PUT", "/api/dido", "{}"}, 405, "GET"},
        // References outside the four tables, and counts past a table's end.
        {{"GET", "/api/registers/0", ""}, 400, nullptr},
        {{"GET", "/api/registers/4097", ""}, 400, nullptr},
        {{"GET", "/api/registers/10000", ""}, 400, nullptr},
        {{"GET", "/api/registers/14097", ""}, 400, nullptr},
        {{"GET", "/api/registers/30000", ""}, 400, nullptr},
        {{"GET", "/api/registers/31025", ""}, 400, nullptr},
        {{"GET", "/api/registers/40000", ""}, 400, nullptr},
        {{"GET", "/api/registers/50000", ""}, 400, nullptr},
        {{"GET", "/api/registers/65535", ""}, 400, nullptr},
        {{"GET", "/api/registers/99999", ""}, 400, nullptr},
        {{"GET", "/api/registers/x1", ""}, 400, nullptr},
        {{"GET", "/api/registers/4096?count=2", ""}, 400, nullptr},
        {{"GET", "/api/registers/14090?count=8", ""}, 400, nullptr},
        {{"GET", "/api/registers/31024?as=u32", ""}, 400, nullptr},
        {{"GET", "/api/registers/49990?as=float&count=6", ""}, 400, nullptr},
        {{"GET", "/api/registers/40001?count=0", ""}, 400, nullptr},
        {{"GET", "/api/registers/40001?count=2001", ""}, 400, nullptr},
        {{"GET", "/api/registers/1?as=u32", ""}, 400, nullptr},
        {{"GET", "/api/registers/40001?as=s16", ""}, 400, nullptr},
        {{"PUT", "/api/registers/65535", R"({"values":[0,0,1,1]})"}, 400, nullptr},
        {{"PUT", "/api/registers/4095", R"({"values":[1,1,1]})"}, 400, nullptr},
        {{"PUT", "/api/registers/49999", R"({"values":[1,1]})"}, 400, nullptr},
        {{"PUT", "/api/registers/49999", R"({"u32":1})"}, 400, nullptr},
        {{"PUT", "/api/registers/31024", R"({"float":1})"}, 400, nullptr},
        {{"PUT", "/api/registers/0", R"({"value":1})"}, 400, nullptr},
        // Out-of-range values and wrong types.
        {{"PUT", "/api/registers/1", R"({"value":2})"}, 400, nullptr},
        {{"PUT", "/api/registers/10001", R"({"values":[0,2]})"}, 400, nullptr},
        {{"PUT", "/api/registers/5", R"({"u32":1})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"float":1e300})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"float":-3.5e38})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"float":"1.5"})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"u32":4294967296})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"value":1.5})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"value":true})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"value":18446744073709551615})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"value":1,"values":[1]})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", R"({"value":1,"colour":2})"}, 400, nullptr},
        {{"PUT", "/api/registers/40001", "[1]"}, 400, nullptr},
        {{"PUT", "/api/dido/inputs/12", R"({"value":2})"}, 400, nullptr},
        {{"PUT", "/api/dido/inputs", R"({"values":[1,1,1,1,1,1,1,1,1,1,1,-1]})"}, 400, nullptr},
        {{"PUT", "/api/temperature", R"({"celsius":30,"colour":1})"}, 400, nullptr},
        {{"PUT", "/api/temperature", R"({"celsius":"30"})"}, 400, nullptr},
        {{"PUT", "/api/temperature", R"({"celsius":127.5})"}, 400, nullptr},
        {{"PUT", "/api/adc", R"({"channel":1,"milliamps":4,"count":1})"}, 400, nullptr},
        {{"PUT", "/api/can/nodes/1", R"({"coils":[2]})"}, 400, nullptr},
        {{"PUT", "/api/zigbee", R"({"reply":"answer","colour":1})"}, 400, nullptr},
        {{"GET", "/api/leds?limit=0", ""}, 400, nullptr},
        {{"GET", "/api/dido/requests?since=-1", ""}, 400, nullptr},
        {{"GET", "/api/oled?limit=100001", ""}, 400, nullptr},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.call.method) + " " + c.call.path + " " + c.call.body;
        auto res = send(client, c.call);
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, c.status) << what << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << what;
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.size() == 2 && body.value("error", "") != "" &&
                    body.value("see", "") == "GET /api")
            << what << ": " << res->body;
        if (c.allow != nullptr) {
            EXPECT_EQ(res->get_header_value("Allow"), c.allow) << what;
        }
    }
    // Nothing refused was written: the wrapped write would have set coils 1 and 2.
    EXPECT_EQ(sim->get("/api/registers/1?count=2")["values"], json({0, 0}));
    EXPECT_EQ(sim->get("/api/registers/40001?count=2")["values"], json({0, 0}));
    EXPECT_EQ(sim->get("/api/dido")["inputs"][11], 0);
    EXPECT_EQ(sim->get("/api/temperature")["celsius"], 25.0);
    // The tables' first and last numbers are served.
    for (int ref : {1, 4096, 10001, 14096, 30001, 31024, 40001, 49999})
        EXPECT_EQ(sim->get("/api/registers/" + std::to_string(ref))["ref"], ref);
    EXPECT_EQ(sim->get("/api/registers/49998?as=u32")["value"], 0);
    EXPECT_EQ(sim->get("/api/registers/49990?as=float&count=5")["values"].size(), 5u);
    EXPECT_EQ(sim->get("/api/registers/4095?count=2")["values"], json({0, 0}));
}

// Every described endpoint is served, and only those are: each row of GET /api answers its own
// method with something other than "no such endpoint" or "wrong method".
// A body that is not JSON is refused saying what is wrong and where (the line and column of the
// last byte read); one that is JSON but no object says what it is.
TEST(ControlInterface, JsonErrorsSayWhatAndWhere) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    httplib::Client client("127.0.0.1", sim->control_port());
    const struct {
        const char *body;
        const char *error;
    } cases[] = {
        {R"({"value":1e400})", "the body is not JSON: number overflow parsing '1e400' at line 1, column 14"},
        {"{\n  \"value\": 1,\n  \"other\" 2\n}",
         "the body is not JSON: syntax error while parsing object separator - unexpected number literal; "
         "expected ':' at line 3, column 11"},
        {R"({"value":tru})", "the body is not JSON: syntax error while parsing value - invalid literal; last "
                             "read: '\"value\":tru}' at line 1, column 13"},
        {R"({"value":1)",
         "the body is not JSON: syntax error while parsing object - unexpected end of input; "
         "expected '}' at line 1, column 11"},
        {"", "the body is not JSON: syntax error while parsing value - unexpected end of input; expected "
             "'[', '{', or a literal at line 1, column 1"},
        {"[1, 2]", "the body must be a JSON object, not array"},
    };
    for (const auto &c : cases) {
        const auto reply = client.Put("/api/temperature", c.body, "application/json");
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(reply->status, 400) << c.body;
        const json body = json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body["error"], c.error) << c.body;
    }
}

TEST(ControlInterface, EveryDescribedEndpointIsServed) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const json api = sim->get("/api");
    EXPECT_NE(api.value("times", "").find("since ioboard-sim started"), std::string::npos) << api["times"];
    ASSERT_GE(api["endpoints"].size(), 30u);
    const std::pair<std::string, std::string> examples[] = {
        {"{ref}", "40001"},          {"{1..12}", "12"},      {"{1..4}", "4"},      {"{1..3}", "3"},
        {"{name|address}", "MMODE"}, {"{file}", "panel.js"}, {"{line}", "rs485-1"}};
    httplib::Client client("127.0.0.1", sim->control_port());
    for (const json &e : api["endpoints"]) {
        std::string path = e["path"];
        for (const auto &[placeholder, example] : examples)
            if (const size_t at = path.find(placeholder); at != std::string::npos)
                path.replace(at, placeholder.size(), example);
        ASSERT_EQ(path.find('{'), std::string::npos) << "no example for " << e["path"];
        // The event stream and the live capture never end of themselves; tests/browser/events_test.py
        // and the capture tests read them.
        if (path == "/api/events" || path == "/api/capture") continue;
        const std::string method = e["method"];
        auto res = send(client, {method.c_str(), path, "{}"});
        ASSERT_TRUE(res) << method << " " << path;
        EXPECT_TRUE(res->status == 200 || res->status == 400) << method << " " << path << ": " << res->body;
        const json body = json::parse(res->body, nullptr, false);
        // The picture, the plant (a YAML file) and the front panel's page and files are not JSON.
        if (path != "/api/oled.png" && path != "/api/plant" && path != "/" && path.rfind("/panel/", 0) != 0) {
            EXPECT_FALSE(body.is_discarded()) << method << " " << path;
        }
        EXPECT_FALSE(e.value("description", "").empty()) << path;
    }
}

// Analog inputs 1..8, digital inputs DI1..DI12 and counters 1..4 as the register map numbers them,
// seen over Modbus.
TEST(ControlInterface, NumbersAreTheRegisterMaps) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    const struct {
        Call call;
        int ref;   // the input register it moves
        int value; // to this
    } cases[] = {
        {{"PUT", "/api/adc", R"({"channel":1,"count":12345})"}, 30011, 12345},
        {{"PUT", "/api/adc", R"({"channel":8,"count":54321})"}, 30018, 54321},
        {{"PUT", "/api/adc", R"({"channel":2,"milliamps":20})"}, 30012, 54048},
        {{"PUT", "/api/dido/inputs/12", R"({"value":1})"}, 30032, 1},
        {{"PUT", "/api/dido/inputs/1", R"({"value":1})"}, 30021, 1},
        {{"PUT", "/api/dido/counters/4", R"({"value":77777})"}, 30092, 1}, // 0x00012FD1, low word first
        {{"PUT", "/api/dido/counters/4", R"({"value":4321})"}, 30091, 4321},
    };
    httplib::Client client("127.0.0.1", sim->control_port());
    for (const auto &c : cases) {
        auto res = send(client, c.call);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << c.call.path << " " << c.call.body << ": " << res->body;
        int last = -1;
        EXPECT_TRUE(
            eventually([&] { return (last = read_input_register(master.get(), c.ref)) == c.value; }, 10s))
            << c.call.path << " " << c.call.body << ": " << c.ref << " reads " << last;
    }
    EXPECT_EQ(read_input_register(master.get(), 30013), 10800) << "channel 3 keeps the start count";
    EXPECT_EQ(read_input_register(master.get(), 30022), 0) << "DI2 stays off";
}

// A PUT answers the new state of what it changed, without the logs.
TEST(ControlInterface, PutsAnswerTheNewState) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    ASSERT_TRUE(wait_for_supervision_loop(*sim));
    const struct {
        Call call;
        json expected;                    // members the reply holds with these values
        std::vector<const char *> absent; // members it does not hold
    } cases[] = {
        {{"PUT", "/api/registers/40010", R"({"value":4321})"}, {{"ref", 40010}, {"value", 4321}}, {"ok"}},
        {{"PUT", "/api/registers/40011", R"({"values":[1,2,3]})"},
         {{"ref", 40011}, {"values", {1, 2, 3}}},
         {}},
        {{"PUT", "/api/registers/40020", R"({"u32":70000})"}, {{"ref", 40020}, {"value", 70000}}, {}},
        {{"PUT", "/api/registers/40030", R"({"float":21.5})"}, {{"ref", 40030}, {"value", 21.5}}, {}},
        {{"PUT", "/api/registers/4096", R"({"value":1})"}, {{"ref", 4096}, {"value", 1}}, {}},
        {{"PUT", "/api/dido/inputs/5", R"({"value":1})"}, {{"input", 5}, {"value", 1}}, {}},
        {{"PUT", "/api/dido/counters/2", R"({"value":41})"}, {{"counter", 2}, {"value", 41}}, {}},
        {{"PUT", "/api/dido/counters/2", R"({"add":1})"}, {{"counter", 2}, {"value", 42}}, {}},
        {{"PUT", "/api/temperature", R"({"celsius":30.5})"},
         {{"celsius", 30.5}, {"answering", true}},
         {"writes"}},
        {{"PUT", "/api/zigbee", R"({"reply":"silent"})"}, {{"reply", "silent"}}, {"events"}},
        {{"PUT", "/api/metering", R"({"failing":false})"},
         {{"failing", false}},
         {"writes", "reads", "registers"}},
        {{"PUT", "/api/adc", R"({"failing":false})"}, {{"failing", false}}, {"words", "faults"}},
        {{"PUT", "/api/mains", R"({"frequency":60})"}, {{"frequency", 60.0}}, {}},
        {{"PUT", "/api/can/nodes/2", R"({"silent":true})"}, {{"node", 2}, {"silent", true}}, {}},
    };
    httplib::Client client("127.0.0.1", sim->control_port());
    for (const auto &c : cases) {
        const std::string what = c.call.path + " " + c.call.body;
        auto res = send(client, c.call);
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, 200) << what << ": " << res->body;
        const json reply = json::parse(res->body, nullptr, false);
        for (const auto &[key, value] : c.expected.items())
            EXPECT_EQ(reply.value(key, json()), value) << what << ": " << key << " in " << res->body;
        for (const char *key : c.absent)
            EXPECT_FALSE(reply.contains(key)) << what << ": " << key << " in " << res->body;
    }
    EXPECT_EQ(sim->get("/api/registers/40011?count=3")["values"], json({1, 2, 3}));
    EXPECT_EQ(sim->get("/api/registers/40030?as=float")["value"], 21.5);
}

// Every time the interface shows counts from the sim's start: none is negative, none is later than
// the sim's age as the test saw it.
TEST(ControlInterface, EveryTimeCountsFromTheSimsStart) {
    TempDir root;
    const auto before_start = std::chrono::steady_clock::now();
    auto sim = SimProcess::start_sim(root.path());
    ASSERT_TRUE(eventually(
        [&] {
            return sim->get("/api/watchdog")["keepalive_times_ms"].size() >= 2 &&
                   sim->get("/api/leds")["history"].size() >= 2 &&
                   !sim->get("/api/zigbee")["events"].empty() &&
                   !sim->get("/api/dido/outputs")["outputs"][0]["history"].empty() &&
                   !sim->get("/api/oled")["page_selects"]["recent"].empty();
        },
        20s));
    const struct {
        const char *path;
        std::vector<const char *> at; // members leading to an array of times or of records with t_ms
    } sources[] = {
        {"/api/watchdog", {"keepalive_times_ms"}},
        {"/api/leds", {"history"}},
        {"/api/zigbee", {"events"}},
        {"/api/oled", {"page_selects", "recent"}},
        {"/api/dido/requests", {"requests"}},
        {"/api/dido/outputs", {"outputs"}},
        {"/api/dido/lines", {"lines"}},
        {"/api/can/frames", {"frames"}},
    };
    std::vector<double> times;
    for (const auto &s : sources) {
        json at = sim->get(s.path);
        for (const char *key : s.at)
            at = at[key];
        ASSERT_TRUE(at.is_array() && !at.empty()) << s.path;
        for (const json &entry : at) {
            if (entry.is_number()) times.push_back(entry.get<double>());
            if (entry.contains("t_ms")) times.push_back(entry["t_ms"].get<double>());
            if (entry.contains("history"))
                for (const json &h : entry["history"])
                    times.push_back(h["t_ms"].get<double>());
        }
    }
    const double age_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before_start).count();
    ASSERT_FALSE(times.empty());
    for (double t : times) {
        EXPECT_GE(t, 0.0);
        EXPECT_LE(t, age_ms);
    }
}

// A log shows its newest entries, or those from a number on, as many as asked for.
TEST(ControlInterface, LogsBySinceAndLimit) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    json whole;
    ASSERT_TRUE(eventually(
        [&] {
            whole = sim->get(std::string("/api/leds?") + WHOLE_LOG)["history"];
            return whole.size() >= 6;
        },
        20s));
    const auto numbers = [](const json &history) {
        std::vector<uint64_t> out;
        for (const json &h : history)
            out.push_back(h["n"].get<uint64_t>());
        return out;
    };
    EXPECT_EQ(numbers(whole).front(), 0u);
    EXPECT_EQ(numbers(sim->get("/api/leds?since=0&limit=2")["history"]), (std::vector<uint64_t>{0, 1}));
    const std::vector<uint64_t> from_three = numbers(sim->get("/api/leds?since=3&limit=3")["history"]);
    EXPECT_EQ(from_three, (std::vector<uint64_t>{3, 4, 5}));
    const std::vector<uint64_t> newest = numbers(sim->get("/api/leds?limit=2")["history"]);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[1], newest[0] + 1);
    EXPECT_GE(newest[0], whole.back()["n"].get<uint64_t>() - 1) << "the newest two";
    EXPECT_LE(sim->get("/api/leds")["history"].size(), 100u);
}

// A page of the board's requests to the digital I/O device ends with the number of the request
// after its last one, so that asking on from `next` misses none.
TEST(ControlInterface, RequestPagesGoOnFromTheirNext) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    ASSERT_TRUE(eventually(
        [&] { return sim->get(std::string("/api/dido/requests?") + WHOLE_LOG)["requests"].size() >= 3; },
        20s));
    const json first = sim->get("/api/dido/requests?since=0&limit=1");
    ASSERT_EQ(first["requests"].size(), 1u);
    const uint64_t seq = first["requests"][0]["seq"].get<uint64_t>();
    EXPECT_EQ(first["next"].get<uint64_t>(), seq + 1);
    const json second =
        sim->get("/api/dido/requests?since=" + std::to_string(first["next"].get<uint64_t>()) + "&limit=1");
    ASSERT_EQ(second["requests"].size(), 1u);
    EXPECT_EQ(second["requests"][0]["seq"].get<uint64_t>(), seq + 1);
    const json newest = sim->get("/api/dido/requests?limit=1");
    ASSERT_EQ(newest["requests"].size(), 1u);
    EXPECT_EQ(newest["next"].get<uint64_t>(), newest["requests"][0]["seq"].get<uint64_t>() + 1);
}

// A body over the limit is refused without being held; a body of unknown length is refused before
// it is read.
TEST(ControlInterface, BodiesOverTheLimitAreRefusedUnread) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    httplib::Client client("127.0.0.1", sim->control_port());
    const long before_kb = resident_kb(sim->pid());
    ASSERT_GT(before_kb, 0);
    const std::string big(128 * 1024 * 1024, ' ');
    auto res = client.Put("/api/registers/40001", big, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("see", ""), "GET /api") << res->body;
    // Held whole, the body alone would add 131072 kB; allow the sanitizers their own growth.
    EXPECT_LT(resident_kb(sim->pid()) - before_kb, 32768) << "before " << before_kb << " kB";

    const std::string just_over(16385, ' ');
    res = client.Put("/api/registers/40001", just_over, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // The largest valid body passes: 2000 values of five digits, a comma and a space each.
    std::string largest = R"({"values": [)";
    for (int i = 0; i < 2000; ++i)
        largest += (i == 0 ? "" : ", ") + std::string("65535");
    largest += "]}";
    ASSERT_LE(largest.size(), 16384u);
    res = client.Put("/api/registers/40001", largest, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;

    // Chunked: no length to check before reading. Sent by hand, as the server closes the
    // connection on the answer while a client would still be sending.
    const std::string reply = raw_exchange(sim->control_port(), "PUT /api/temperature HTTP/1.1\r\nHost: x\r\n"
                                                                "Transfer-Encoding: chunked\r\n\r\n1000\r\n" +
                                                                    std::string(4096, ' ') + "\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 411", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("see":"GET /api")"), std::string::npos) << reply;
    EXPECT_EQ(sim->get("/api/registers/42000")["value"], 65535) << "the largest body was written whole";
}

} // namespace
