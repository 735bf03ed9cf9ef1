// ioboard-soak: drives every flow of a running ioboard-sim at once for a given time (Modbus TCP
// masters, one of them pipelining, Modbus RTU masters on RS-485-1 and RS-485-2, the plant and CAN
// and Zigbee faults through the control interface, readers of the control interface and its event
// stream), optionally killing the sim at random and starting it
// again on the same board root, then checks that every acknowledged write reads back, that no unit was ever
// read torn, that the sim stops cleanly and that it printed no sanitizer report.
//
// Usage: ioboard-soak [--sim PATH] [--seconds N] [--kills N] [--tcp-masters N] [--seed N]
//                     [--timeout-ms N] [--keep] [--inject-faults]
//   --inject-faults  at the end, behind the ledger's back, tears a shared pair and changes an
//                    acknowledged register through the control interface: the run must then fail
#include "soak_flows.h"
#include "soak_sim.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <httplib.h>
#include <modbus/modbus.h>
#include <nlohmann/json.hpp>
#include <random>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Bounds for a loaded machine and a sanitizer build; each is the wait for an event, not a pace.
constexpr auto START_BOUND = 60s;
constexpr auto STOP_BOUND = 30s;
constexpr auto MIRROR_BOUND = 60s;
constexpr int START_ATTEMPTS = 3;

struct Options {
    std::string sim;
    int seconds = 60;
    int kills = 0;
    int tcp_masters = 4;
    uint32_t seed = 0;
    int timeout_ms = 5000;
    bool keep = false;
    bool inject_faults = false;
};

bool parse(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--keep" || arg == "--inject-faults") {
            (arg == "--keep" ? options.keep : options.inject_faults) = true;
            continue;
        }
        if (!has_value) return false;
        const char *value = argv[++i];
        if (arg == "--sim")
            options.sim = value;
        else if (arg == "--seconds")
            options.seconds = atoi(value);
        else if (arg == "--kills")
            options.kills = atoi(value);
        else if (arg == "--tcp-masters")
            options.tcp_masters = atoi(value);
        else if (arg == "--seed")
            options.seed = static_cast<uint32_t>(strtoul(value, nullptr, 10));
        else if (arg == "--timeout-ms")
            options.timeout_ms = atoi(value);
        else
            return false;
    }
    return options.seconds > 0 && options.kills >= 0 && options.tcp_masters >= 1 &&
           options.tcp_masters <= 8 && options.timeout_ms >= 100;
}

// The soak's run: the temporary folder, the sim of each generation and what they printed.
struct Run {
    Options options;
    std::unique_ptr<TempDir> folder; // kept after a failed run or with --keep
    std::string dir;
    SoakWorld world;
    std::vector<std::unique_ptr<SoakSim>> sims;
    std::vector<std::string> problems; // failed checks outside the flows
    uint64_t generation = 0;
    uint16_t modbus_port = 0;
    uint64_t torn_by_kill = 0;
    uint64_t in_flight_after_kill = 0;
};

void problem(Run &run, const std::string &text) {
    fprintf(stderr, "ioboard-soak: FAILED CHECK: %s\n", text.c_str());
    run.problems.push_back(text);
}

// Starts the sim of the next generation on the board root; a Modbus port taken meanwhile by
// another program is replaced by a fresh one.
SoakSim *start_sim(Run &run) {
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        const std::string log = run.dir + "/sim-" + std::to_string(run.sims.size() + 1) + ".log";
        auto sim = soak_sim_spawn(run.options.sim, run.dir + "/board", run.modbus_port, log);
        if (!sim) {
            problem(run, "cannot start " + run.options.sim);
            return nullptr;
        }
        SoakSim *started = sim.get();
        run.sims.push_back(std::move(sim));
        if (soak_sim_wait_serving(*started, START_BOUND)) return started;
        soak_sim_stop(*started, SIGKILL, STOP_BOUND);
        const std::string tail = soak_sim_tail(*started);
        if (tail.find("cannot listen on Modbus TCP port") != std::string::npos) {
            run.modbus_port = raw_free_port();
            continue;
        }
        problem(run, "ioboard-sim did not get ready (status " + std::to_string(started->exit_status) +
                         "):\n" + tail);
        return nullptr;
    }
    problem(run, "ioboard-sim found no free Modbus TCP port");
    return nullptr;
}

