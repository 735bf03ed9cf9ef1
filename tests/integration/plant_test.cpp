// The plant saved and restored on the real ioboard-sim: a clean stop writes ROOT/plant.yaml, the
// next start publishes that plant from its first scan, --fresh-plant starts from the defaults, and
// GET /api/plant is a scenario file that --plant and POST /api/scenario take back.
#include "scenario_client.h"
#include "sim/plant/ade7878_plant.h"

#include <bit>
#include <cmath>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

constexpr int AI_RAW = 30011;         // converter counts of channels 1..8
constexpr int DIGITAL_INPUTS = 30021; // DI1..DI12
constexpr int PHASE_A_VOLTS = 40041;  // a float, low word first

const std::vector<uint16_t> SAVED_INPUTS = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::vector<uint16_t> SAVED_COUNTS = {10816, 21632, 32448, 43264, 54080, 12000, 300, 65535};
constexpr double SAVED_VOLTS = 236.0;

// The saved plant's inputs, counts and voltage as one sample of the map shows them; why not when not.
bool shows_saved_plant(modbus_t *master, std::string &why) {
    const std::vector<uint16_t> inputs = read_refs(master, DIGITAL_INPUTS, 12);
    const std::vector<uint16_t> counts = read_refs(master, AI_RAW, 8);
    const std::vector<uint16_t> volts = read_refs(master, PHASE_A_VOLTS, 2);
    if (inputs.empty() || counts.empty() || volts.empty()) {
        why = "a read failed";
        return false;
    }
    const float phase_a = std::bit_cast<float>(static_cast<uint32_t>(volts[0] | volts[1] << 16));
    why = "inputs " + json(inputs).dump() + ", counts " + json(counts).dump() + ", phase A " +
          std::to_string(phase_a) + " V";
    return inputs == SAVED_INPUTS && counts == SAVED_COUNTS &&
           std::fabs(phase_a - SAVED_VOLTS) <= sim_meter_volts_per_count() / 2 + 1e-3;
}

void set_plant(SimProcess &sim) {
    sim.put("/api/dido/inputs", {{"values", SAVED_INPUTS}});
    sim.put("/api/dido/counters/1", {{"value", 1234}});
    sim.put("/api/adc", {{"counts", SAVED_COUNTS}});
    sim.put("/api/mains", {{"voltage", SAVED_VOLTS}, {"current", 7.5}, {"frequency", 50.5}});
    sim.put("/api/temperature", {{"celsius", 31.5}});
    sim.put("/api/can/nodes/3", {{"silent", true}, {"input_registers", {9, 8, 7}}});
}

// A plant's text without the lines of the pulse counters.
std::string without_counters(const std::string &text) {
    std::string out, line;
    std::istringstream lines(text);
    while (std::getline(lines, line))
        if (line.find("/api/dido/counters/") == std::string::npos) out += line + "\n";
    return out;
}

TEST(Plant, CleanStopSavesItAndTheNextStartPublishesItFromTheFirstScan) {
    TempDir root;
    {
        auto sim = SimProcess::start_sim(root.path());
        Master master = connect_master(*sim);
        ASSERT_TRUE(master);
        set_plant(*sim);
        std::string why;
        ASSERT_TRUE(eventually([&] { return shows_saved_plant(master.get(), why); }, 15s)) << why;
        EXPECT_EQ(sim->kill_and_wait(SIGTERM), 0);
    }
    struct stat saved;
    ASSERT_EQ(stat((root.path() + "/plant.yaml").c_str(), &saved), 0) << "a clean stop writes the plant";

    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    // Every sample from the ready line on, through the first two scans, shows the saved plant: the
    // first scan publishes it, never the defaults.
    uint64_t samples = 0;
    std::string why;
    ASSERT_TRUE(eventually(
        [&] {
            const uint64_t pass = passes(*sim);
            ++samples;
            if (!shows_saved_plant(master.get(), why)) {
                ADD_FAILURE() << "at pass " << pass << ": " << why;
                return true;
            }
            return pass >= 2;
        },
        30s, 10ms));
    EXPECT_GT(samples, 1u);
    EXPECT_EQ(sim->get("/api/temperature")["celsius"], 31.5);
    EXPECT_EQ(sim->get("/api/mains")["frequency"], 50.5);
    EXPECT_EQ(sim->get("/api/mains")["phases"]["b"]["current"], 7.5);
    const json node = sim->get("/api/can/nodes/3");
    EXPECT_EQ(node["silent"], true);
    EXPECT_EQ(node["input_registers"][2], 7);
}

