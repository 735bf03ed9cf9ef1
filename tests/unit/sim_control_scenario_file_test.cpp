// Scenario files read and checked by the control interface's real routes, run without acting: what
// a good file becomes, a table of bad files each refused at its line and column, and the bounds
// that hold before any node is built.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/scenario/bounds.h"
#include "sim/scenario/scenario.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The route table of the plant's routes, as the server has it (the routes are not run here), and
// the scenarios' way to them.
void serve_plant_routes() {
    router_reset();
    for (auto add : {routes_registers, routes_dido, routes_serial, routes_can, routes_adc, routes_mains,
                     routes_temperature, routes_zigbee, routes_scenario})
        add();
}

class ScenarioFile : public ::testing::Test {
  protected:
    void SetUp() override { serve_plant_routes(); }
    bool load(const std::string &text) { return scenario_load("plant.yaml", text, scenario, error); }
    Scenario scenario;
    ScenarioError error;
};

TEST_F(ScenarioFile, EveryStepKindReadsIntoItsRequests) {
    ASSERT_TRUE(load(R"(# a morning start
description: the pump station wakes up
steps:
  - mark: "night: all idle"
  - set:
      /api/mains: {voltage: 231.5, frequency: 50}
      /api/dido/inputs/3: {value: 1}
  - after: 2
    ramp:
      /api/adc: {channel: 1, milliamps: {from: 4, to: 20}}
    over: 30
  - at: 40
    fault: can-node 3
    on: true
  - fault: serial rs485-2
    on: {noise_bytes: 8}
  - fault: serial rs485-2
    off: true
  - fault: zigbee
    on: {reply: bad_checksum}
  - wait: 1
    until: "!= 0"
    timeout: 5
    on_timeout: continue
  - repeat: 3
    steps:
      - after: 1
        set:
          /api/dido/counters/1: {add: 1}
  - repeat: forever
    steps:
      - ramp:
          /api/adc: {channel: 2, count: {from: 0, to: 100}}
        over: 1.5
)")) << error.message;
    const std::vector<ScenarioStep> &s = scenario.steps;
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s[0].kind, ScenarioStepKind::MARK);
    EXPECT_EQ(s[0].text, "night: all idle");
    EXPECT_EQ(s[0].label, "1: mark night: all idle");

    ASSERT_EQ(s[1].requests.size(), 2u);
    EXPECT_EQ(s[1].requests[0].method, "PUT");
    EXPECT_EQ(s[1].requests[0].path, "/api/mains");
    EXPECT_EQ(s[1].requests[0].body, json({{"voltage", 231.5}, {"frequency", 50}}));
    EXPECT_TRUE(s[1].requests[0].body["frequency"].is_number_integer());
    EXPECT_EQ(s[1].requests[1].body, json({{"value", 1}}));

    EXPECT_EQ(s[2].kind, ScenarioStepKind::RAMP);
    EXPECT_FALSE(s[2].from_block);
    EXPECT_EQ(s[2].seconds, 2);
    EXPECT_EQ(s[2].ramp_member, "milliamps");
    EXPECT_EQ(s[2].ramp_from, 4);
    EXPECT_EQ(s[2].ramp_to, 20);
    EXPECT_EQ(s[2].ramp_over_s, 30);
    EXPECT_TRUE(s[2].ramp_whole) << "both ends are written whole";
    EXPECT_EQ(s[2].requests[0].body, json({{"channel", 1}, {"milliamps", 4}})) << "the ramp's start";
    EXPECT_EQ(s[2].label, "3: ramp /api/adc milliamps");

    EXPECT_TRUE(s[3].from_block);
    EXPECT_EQ(s[3].seconds, 40);
    EXPECT_EQ(s[3].requests[0].path, "/api/can/nodes/3");
    EXPECT_EQ(s[3].requests[0].body, json({{"silent", true}}));
    EXPECT_EQ(s[4].requests[0].path, "/api/serial/rs485-2/faults");
    EXPECT_EQ(s[4].requests[0].body, json({{"noise_bytes", 8}}));
    EXPECT_EQ(s[5].requests[0].method, "DELETE") << "a serial line's faults are disarmed";
    EXPECT_EQ(s[6].requests[0].body, json({{"reply", "bad_checksum"}}));

    EXPECT_EQ(s[7].ref, 1);
    EXPECT_EQ(s[7].compare, ScenarioCompare::NE);
    EXPECT_EQ(s[7].value, 0);
    EXPECT_EQ(s[7].timeout_s, 5);
    EXPECT_FALSE(s[7].fail_on_timeout);

    EXPECT_EQ(s[8].times, 3u);
    EXPECT_FALSE(s[8].forever);
    ASSERT_EQ(s[8].block.size(), 1u);
    EXPECT_EQ(s[8].block[0].label, "9.1: set /api/dido/counters/1");
    EXPECT_TRUE(s[9].forever);
    EXPECT_EQ(s[9].block[0].ramp_over_s, 1.5);
}

