// The simulated board's serial lines and digital I/O device, on the real process.
#include "tests/support/sim_process.h"
#include "waits.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus.h>
#include <unistd.h>

namespace {

struct LineName {
    const char *name;
    const char *terminal;
};
constexpr LineName USER_LINES[] = {
    {"RS-485-1", "serial/rs485-1"}, {"RS-485-2", "serial/rs485-2"}, {"RS-485-3", "serial/rs485-3"},
    {"RS-485-4", "serial/rs485-4"}, {"RS-232-1", "serial/rs232-1"},
};

std::string canonical(const std::string &path) {
    return std::filesystem::canonical(path).string();
}

TEST(SerialLines, UserTerminalsArePrintedAndTheBoardConfiguresItsLines) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string base = canonical(root.path());
    for (const LineName &line : USER_LINES) {
        const std::string path = base + "/" + line.terminal;
        EXPECT_TRUE(sim->wait_for_line(std::string("ioboard-sim: ") + line.name + " terminal " + path, 1s))
            << line.name;
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_TRUE(fd >= 0 && isatty(fd)) << path;
        close(fd);
    }
    for (int n = 1; n <= 6; ++n)
        EXPECT_TRUE(sim->wait_for_line("stty -F" + base + "/dev/ttyS" + std::to_string(n) +
                                           " 9600 cs8 -parenb -cstopb -crtscts -echo cbreak raw",
                                       10s))
            << "ttyS" << n;
    for (const std::string &line : sim->stderr_lines())
        EXPECT_EQ(line.find("open usart"), std::string::npos) << line;

    // What stty left on the board side of each line.
    const nlohmann::json lines = sim->get("/api/serial")["lines"];
    ASSERT_EQ(lines.size(), 6u);
    for (const nlohmann::json &line : lines) {
        SCOPED_TRACE(line["name"].get<std::string>());
        EXPECT_TRUE(line["running"].get<bool>());
        const nlohmann::json &s = line["settings"];
        EXPECT_EQ(s["speed"], 9600);
        EXPECT_EQ(s["data_bits"], 8);
        EXPECT_EQ(s["parity"], "none");
        EXPECT_EQ(s["stop_bits"], 1);
        EXPECT_EQ(s["crtscts"], false);
        EXPECT_EQ(s["icanon"], false);
        EXPECT_EQ(s["echo"], false);
        EXPECT_EQ(s["opost"], false);
    }
    EXPECT_TRUE(lines[5]["terminal"].is_null()) << "the Zigbee line ends in the radio module";
}

TEST(SerialLines, LibmodbusMasterOpensTheTerminalAgainAndAgain) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    ASSERT_TRUE(sim->wait_for_line("stty -F", 10s));
    const std::string path = root.path() + "/serial/rs485-1";
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    for (int round = 1; round <= 3; ++round) {
        modbus_t *ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
        modbus_set_slave(ctx, 1);
        EXPECT_EQ(modbus_send_raw_request(ctx, request, sizeof request), 8) << modbus_strerror(errno);
        // The relay carries the request, CRC included, to the board's side of the line.
        EXPECT_TRUE(eventually(
            [&] { return sim->get("/api/serial")["lines"][0]["to_board"]["bytes"] == 8 * round; }, 5s))
            << "round " << round;
        modbus_close(ctx);
        modbus_free(ctx);
    }
    EXPECT_EQ(sim->get("/api/serial")["lines"][0]["to_board"]["overruns"], 0);
}

TEST(DigitalIo, ModelAnswersThroughTheControlInterface) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // The bring-up's two uses share one descriptor. The counters are cleared once the timer starts,
    // before the first keep-alive.
    ASSERT_TRUE(wait_for_supervision_loop(*sim)) << "no keep-alive: start-up did not end";
    EXPECT_EQ(sim->get("/api/dido")["opens"], 1);
    EXPECT_EQ(sim->get("/api/dido")["open_files"], 1);

    sim->put("/api/dido/inputs/1", {{"value", 1}});
    EXPECT_EQ(sim->put("/api/dido/inputs/12", {{"value", 1}}), nlohmann::json({{"input", 12}, {"value", 1}}));
    nlohmann::json state = sim->get("/api/dido");
    EXPECT_EQ(state["inputs"][0], 1);
    EXPECT_EQ(state["inputs"][11], 1);
    EXPECT_EQ(state["counters"][0], 1) << "DI1 going on counts a pulse";

    sim->put("/api/dido/counters/3", {{"value", 1000}});
    EXPECT_EQ(sim->put("/api/dido/counters/3", {{"add", 5}})["value"], 1005);
    sim->put("/api/dido/inputs", {{"values", {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}}});
    state = sim->get("/api/dido");
    EXPECT_EQ(state["inputs"], nlohmann::json({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(state["counters"][1], 1);
    EXPECT_EQ(state["counters"][2], 1005);

    const nlohmann::json outputs = sim->get("/api/dido/outputs")["outputs"];
    ASSERT_EQ(outputs.size(), 10u);
    EXPECT_EQ(outputs[9]["output"], 10);
    EXPECT_TRUE(outputs[9]["history"].is_array());
    const nlohmann::json lines = sim->get("/api/dido/lines")["lines"];
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["name"], "voice_prompt");
    EXPECT_EQ(lines[5]["name"], "oled_dc");
    EXPECT_EQ(lines[5]["index"], 5);
    EXPECT_TRUE(sim->get("/api/dido/requests?since=0")["requests"].is_array());

    httplib::Client client("127.0.0.1", sim->control_port());
    const std::tuple<std::string, std::string, int> bad[] = {
        {"/api/dido/inputs/0", R"({"value":1})", 404},
        {"/api/dido/inputs/13", R"({"value":1})", 404},
        {"/api/dido/inputs/99999", R"({"value":1})", 404},
        {"/api/dido/counters/5", R"({"value":1})", 404},
        {"/api/dido/inputs/1", R"({"value":-1})", 400},
        {"/api/dido/inputs/1", R"({"value":2})", 400},
        {"/api/dido/inputs/1", R"({"value":true})", 400},
        {"/api/dido/inputs/1", R"({"value":1,"level":1})", 400},
        {"/api/dido/inputs", R"({"values":[0,0,0,0,0,0,0,0,0,0,0,2]})", 400},
        {"/api/dido/counters/1", R"({"value":1,"add":1})", 400},
        {"/api/dido/inputs/1", R"({"value":4294967296})", 400},
        {"/api/dido/inputs/1", "x", 400},
        {"/api/dido/inputs", R"({"values":[1,2,3]})", 400},
        {"/api/dido/counters/1", R"({"add":"many"})", 400},
    };
    for (const auto &[path, body, status] : bad) {
        auto res = client.Put(path.c_str(), body, "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, status) << path << " " << body;
    }
    auto res = client.Get("/api/dido/requests?since=abc");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(sim->get("/api/dido")["inputs"][0], 0) << "refused requests changed nothing";
}

} // namespace