TEST(Plant, FreshPlantStartsFromTheDefaultsAndASavedPlantThatIsBadStopsTheStart) {
    TempDir root;
    {
        auto sim = SimProcess::start_sim(root.path());
        set_plant(*sim);
        EXPECT_EQ(sim->kill_and_wait(SIGTERM), 0);
    }
    {
        auto sim = SimProcess::start_sim(root.path(), {"--fresh-plant"});
        Master master = connect_master(*sim);
        ASSERT_TRUE(master);
        EXPECT_TRUE(eventually(
            [&] {
                return read_refs(master.get(), DIGITAL_INPUTS, 12) == std::vector<uint16_t>(12, 0) &&
                       read_refs(master.get(), AI_RAW, 8) == std::vector<uint16_t>(8, 10800);
            },
            15s));
        EXPECT_EQ(sim->get("/api/can/nodes/3")["silent"], false);
        EXPECT_EQ(sim->kill_and_wait(SIGTERM), 0);
    }
    // That stop saved the default plant in its turn.
    std::ifstream file(root.path() + "/plant.yaml");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("/api/adc: {\"counts\":[10800,10800,"), std::string::npos) << text;

    std::ofstream(root.path() + "/plant.yaml") << "steps:\n  - set:\n      /api/adc: {counts: [1, 2]}\n";
    SimProcess refused(IOBOARD_SIM_PROGRAM, {"--root", root.path(), "--modbus-port", "0", "--tls-port", "0",
                                             "--control", "127.0.0.1:0"});
    EXPECT_EQ(refused.wait_exit(30s), 2);
    EXPECT_TRUE(refused.wait_for_line(
        root.path() + "/plant.yaml:3:7: 'counts' is a list of 8 counts from 0 to 65535 (--fresh-plant "
                      "starts without it)",
        1s, false));
}

TEST(Plant, PlantTextIsAScenarioThatPlantAndPostTakeBack) {
    TempDir first_root, files;
    auto first = SimProcess::start_sim(first_root.path());
    set_plant(*first);
    first->put("/api/zigbee", {{"reply", "bad_checksum"}});
    const ControlAnswer plant = control_request(*first, "GET", "/api/plant");
    ASSERT_EQ(plant.status, 200);
    EXPECT_EQ(plant.content_type, "application/yaml");
    const std::string path = files.path() + "/plant.yaml";
    std::ofstream(path) << plant.body;

    // The board clears the pulse counters as it starts, after the plant is set: all else is taken.
    TempDir second_root;
    auto second = SimProcess::start_sim(second_root.path(), {"--plant", path});
    EXPECT_EQ(without_counters(control_request(*second, "GET", "/api/plant").body),
              without_counters(plant.body));
    EXPECT_EQ(second->get("/api/zigbee")["reply"], "bad_checksum");

    TempDir third_root;
    auto third = SimProcess::start_sim(third_root.path());
    start_scenario(*third, plant.body, "plant.yaml");
    ASSERT_TRUE(scenario_reaches(*third, "done")) << scenario_status(*third);
    EXPECT_EQ(control_request(*third, "GET", "/api/plant").body, plant.body);
}

