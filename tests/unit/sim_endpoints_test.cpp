// The harnesses' reader of ROOT/endpoints.json: what a file the sim writes gives, and the files it
// refuses (another run's, broken, not a file), each without waiting on what sits there.
#include "tests/support/sim_endpoints.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

constexpr int PID = 4242;

// A file as the sim writes it, each text `changes` names replaced by the one beside it.
std::string endpoints(std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    std::string text = R"({
  "can_socket": "/r/can0.sock", "console_log": "/r/console.log", "control_port": 8081,
  "control_url": "http://127.0.0.1:8081", "fram": "/r/dev/fram", "modbus_port": 40123,
  "panel_url": "http://127.0.0.1:8081/", "pid": 4242, "root": "/r",
  "serial": {"rs232-1": "/r/serial/rs232-1", "rs485-1": "/r/serial/rs485-1"},
  "tls_dir": "/r/tls", "tls_port": 40124, "tls_test_certificates": true
})";
    for (const auto &[from, to] : changes) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

class SimEndpointsRead : public ::testing::Test {
  protected:
    void write(const std::string &text) { std::ofstream(root.path() + "/endpoints.json") << text; }
    bool read() { return sim_endpoints_read(root.path(), PID, served, error); }
    TempDir root{"ioboard-endpoints"};
    SimServed served;
    std::string error;
};

TEST_F(SimEndpointsRead, AFileOfTheSimGivesWhatItServesWhere) {
    write(endpoints());
    ASSERT_TRUE(read()) << error;
    EXPECT_EQ(served.pid, PID);
    EXPECT_EQ(served.root, "/r");
    EXPECT_EQ(served.modbus_port, 40123);
    EXPECT_EQ(served.tls_port, 40124);
    EXPECT_EQ(served.tls_dir, "/r/tls");
    EXPECT_EQ(served.control_port, 8081);
    EXPECT_EQ(served.control_url, "http://127.0.0.1:8081");
    EXPECT_EQ(served.can_socket, "/r/can0.sock");
    EXPECT_EQ(served.serial.size(), 2u);
    EXPECT_EQ(served.serial["rs485-1"], "/r/serial/rs485-1");

    // Ports that are off and a bus that did not start are null.
    write(endpoints({{R"("modbus_port": 40123)", R"("modbus_port": null)"},
                     {R"("can_socket": "/r/can0.sock")", R"("can_socket": null)"}}));
    ASSERT_TRUE(read()) << error;
    EXPECT_EQ(served.modbus_port, 0);
    EXPECT_EQ(served.can_socket, "");
}

TEST_F(SimEndpointsRead, FilesThatAreNotThisRunsOrNotWholeAreRefused) {
    const struct {
        const char *what;
        std::string text;
        const char *said;
    } cases[] = {
        {"another run's", endpoints({{R"("pid": 4242)", R"("pid": 4243)"}}), "not written by process 4242"},
        {"no pid", endpoints({{R"("pid": 4242,)", ""}}), "not written by process"},
        {"not JSON", endpoints().substr(0, 40), "not JSON"},
        {"no object", "[1, 2]", "not a JSON object"},
        {"a port beyond 65535", endpoints({{"40123", "70000"}}), "'modbus_port' is no port"},
        {"port 0", endpoints({{"40123", "0"}}), "'modbus_port' is no port"},
        {"a port as text", endpoints({{"40123", "\"40123\""}}), "'modbus_port' is no port"},
        {"no control port", endpoints({{R"("control_port": 8081,)", ""}}), "'control_port' is no port"},
        {"a null control port", endpoints({{"8081,", "null,"}}), "'control_port'"},
        {"a terminal that is no text", endpoints({{R"("/r/serial/rs232-1")", "7"}}), "'rs232-1'"},
        {"no serial lines", endpoints({{R"("serial")", R"("lines")"}}), "'serial' is no object"},
    };
    for (const auto &c : cases) {
        write(c.text);
        EXPECT_FALSE(read()) << c.what;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(SimEndpointsRead, WhatIsNoRegularFileIsRefusedAtOnce) {
    EXPECT_FALSE(read()) << "no file";
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
    // A FIFO nobody writes to would hold a reader that waited on it.
    ASSERT_EQ(mkfifo((root.path() + "/endpoints.json").c_str(), 0600), 0);
    EXPECT_FALSE(read());
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST_F(SimEndpointsRead, AFileLargerThanAnyTheSimWritesIsRefused) {
    write(endpoints({{R"("/r/tls")", "\"" + std::string(2 << 20, 't') + "\""}}));
    EXPECT_FALSE(read());
    EXPECT_NE(error.find("at most 1 MiB"), std::string::npos) << error;
}

} // namespace