TEST_F(ScenarioFile, FaultsOffGiveTheRoutesTheirWorkingValues) {
    ASSERT_TRUE(load("steps:\n"
                     "  - fault: can-node 1\n"
                     "    off: true\n"
                     "  - fault: zigbee\n"
                     "    off: true\n"))
        << error.message;
    EXPECT_EQ(scenario.steps[0].requests[0].body,
              json({{"silent", false}, {"delay_ms", 0}, {"bad_crc", false}}));
    EXPECT_EQ(scenario.steps[1].requests[0].body,
              json({{"reply", "answer"}, {"reply_delay_ms", 5}, {"split_gap_ms", 100}}))
        << "the module's own reply delay and split gap";
}

TEST_F(ScenarioFile, QuotedValuesStayTextAndPlainOnesAreNumbersOrTruth) {
    // Read alone: the register route would refuse the text "7".
    ASSERT_TRUE(scenario_parse("plant.yaml",
                               "steps:\n"
                               "  - set:\n"
                               "      /api/zigbee: {reply: silent, reply_delay_ms: 10}\n"
                               "      /api/temperature: {celsius: -4.5e1, answering: false}\n"
                               "      /api/registers/40001: {value: \"7\"}\n",
                               scenario, error))
        << error.message;
    const auto &r = scenario.steps[0].requests;
    EXPECT_EQ(r[0].body, json({{"reply", "silent"}, {"reply_delay_ms", 10}}));
    EXPECT_EQ(r[1].body, json({{"celsius", -45.0}, {"answering", false}}));
    EXPECT_EQ(r[2].body, json({{"value", "7"}}));
}

struct BadFile {
    const char *what;
    const char *text;
    int line, column;
    const char *message; // a part of what the refusal says
};

