// The sim's analog converter and metering IC as users drive them: the plant options and the
// control routes for channel counts, mains values and the IC's register file.
#include "sim/chips/adc.h"
#include "tests/support/sim_process.h"

#include <cmath>
#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using nlohmann::json;

TEST(SimPlant, OptionsSetTheMainsAndTheAnalogCountsAtStart) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {"--mains-voltage", "240", "--mains-current", "2.5",
                                                   "--mains-frequency", "60", "--analog-count", "32424"});
    const json mains = sim->get("/api/mains");
    EXPECT_EQ(mains["frequency"], 60.0);
    const char *names[] = {"a", "b", "c"};
    for (int k = 0; k < 3; ++k) {
        const json &p = mains["phases"][names[k]];
        EXPECT_EQ(p["voltage"], 240.0) << names[k];
        EXPECT_EQ(p["current"], 2.5) << names[k];
        EXPECT_EQ(p["voltage_angle"], 120.0 * k) << names[k];
        EXPECT_EQ(p["current_angle"], 120.0 * k) << names[k];
        EXPECT_DOUBLE_EQ(p["active_power"].get<double>(), 0.6) << names[k] << ": kW, as the map has it";
        EXPECT_DOUBLE_EQ(p["power_factor"].get<double>(), 1.0) << names[k];
    }
    EXPECT_EQ(adc_counts(sim->get("/api/adc")), json(std::vector<int>(8, 32424)));
}

