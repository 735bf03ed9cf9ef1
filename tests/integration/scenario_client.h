// What the scenario and plant tests share: scenario requests to the control interface, and the
// plant's published registers read over Modbus TCP by reference number.
#pragma once

#include "modbus_master.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct ControlAnswer {
    int status = 0; // 0: no answer
    std::string body;
    std::string content_type;
    nlohmann::json json; // the body as JSON, discarded when it is none
};

inline ControlAnswer control_request(const SimProcess &sim, const std::string &method,
                                     const std::string &path, const std::string &body = "") {
    httplib::Client client("127.0.0.1", sim.control_port());
    httplib::Result res = method == "POST"     ? client.Post(path.c_str(), body, "application/yaml")
                          : method == "DELETE" ? client.Delete(path.c_str())
                                               : client.Get(path.c_str());
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type"),
            nlohmann::json::parse(res->body, nullptr, false)};
}

// Starts a scenario; the test fails unless it is taken.
inline nlohmann::json start_scenario(const SimProcess &sim, const std::string &text,
                                     const std::string &name = "scenario") {
    const ControlAnswer answer = control_request(sim, "POST", "/api/scenario?name=" + name, text);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json;
}

inline nlohmann::json scenario_status(const SimProcess &sim) {
    return control_request(sim, "GET", "/api/scenario").json;
}

// Waits until the scenario is in `state` ("done", "failed", ...).
inline bool scenario_reaches(const SimProcess &sim, const std::string &state,
                             std::chrono::milliseconds timeout = 60s) {
    return eventually([&] { return scenario_status(sim)["state"] == state; }, timeout);
}

// A register or bit over Modbus by its reference number (coils 1.., discrete inputs 10001..,
// input registers 30001.., holding registers 40001..); nullopt when the read fails.
inline std::optional<uint16_t> read_ref(modbus_t *master, int ref) {
    uint16_t word = 0;
    uint8_t bit = 0;
    int got = -1;
    if (ref >= 40001)
        got = modbus_read_registers(master, ref - 40001, 1, &word);
    else if (ref >= 30001)
        got = modbus_read_input_registers(master, ref - 30001, 1, &word);
    else if (ref >= 10001)
        got = modbus_read_input_bits(master, ref - 10001, 1, &bit);
    else
        got = modbus_read_bits(master, ref - 1, 1, &bit);
    if (got != 1) return std::nullopt;
    return ref >= 30001 ? word : bit;
}

// `count` registers from `ref` over Modbus; empty when the read fails.
inline std::vector<uint16_t> read_refs(modbus_t *master, int ref, int count) {
    std::vector<uint16_t> words(static_cast<size_t>(count));
    const int got = ref >= 40001 ? modbus_read_registers(master, ref - 40001, count, words.data())
                                 : modbus_read_input_registers(master, ref - 30001, count, words.data());
    if (got != count) words.clear();
    return words;
}

// The board's supervision passes so far (each feeds the watchdog once).
inline uint64_t passes(SimProcess &sim) {
    return sim.get("/api/watchdog")["keepalives"].get<uint64_t>();
}