const BadFile BAD_FILES[] = {
    {"broken YAML", "steps:\n  - set: {/api/adc: {counts: [1, 2}\n", 2, 35, "flow"},
    {"a list at the top", "- mark: a\n", 1, 1, "a scenario is a map"},
    {"an empty file", "", 1, 1, "a scenario is a map"},
    {"an unknown member of the file", "steps:\n  - mark: a\nstep: 3\n", 3, 1, "'step' is not a member"},
    {"no steps", "description: x\n", 1, 1, "needs 'steps'"},
    {"steps that are no list", "steps: {mark: a}\n", 1, 8, "a list of one or more steps"},
    {"a step of no kind", "steps:\n  - jump: 3\n", 2, 5, "a step is one of"},
    {"a step of two kinds", "steps:\n  - set: {/api/adc: {failing: true}}\n    mark: x\n", 3, 5,
     "a step does one thing"},
    {"a member of another kind", "steps:\n  - mark: x\n    over: 3\n", 3, 5,
     "'over' is not a member of a mark"},
    {"an unknown path", "steps:\n  - set:\n      /api/nothing: {value: 1}\n", 3, 7,
     "no endpoint /api/nothing"},
    {"a path outside the interface", "steps:\n  - set:\n      dido/inputs/3: {value: 1}\n", 3, 7,
     "starting /api/"},
    {"a path that is only read", "steps:\n  - set:\n      /api/dido: {value: 1}\n", 3, 7,
     "takes GET, not PUT"},
    {"an input past the twelfth", "steps:\n  - set:\n      /api/dido/inputs/13: {value: 1}\n", 3, 7,
     "13 is not within 1..12"},
    {"the second path bad",
     "steps:\n  - set:\n      /api/adc: {failing: false}\n      /api/dido/x: {value: 1}\n", 4, 7,
     "no endpoint"},
    {"members that are no map", "steps:\n  - set:\n      /api/adc: 3\n", 3, 17, "the members to set"},
    {"both at and after", "steps:\n  - at: 1\n    after: 2\n    mark: x\n", 3, 12, "not both"},
    {"a time before the start", "steps:\n  - at: -1\n    mark: x\n", 2, 9, "'at' is a number of seconds"},
    {"a time that is no number", "steps:\n  - after: soon\n    mark: x\n", 2, 12, "'after' is a number"},
    {"a ramp without its duration",
     "steps:\n  - ramp:\n      /api/adc: {channel: 1, count: {from: 1, to: 2}}\n", 2, 5, "needs 'over'"},
    {"a ramp of no time",
     "steps:\n  - ramp:\n      /api/adc: {channel: 1, count: {from: 1, to: 2}}\n    over: 0\n", 4, 11,
     "from above 0"},
    {"a ramp with nothing that runs",
     "steps:\n  - ramp:\n      /api/adc: {channel: 1, count: 5}\n    over: 3\n", 3, 17, "{from: X, to: Y}"},
    {"a ramp to no number",
     "steps:\n  - ramp:\n      /api/adc: {channel: 1, count: {from: 1, to: high}}\n    over: 3\n", 3, 51,
     "'to' is a number"},
    {"a ramp of two paths",
     "steps:\n  - ramp:\n      /api/adc: {count: {from: 1, to: 2}}\n      /api/mains: {voltage: 1}\n    "
     "over: 3\n",
     3, 7, "one path"},
    {"a wait on no register", "steps:\n  - wait: 70000\n    until: 1\n    timeout: 1\n", 2, 11,
     "reference number"},
    {"a wait without its condition", "steps:\n  - wait: 40001\n    timeout: 1\n", 2, 5, "needs 'until'"},
    {"a wait on a vague condition", "steps:\n  - wait: 40001\n    until: about 3\n    timeout: 1\n", 3, 12,
     "'until' is a whole number"},
    {"a wait without its time-out", "steps:\n  - wait: 40001\n    until: 1\n", 2, 5, "needs 'timeout'"},
    {"a wait that ends oddly", "steps:\n  - wait: 1\n    until: 1\n    timeout: 1\n    on_timeout: shrug\n",
     5, 17, "fail or continue"},
    {"a repeat of no count", "steps:\n  - repeat: 0\n    steps:\n      - mark: a\n", 2, 13, "takes a count"},
    {"a repeat without its block", "steps:\n  - repeat: 2\n", 2, 5, "needs 'steps'"},
    {"a block for ever that takes no time", "steps:\n  - repeat: forever\n    steps:\n      - mark: x\n", 4,
     7, "must take time"},
    {"a bad path deep in a block",
     "steps:\n  - repeat: 2\n    steps:\n      - after: 1\n        set:\n          /api/bogus: {a: 1}\n", 6,
     11, "no endpoint /api/bogus"},
    {"a fault on no known thing", "steps:\n  - fault: pump 3\n    on: true\n", 2, 12, "a fault is on"},
    {"a fault on a node not there", "steps:\n  - fault: can-node 7\n    on: true\n", 2, 12,
     "7 is not within 1..3"},
    {"a fault neither on nor off", "steps:\n  - fault: zigbee\n", 2, 5, "takes 'on' or 'off'"},
    {"a serial fault without its members", "steps:\n  - fault: serial rs485-1\n    on: true\n", 3, 9,
     "names its members"},
    {"a mark that is no text", "steps:\n  - mark: [a, b]\n", 2, 11, "a line of text"},
    // The values themselves, by the routes' own checks.
    {"an input that is neither 0 nor 1", "steps:\n  - set:\n      /api/dido/inputs/3: {value: 7}\n", 3, 7,
     "'value'"},
    {"a current beyond the meter's inputs",
     "steps:\n  - mark: a\n  - set:\n      /api/mains: {frequency: 50, voltage: 230, current: 24}\n", 4, 7,
     "current"},
    {"a reply the radio module does not know", "steps:\n  - fault: zigbee\n    on: {reply: sulk}\n", 2, 12,
     "'reply' is answer"},
    {"a serial fault of no known kind", "steps:\n  - fault: serial rs485-1\n    on: {explode: 1}\n", 2, 12,
     "explode"},
    {"a ramp that leaves the range",
     "steps:\n  - ramp:\n      /api/adc: {channel: 9, count: {from: 1, to: 2}}\n    over: 3\n", 3, 7,
     "'channel'"},
    {"a member a route does not have", "steps:\n  - set:\n      /api/temperature: {kelvin: 300}\n", 3, 7,
     "kelvin"},
    {"a value deep in a repeat",
     "steps:\n  - repeat: 2\n    steps:\n      - after: 1\n        set:\n          /api/registers/40001: "
     "{value: 70000}\n",
     6, 11, "65535"},
    // Bounds that hold before the file's nodes are built.
    {"a number of 50,000 digits", nullptr, 3, 37, "more than 64 characters"},
    {"a number of 50,000 digits where seconds go", nullptr, 2, 12, "'after' is a number"},
    {"a wait's value beyond 64 bits",
     "steps:\n  - wait: 1\n    until: 99999999999999999999\n    timeout: 1\n", 3, 12,
     "'until' is a whole number"},
    {"an alias bomb", nullptr, 0, 0, "aliases expand beyond"},
    {"an alias that names its own node", "steps: &loop\n  - repeat: 2\n    steps: *loop\n", 3, 12, "a loop"},
    {"lists 5000 deep", nullptr, 1, 0, "nest deeper than 64"},
    {"a byte that is not UTF-8 in a mark", "steps:\n  - mark: caf\xff\n", 2, 14, "not UTF-8"},
    {"an overlong sequence in a path", "steps:\n  - set:\n      /api/\xc0\xafx: {value: 1}\n", 3, 12,
     "not UTF-8"},
    {"a control character in a mark", "steps:\n  - mark: \"a\\x1b[2Jb\"\n", 2, 11, "control characters"},
    {"a path of 300 bytes", nullptr, 3, 7, "at most 256 bytes"},
};