TEST(SimPlant, DefaultsAndBadOptionValues) {
    TempDir root;
    {
        auto sim = SimProcess::start_sim(root.path());
        const json mains = sim->get("/api/mains");
        EXPECT_EQ(mains["frequency"], 50.0);
        EXPECT_EQ(mains["phases"]["c"]["voltage"], 230.0);
        EXPECT_EQ(mains["phases"]["c"]["current"], 5.0);
        EXPECT_EQ(mains["phases"]["c"]["voltage_angle"], 240.0);
        EXPECT_EQ(adc_counts(sim->get("/api/adc")), json(std::vector<int>(8, 10800)));
        const json device = sim->get("/api/metering")["device"];
        EXPECT_EQ(device["path"], "/dev/spidev0.0");
    }
    const std::vector<std::string> bad[] = {
        {"--mains-voltage", "400"},  {"--mains-voltage", "abc"},  {"--mains-current", "-1"},
        {"--mains-frequency", "30"}, {"--mains-frequency", "70"}, {"--analog-count", "65536"},
        {"--analog-count", "1.5"},   {"--analog-count", ""},
    };
    for (const auto &args : bad) {
        std::vector<std::string> all = {"--root", root.path()};
        all.insert(all.end(), args.begin(), args.end());
        SimProcess sim(IOBOARD_SIM_PROGRAM, all);
        EXPECT_EQ(sim.wait_exit(10s), 2) << args[0] << " " << args[1];
    }
    SimProcess help(IOBOARD_SIM_PROGRAM, {"--help"});
    ASSERT_EQ(help.wait_exit(5s), 0);
    std::string text;
    for (const std::string &line : help.stdout_lines())
        text += line + "\n";
    for (const char *option : {"--mains-voltage", "--mains-current", "--mains-frequency", "--analog-count"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(SimPlant, MainsAndCountsChangeThroughTheControlInterface) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    json mains = sim->put("/api/mains", {{"frequency", 60.0},
                                         {"current", 7.5},
                                         {"phases", {{"b", {{"current_angle", 90.0}, {"voltage", 220.0}}}}}});
    EXPECT_EQ(mains["frequency"], 60.0);
    EXPECT_EQ(mains["phases"]["a"]["current"], 7.5);
    EXPECT_EQ(mains["phases"]["b"]["voltage"], 220.0);
    // Phase B's current at 90 degrees, its voltage at 120: it lags by 30 degrees.
    EXPECT_NEAR(mains["phases"]["b"]["power_factor"].get<double>(), std::cos(M_PI / 6), 1e-12);
    EXPECT_NEAR(mains["phases"]["b"]["reactive_power"].get<double>(), 220 * 7.5 / 2 / 1000, 1e-12) << "kvar";

    json adc = sim->put("/api/adc", {{"counts", {1, 2, 3, 4, 5, 6, 7, 65535}}});
    EXPECT_EQ(adc_counts(adc), json({1, 2, 3, 4, 5, 6, 7, 65535}));
    adc = sim->put("/api/adc", {{"channel", 3}, {"count", 30000}});
    EXPECT_EQ(adc_counts(adc), json({1, 2, 30000, 4, 5, 6, 7, 65535}));
    EXPECT_FALSE(adc.contains("words")) << "a PUT answers the new state, without traffic";
    // A loop current goes through the input stage: 4 mA and 20 mA at the counts the board's
    // default calibration takes for the loop's ends.
    adc = sim->put("/api/adc", {{"channel", 1}, {"milliamps", 4.0}});
    EXPECT_EQ(adc["channels"][0]["channel"], 1);
    EXPECT_EQ(adc["channels"][0]["count"], 10800);
    EXPECT_EQ(adc["channels"][0]["milliamps"], 4.0) << "the loop current set";
    adc = sim->put("/api/adc", {{"channel", 8}, {"milliamps", 20.0}});
    EXPECT_EQ(adc["channels"][7]["count"], 54048);
    EXPECT_EQ(adc["channels"][7]["milliamps"], 20.0);
    adc = sim->put("/api/adc", {{"channel", 2}, {"milliamps", 30.0}});
    EXPECT_EQ(adc["channels"][1]["count"], 65535) << "clamped to the converter's range";
    adc = sim->put("/api/adc", {{"channel", 2}, {"milliamps", -5}});
    EXPECT_EQ(adc["channels"][1]["count"], 0);
    adc = sim->put("/api/adc", {{"channel", 2}, {"count", 2}});
    EXPECT_EQ(adc_counts(adc), json({10800, 2, 30000, 4, 5, 6, 7, 54048}));

    httplib::Client client("127.0.0.1", sim->control_port());
    const std::pair<std::string, std::string> bad[] = {
        {"/api/mains", R"({"voltage":311.2})"},
        {"/api/mains", R"({"current":-0.1})"},
        {"/api/mains", R"({"frequency":44})"},
        {"/api/mains", R"({"frequency":"50"})"},
        {"/api/mains", R"({"phases":{"d":{"voltage":1}}})"},
        {"/api/mains", R"({"phases":{"a":{"volts":1}}})"},
        {"/api/mains", R"({"phases":{"a":5}})"},
        {"/api/mains", R"({"phases":[1]})"},
        {"/api/mains", R"({"phases":{"a":{"current_angle":361}}})"},
        {"/api/mains", R"({"voltage":100,"colour":1})"},
        {"/api/mains", "[]"},
        {"/api/adc", R"({"counts":[1,2,3]})"},
        {"/api/adc", R"({"counts":[1,2,3,4,5,6,7,65536]})"},
        {"/api/adc", R"({"counts":[1,2,3,4,5,6,7,-1]})"},
        {"/api/adc", R"({"counts":[1,2,3,4,5,6,7,1.5]})"},
        {"/api/adc", R"({"channel":9,"count":1})"},
        {"/api/adc", R"({"channel":0,"count":1})"},
        {"/api/adc", R"({"channel":1})"},
        {"/api/adc", R"({"channel":1,"count":1,"milliamps":4})"},
        {"/api/adc", R"({"channel":1,"milliamps":"4"})"},
        {"/api/adc", R"({"counts":[1,2,3,4,5,6,7,8],"channel":1,"count":1})"},
        {"/api/adc", R"({"count":1})"},
        {"/api/adc", R"({"channel":1,"volts":1})"},
        {"/api/adc", R"({"failing":1})"},
        {"/api/metering", R"({"reset":"yes"})"},
        {"/api/metering", R"({"power":1})"},
    };
    for (const auto &[path, body] : bad) {
        auto res = client.Put(path.c_str(), body, "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path << " " << body;
        EXPECT_EQ(json::parse(res->body, nullptr, false).value("see", ""), "GET /api") << res->body;
    }
    EXPECT_EQ(sim->get("/api/mains"), mains) << "refused changes change nothing";
    EXPECT_EQ(adc_counts(sim->get("/api/adc")), adc_counts(adc));
}

TEST(SimPlant, MeteringIcRegistersResetAndFaultInjection) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const json mmode = sim->get("/api/metering/registers/MMODE");
    EXPECT_EQ(mmode["address"], 0xE700);
    EXPECT_EQ(mmode["bits"], 8);
    EXPECT_EQ(sim->get("/api/metering/registers/0xE607")["name"], "PERIOD");
    EXPECT_EQ(sim->get("/api/metering/registers/58887")["name"], "PERIOD");
    httplib::Client client("127.0.0.1", sim->control_port());
    auto missing = client.Get("/api/metering/registers/0x1234");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto bad_since = client.Get("/api/metering?since=-1");
    ASSERT_TRUE(bad_since);
    EXPECT_EQ(bad_since->status, 400);

    const json before = sim->get("/api/metering");
    EXPECT_GT(before["registers"].size(), 100u);
    bool has_run = false;
    for (const json &r : before["registers"])
        has_run = has_run || (r["name"] == "Run" && r["address"] == 0xE228 && r["bits"] == 16);
    EXPECT_TRUE(has_run);
    const json after = sim->put("/api/metering", {{"reset", true}});
    EXPECT_EQ(after["resets"]["hardware"], before["resets"]["hardware"].get<int>() + 1);
    EXPECT_EQ(sim->get("/api/metering/registers/LCYCMODE")["value"], 0x78);
    EXPECT_EQ(sim->put("/api/metering", {{"failing", true}})["failing"], true);
    EXPECT_EQ(sim->put("/api/adc", {{"failing", true}})["failing"], true);
    EXPECT_EQ(sim->put("/api/metering", {{"failing", false}})["failing"], false);
}

} // namespace
