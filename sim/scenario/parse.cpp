// Reads a scenario's YAML text into its steps, every refusal with the line and column it is about.
#include "sim/scenario/bounds.h"
#include "sim/scenario/routes.h"
#include "sim/scenario/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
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
// The longest number literal read: far more digits than a double or an int64 holds.
constexpr size_t NUMBER_TEXT_MAX = 64;
// The longest path of the control interface a step names.
constexpr size_t PATH_MAX_BYTES = 256;
// The longest name of a scenario: a file's path, or what a POST's ?name= gives.
constexpr size_t NAME_MAX_BYTES = 4096;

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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The digits from `at` on; `at` moves past them.
size_t digits_at(const std::string &text, size_t &at) {
    const size_t start = at;
    while (at < text.size() && is_digit(text[at]))
        ++at;
    return at - start;
}

// Whether `text` is a decimal number as JSON writes it, a sign allowed: [-+]?(D+.?D*|.D+)([eE][-+]?D+)?
bool decimal_text(const std::string &text, bool &is_integer) {
    size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t whole_digits = digits_at(text, at);
    size_t fraction_digits = 0;
    const bool point = at < text.size() && text[at] == '.';
    if (point) fraction_digits = digits_at(text, ++at);
    if (whole_digits + fraction_digits == 0) return false;
    const bool exponent = at < text.size() && (text[at] == 'e' || text[at] == 'E');
    if (exponent) {
        ++at;
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        if (digits_at(text, at) == 0) return false;
    }
    is_integer = !point && !exponent;
    return at == text.size();
}

// Whether a plain scalar reads as a number literal too long to be one the file means.
bool overlong_number(const YAML::Node &node) {
    bool is_integer;
    return plain_scalar(node) && node.Scalar().size() > NUMBER_TEXT_MAX &&
           decimal_text(node.Scalar(), is_integer);
}