void set_up(Run &run, SoakSim &sim, bool up) {
    std::lock_guard lock(run.world.board.mutex);
    run.world.board.up = up;
    run.world.board.generation = run.generation;
    run.world.board.modbus_port = run.modbus_port;
    run.world.board.control_port = sim.served.control_port;
    run.world.board.changed.notify_all();
}

std::vector<size_t> all_units(const Run &run) {
    std::vector<size_t> which(run.world.config.units.size());
    for (size_t i = 0; i < which.size(); ++i)
        which[i] = i;
    return which;
}

// Reads every unit back and checks it against the ledger. After a kill, units the kill cut in half
// and values in flight are allowed, and what was read becomes the ledger's knowledge; the torn units
// are written whole again before the flows go on.
bool verify(Run &run, bool after_kill, const char *when) {
    SoakWorld &world = run.world;
    modbus_t *master = soak_tcp_connect(run.modbus_port, run.options.timeout_ms * 4);
    std::vector<std::vector<uint16_t>> values;
    const bool read = master != nullptr && soak_read_all(master, world.config.units, values);
    if (!read) {
        problem(run, std::string("cannot read the units back ") + when + ": " + modbus_strerror(errno));
        if (master != nullptr) modbus_close(master), modbus_free(master);
        return false;
    }
    std::vector<size_t> torn;
    const auto &units = world.config.units;
    for (size_t i = 0; i < units.size(); ++i) {
        const SoakUnit &unit = units[i];
        if (!soak_unit_whole(unit, i, values[i].data())) {
            if (after_kill)
                torn.push_back(i);
            else
                soak_fail(world.failures, SoakFailure::TORN,
                          std::string(when) + ": " + (unit.coils ? "coils " : "holding ") +
                              std::to_string(unit.ref) + ".." + std::to_string(unit.ref + unit.count - 1) +
                              " read torn");
        }
        if (unit.owner == SOAK_SHARED) continue;
        for (size_t k = 0; k < unit.count; ++k) {
            const uint16_t point = static_cast<uint16_t>(unit.ref + k);
            std::string expected;
            const SoakVerdict verdict =
                soak_ledger_check(world.ledger, unit.coils, point, values[i][k], &expected);
            if (verdict == SoakVerdict::WRONG || verdict == SoakVerdict::UNWRITTEN)
                soak_fail(world.failures, SoakFailure::LOST,
                          std::string(when) + ": " + (unit.coils ? "coil " : "holding ") +
                              std::to_string(point) + " reads " + std::to_string(values[i][k]) +
                              ", acknowledged " + expected);
            if (verdict == SoakVerdict::IN_FLIGHT) ++run.in_flight_after_kill;
        }
    }
    if (after_kill) {
        for (size_t i = 0; i < units.size(); ++i)
            for (size_t k = 0; k < units[i].count; ++k)
                soak_ledger_rebase(world.ledger, run.generation, units[i].coils,
                                   static_cast<uint16_t>(units[i].ref + k), values[i][k]);
        run.torn_by_kill += torn.size();
        if (!torn.empty() && !soak_write_units(world, master, run.generation, torn))
            problem(run, std::string("cannot write the torn units again ") + when);
    }
    modbus_close(master);
    modbus_free(master);
    return true;
}

