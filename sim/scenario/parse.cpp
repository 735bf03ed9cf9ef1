// Reads a scenario's YAML text into its steps, every refusal with the line and column it is about.
#include "sim/scenario/scenario.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <yaml-cpp/yaml.h>

namespace {

using nlohmann::json;

// The step's kind, by the one key that names it, and the keys that may stand beside it.
struct StepKey {
    const char *name;
    ScenarioStepKind kind;
    std::vector<std::string> companions;
};
const StepKey STEP_KEYS[] = {
    {"set", ScenarioStepKind::SET, {}},
    {"ramp", ScenarioStepKind::RAMP, {"over"}},
    {"repeat", ScenarioStepKind::REPEAT, {"steps"}},
    {"fault", ScenarioStepKind::FAULT, {"on", "off"}},
    {"wait", ScenarioStepKind::WAIT, {"until", "timeout", "on_timeout"}},
    {"mark", ScenarioStepKind::MARK, {}},
};

// A year of sim time: far beyond any scenario, and a bound that keeps the sums finite.
constexpr double SECONDS_MAX = 365.0 * 24 * 3600;
constexpr uint64_t REPEAT_MAX = 1000000000;

struct Reader {
    const std::string &name;
    ScenarioError &error;
    bool failed = false;

    bool fail(const YAML::Node &at, const std::string &what) {
        const YAML::Mark m = at.Mark();
        return fail_at({m.line + 1, m.column + 1}, what);
    }
    bool fail_at(ScenarioMark where, const std::string &what) {
        if (!failed) error = scenario_error(name, where, what);
        failed = true;
        return false;
    }
};

ScenarioMark mark_of(const YAML::Node &node) {
    const YAML::Mark m = node.Mark();
    return {m.line + 1, m.column + 1};
}

bool plain_scalar(const YAML::Node &node) {
    return node.IsScalar() && node.Tag() != "!";
}

// A number written in the file: YAML's plain scalars in decimal, as JSON writes them.
bool number_of(const YAML::Node &node, double &out, bool *whole = nullptr) {
    static const std::regex integer("[-+]?[0-9]+"),
        decimal("[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    if (!plain_scalar(node)) return false;
    const std::string &text = node.Scalar();
    const bool is_integer = std::regex_match(text, integer);
    if (!is_integer && !std::regex_match(text, decimal)) return false;
    out = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(out)) return false;
    if (whole != nullptr) *whole = is_integer;
    return true;
}

bool seconds_of(Reader &r, const YAML::Node &node, const char *what, double &out, bool zero_allowed = true) {
    if (!number_of(node, out) || out < 0 || out > SECONDS_MAX || (!zero_allowed && out == 0))
        return r.fail(node, std::string("'") + what + "' is a number of seconds from " +
                                (zero_allowed ? "0" : "above 0") + " to " +
                                std::to_string(long(SECONDS_MAX)));
    return true;
}

// A YAML value as the JSON a route reads: plain scalars by their look (true, false, null, numbers),
// quoted ones as strings.
bool json_of(Reader &r, const YAML::Node &node, json &out) {
    if (node.IsNull()) {
        out = nullptr;
        return true;
    }
    if (node.IsScalar()) {
        const std::string &text = node.Scalar();
        double number;
        bool whole;
        if (!plain_scalar(node)) {
            out = text;
        } else if (text == "true" || text == "false") {
            out = text == "true";
        } else if (text == "null" || text == "~") {
            out = nullptr;
        } else if (number_of(node, number, &whole)) {
            if (whole && std::fabs(number) < 9e15)
                out = static_cast<int64_t>(std::llround(number));
            else
                out = number;
        } else {
            out = text;
        }
        return true;
    }
    if (node.IsSequence()) {
        out = json::array();
        for (const YAML::Node &item : node) {
            json value;
            if (!json_of(r, item, value)) return false;
            out.push_back(value);
        }
        return true;
    }
    if (node.IsMap()) {
        out = json::object();
        for (const auto &item : node) {
            if (!plain_scalar(item.first) && !item.first.IsScalar())
                return r.fail(item.first, "a key is a name");
            json value;
            if (!json_of(r, item.second, value)) return false;
            out[item.first.Scalar()] = value;
        }
        return true;
    }
    return r.fail(node, "not a value");
}

// `PATH: {members}` pairs: the requests of a set or ramp.
bool requests_of(Reader &r, const YAML::Node &node, const char *kind, ScenarioStep &step) {
    if (!node.IsMap() || node.size() == 0)
        return r.fail(node, std::string("'") + kind +
                                "' takes the paths it sets, each with its members: "
                                "{/api/...: {member: value}}");
    for (const auto &item : node) {
        if (!item.first.IsScalar() || item.first.Scalar().rfind("/api/", 0) != 0)
            return r.fail(item.first, "a path of the control interface, starting /api/");
        if (!item.second.IsMap()) return r.fail(item.second, "the members to set, as {member: value}");
        ScenarioRequest request{"PUT", item.first.Scalar(), json::object()};
        if (!json_of(r, item.second, request.body)) return false;
        step.requests.push_back(std::move(request));
        step.request_marks.push_back(mark_of(item.first));
    }
    return true;
}

bool ramp_of(Reader &r, const YAML::Node &step_node, ScenarioStep &step) {
    const YAML::Node ramp = step_node["ramp"];
    if (!requests_of(r, ramp, "ramp", step)) return false;
    if (step.requests.size() != 1) return r.fail(ramp, "'ramp' takes one path");
    const YAML::Node body = ramp.begin()->second;
    for (const auto &member : body) {
        if (!member.second.IsMap()) continue;
        if (!step.ramp_member.empty())
            return r.fail(member.first, "a ramp runs one member; this is a second");
        const YAML::Node from = member.second["from"], to = member.second["to"];
        if (member.second.size() != 2 || !from || !to)
            return r.fail(member.second, "the member that ramps is {from: X, to: Y}");
        bool from_whole, to_whole;
        if (!number_of(from, step.ramp_from, &from_whole)) return r.fail(from, "'from' is a number");
        if (!number_of(to, step.ramp_to, &to_whole)) return r.fail(to, "'to' is a number");
        step.ramp_member = member.first.Scalar();
        step.ramp_whole = from_whole && to_whole;
    }
    if (step.ramp_member.empty())
        return r.fail(body, "one member of a ramp is {from: X, to: Y}: the number that runs");
    // The body as the route sees it first: the ramp at its start.
    json &first = step.requests[0].body;
    first[step.ramp_member] = step.ramp_from;
    if (step.ramp_whole) first[step.ramp_member] = static_cast<int64_t>(std::llround(step.ramp_from));
    const YAML::Node over = step_node["over"];
    if (!over) return r.fail(step_node, "a ramp needs 'over': its duration in seconds");
    return seconds_of(r, over, "over", step.ramp_over_s, false);
}

// `can-node N`, `zigbee` or `serial LINE`, with `on: true|{members}` or `off: true`.
bool fault_of(Reader &r, const YAML::Node &step_node, ScenarioStep &step) {
    const YAML::Node target = step_node["fault"], on = step_node["on"], off = step_node["off"];
    static const std::regex can_node("can-node ([0-9]+)"), serial("serial ([a-z0-9-]+)");
    std::smatch found;
    const std::string text = target.IsScalar() ? target.Scalar() : "";
    if (!on == !off) return r.fail(step_node, "a fault takes 'on' or 'off'");
    const YAML::Node how = on ? on : off;
    json members = json::object();
    const bool plain_on = plain_scalar(how) && how.Scalar() == "true";
    if (off && !plain_on) return r.fail(how, "'off' takes true");
    if (on && !plain_on && !(how.IsMap() && json_of(r, how, members)))
        return r.failed ? false : r.fail(how, "'on' takes true, or the fault's members {member: value}");
    ScenarioRequest request{"PUT", "", json::object()};
    if (std::regex_match(text, found, can_node)) {
        request.path = "/api/can/nodes/" + found[1].str();
        if (off)
            request.body = {{"silent", false}, {"delay_ms", 0}, {"bad_crc", false}};
        else
            request.body = plain_on ? json{{"silent", true}} : members;
    } else if (text == "zigbee") {
        request.path = "/api/zigbee";
        if (off)
            request.body = {{"reply", "answer"}, {"reply_delay_ms", 0}};
        else
            request.body = plain_on ? json{{"reply", "silent"}} : members;
    } else if (std::regex_match(text, found, serial)) {
        request.path = "/api/serial/" + found[1].str() + "/faults";
        if (off) {
            request.method = "DELETE";
        } else {
            if (plain_on) return r.fail(how, "a serial line's fault names its members, {drop_replies: N}");
            request.body = members;
        }
    } else {
        return r.fail(target, "a fault is on 'can-node N', 'zigbee' or 'serial LINE'");
    }
    step.requests.push_back(std::move(request));
    step.request_marks.push_back(mark_of(target));
    return true;
}

bool wait_of(Reader &r, const YAML::Node &step_node, ScenarioStep &step) {
    const YAML::Node ref = step_node["wait"], until = step_node["until"], timeout = step_node["timeout"];
    double number;
    bool whole;
    if (!number_of(ref, number, &whole) || !whole || number < 1 || number > 65535)
        return r.fail(ref, "'wait' takes a register or bit by its reference number (1..49999)");
    step.ref = static_cast<uint16_t>(number);
    if (!until) return r.fail(step_node, "a wait needs 'until': a value, or a comparison such as \">= 5\"");
    static const std::regex comparison("\\s*(==|!=|<=|>=|<|>)?\\s*([-+]?[0-9]+)\\s*");
    std::smatch found;
    const std::string text = until.IsScalar() ? until.Scalar() : "";
    if (!std::regex_match(text, found, comparison))
        return r.fail(until, "'until' is a whole number, or one after ==, !=, <, <=, > or >=");
    const std::string op = found[1].str();
    step.compare = op == "!="   ? ScenarioCompare::NE
                   : op == "<"  ? ScenarioCompare::LT
                   : op == "<=" ? ScenarioCompare::LE
                   : op == ">"  ? ScenarioCompare::GT
                   : op == ">=" ? ScenarioCompare::GE
                                : ScenarioCompare::EQ;
    step.value = std::strtoll(found[2].str().c_str(), nullptr, 10);
    if (!timeout) return r.fail(step_node, "a wait needs 'timeout': the seconds it waits at most");
    if (!seconds_of(r, timeout, "timeout", step.timeout_s)) return false;
    if (const YAML::Node on_timeout = step_node["on_timeout"]) {
        const std::string what = on_timeout.IsScalar() ? on_timeout.Scalar() : "";
        if (what != "fail" && what != "continue")
            return r.fail(on_timeout, "'on_timeout' is fail or continue");
        step.fail_on_timeout = what == "fail";
    }
    return true;
}

bool steps_of(Reader &r, const YAML::Node &node, const std::string &prefix, std::vector<ScenarioStep> &out);

// Whether a block takes sim time on each pass through it, so that running it for ever never spins.
bool takes_time(const std::vector<ScenarioStep> &block) {
    for (const ScenarioStep &s : block)
        if (s.seconds > 0 || s.kind == ScenarioStepKind::RAMP || s.kind == ScenarioStepKind::WAIT ||
            (s.kind == ScenarioStepKind::REPEAT && takes_time(s.block)))
            return true;
    return false;
}

bool step_of(Reader &r, const YAML::Node &node, const std::string &number, ScenarioStep &step) {
    if (!node.IsMap()) return r.fail(node, "a step is a map, such as {set: {/api/...: {...}}}");
    step.where = mark_of(node);
    const StepKey *key = nullptr;
    for (const auto &item : node) {
        const std::string name = item.first.IsScalar() ? item.first.Scalar() : "";
        for (const StepKey &k : STEP_KEYS)
            if (name == k.name) {
                if (key != nullptr)
                    return r.fail(item.first, "a step does one thing: '" + std::string(key->name) +
                                                  "' and '" + name + "' together");
                key = &k;
            }
    }
    if (key == nullptr) return r.fail(node, "a step is one of set, ramp, repeat, fault, wait, mark");
    for (const auto &item : node) {
        const std::string name = item.first.IsScalar() ? item.first.Scalar() : "";
        bool known = name == key->name || name == "at" || name == "after";
        for (const std::string &c : key->companions)
            known = known || name == c;
        if (!known) return r.fail(item.first, "'" + name + "' is not a member of a " + key->name + " step");
    }
    step.kind = key->kind;
    const YAML::Node at = node["at"], after = node["after"];
    if (at && after) return r.fail(after, "a step is 'at' a time or 'after' the step before, not both");
    if (at && !seconds_of(r, at, "at", step.seconds)) return false;
    if (after && !seconds_of(r, after, "after", step.seconds)) return false;
    step.from_block = static_cast<bool>(at);
    const YAML::Node value = node[key->name];
    switch (step.kind) {
    case ScenarioStepKind::SET:
        if (!requests_of(r, value, "set", step)) return false;
        step.label =
            number + ": set " + step.requests[0].path + (step.requests.size() > 1 ? " and more" : "");
        return true;
    case ScenarioStepKind::RAMP:
        if (!ramp_of(r, node, step)) return false;
        step.label = number + ": ramp " + step.requests[0].path + " " + step.ramp_member;
        return true;
    case ScenarioStepKind::FAULT:
        if (!fault_of(r, node, step)) return false;
        step.label = number + ": fault " + value.Scalar() + (node["on"] ? " on" : " off");
        return true;
    case ScenarioStepKind::WAIT:
        if (!wait_of(r, node, step)) return false;
        step.label = number + ": wait " + std::to_string(step.ref);
        return true;
    case ScenarioStepKind::MARK:
        if (!value.IsScalar()) return r.fail(value, "'mark' takes a line of text");
        step.text = value.Scalar();
        step.label = number + ": mark " + step.text;
        return true;
    case ScenarioStepKind::REPEAT: {
        double times;
        bool whole;
        if (plain_scalar(value) && value.Scalar() == "forever") {
            step.forever = true;
        } else if (number_of(value, times, &whole) && whole && times >= 1 && times <= double(REPEAT_MAX)) {
            step.times = static_cast<uint64_t>(times);
        } else {
            return r.fail(value, "'repeat' takes a count (1.." + std::to_string(REPEAT_MAX) + ") or forever");
        }
        const YAML::Node block = node["steps"];
        if (!block) return r.fail(node, "a repeat needs 'steps': the block it repeats");
        if (!steps_of(r, block, number + ".", step.block)) return false;
        if (step.forever && !takes_time(step.block))
            return r.fail(block,
                          "a block repeated for ever must take time: an 'at', an 'after', a ramp or a wait");
        step.label =
            number + ": repeat " + (step.forever ? std::string("forever") : std::to_string(step.times));
        return true;
    }
    }
    return false;
}

bool steps_of(Reader &r, const YAML::Node &node, const std::string &prefix, std::vector<ScenarioStep> &out) {
    if (!node.IsSequence() || node.size() == 0) return r.fail(node, "'steps' is a list of one or more steps");
    int number = 0;
    for (const YAML::Node &item : node) {
        ScenarioStep step;
        if (!step_of(r, item, prefix + std::to_string(++number), step)) return false;
        out.push_back(std::move(step));
    }
    return true;
}

} // namespace

ScenarioError scenario_error(const std::string &name, ScenarioMark where, const std::string &what) {
    return {name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " + what,
            where.line, where.column};
}

bool scenario_parse(const std::string &name, const std::string &text, Scenario &out, ScenarioError &error) {
    Reader r{name, error};
    out = Scenario{name, {}};
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        return r.fail_at({e.mark.line + 1, e.mark.column + 1}, e.msg);
    }
    if (!root.IsMap())
        return r.fail_at(root.IsNull() ? ScenarioMark{1, 1} : mark_of(root),
                         "a scenario is a map with 'steps': a list of steps");
    for (const auto &item : root) {
        const std::string key = item.first.IsScalar() ? item.first.Scalar() : "";
        if (key != "steps" && key != "description")
            return r.fail(item.first, "'" + key + "' is not a member of a scenario (steps, description)");
    }
    const YAML::Node steps = root["steps"];
    if (!steps) return r.fail(root, "a scenario needs 'steps': a list of steps");
    // yaml-cpp reports a few faults only as the nodes are read.
    try {
        return steps_of(r, steps, "", out.steps);
    } catch (const YAML::Exception &e) {
        return r.fail_at({e.mark.line + 1, e.mark.column + 1}, e.msg);
    }
}