// A number written in the file: YAML's plain scalars in decimal, as JSON writes them, of at most
// NUMBER_TEXT_MAX characters.
bool number_of(const YAML::Node &node, double &out, bool *whole = nullptr) {
    if (!plain_scalar(node)) return false;
    const std::string &text = node.Scalar();
    bool is_integer;
    if (text.size() > NUMBER_TEXT_MAX || !decimal_text(text, is_integer)) return false;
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
        if (overlong_number(node))
            return r.fail(node, "a number of more than " + std::to_string(NUMBER_TEXT_MAX) +
                                    " characters (quote it if it is text)");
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

// Whether `text` is one line of at most `max` bytes without control characters, fit to be printed
// on a terminal and put into a log line. A bound of 0 takes any length.
bool line_text(const std::string &text, size_t max) {
    if (max != 0 && text.size() > max) return false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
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
        if (!line_text(item.first.Scalar(), PATH_MAX_BYTES))
            return r.fail(item.first, "a path is one line of at most " + std::to_string(PATH_MAX_BYTES) +
                                          " bytes, without control characters");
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

// Whether `text` is `prefix` then a word of 1..16 characters from `alphabet`, the word in `word`.
bool word_after(const std::string &text, const std::string &prefix, const char *alphabet, std::string &word) {
    if (text.rfind(prefix, 0) != 0) return false;
    word = text.substr(prefix.size());
    return !word.empty() && word.size() <= 16 && word.find_first_not_of(alphabet) == std::string::npos;
}

// How a fault is written in a file: "zigbee", "can-node N".
std::string fault_shown(const ScenarioFault &fault) {
    return fault.word.empty() ? fault.name : fault.name + " " + fault.word;
}

// The fault the text names, with its word; null when it names none of the routes' faults.
const ScenarioFault *fault_named(const std::string &text, std::string &word) {
    const ScenarioRoutes *routes = scenario_routes();
    if (routes == nullptr) return nullptr;
    for (const ScenarioFault &fault : routes->faults) {
        if (fault.word.empty() ? text == fault.name
                               : word_after(text, fault.name + " ", fault.word_chars.c_str(), word))
            return &fault;
    }
    return nullptr;
}

// The faults there are, for the message: "'can-node N', 'zigbee' or 'serial LINE'".
std::string faults_known() {
    const ScenarioRoutes *routes = scenario_routes();
    std::string known;
    const size_t count = routes == nullptr ? 0 : routes->faults.size();
    for (size_t i = 0; i < count; ++i)
        known += (i == 0 ? "'" : i + 1 == count ? " or '" : ", '") + fault_shown(routes->faults[i]) + "'";
    return known.empty() ? "nothing the routes name" : known;
}

// The fault's route with its {placeholder} taken by the word.
std::string fault_path(const ScenarioFault &fault, const std::string &word) {
    const size_t open = fault.path.find('{'), close = fault.path.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return fault.path;
    return fault.path.substr(0, open) + word + fault.path.substr(close + 1);
}

// A fault the routes name, with `on: true|{members}` or `off: true`.
bool fault_of(Reader &r, const YAML::Node &step_node, ScenarioStep &step) {
    const YAML::Node target = step_node["fault"], on = step_node["on"], off = step_node["off"];
    const std::string text = target.IsScalar() ? target.Scalar() : "";
    if (!on == !off) return r.fail(step_node, "a fault takes 'on' or 'off'");
    const YAML::Node how = on ? on : off;
    json members = json::object();
    const bool plain_on = plain_scalar(how) && how.Scalar() == "true";
    if (off && !plain_on) return r.fail(how, "'off' takes true");
    if (on && !plain_on && !(how.IsMap() && json_of(r, how, members)))
        return r.failed ? false : r.fail(how, "'on' takes true, or the fault's members {member: value}");
    std::string word;
    const ScenarioFault *fault = fault_named(text, word);
    if (fault == nullptr) return r.fail(target, "a fault is on " + faults_known());
    ScenarioRequest request{"PUT", fault_path(*fault, word), json::object()};
    if (off && fault->off.is_null()) {
        request.method = "DELETE";
    } else if (off) {
        request.body = fault->off;
    } else if (plain_on && fault->on.is_null()) {
        return r.fail(how, "a fault on '" + fault_shown(*fault) + "' names its members, " + fault->members);
    } else {
        request.body = plain_on ? fault->on : members;
    }
    step.requests.push_back(std::move(request));
    step.request_marks.push_back(mark_of(target));
    return true;
}

// `until`'s text: an optional comparison, then a whole number that fits 64 bits, spaces around.
bool comparison_of(const std::string &text, std::string &op, int64_t &value) {
    size_t at = 0;
    const auto skip_spaces = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
    };
    skip_spaces();
    for (const char *candidate : {"==", "!=", "<=", ">=", "<", ">"})
        if (text.compare(at, std::char_traits<char>::length(candidate), candidate) == 0) {
            op = candidate;
            at += op.size();
            break;
        }
    skip_spaces();
    const size_t start = at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t digits = digits_at(text, at);
    const std::string number = text.substr(start, at - start);
    skip_spaces();
    if (digits == 0 || digits > 19 || at != text.size()) return false;
    errno = 0;
    value = std::strtoll(number.c_str(), nullptr, 10);
    return errno == 0;
}

bool wait_of(Reader &r, const YAML::Node &step_node, ScenarioStep &step) {
    const YAML::Node ref = step_node["wait"], until = step_node["until"], timeout = step_node["timeout"];
    double number;
    bool whole;
    if (!number_of(ref, number, &whole) || !whole || number < 1 || number > 65535)
        return r.fail(ref, "'wait' takes a register or bit by its reference number (1..49999)");
    step.ref = static_cast<uint16_t>(number);
    if (!until) return r.fail(step_node, "a wait needs 'until': a value, or a comparison such as \">= 5\"");
    const std::string text = until.IsScalar() ? until.Scalar() : "";
    std::string op;
    if (!comparison_of(text, op, step.value))
        return r.fail(until, "'until' is a whole number, or one after ==, !=, <, <=, > or >=");
    step.compare = op == "!="   ? ScenarioCompare::NE
                   : op == "<"  ? ScenarioCompare::LT
                   : op == "<=" ? ScenarioCompare::LE
                   : op == ">"  ? ScenarioCompare::GT
                   : op == ">=" ? ScenarioCompare::GE
                                : ScenarioCompare::EQ;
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
        if (!value.IsScalar() || !line_text(value.Scalar(), 0))
            return r.fail(value, "'mark' takes a line of text, without control characters");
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
    // The name goes into every message and into the JSON of the status: refused before it does.
    ScenarioMark bad_byte;
    if (name.size() > NAME_MAX_BYTES || !scenario_text_utf8(name, bad_byte) || !line_text(name, 0)) {
        error = {"scenario: the name is not UTF-8 text of at most " + std::to_string(NAME_MAX_BYTES) +
                     " bytes without control characters",
                 1, 1};
        return false;
    }
    Reader r{name, error};
    out = Scenario{name, {}};
    ScenarioMark beyond;
    std::string what;
    if (!scenario_text_bounded(text, beyond, what)) return r.fail_at(beyond, what);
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