// After the flows: faults off, a known plant, and the board must mirror it, so every flow still
// works after the soak.
void check_mirroring(Run &run, SoakSim &sim) {
    httplib::Client control("127.0.0.1", sim.served.control_port);
    control.set_read_timeout(10s);
    const std::vector<std::pair<std::string, json>> calm = {
        {"/api/can/nodes/1", {{"silent", false}, {"delay_ms", 0}, {"bad_crc", false}}},
        {"/api/can/nodes/2", {{"silent", false}, {"delay_ms", 0}, {"bad_crc", false}}},
        {"/api/can/nodes/3",
         {{"silent", false},
          {"delay_ms", 0},
          {"bad_crc", false},
          {"input_registers", {11, 22, 33, 44, 55, 66, 77, 88}}}},
        {"/api/zigbee", {{"reply", "answer"}}},
        {"/api/temperature", {{"answering", true}}},
        {"/api/adc", {{"failing", false}}},
        {"/api/metering", {{"failing", false}}},
        {"/api/dido/inputs", {{"values", {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1}}}},
    };
    for (const auto &[path, body] : calm) {
        const auto result = control.Put(path, body.dump(), "application/json");
        if (!result || result->status != 200) {
            problem(run, "control: " + path + " " + body.dump() + " failed at the end");
            return;
        }
    }
    modbus_t *master = soak_tcp_connect(run.modbus_port, run.options.timeout_ms * 4);
    if (master == nullptr) {
        problem(run, "no Modbus TCP connection at the end");
        return;
    }
    const uint16_t inputs[12] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1};
    const uint16_t node3[8] = {11, 22, 33, 44, 55, 66, 77, 88};
    // The other way: coils 1..10 to the digital outputs, coils 1..4 to CAN node 2.
    uint8_t coils[10] = {};
    bool have_coils = modbus_read_bits(master, 0, 10, coils) == 10;
    bool inputs_seen = false, outputs_seen = false, node2_seen = false;
    const auto mirrored = [&] {
        uint16_t di[12] = {}, can[8] = {};
        if (modbus_read_input_registers(master, 20, 12, di) == 12 &&
            modbus_read_input_registers(master, 208, 8, can) == 8)
            inputs_seen = std::equal(di, di + 12, inputs) && std::equal(can, can + 8, node3);
        const auto dido = control.Get("/api/dido");
        const json outputs = dido ? json::parse(dido->body, nullptr, false).value("outputs", json()) : json();
        outputs_seen = outputs.is_array() && outputs.size() >= 10;
        for (size_t i = 0; outputs_seen && i < 10; ++i)
            outputs_seen = outputs[i].is_number() && outputs[i].get<int>() == coils[i];
        const auto node = control.Get("/api/can/nodes/2");
        const json table = node ? json::parse(node->body, nullptr, false).value("coils", json()) : json();
        node2_seen = table.is_array() && table.size() >= 4;
        for (size_t i = 0; node2_seen && i < 4; ++i)
            node2_seen = table[i].is_number() && table[i].get<int>() == coils[i];
        return inputs_seen && outputs_seen && node2_seen;
    };
    if (have_coils) eventually(mirrored, MIRROR_BOUND, 100ms);
    modbus_close(master);
    modbus_free(master);
    if (!have_coils) problem(run, "cannot read coils 1..10 at the end");
    if (have_coils && !inputs_seen)
        problem(run, "after the soak the board did not mirror the digital inputs and CAN node 3 within 60 s");
    if (have_coils && !outputs_seen)
        problem(run, "after the soak the digital outputs did not follow coils 1..10 within 60 s");
    if (have_coils && !node2_seen)
        problem(run, "after the soak CAN node 2 did not get coils 1..4 within 60 s");
}