std::vector<std::string> sim_args(const std::string &root, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root",     root, "--modbus-port", "0",
                                     "--tls-port", "0",  "--control",     "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// What stands at ROOT/plant.yaml, made by `make` in the root; the start is refused with one line.
struct PlantInRoot {
    const char *what;
    void (*make)(const std::string &plant);
    const char *line; // a part of the one line on standard error
};

const PlantInRoot PLANTS_IN_ROOT[] = {
    {"a FIFO nobody writes", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
     "plant.yaml: is not a regular file"},
    {"a link to /dev/zero", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
     "plant.yaml: is a symbolic link"},
    {"a link to a good plant file",
     [](const std::string &p) {
         std::ofstream(p + ".target") << "steps:\n  - set:\n      /api/temperature: {celsius: 20}\n";
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
     },
     "plant.yaml: is a symbolic link"},
    {"a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
     "plant.yaml: is not a regular file"},
    {"a number of 50,000 digits",
     [](const std::string &p) {
         std::ofstream(p) << "steps:\n  - set:\n      /api/temperature: {celsius: " << std::string(50000, '9')
                          << "}\n";
     },
     "plant.yaml:3:35: a number of more than 64 characters"},
    {"a file over the size limit",
     [](const std::string &p) {
         std::ofstream file(p);
         file << "description: |\n";
         const std::string line = "  " + std::string(1021, 'x') + "\n";
         for (int i = 0; i < 4200; ++i)
             file << line;
         file << "steps:\n  - mark: big\n";
     },
     "plant.yaml: is over the 4 MiB"},
};

TEST(Plant, ThePlantInTheRootIsReadOnlyAsABoundedRegularFile) {
    for (const PlantInRoot &plant : PLANTS_IN_ROOT) {
        SCOPED_TRACE(plant.what);
        TempDir dir;
        const std::string root = dir.path() + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        plant.make(root + "/plant.yaml");
        SimProcess refused(IOBOARD_SIM_PROGRAM, sim_args(root));
        EXPECT_EQ(refused.wait_exit(30s), 2) << "refused at once, never waited on or read without end";
        const std::vector<std::string> errors = refused.stderr_lines();
        EXPECT_TRUE(has_line(errors, plant.line)) << (errors.empty() ? "" : errors.back());
        EXPECT_TRUE(has_line(errors, "(--fresh-plant starts without it)"));
    }
}

TEST(Plant, ScenarioAndPlantOptionsTakeOnlyRegularFiles) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.yaml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string option : {"--scenario", "--plant"})
        for (const std::string &path : {fifo, std::string("/dev/zero"), dir.path()}) {
            SCOPED_TRACE(option + " " + path);
            SimProcess refused(IOBOARD_SIM_PROGRAM, sim_args(dir.path() + "/root", {option, path}));
            EXPECT_EQ(refused.wait_exit(30s), 2);
            EXPECT_TRUE(has_line(refused.stderr_lines(), path + ": is not a regular file"));
        }
    // A link the user names is followed to its file.
    const std::string target = dir.path() + "/cold.yaml", link = dir.path() + "/plant-link.yaml";
    std::ofstream(target) << "steps:\n  - set:\n      /api/temperature: {celsius: -12}\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto sim = SimProcess::start_sim(dir.path() + "/linked", {"--plant", link});
    EXPECT_EQ(sim->get("/api/temperature")["celsius"], -12);
}

TEST(Plant, ASaveNeverWritesThroughALinkPlantedInTheRoot) {
    TempDir dir;
    const std::string root = dir.path() + "/root", victim = dir.path() + "/victim.txt";
    std::ofstream(victim) << "precious\n";
    auto sim = SimProcess::start_sim(root);
    sim->put("/api/temperature", {{"celsius", 33.5}});
    // A stale PLANT.new that is a link, and the plant itself made a link, while the sim runs.
    ASSERT_EQ(symlink(victim.c_str(), (root + "/plant.yaml.new").c_str()), 0);
    unlink((root + "/plant.yaml").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (root + "/plant.yaml").c_str()), 0);
    EXPECT_EQ(sim->kill_and_wait(SIGTERM), 0);

    std::ifstream kept(victim);
    const std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious\n") << "the link's target is untouched";
    struct stat info;
    ASSERT_EQ(lstat((root + "/plant.yaml").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the plant is a file of its own again";
    EXPECT_NE(lstat((root + "/plant.yaml.new").c_str(), &info), 0) << "nothing is left half-written";
    std::ifstream saved(root + "/plant.yaml");
    const std::string plant((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(plant.find("/api/temperature: {\"answering\":true,\"celsius\":33.5}"), std::string::npos)
        << plant;
}

// About 2 KB that would expand to 10^10 nodes: refused at once with its line, and the sim serves on.
TEST(Plant, AnAliasBombIsRefusedAtOnceAndTheSimServesOn) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    std::string bomb = "description:\n  - &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int level = 1; level < 10; ++level) {
        bomb += "  - &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i)
            bomb += "*a" + std::to_string(level - 1) + (i < 9 ? ", " : "]\n");
    }
    bomb += "steps:\n  - set:\n      /api/adc: {failing: *a9}\n";
    ASSERT_LT(bomb.size(), 2500u);
    for (int twice = 0; twice < 2; ++twice) {
        const ControlAnswer answer = control_request(*sim, "POST", "/api/scenario?name=bomb.yaml", bomb);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.json.value("error", "").find("aliases expand beyond"), std::string::npos)
            << answer.body;
        EXPECT_GT(answer.json.value("line", 0), 1);
    }
    EXPECT_EQ(sim->get("/api/status")["running"], true);
}

} // namespace
