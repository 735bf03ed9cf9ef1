// The control routes of the OLED panel and the Zigbee radio module on the real ioboard-sim.
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

uint32_t big_endian32(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

TEST(PanelRadioRoutes, PanelStateAndPictureAreHandedOut) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const auto state = sim->get("/api/oled");
    ASSERT_TRUE(state.is_object());
    ASSERT_EQ(state["pages"].size(), 8u);
    for (const auto &page : state["pages"])
        EXPECT_EQ(page.size(), 128u);
    EXPECT_TRUE(state["commands"].is_array());
    EXPECT_EQ(state["addressing"], "page");

    httplib::Client client("127.0.0.1", sim->control_port());
    struct Case {
        const char *path;
        uint32_t width, height;
    };
    for (const Case &c : {Case{"/api/oled.png", 512, 256}, Case{"/api/oled.png?scale=1", 128, 64},
                          Case{"/api/oled.png?scale=16", 2048, 1024}}) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        ASSERT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
        ASSERT_GT(res->body.size(), 24u);
        EXPECT_EQ(res->body.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        EXPECT_EQ(res->body.compare(12, 4, "IHDR"), 0);
        EXPECT_EQ(big_endian32(res->body, 16), c.width) << c.path;
        EXPECT_EQ(big_endian32(res->body, 20), c.height) << c.path;
    }
    for (const char *bad : {"/api/oled.png?scale=0", "/api/oled.png?scale=17", "/api/oled.png?scale=x"}) {
        auto res = client.Get(bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
    }
    auto cleared = client.Delete("/api/oled/log");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 200);
}

TEST(PanelRadioRoutes, RadioModuleIsSetAndRefusesBadSettingsWhole) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    auto state = sim->get("/api/zigbee");
    EXPECT_EQ(state["reply"], "answer");
    EXPECT_EQ(state["parameters"]["ap"], 1);
    EXPECT_TRUE(state["events"].is_array());

    state = sim->put("/api/zigbee", {{"reply", "split"}, {"split_gap_ms", 250}, {"ap", 0}, {"gt", 100}});
    EXPECT_EQ(state["reply"], "split");
    EXPECT_EQ(state["split_gap_ms"], 250);
    EXPECT_EQ(state["parameters"]["ap"], 0);
    EXPECT_EQ(state["stored"]["gt"], 100);

    httplib::Client client("127.0.0.1", sim->control_port());
    for (const nlohmann::json &bad :
         {nlohmann::json{{"reply", "loud"}}, nlohmann::json{{"ap", 3}}, nlohmann::json{{"gt", 0}},
          nlohmann::json{{"reply_delay_ms", -1}}, nlohmann::json{{"reply", "silent"}, {"rely", 1}},
          nlohmann::json{{"reply", "silent"}, {"clear_log", 1}}}) {
        auto res = client.Put("/api/zigbee", bad.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad.dump();
    }
    auto res = client.Put("/api/zigbee", "not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(sim->get("/api/zigbee")["reply"], "split") << "a refused request changes nothing";

    state = sim->put("/api/zigbee", {{"reply", "answer"}, {"clear_log", true}});
    EXPECT_EQ(state["reply"], "answer");
    EXPECT_EQ(state["parameters"]["gt"], 100);
}

} // namespace