// What the checks must find: a pair whose halves belong to no one write, and an acknowledged
// register changed by someone the ledger does not know.
void inject_faults(Run &run, SoakSim &sim) {
    httplib::Client control("127.0.0.1", sim.served.control_port);
    const SoakUnit &pair = run.world.config.units.back();
    const auto torn = control.Put("/api/registers/" + std::to_string(pair.ref),
                                  json{{"values", {7, 7}}}.dump(), "application/json");
    const uint16_t single = 41061;
    const auto now = control.Get("/api/registers/" + std::to_string(single));
    const json reply = now ? json::parse(now->body, nullptr, false) : json();
    const int changed =
        reply.is_object() && reply.contains("value") ? (reply["value"].get<int>() + 1) & 0xFFFF : 1;
    const auto lost = control.Put("/api/registers/" + std::to_string(single), json{{"value", changed}}.dump(),
                                  "application/json");
    if (!torn || torn->status != 200 || !lost || lost->status != 200)
        problem(run, "cannot inject the faults");
    printf("ioboard-soak: injected a torn pair at holding %u and a changed holding %u\n", pair.ref, single);
}

void add_counts(SoakCounts &total, const SoakCounts &c) {
    total.requests += c.requests, total.errors += c.errors, total.timeouts += c.timeouts;
    total.interrupted += c.interrupted;
    for (int f = 0; f <= 16; ++f)
        total.by_function[f] += c.by_function[f];
}

