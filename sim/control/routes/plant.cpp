// /api/plant: the whole plant (inputs, converter, mains, temperature, metering IC, CAN nodes, radio
// module) as a scenario file whose one step sets it all back, read from the routes that set it.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// One request of the step; a member the route's GET does not give leaves the request out.
struct PlantSet {
    std::string path;
    json body;
};

json read(const std::string &path) {
    json answer;
    std::string why;
    return router_call("GET", path, json(), answer, why) ? answer : json();
}

// The inputs first: an input going on counts a pulse, which the counters' own values then replace.
void add_dido(std::vector<PlantSet> &sets) {
    const json dido = read("/api/dido");
    if (!dido.is_object()) return;
    json inputs = json::array();
    for (const json &level : dido["inputs"])
        inputs.push_back(level.get<uint64_t>() != 0 ? 1 : 0);
    sets.push_back({"/api/dido/inputs", {{"values", inputs}}});
    int counter = 0;
    for (const json &value : dido["counters"])
        sets.push_back({"/api/dido/counters/" + std::to_string(++counter), {{"value", value}}});
}

void add_adc(std::vector<PlantSet> &sets) {
    const json adc = read("/api/adc");
    if (!adc.is_object()) return;
    json counts = json::array();
    for (const json &channel : adc["channels"])
        counts.push_back(channel["count"]);
    sets.push_back({"/api/adc", {{"counts", counts}, {"failing", adc["failing"]}}});
}

void add_mains(std::vector<PlantSet> &sets) {
    const json mains = read("/api/mains");
    if (!mains.is_object()) return;
    json phases = json::object();
    for (const auto &[name, phase] : mains["phases"].items())
        phases[name] = {{"voltage", phase["voltage"]},
                        {"current", phase["current"]},
                        {"voltage_angle", phase["voltage_angle"]},
                        {"current_angle", phase["current_angle"]}};
    sets.push_back({"/api/mains", {{"frequency", mains["frequency"]}, {"phases", phases}}});
}

void add_temperature(std::vector<PlantSet> &sets) {
    const json sensor = read("/api/temperature");
    if (!sensor.is_object()) return;
    sets.push_back(
        {"/api/temperature", {{"celsius", sensor["celsius"]}, {"answering", sensor["answering"]}}});
}

void add_metering(std::vector<PlantSet> &sets) {
    const json meter = read("/api/metering");
    if (meter.is_object() && meter.contains("failing"))
        sets.push_back({"/api/metering", {{"failing", meter["failing"]}}});
}

void add_can_nodes(std::vector<PlantSet> &sets) {
    const json bus = read("/api/can");
    if (!bus.is_object()) return;
    for (const json &number : bus["nodes"]) {
        const std::string path = "/api/can/nodes/" + number.dump();
        const json node = read(path);
        if (!node.is_object()) continue;
        json body = {{"address", 0},
                     {"silent", node["silent"]},
                     {"delay_ms", node["delay_ms"]},
                     {"bad_crc", node["bad_crc"]}};
        for (const char *table : {"coils", "discrete_inputs", "input_registers", "holding_registers"})
            body[table] = node[table];
        sets.push_back({path, body});
    }
}

// How the radio module replies; its parameters are the board's to set.
void add_zigbee(std::vector<PlantSet> &sets) {
    const json module = read("/api/zigbee");
    if (!module.is_object()) return;
    sets.push_back({"/api/zigbee",
                    {{"reply", module["reply"]},
                     {"reply_delay_ms", module["reply_delay_ms"]},
                     {"split_gap_ms", module["split_gap_ms"]}}});
}

void get_plant(const HttpRequest &, HttpResponse &res) {
    res.status = 200;
    res.content_type = "application/yaml";
    res.body = plant_yaml();
}

} // namespace

std::string plant_yaml() {
    std::vector<PlantSet> sets;
    add_dido(sets);
    add_adc(sets);
    add_mains(sets);
    add_temperature(sets);
    add_metering(sets);
    add_can_nodes(sets);
    add_zigbee(sets);
    // Each body in JSON's form, which YAML reads as a flow mapping.
    std::string text =
        "# The plant of ioboard-sim: one step sets it all back (POST /api/scenario, --plant).\n"
        "steps:\n"
        "  - set:\n";
    for (const PlantSet &set : sets)
        text += "      " + set.path + ": " + http_json_text(set.body) + "\n";
    return text;
}

void routes_plant() {
    router_add("GET", "/api/plant", get_plant);
}