// The texts of the bad files too large to write out.
std::string generated(const BadFile &bad) {
    const std::string what = bad.what;
    if (what == "a number of 50,000 digits")
        return "steps:\n  - set:\n      /api/registers/40001: {value: " + std::string(50000, '7') + "}\n";
    if (what == "a number of 50,000 digits where seconds go")
        return "steps:\n  - after: " + std::string(50000, '1') + "\n    mark: x\n";
    if (what == "an alias bomb") {
        // Ten levels of ten aliases each: 10^10 nodes from about 2 KB.
        std::string text = "description:\n  - &a0 [x, x, x, x, x, x, x, x, x, x]\n";
        for (int level = 1; level < 10; ++level) {
            const std::string below = "*a" + std::to_string(level - 1);
            text += "  - &a" + std::to_string(level) + " [";
            for (int i = 0; i < 10; ++i)
                text += below + (i < 9 ? ", " : "]\n");
        }
        return text + "steps:\n  - set:\n      /api/adc: {failing: *a9}\n";
    }
    if (what == "lists 5000 deep") return "steps: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
    if (what == "a path of 300 bytes")
        return "steps:\n  - set:\n      /api/" + std::string(300, 'p') + ": {value: 1}\n";
    return bad.text;
}

TEST_F(ScenarioFile, BadFilesAreRefusedAtTheirLineAndColumn) {
    for (const BadFile &bad : BAD_FILES) {
        SCOPED_TRACE(bad.what);
        scenario = {};
        error = {};
        // An alias bomb expanded would take the memory of the machine: the bound refuses it first.
        ASSERT_FALSE(load(generated(bad)));
        if (bad.line != 0) {
            EXPECT_EQ(error.line, bad.line) << error.message;
        }
        if (bad.column != 0) {
            EXPECT_EQ(error.column, bad.column) << error.message;
        }
        EXPECT_GT(error.line, 0) << error.message;
        EXPECT_GT(error.column, 0) << error.message;
        const std::string where =
            "plant.yaml:" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": ";
        EXPECT_EQ(error.message.rfind(where, 0), 0u) << error.message;
        EXPECT_NE(error.message.find(bad.message), std::string::npos) << error.message;
    }
}

// A name goes into every message and the status's JSON: one that is not clean text is refused
// before anything else, without being repeated.
TEST_F(ScenarioFile, ANameThatIsNotCleanTextIsRefused) {
    for (const std::string &name :
         {std::string("caf\xff.yaml"), std::string("a\x1b[2J.yaml"), std::string(5000, 'n')}) {
        error = {};
        EXPECT_FALSE(scenario_load(name, "steps:\n  - mark: a\n", scenario, error));
        EXPECT_EQ(error.message.rfind("scenario: the name is not UTF-8 text", 0), 0u) << error.message;
        EXPECT_EQ(error.message.find(name), std::string::npos);
    }
    EXPECT_TRUE(scenario_load("pompe-à-eau.yaml", "steps:\n  - mark: a\n", scenario, error)) << error.message;
}

} // namespace
