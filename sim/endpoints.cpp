// The start-up facts in their two forms: the human lines and ROOT/endpoints.json.
#include "sim/endpoints.h"

#include "sim/scenario/file.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

std::string file_of(const std::string &root) {
    return root + "/" + SIM_ENDPOINTS_FILE;
}

} // namespace

void sim_endpoints_print(FILE *out, const SimEndpoints &e) {
    fprintf(out, "ioboard-sim: board root %s\n", e.root.c_str());
    fprintf(out, "ioboard-sim: FRAM image %s/dev/fram\n", e.root.c_str());
    if (e.modbus_port) fprintf(out, "ioboard-sim: Modbus TCP on port %u\n", *e.modbus_port);
    switch (e.secure) {
    case SimEndpoints::Secure::LISTENING:
        if (e.tls_test_certificates)
            fprintf(
                out,
                "ioboard-sim: Modbus TCP Security on port %u, test certificates in %s (made by the sim for "
                "testing only: never protect a real plant with them)\n",
                e.tls_port, e.tls_dir.c_str());
        else
            fprintf(out, "ioboard-sim: Modbus TCP Security on port %u, certificates in %s\n", e.tls_port,
                    e.tls_dir.c_str());
        break;
    case SimEndpoints::Secure::BIND_FAILED:
        fprintf(out,
                "ioboard-sim: Modbus TCP Security cannot listen on port %u yet (in use?); it tries again "
                "(--tls-port chooses another, 0 a free one)\n",
                e.tls_port);
        break;
    case SimEndpoints::Secure::OFF:
        fprintf(out, "ioboard-sim: Modbus TCP Security off: %s\n", e.tls_off_reason.c_str());
        break;
    }
    for (const SimEndpoints::Terminal &terminal : e.terminals)
        fprintf(out, "ioboard-sim: %s terminal %s\n", terminal.name.c_str(), terminal.path.c_str());
    fprintf(out, "ioboard-sim: control interface %s/api\n", e.control_url.c_str());
    fprintf(out, "ioboard-sim: front panel %s/\n", e.control_url.c_str());
    if (e.can_socket)
        fprintf(out, "ioboard-sim: CAN bus can0 on %s (nodes 1, 2, 3)\n", e.can_socket->c_str());
    if (!e.capture_path.empty())
        fprintf(out, "ioboard-sim: capture %s of %s\n", e.capture_path.c_str(), e.capture_buses.c_str());
    fprintf(out, "ioboard-sim: board output %s/console.log%s\n", e.root.c_str(),
            e.console_shown ? ", and here" : " (--console shows it here)");
}

std::string sim_endpoints_json(const SimEndpoints &e) {
    using nlohmann::json;
    const bool secure = e.secure == SimEndpoints::Secure::LISTENING;
    json serial = json::object();
    for (const SimEndpoints::Terminal &terminal : e.terminals)
        serial[terminal.key] = terminal.path;
    const json body = {
        {"pid", e.pid},
        {"root", e.root},
        {"fram", e.root + "/dev/fram"},
        {"modbus_port", e.modbus_port ? json(*e.modbus_port) : json(nullptr)},
        {"tls_port", secure ? json(e.tls_port) : json(nullptr)},
        {"tls_dir", secure ? json(e.tls_dir) : json(nullptr)},
        {"tls_test_certificates", secure && e.tls_test_certificates},
        {"serial", serial},
        {"control_url", e.control_url},
        {"control_port", e.control_port},
        {"panel_url", e.control_url + "/"},
        {"can_socket", e.can_socket ? json(*e.can_socket) : json(nullptr)},
        {"console_log", e.root + "/console.log"},
        {"capture",
         e.capture_path.empty() ? json(nullptr) : json{{"path", e.capture_path}, {"buses", e.capture_buses}}},
    };
    // Paths may hold any byte: one that is not UTF-8 is written as U+FFFD rather than failing.
    return body.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool sim_endpoints_write(const SimEndpoints &e, std::string &error) {
    return scenario_file_replace(file_of(e.root), sim_endpoints_json(e), error);
}

void sim_endpoints_remove(const std::string &root) {
    unlink(file_of(root).c_str());
}
