// What a started sim serves where, gathered once: printed as the start-up lines users and docs
// read, and written as ROOT/endpoints.json, the one source harnesses and scripts read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SimEndpoints {
    int pid = 0;
    std::string root;
    std::optional<uint16_t> modbus_port; // none: roles.conf turns the plain port off
    enum class Secure { LISTENING, BIND_FAILED, OFF } secure = Secure::OFF;
    uint16_t tls_port = 0;              // listening on it, or the one asked for while the bind fails
    std::string tls_dir;                // the certificates' folder
    bool tls_test_certificates = false; // the sim's own throwaway ones
    std::string tls_off_reason;         // why the secure port is off
    // Each serial line with a terminal: its name ("RS-485-1"), its key ("rs485-1", the terminal's
    // file name, as the control interface names the line) and the terminal's path.
    struct Terminal {
        std::string name, key, path;
    };
    std::vector<Terminal> terminals;
    std::string control_url; // "http://127.0.0.1:1503", reachable from this machine
    uint16_t control_port = 0;
    std::optional<std::string> can_socket; // none: the CAN bus did not start
    bool console_shown = false;            // the board's output is on the terminal too
    std::string capture_path;              // the capture file; empty for none
    std::string capture_buses;             // the buses it takes, named ("tcp, rs485-1")
};

// The file's name in the board root.
constexpr const char *SIM_ENDPOINTS_FILE = "endpoints.json";

// The start-up lines, one fact a line, "ioboard-sim: ready" not among them.
void sim_endpoints_print(FILE *out, const SimEndpoints &endpoints);

// The JSON of ROOT/endpoints.json: pid, root, fram, modbus_port, tls_port, tls_dir,
// tls_test_certificates, serial {key: path}, control_url, control_port, panel_url, can_socket,
// console_log, capture (null, or {path, buses}). A port not served and a socket not there are null.
std::string sim_endpoints_json(const SimEndpoints &endpoints);

// Writes ROOT/endpoints.json whole or not at all; false with the reason in `error`.
bool sim_endpoints_write(const SimEndpoints &endpoints, std::string &error);

// Removes ROOT/endpoints.json, so that no file outlives the run it describes.
void sim_endpoints_remove(const std::string &root);
