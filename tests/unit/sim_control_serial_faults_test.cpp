// PUT /api/serial/{line}/faults through the real route: every bad body is refused with 400 and a
// message naming what is wrong, and leaves what is armed as it was; a good one arms and DELETE clears.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/lines/serial_relay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

HttpResponse call(const char *method, const std::string &path, const std::string &body = "") {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    HttpResponse res;
    router_dispatch(req, res);
    return res;
}

TEST(SimControlSerialFaults, BadBodiesAre400WithWhatIsWrong) {
    router_reset();
    routes_serial();
    const struct {
        const char *body;
        const char *message;
    } cases[] = {
        {R"({"drop_reply": 1})", "unknown member 'drop_reply'"},
        {R"({"drop_replies": -1})", "'drop_replies' must be an integer from 0 to 1000000"},
        {R"({"drop_replies": 1000001})", "'drop_replies' must be an integer from 0 to 1000000"},
        {R"({"corrupt_replies": 1.5})", "'corrupt_replies' must be an integer from 0 to 1000000"},
        {R"({"corrupt_requests": "1"})", "'corrupt_requests' must be an integer from 0 to 1000000"},
        {R"({"delay_ms": 60001})", "'delay_ms' must be an integer from 0 to 60000"},
        {R"({"noise_bytes": 0})", "'noise_bytes' must be an integer from 1 to 256"},
        {R"({"noise_bytes": 257})", "'noise_bytes' must be an integer from 1 to 256"},
        {R"({"split_replies": 1})", "'split_replies' needs 'split_gap_chars' (1..1000)"},
        {R"({"split_replies": 1, "split_gap_chars": 0})",
         "'split_gap_chars' must be an integer from 1 to 1000"},
        {R"({"split_replies": 1, "split_gap_chars": 1001})",
         "'split_gap_chars' must be an integer from 1 to 1000"},
        {R"({"probability": 0.5, "seed": 1})", "'probability', 'seed' and 'kinds' go together"},
        {R"({"kinds": ["drop_replies"]})", "'probability', 'seed' and 'kinds' go together"},
        {R"({"probability": 1.5, "seed": 1, "kinds": ["drop_replies"]})",
         "'probability' must be a number from 0 to 1"},
        {R"({"probability": -0.1, "seed": 1, "kinds": ["drop_replies"]})",
         "'probability' must be a number from 0 to 1"},
        {R"({"probability": "x", "seed": 1, "kinds": ["drop_replies"]})", "'probability' must be a number"},
        {R"({"probability": 0.5, "seed": -1, "kinds": ["drop_replies"]})",
         "'seed' must be an integer from 0 to 4294967295"},
        {R"({"probability": 0.5, "seed": 4294967296, "kinds": ["drop_replies"]})",
         "'seed' must be an integer from 0 to 4294967295"},
        {R"({"probability": 0.5, "seed": 1, "kinds": []})",
         "'kinds' must be a list of distinct kinds from drop_replies, corrupt_replies, split_replies, "
         "corrupt_requests"},
        {R"({"probability": 0.5, "seed": 1, "kinds": ["delay_ms"]})",
         "'kinds' must be a list of distinct kinds from drop_replies, corrupt_replies, split_replies, "
         "corrupt_requests"},
        {R"({"probability": 0.5, "seed": 1, "kinds": ["drop_replies", "drop_replies"]})",
         "'kinds' must be a list of distinct kinds from drop_replies, corrupt_replies, split_replies, "
         "corrupt_requests"},
        {R"({"probability": 0.5, "seed": 1, "kinds": "drop_replies"})",
         "'kinds' must be a list of distinct kinds from drop_replies, corrupt_replies, split_replies, "
         "corrupt_requests"},
        {R"({"probability": 0.5, "seed": 1, "kinds": ["split_replies"]})",
         "'split_replies' needs 'split_gap_chars' (1..1000)"},
    };
    const std::string path = "/api/serial/rs485-2/faults";
    sim_serial_faults_clear(1);
    const std::string before = call("GET", path).body;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const HttpResponse res = call("PUT", path, c.body);
        EXPECT_EQ(res.status, 400);
        const nlohmann::json body = nlohmann::json::parse(res.body, nullptr, false);
        EXPECT_EQ(body["error"], c.message);
        EXPECT_EQ(call("GET", path).body, before) << "a refused body arms nothing";
    }
    EXPECT_EQ(call("PUT", path, "[1]").status, 400) << "not an object";
    EXPECT_EQ(call("PUT", path, "{").status, 400) << "not JSON";
    EXPECT_EQ(call("PUT", "/api/serial/zigbee/faults", "{}").status, 404);
}

TEST(SimControlSerialFaults, GoodBodiesArmWhatTheyNameAndDeleteDisarms) {
    router_reset();
    routes_serial();
    const std::string path = "/api/serial/rs232-1/faults";
    sim_serial_faults_clear(4);
    HttpResponse res = call("PUT", path, R"({"drop_replies": 2, "delay_ms": 300})");
    ASSERT_EQ(res.status, 200) << res.body;
    res = call("PUT", path,
               R"({"split_replies": 1, "split_gap_chars": 5, "probability": 0.25, "seed": 7,
                   "kinds": ["corrupt_requests", "split_replies"]})");
    ASSERT_EQ(res.status, 200) << res.body;
    nlohmann::json armed = nlohmann::json::parse(res.body)["armed"];
    EXPECT_EQ(armed["drop_replies"], 2) << "a member not named stays armed";
    EXPECT_EQ(armed["delay_ms"], 300);
    EXPECT_EQ(armed["split_replies"], 1);
    EXPECT_EQ(armed["split_gap_chars"], 5);
    EXPECT_EQ(armed["random"],
              nlohmann::json(
                  {{"probability", 0.25}, {"seed", 7}, {"kinds", {"split_replies", "corrupt_requests"}}}));
    EXPECT_EQ(nlohmann::json::parse(call("GET", path).body)["armed"], armed);

    res = call("DELETE", path);
    ASSERT_EQ(res.status, 200);
    armed = nlohmann::json::parse(res.body)["armed"];
    for (const char *kind : SIM_SERIAL_FAULT_NAMES)
        EXPECT_EQ(armed[kind], 0) << kind;
    EXPECT_TRUE(armed["random"].is_null());
}

} // namespace
