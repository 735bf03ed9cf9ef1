// Every PUT and DELETE route run as a check alone: it takes a good body and refuses a bad one, and
// in neither case does the plant change. The table holds a request for every such row of the
// description, so that a new route cannot miss the check.
#include "sim/control/router/api_description.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using nlohmann::json;

struct CheckCase {
    const char *method;
    const char *row;  // the description's row it stands for
    const char *path; // a request on it
    const char *good; // a body the route takes
    const char *bad;  // one it refuses; nullptr when the route takes no body
    const char *read; // a GET whose answer must not change; nullptr for none readable here
};

const CheckCase CASES[] = {
    {"PUT", "/api/registers/{ref}", "/api/registers/40001", R"({"value": 7})", R"({"value": 70000})",
     nullptr},
    {"PUT", "/api/dido/inputs/{1..12}", "/api/dido/inputs/3", R"({"value": 1})", R"({"value": 7})",
     "/api/dido"},
    {"PUT", "/api/dido/inputs", "/api/dido/inputs", R"({"values": [1,1,1,1,1,1,1,1,1,1,1,1]})",
     R"({"values": [1]})", "/api/dido"},
    {"PUT", "/api/dido/counters/{1..4}", "/api/dido/counters/2", R"({"add": 5})", R"({"add": -1})",
     "/api/dido"},
    {"PUT", "/api/serial/{line}/faults", "/api/serial/rs485-1/faults", R"({"drop_replies": 3})",
     R"({"drop_replies": "many"})", "/api/serial/rs485-1/faults"},
    {"DELETE", "/api/serial/{line}/faults", "/api/serial/rs485-1/faults", "{}", nullptr,
     "/api/serial/rs485-1/faults"},
    {"PUT", "/api/can/nodes/{1..3}", "/api/can/nodes/2", R"({"silent": true})", R"({"delay_ms": 60001})",
     nullptr},
    {"PUT", "/api/temperature", "/api/temperature", R"({"celsius": 80})", R"({"celsius": 500})",
     "/api/temperature"},
    {"PUT", "/api/adc", "/api/adc", R"({"channel": 1, "count": 20000})", R"({"channel": 9, "count": 1})",
     "/api/adc"},
    {"PUT", "/api/mains", "/api/mains", R"({"frequency": 60, "voltage": 120, "current": 3})",
     R"({"frequency": 50, "voltage": 230, "current": 24})", "/api/mains"},
    {"PUT", "/api/metering", "/api/metering", R"({"failing": true})", R"({"failing": 3})", nullptr},
    {"DELETE", "/api/oled/log", "/api/oled/log", "{}", nullptr, nullptr},
    {"PUT", "/api/zigbee", "/api/zigbee", R"({"reply": "silent"})", R"({"reply": "sulk"})", nullptr},
    {"DELETE", "/api/scenario", "/api/scenario", "{}", nullptr, "/api/scenario"},
    {"DELETE", "/api/capture/{stream}", "/api/capture/7", "{}", nullptr, nullptr},
    // The clock's answer moves on by itself; the speed it reports is checked apart.
    {"PUT", "/api/clock", "/api/clock", R"({"speed": 50, "advance": "24h"})", R"({"speed": 0})", nullptr},
};

json read(const char *path) {
    json answer;
    std::string why;
    EXPECT_TRUE(router_call("GET", path, json(), answer, why)) << path << ": " << why;
    return answer;
}

class CheckOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        router_reset();
        for (auto add : {routes_registers, routes_dido, routes_serial, routes_can, routes_adc, routes_mains,
                         routes_metering, routes_temperature, routes_zigbee, routes_oled, routes_scenario,
                         routes_capture, routes_clock})
            add();
    }
};

TEST_F(CheckOnly, EveryPutAndDeleteRowHasItsCase) {
    std::set<std::string> covered;
    for (const CheckCase &c : CASES)
        covered.insert(std::string(c.method) + " " + c.row);
    for (const ControlEndpoint &e : control_api()) {
        const std::string method = e.method;
        if (method == "PUT" || method == "DELETE") {
            EXPECT_TRUE(covered.count(method + " " + e.path)) << method << " " << e.path << " has no case";
        }
    }
}

TEST_F(CheckOnly, GoodBodiesAreTakenBadOnesRefusedAndNothingChanges) {
    for (const CheckCase &c : CASES) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const json before = c.read != nullptr ? read(c.read) : json();
        std::string why;
        EXPECT_TRUE(router_check(c.method, c.path, json::parse(c.good), why)) << why;
        if (c.bad != nullptr) {
            why.clear();
            EXPECT_FALSE(router_check(c.method, c.path, json::parse(c.bad), why));
            EXPECT_FALSE(why.empty());
        }
        if (c.read != nullptr) {
            EXPECT_EQ(read(c.read), before) << "a check acted";
        }
    }
}

TEST_F(CheckOnly, AClockCheckNeitherSetsTheSpeedNorJumps) {
    json before;
    std::string why;
    ASSERT_TRUE(router_call("GET", "/api/clock", json(), before, why)) << why;
    ASSERT_TRUE(router_check("PUT", "/api/clock", json::parse(R"({"speed": 50, "advance": "24h"})"), why))
        << why;
    json after;
    ASSERT_TRUE(router_call("GET", "/api/clock", json(), after, why)) << why;
    EXPECT_EQ(after["speed"], before["speed"]);
    EXPECT_LT(after["board_s"].get<double>() - before["board_s"].get<double>(), 3600.0);
}

TEST_F(CheckOnly, OnlyPutAndDeleteAreChecked) {
    std::string why;
    EXPECT_FALSE(router_check("GET", "/api/dido", json::object(), why));
    EXPECT_NE(why.find("not a request a check can run"), std::string::npos) << why;
    EXPECT_FALSE(router_check("POST", "/api/scenario", json::object(), why));
    EXPECT_FALSE(router_check("PUT", "/api/nothing", json::object(), why));
    EXPECT_NE(why.find("no endpoint"), std::string::npos) << why;
}

} // namespace