void print_counts(const char *name, const SoakCounts &c) {
    printf("  %-14s %10llu requests  %6llu errors  %6llu time-outs  %6llu cut by kills", name,
           static_cast<unsigned long long>(c.requests.load()),
           static_cast<unsigned long long>(c.errors.load()),
           static_cast<unsigned long long>(c.timeouts.load()),
           static_cast<unsigned long long>(c.interrupted.load()));
    std::string functions;
    for (int f = 1; f <= 16; ++f)
        if (c.by_function[f].load() > 0)
            functions += " FC" + std::to_string(f) + ":" + std::to_string(c.by_function[f].load());
    printf("%s%s\n", functions.empty() ? "" : "  |", functions.c_str());
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr,
                "usage: %s [--sim PATH] [--seconds N] [--kills N] [--tcp-masters 1..8] [--seed N] "
                "[--timeout-ms N] [--keep] [--inject-faults]\n",
                argv[0]);
        return 2;
    }
    if (options.sim.empty()) // beside this program's folder, as the build lays them out
        options.sim = (std::filesystem::path(argv[0]).parent_path().parent_path() / "ioboard-sim").string();
    if (access(options.sim.c_str(), X_OK) != 0) {
        fprintf(stderr, "ioboard-soak: no ioboard-sim at %s (give --sim PATH)\n", options.sim.c_str());
        return 2;
    }
    if (options.seed == 0) options.seed = static_cast<uint32_t>(std::random_device{}() | 1u);
    signal(SIGPIPE, SIG_IGN);

    Run run;
    run.options = options;
    try {
        run.folder = std::make_unique<TempDir>("ioboard-soak");
    } catch (const std::runtime_error &error) {
        fprintf(stderr, "ioboard-soak: %s\n", error.what());
        return 1;
    }
    run.dir = run.folder->path();
    SoakWorld &world = run.world;
    world.config.units = soak_units(options.tcp_masters);
    world.config.tcp_masters = options.tcp_masters;
    world.config.timeout_ms = options.timeout_ms;
    world.config.seed = options.seed;
    world.board.root = run.dir + "/board";
    run.modbus_port = raw_free_port();
    printf("ioboard-soak: %d s, %d TCP masters, RTU on rs485-1 and rs485-2, plant and faults, %d control "
           "readers and an event stream, %d kills, seed "
           "%u\n",
           options.seconds, options.tcp_masters, SOAK_CONTROL_READERS, options.kills, options.seed);
    printf("ioboard-soak: sim %s, folder %s\n", options.sim.c_str(), run.dir.c_str());
    fflush(stdout);

    SoakSim *sim = start_sim(run);
    bool seeded = false;
    if (sim != nullptr) {
        modbus_t *master = soak_tcp_connect(run.modbus_port, options.timeout_ms * 4);
        seeded = master != nullptr && soak_write_units(world, master, run.generation, all_units(run));
        if (master != nullptr) modbus_close(master), modbus_free(master);
        if (!seeded)
            problem(run, std::string("cannot write the units at the start: ") + modbus_strerror(errno));
    }

    const size_t plant_flow = static_cast<size_t>(options.tcp_masters + SOAK_RTU_LINES);
    const size_t first_reader = plant_flow + 2;
    std::vector<SoakCounts> counts(first_reader + SOAK_CONTROL_READERS + 1);
    SoakCounts &plant_counts = counts[plant_flow], &pipelined_counts = counts[plant_flow + 1];
    SoakCounts &event_counts = counts.back();
    std::vector<SoakLatency> latencies(static_cast<size_t>(options.tcp_masters + SOAK_RTU_LINES));
    std::vector<std::thread> flows;
    const auto began = Clock::now();
    double ran_s = 0;
    if (seeded) {
        world.config.deadline = began + std::chrono::seconds(options.seconds);
        std::mt19937 rng(options.seed);
        std::vector<Clock::time_point> kills;
        for (int k = 0; k < options.kills; ++k)
            kills.push_back(began + std::chrono::milliseconds(static_cast<int64_t>(
                                        (0.1 + 0.8 * static_cast<double>(rng() % 10000) / 10000.0) * 1000.0 *
                                        options.seconds)));
        std::sort(kills.begin(), kills.end());
        set_up(run, *sim, true);
        for (int f = 0; f < options.tcp_masters + SOAK_RTU_LINES; ++f) {
            flows.emplace_back(soak_master_flow, std::ref(world), f, std::ref(counts[static_cast<size_t>(f)]),
                               std::ref(latencies[static_cast<size_t>(f)]));
        }
        flows.emplace_back(soak_plant_flow, std::ref(world), std::ref(plant_counts));
        flows.emplace_back(soak_pipelined_flow, std::ref(world), std::ref(pipelined_counts));
        for (int r = 0; r < SOAK_CONTROL_READERS; ++r)
            flows.emplace_back(soak_control_reader_flow, std::ref(world), r,
                               std::ref(counts[first_reader + static_cast<size_t>(r)]));
        flows.emplace_back(soak_event_stream_flow, std::ref(world), std::ref(event_counts));

        size_t next_kill = 0;
        bool alive = true;
        while (alive) {
            const auto until = next_kill < kills.size() ? kills[next_kill] : world.config.deadline;
            // The sim must live until the next kill or the end: its output ending is a crash.
            if (soak_sim_wait_output_end(
                    *sim, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
                soak_sim_stop(*sim, SIGKILL, STOP_BOUND);
                problem(run, "ioboard-sim ended by itself with status " + std::to_string(sim->exit_status) +
                                 ":\n" + soak_sim_tail(*sim));
                alive = false;
                break;
            }
            if (next_kill >= kills.size()) break;
            ++next_kill;
            set_up(run, *sim, false);
            soak_sim_stop(*sim, SIGKILL, STOP_BOUND);
            ++run.generation;
            soak_ledger_set_generation(world.ledger, run.generation);
            sim = start_sim(run);
            if (sim == nullptr || !verify(run, true, "after a kill")) {
                alive = false;
                break;
            }
            set_up(run, *sim, true);
        }
        {
            std::lock_guard lock(world.board.mutex);
            world.board.finished = true;
            world.board.up = false;
            world.board.changed.notify_all();
        }
        for (std::thread &flow : flows)
            flow.join();
        ran_s = std::chrono::duration<double>(Clock::now() - began).count();

        if (alive) {
            check_mirroring(run, *sim);
            if (options.inject_faults) inject_faults(run, *sim);
            const int status = soak_sim_stop(*sim, SIGTERM, STOP_BOUND);
            if (status != 0)
                problem(run, "ioboard-sim did not stop cleanly on SIGTERM: status " + std::to_string(status) +
                                 "\n" + soak_sim_tail(*sim));
            // The last run: every acknowledged write is in the FRAM image after a clean stop.
            ++run.generation;
            soak_ledger_set_generation(world.ledger, run.generation);
            sim = start_sim(run);
            if (sim != nullptr) {
                verify(run, false, "after the stop and a restart");
                const int last = soak_sim_stop(*sim, SIGTERM, STOP_BOUND);
                if (last != 0)
                    problem(run,
                            "ioboard-sim did not stop cleanly on SIGTERM: status " + std::to_string(last));
            }
        }
    }
    for (auto &s : run.sims) {
        soak_sim_stop(*s, SIGKILL, STOP_BOUND);
        for (const std::string &line : s->child.reports())
            problem(run, "ioboard-sim printed: " + line);
    }

    // Figures.
    SoakLatency tcp_latency;
    SoakCounts tcp_total, reader_total;
    for (int m = 0; m < options.tcp_masters; ++m) {
        soak_latency_merge(tcp_latency, latencies[static_cast<size_t>(m)]);
        add_counts(tcp_total, counts[static_cast<size_t>(m)]);
    }
    for (int r = 0; r < SOAK_CONTROL_READERS; ++r)
        add_counts(reader_total, counts[first_reader + static_cast<size_t>(r)]);
    printf("ioboard-soak: ran %.1f s, %zu sim starts\n", ran_s, run.sims.size());
    print_counts("TCP masters", tcp_total);
    print_counts("RTU rs485-1", counts[static_cast<size_t>(soak_rtu_flow(world.config, 0))]);
    print_counts("RTU rs485-2", counts[static_cast<size_t>(soak_rtu_flow(world.config, 1))]);
    print_counts("TCP pipelined", pipelined_counts);
    print_counts("control", plant_counts);
    print_counts("control reads", reader_total);
    print_counts("event streams", event_counts);
    if (tcp_latency.count > 0)
        printf("  TCP latency: p50 %llu us, p99 %llu us, max %llu us\n",
               static_cast<unsigned long long>(soak_latency_percentile(tcp_latency, 0.5)),
               static_cast<unsigned long long>(soak_latency_percentile(tcp_latency, 0.99)),
               static_cast<unsigned long long>(tcp_latency.max_us));
    {
        std::lock_guard lock(world.failures.mutex);
        printf("  checks: %llu torn reads, %llu lost writes, %llu wrong replies; %llu reads of values in "
               "flight\n",
               static_cast<unsigned long long>(world.failures.torn),
               static_cast<unsigned long long>(world.failures.lost),
               static_cast<unsigned long long>(world.failures.wrong),
               static_cast<unsigned long long>(world.failures.in_flight_read));
    }
    if (options.kills > 0)
        printf("  kills: %llu points read back a value in flight, %llu units cut in half by a kill (written "
               "whole again)\n",
               static_cast<unsigned long long>(run.in_flight_after_kill),
               static_cast<unsigned long long>(run.torn_by_kill));

    // Failed requests while the sim was up are failures too; time-outs are only figures, as a
    // sanitizer build on a loaded machine may be slow.
    uint64_t errors = 0, answered = 0;
    for (const SoakCounts &c : counts)
        errors += c.errors;
    for (size_t f = 0; f < counts.size(); ++f) {
        answered = counts[f].requests;
        if (seeded && answered == 0)
            problem(run, "a flow got no answer at all (flow " + std::to_string(f + 1) + ")");
    }
    if (errors > 0) problem(run, std::to_string(errors) + " requests failed while the sim was up");
    bool failed = !run.problems.empty();
    {
        std::lock_guard lock(world.failures.mutex);
        failed = failed || world.failures.torn + world.failures.lost + world.failures.wrong > 0;
    }
    if (failed) {
        printf("ioboard-soak: FAILED; the sim's output is kept in %s\n", run.dir.c_str());
        run.folder->keep();
        return 1;
    }
    if (options.keep) run.folder->keep();
    printf("ioboard-soak: passed\n");
    return 0;
}
