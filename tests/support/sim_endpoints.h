// What a started ioboard-sim serves where, read from the file it writes for harnesses,
// ROOT/endpoints.json, once its ready line is out. The test harness and the soak both read it here.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct SimServed {
    int pid = 0;
    std::string root;
    uint16_t modbus_port = 0; // 0: the plain port is not served
    uint16_t tls_port = 0;    // 0: the secure port is not served
    std::string tls_dir;      // its certificates' folder; empty when it is not served
    std::string control_url;  // "http://127.0.0.1:PORT"
    uint16_t control_port = 0;
    std::map<std::string, std::string> serial; // "rs485-1" -> the user-side terminal
    std::string can_socket;                    // empty when the CAN bus did not start
};

// Reads ROOT/endpoints.json as the sim of process `pid` wrote it. False with why in `error` when
// it is missing, no JSON object, written by another process, or a member is missing or not of its
// kind (ports 1 to 65535, or null where the port may be off).
bool sim_endpoints_read(const std::string &root, int pid, SimServed &out, std::string &error);
