// The control interface's routes as scenarios reach them: one record, installed once by the
// control interface before any scenario is read. The parser takes the faults a step may name from
// it, the checker runs each request's own checks through it and the runner makes the requests.
#pragma once

#include "sim/scenario/scenario.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// A part of the plant that a `fault` step turns on and off, as the part's route file gives it:
// `fault: NAME`, or `fault: NAME WORD` where the route takes a word in its path.
struct ScenarioFault {
    std::string name;       // "zigbee"; "can-node" for `fault: can-node 2`
    std::string word;       // what the word is called in messages ("N"); empty when none follows
    std::string word_chars; // the characters the word is made of
    std::string path;       // the route as its file serves it; its {placeholder} takes the word
    nlohmann::json on;      // the body of `on: true`; null when `on` must name the fault's members
    std::string members;    // an example of those members for the message, "{drop_replies: N}"
    nlohmann::json off;     // the body of `off: true`, the part's working values; null: a DELETE
};

// Whether the route would take a request, by its own checks and acting on nothing: false with the
// route's reason in `why`.
using ScenarioRouteCheck = bool (*)(const ScenarioRequest &request, std::string &why);
// Makes a request in-process, its body handed over as parsed: true when the route took it, with
// its JSON reply in `answer`; else false with the route's reason in `why`.
using ScenarioDispatch = bool (*)(const ScenarioRequest &request, nlohmann::json &answer, std::string &why);

// The route a `wait` step reads register or bit `ref` from, answering {"value": N}.
using ScenarioRegisterPath = std::string (*)(uint16_t ref);

struct ScenarioRoutes {
    ScenarioRouteCheck check;
    ScenarioDispatch call;
    ScenarioRegisterPath register_path;
    std::vector<ScenarioFault> faults;
};

// Makes `routes` (which must outlive every scenario) the routes of every scenario from now on.
void scenario_routes_install(const ScenarioRoutes *routes);

// The installed routes; null before the install.
const ScenarioRoutes *scenario_routes();
