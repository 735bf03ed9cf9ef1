// The soak's Modbus masters and plant flow, and the checks of what they read.
#include "soak_flows.h"

#include "tests/support/raw_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <modbus/modbus.h>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr uint16_t HOLDING_FIRST = 40001;
constexpr uint16_t INPUT_FIRST = 30001;
constexpr uint16_t DISCRETE_FIRST = 10001;
constexpr uint16_t DIGITAL_INPUTS = 30021; // DI1..DI12, 0 or 1
constexpr size_t MAX_MESSAGES = 50;
// Errors printed as they happen, per flow; all of them are counted.
constexpr int MAX_PRINTED_ERRORS = 5;

uint16_t wire_address(bool coils, uint16_t ref) {
    return static_cast<uint16_t>(coils ? ref - 1 : ref - HOLDING_FIRST);
}

std::string unit_name(const SoakUnit &unit) {
    return std::string(unit.coils ? "coils " : "holding ") + std::to_string(unit.ref) + ".." +
           std::to_string(unit.ref + unit.count - 1);
}

std::string values_text(const uint16_t *values, int count) {
    std::string text;
    for (int i = 0; i < count && i < 16; ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(values[i]);
    }
    return text + (count > 16 ? " ..." : "");
}

uint16_t fresh_tag(std::mt19937 &rng) {
    return static_cast<uint16_t>(rng() % 0xFFFF + 1);
}

// Writes unit `index` whole with `tag`; the ledger knows it in flight before it goes and
// acknowledged once answered. The function code used, or 0 on failure.
int write_unit(SoakWorld &world, modbus_t *master, const SoakSession &session, size_t index, uint16_t tag) {
    const SoakUnit &unit = world.config.units[index];
    const std::vector<uint16_t> values = soak_unit_values(unit, index, tag);
    const bool ledgered = unit.owner != SOAK_SHARED;
    if (ledgered) soak_ledger_send(world.ledger, session.generation, unit.coils, unit.ref, values);
    const uint16_t address = wire_address(unit.coils, unit.ref);
    int rc, function;
    if (unit.coils && unit.count == 1) {
        function = 5;
        rc = modbus_write_bit(master, address, values[0]);
    } else if (unit.coils) {
        function = 15;
        uint8_t bits[64];
        for (size_t i = 0; i < unit.count; ++i)
            bits[i] = static_cast<uint8_t>(values[i]);
        rc = modbus_write_bits(master, address, unit.count, bits);
    } else if (unit.count == 1) {
        function = 6;
        rc = modbus_write_register(master, address, values[0]);
    } else {
        function = 16;
        rc = modbus_write_registers(master, address, unit.count, values.data());
    }
    if (rc != 1 && rc != unit.count) return 0;
    if (ledgered) soak_ledger_ack(world.ledger, session.generation, unit.coils, unit.ref, values);
    return function;
}

// Reads `count` points from `ref` and checks them. The function code used, or 0 on failure.
int read_checked(SoakWorld &world, int flow, modbus_t *master, bool coils, uint16_t ref, int count,
                 const char *who) {
    uint16_t values[125];
    if (coils) {
        uint8_t bits[125];
        if (modbus_read_bits(master, wire_address(true, ref), count, bits) != count) return 0;
        for (int i = 0; i < count; ++i)
            values[i] = bits[i];
    } else if (modbus_read_registers(master, wire_address(false, ref), count, values) != count) {
        return 0;
    }
    soak_check_read(world, flow, coils, ref, values, count, who);
    return coils ? 1 : 3;
}

// Input registers up to the clock; the digital inputs must read 0 or 1.
int read_inputs(SoakWorld &world, modbus_t *master, const char *who) {
    uint16_t values[107];
    if (modbus_read_input_registers(master, 0, 107, values) != 107) return 0;
    for (int i = 0; i < 12; ++i)
        if (values[DIGITAL_INPUTS - INPUT_FIRST + i] > 1)
            soak_fail(world.failures, SoakFailure::WRONG,
                      std::string(who) + ": input register " + std::to_string(DIGITAL_INPUTS + i) +
                          " reads " + std::to_string(values[DIGITAL_INPUTS - INPUT_FIRST + i]) +
                          ", not 0 or 1");
    return 4;
}

int read_discrete(modbus_t *master) {
    uint8_t bits[4];
    return modbus_read_input_bits(master, DISCRETE_FIRST - DISCRETE_FIRST, 4, bits) == 4 ? 2 : 0;
}

modbus_t *open_master(const SoakWorld &world, int flow, const SoakSession &session, const std::string &root) {
    modbus_t *master;
    if (flow < world.config.tcp_masters) {
        master = modbus_new_tcp("127.0.0.1", session.modbus_port);
    } else {
        const std::string path =
            root + "/serial/rs485-" + std::to_string(flow - world.config.tcp_masters + 1);
        // The board's lines start at 9600 bit/s, 8 data bits, no parity, one stop bit.
        master = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    }
    if (master == nullptr) return nullptr;
    modbus_set_slave(master, 1);
    const int ms = world.config.timeout_ms;
    modbus_set_response_timeout(master, static_cast<uint32_t>(ms / 1000),
                                static_cast<uint32_t>(ms % 1000) * 1000);
    if (modbus_connect(master) != 0) {
        modbus_free(master);
        return nullptr;
    }
    return master;
}

void close_master(modbus_t *&master) {
    if (master == nullptr) return;
    modbus_close(master);
    modbus_free(master);
    master = nullptr;
}

// Counts a failed request by its cause: the kill, a time-out or an error (printed, the first ones).
void count_failure(SoakWorld &world, const SoakSession &session, SoakCounts &counts, int error,
                   const char *who, const char *what, int &printed) {
    if (!soak_board_still(world.board, session)) {
        ++counts.interrupted;
    } else if (error == ETIMEDOUT) {
        ++counts.timeouts;
    } else {
        ++counts.errors;
        if (printed++ < MAX_PRINTED_ERRORS)
            fprintf(stderr, "ioboard-soak: %s: %s failed: %s\n", who, what, modbus_strerror(error));
    }
}

} // namespace

bool soak_board_wait_up(SoakBoard &board, SoakSession &session) {
    std::unique_lock lock(board.mutex);
    board.changed.wait(lock, [&] { return board.up || board.finished; });
    if (board.finished) return false;
    session = {board.generation, board.modbus_port, board.control_port};
    return true;
}

bool soak_board_still(SoakBoard &board, const SoakSession &session) {
    std::lock_guard lock(board.mutex);
    return board.up && board.generation == session.generation;
}

void soak_latency_add(SoakLatency &latency, uint64_t us) {
    size_t at;
    if (us < 1000)
        at = us;
    else if (us < 100000)
        at = 1000 + (us - 1000) / 10;
    else
        at = std::min<uint64_t>(10900 + (us - 100000) / 1000, SoakLatency::BUCKETS - 1);
    ++latency.buckets[at];
    latency.max_us = std::max(latency.max_us, us);
    ++latency.count;
}

void soak_latency_merge(SoakLatency &into, const SoakLatency &from) {
    for (size_t i = 0; i < SoakLatency::BUCKETS; ++i)
        into.buckets[i] += from.buckets[i];
    into.max_us = std::max(into.max_us, from.max_us);
    into.count += from.count;
}

uint64_t soak_latency_percentile(const SoakLatency &latency, double p) {
    const uint64_t wanted = static_cast<uint64_t>(p * static_cast<double>(latency.count));
    uint64_t seen = 0;
    for (size_t i = 0; i < SoakLatency::BUCKETS; ++i) {
        seen += latency.buckets[i];
        if (seen > wanted) { // the bucket's upper end
            if (i < 1000) return i + 1;
            if (i < 10900) return 1000 + (i - 1000 + 1) * 10;
            return 100000 + (i - 10900 + 1) * 1000;
        }
    }
    return latency.max_us;
}

void soak_fail(SoakFailures &failures, SoakFailure kind, const std::string &message) {
    std::lock_guard lock(failures.mutex);
    (kind == SoakFailure::TORN   ? failures.torn
     : kind == SoakFailure::LOST ? failures.lost
                                 : failures.wrong)++;
    if (failures.messages.size() < MAX_MESSAGES) {
        failures.messages.push_back(message);
        fprintf(stderr, "ioboard-soak: FAILED CHECK: %s\n", message.c_str());
    }
}

int soak_rtu_flow(const SoakConfig &config, int line) {
    return config.tcp_masters + line;
}

std::vector<SoakUnit> soak_units(int tcp_masters) {
    std::vector<SoakUnit> units;
    auto add = [&](bool coils, int ref, int count, int owner) {
        units.push_back({coils, static_cast<uint16_t>(ref), static_cast<uint16_t>(count), owner});
    };
    // Holding 41001 + 100 m on for TCP master m, 43001 + 100 l for RTU line l, coils 1001 + 64 m and
    // 2001 + 64 l: registers and coils that nothing on the board writes.
    for (int m = 0; m < tcp_masters; ++m) {
        const int base = 41001 + 100 * m;
        add(false, base, 16, m);
        add(false, base + 16, 16, m);
        for (int k = 0; k < 8; ++k)
            add(false, base + 40 + 2 * k, 2, m);
        for (int k = 0; k < 8; ++k)
            add(false, base + 60 + k, 1, m);
        add(true, 1001 + 64 * m, 32, m);
        for (int k = 0; k < 8; ++k)
            add(true, 1033 + 64 * m + k, 1, m);
    }
    // Coils 1..10 drive the digital outputs, and 1..4 go to CAN node 2.
    for (int k = 1; k <= 10; ++k)
        add(true, k, 1, 0);
    for (int l = 0; l < SOAK_RTU_LINES; ++l) {
        const int base = 43001 + 100 * l, flow = tcp_masters + l;
        for (int k = 0; k < 4; ++k)
            add(false, base + 8 * k, 8, flow);
        for (int k = 0; k < 8; ++k)
            add(false, base + 40 + k, 1, flow);
        for (int k = 0; k < 4; ++k)
            add(false, base + 50 + 2 * k, 2, flow);
        add(true, 2001 + 64 * l, 32, flow);
        for (int k = 0; k < 8; ++k)
            add(true, 2033 + 64 * l + k, 1, flow);
    }
    // Pairs that every master writes: whole or torn, whoever wrote last.
    for (int k = 0; k < 8; ++k)
        add(false, 41901 + 2 * k, 2, SOAK_SHARED);
    return units;
}

void soak_check_read(SoakWorld &world, int flow, bool coils, uint16_t ref, const uint16_t *values, int count,
                     const char *who) {
    const std::vector<SoakUnit> &units = world.config.units;
    for (size_t index = 0; index < units.size(); ++index) {
        const SoakUnit &unit = units[index];
        if (unit.coils != coils || unit.ref < ref || unit.ref + unit.count > ref + count) continue;
        const uint16_t *own = values + (unit.ref - ref);
        if (!soak_unit_whole(unit, index, own))
            soak_fail(world.failures, SoakFailure::TORN,
                      std::string(who) + ": " + unit_name(unit) +
                          " read torn: " + values_text(own, unit.count));
        if (unit.owner == SOAK_SHARED || (flow != SOAK_SHARED && unit.owner != flow)) continue;
        for (int i = 0; i < unit.count; ++i) {
            const uint16_t point = static_cast<uint16_t>(unit.ref + i);
            std::string expected;
            const SoakVerdict verdict = soak_ledger_check(world.ledger, coils, point, own[i], &expected);
            if (verdict == SoakVerdict::WRONG) {
                soak_fail(world.failures, SoakFailure::LOST,
                          std::string(who) + ": " + (coils ? "coil " : "holding ") + std::to_string(point) +
                              " reads " + std::to_string(own[i]) + ", acknowledged " + expected);
            } else if (verdict == SoakVerdict::IN_FLIGHT) {
                std::lock_guard lock(world.failures.mutex);
                ++world.failures.in_flight_read;
            }
        }
    }
}

void soak_master_flow(SoakWorld &world, int flow, SoakCounts &counts, SoakLatency &latency) {
    const SoakConfig &config = world.config;
    const bool tcp = flow < config.tcp_masters;
    const std::string who = tcp ? "TCP master " + std::to_string(flow + 1)
                                : "RTU rs485-" + std::to_string(flow - config.tcp_masters + 1);
    std::string root;
    {
        std::lock_guard lock(world.board.mutex);
        root = world.board.root;
    }
    std::mt19937 rng(config.seed * 7919u + static_cast<uint32_t>(flow));
    std::vector<size_t> own_blocks, own_pairs, own_singles, own_coil_units, own_coils, shared, register_units,
        coil_units;
    for (size_t i = 0; i < config.units.size(); ++i) {
        const SoakUnit &u = config.units[i];
        (u.coils ? coil_units : register_units).push_back(i);
        if (u.owner == SOAK_SHARED) shared.push_back(i);
        if (u.owner != flow) continue;
        if (u.coils)
            (u.count == 1 ? own_coils : own_coil_units).push_back(i);
        else
            (u.count == 1 ? own_singles : u.count == 2 ? own_pairs : own_blocks).push_back(i);
    }
    auto pick = [&](const std::vector<size_t> &from) { return from[rng() % from.size()]; };
    // Ranges of 125 registers across several units: whole units inside one read.
    std::vector<uint16_t> wide_reads;
    for (int m = 0; m < config.tcp_masters; ++m)
        wide_reads.push_back(static_cast<uint16_t>(41001 + 100 * m));
    for (int l = 0; l < SOAK_RTU_LINES; ++l)
        wide_reads.push_back(static_cast<uint16_t>(43001 + 100 * l));
    wide_reads.push_back(41881);

    modbus_t *master = nullptr;
    SoakSession session{};
    int printed = 0;
    while (Clock::now() < config.deadline) {
        if (master == nullptr) {
            if (!soak_board_wait_up(world.board, session)) break;
            master = open_master(world, flow, session, root);
            if (master == nullptr) {
                count_failure(world, session, counts, errno, who.c_str(), "connect", printed);
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(100)); // a pace, not a wait for an event
                continue;
            }
            if (!soak_board_still(world.board, session)) {
                close_master(master);
                continue;
            }
        }
        const unsigned op = rng() % 100;
        const auto start = Clock::now();
        int function;
        const char *what;
        if (op < 20) {
            what = "FC16 block";
            function = write_unit(world, master, session, pick(own_blocks), fresh_tag(rng));
        } else if (op < 34) {
            what = "FC16 pair";
            function = write_unit(world, master, session, pick(own_pairs), fresh_tag(rng));
        } else if (op < 42) {
            what = "FC16 shared pair";
            function = write_unit(world, master, session, pick(shared), fresh_tag(rng));
        } else if (op < 52) {
            what = "FC6";
            function = write_unit(world, master, session, pick(own_singles), fresh_tag(rng));
        } else if (op < 57) {
            what = "FC5";
            function = write_unit(world, master, session, pick(own_coils), fresh_tag(rng));
        } else if (op < 63) {
            what = "FC15";
            function = write_unit(world, master, session, pick(own_coil_units), fresh_tag(rng));
        } else if (op < 73) {
            what = "FC3 own unit";
            const size_t index = rng() % 2   ? pick(own_blocks)
                                 : rng() % 2 ? pick(own_pairs)
                                             : pick(own_singles);
            const SoakUnit &u = config.units[index];
            function = read_checked(world, flow, master, false, u.ref, u.count, who.c_str());
        } else if (op < 83) {
            what = "FC3 unit";
            const SoakUnit &u = config.units[pick(register_units)];
            function = read_checked(world, flow, master, false, u.ref, u.count, who.c_str());
        } else if (op < 88) {
            what = "FC3 125 registers";
            function = read_checked(world, flow, master, false, wide_reads[rng() % wide_reads.size()], 125,
                                    who.c_str());
        } else if (op < 94) {
            what = "FC1";
            const SoakUnit &u = config.units[pick(coil_units)];
            function = read_checked(world, flow, master, true, u.ref, u.count, who.c_str());
        } else if (op < 97) {
            what = "FC4";
            function = read_inputs(world, master, who.c_str());
        } else {
            what = "FC2";
            function = read_discrete(master);
        }
        if (function == 0) {
            const int error = errno;
            count_failure(world, session, counts, error, who.c_str(), what, printed);
            close_master(master);
            continue;
        }
        ++counts.requests;
        ++counts.by_function[function];
        if (tcp)
            soak_latency_add(
                latency,
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    close_master(master);
}

namespace {

std::string zigbee_mode(unsigned n) {
    constexpr const char *modes[] = {"answer", "silent", "bad_status", "bad_checksum", "split"};
    return modes[n % 5];
}

// Checks pairs read through the control interface as 32-bit values: low word first.
void check_control_pairs(SoakWorld &world, uint16_t ref, const json &reply, int count) {
    if (!reply.contains("values") || !reply["values"].is_array() ||
        static_cast<int>(reply["values"].size()) != count) {
        soak_fail(world.failures, SoakFailure::WRONG,
                  "control: GET of pairs at " + std::to_string(ref) + " answered " +
                      reply.dump().substr(0, 200));
        return;
    }
    std::vector<uint16_t> words;
    for (const json &v : reply["values"]) {
        const uint32_t value = v.get<uint32_t>();
        words.push_back(static_cast<uint16_t>(value));
        words.push_back(static_cast<uint16_t>(value >> 16));
    }
    soak_check_read(world, -2, false, ref, words.data(), static_cast<int>(words.size()), "control");
}

void check_control_block(SoakWorld &world, uint16_t ref, const json &reply, int count) {
    if (!reply.contains("values") || !reply["values"].is_array() ||
        static_cast<int>(reply["values"].size()) != count) {
        soak_fail(world.failures, SoakFailure::WRONG,
                  "control: GET of a block at " + std::to_string(ref) + " answered " +
                      reply.dump().substr(0, 200));
        return;
    }
    std::vector<uint16_t> words;
    for (const json &v : reply["values"])
        words.push_back(v.get<uint16_t>());
    soak_check_read(world, -2, false, ref, words.data(), count, "control");
}

} // namespace

void soak_plant_flow(SoakWorld &world, SoakCounts &counts) {
    const SoakConfig &config = world.config;
    std::mt19937 rng(config.seed * 104729u + 17u);
    std::unique_ptr<httplib::Client> client;
    SoakSession session{};
    int printed = 0;
    auto uniform = [&](double low, double high) {
        return low + (high - low) * static_cast<double>(rng() % 10001) / 10000.0;
    };
    while (Clock::now() < config.deadline) {
        if (!client) {
            if (!soak_board_wait_up(world.board, session)) break;
            client = std::make_unique<httplib::Client>("127.0.0.1", session.control_port);
            client->set_keep_alive(true);
            client->set_connection_timeout(std::chrono::milliseconds(config.timeout_ms));
            client->set_read_timeout(std::chrono::milliseconds(config.timeout_ms));
            client->set_write_timeout(std::chrono::milliseconds(config.timeout_ms));
        }
        const unsigned op = rng() % 13;
        std::string path;
        json body; // null for a GET
        int check_count = 0;
        bool pairs = false;
        uint16_t check_ref = 0;
        switch (op) {
        case 0: {
            json levels = json::array();
            for (int i = 0; i < 12; ++i)
                levels.push_back(rng() % 2);
            path = "/api/dido/inputs", body = {{"values", levels}};
            break;
        }
        case 1:
            path = "/api/dido/counters/" + std::to_string(rng() % 4 + 1), body = {{"add", rng() % 100 + 1}};
            break;
        case 2: {
            json list = json::array();
            for (int i = 0; i < 8; ++i)
                list.push_back(rng() % 65536);
            path = "/api/adc", body = {{"counts", list}, {"failing", rng() % 20 == 0}};
            break;
        }
        case 3:
            path = "/api/mains", body = {{"voltage", uniform(0, 311)},
                                         {"current", uniform(0, 14)},
                                         {"frequency", uniform(45, 66)}};
            break;
        case 4:
            path = "/api/temperature", body = {{"celsius", uniform(-40, 85)}, {"answering", rng() % 10 != 0}};
            break;
        case 5:
            path = "/api/can/nodes/" + std::to_string(rng() % 3 + 1);
            body = {{"silent", rng() % 4 == 0},
                    {"delay_ms", rng() % 4 == 0 ? rng() % 400 : 0},
                    {"bad_crc", rng() % 5 == 0}};
            break;
        case 6: {
            const unsigned node = rng() % 3 + 1;
            json values = json::array();
            for (int i = 0; i < (node == 3 ? 8 : 4); ++i)
                values.push_back(node == 2 ? rng() % 2 : rng() % 65536);
            path = "/api/can/nodes/" + std::to_string(node);
            body = {{node == 2 ? "discrete_inputs" : "input_registers", values}};
            break;
        }
        case 7:
            path = "/api/zigbee", body = {{"reply", zigbee_mode(rng())}};
            break;
        case 8:
            path = "/api/metering", body = {{"failing", rng() % 10 == 0}};
            break;
        case 9:
        case 10: {
            // Shared pairs, or one master's own pairs.
            const int m = static_cast<int>(rng() % (config.tcp_masters + 1));
            check_ref = static_cast<uint16_t>(m == config.tcp_masters ? 41901 : 41041 + 100 * m);
            check_count = 8, pairs = true;
            path = "/api/registers/" + std::to_string(check_ref) + "?as=u32&count=8";
            break;
        }
        case 11:
            check_ref = static_cast<uint16_t>(41001 + 100 * (rng() % config.tcp_masters) + 16 * (rng() % 2));
            check_count = 16;
            path = "/api/registers/" + std::to_string(check_ref) + "?count=16";
            break;
        default:
            path = rng() % 2 ? "/api/dido" : "/api/can";
            break;
        }
        const httplib::Result result =
            body.is_null() ? client->Get(path) : client->Put(path, body.dump(), "application/json");
        if (!result) {
            if (!soak_board_still(world.board, session)) {
                ++counts.interrupted;
            } else if (result.error() == httplib::Error::Read ||
                       result.error() == httplib::Error::ConnectionTimeout) {
                ++counts.timeouts;
            } else {
                ++counts.errors;
                if (printed++ < MAX_PRINTED_ERRORS)
                    fprintf(stderr, "ioboard-soak: control: %s failed: %s\n", path.c_str(),
                            httplib::to_string(result.error()).c_str());
            }
            client.reset();
            continue;
        }
        if (result->status != 200) {
            soak_fail(world.failures, SoakFailure::WRONG,
                      "control: " + path + " " + body.dump() + " answered " + std::to_string(result->status) +
                          " " + result->body.substr(0, 200));
            continue;
        }
        ++counts.requests;
        if (check_count > 0) {
            const json reply = json::parse(result->body, nullptr, false);
            if (pairs)
                check_control_pairs(world, check_ref, reply, check_count);
            else
                check_control_block(world, check_ref, reply, check_count);
        }
        // The plant changes at a pace a test rig would, not as fast as the loop can go.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

modbus_t *soak_tcp_connect(uint16_t port, int timeout_ms) {
    modbus_t *master = modbus_new_tcp("127.0.0.1", port);
    if (master == nullptr) return nullptr;
    modbus_set_response_timeout(master, static_cast<uint32_t>(timeout_ms / 1000),
                                static_cast<uint32_t>(timeout_ms % 1000) * 1000);
    if (modbus_connect(master) != 0) {
        modbus_free(master);
        return nullptr;
    }
    return master;
}

bool soak_read_all(modbus_t *master, const std::vector<SoakUnit> &units,
                   std::vector<std::vector<uint16_t>> &values) {
    values.assign(units.size(), {});
    for (size_t i = 0; i < units.size(); ++i) {
        const SoakUnit &unit = units[i];
        values[i].resize(unit.count);
        if (unit.coils) {
            uint8_t bits[64];
            if (modbus_read_bits(master, wire_address(true, unit.ref), unit.count, bits) != unit.count)
                return false;
            for (size_t k = 0; k < unit.count; ++k)
                values[i][k] = bits[k];
        } else if (modbus_read_registers(master, wire_address(false, unit.ref), unit.count,
                                         values[i].data()) != unit.count) {
            return false;
        }
    }
    return true;
}

bool soak_write_units(SoakWorld &world, modbus_t *master, uint64_t generation,
                      const std::vector<size_t> &which) {
    std::mt19937 rng(world.config.seed ^ static_cast<uint32_t>(generation * 2654435761u));
    const SoakSession session{generation, 0, 0};
    for (size_t index : which)
        if (write_unit(world, master, session, index, fresh_tag(rng)) == 0) return false;
    return true;
}

namespace {

constexpr int PIPELINE_DEPTH = 8;

// Receives exactly `count` bytes; 1 done, 0 the peer closed or failed, -1 time-out.
int receive_all(int fd, uint8_t *into, size_t count, int timeout_ms) {
    switch (raw_receive_into(fd, into, count, std::chrono::milliseconds(timeout_ms))) {
    case RawReceive::COMPLETE:
        return 1;
    case RawReceive::CLOSED:
        return 0;
    case RawReceive::TIMED_OUT:
        break;
    }
    return -1;
}

void put16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

struct Pipelined {
    uint16_t transaction;
    uint8_t function;
    uint16_t ref;
    uint16_t count;
};

} // namespace

void soak_pipelined_flow(SoakWorld &world, SoakCounts &counts) {
    const SoakConfig &config = world.config;
    std::mt19937 rng(config.seed * 15485863u + 3u);
    std::vector<size_t> register_units, shared;
    for (size_t i = 0; i < config.units.size(); ++i) {
        if (!config.units[i].coils) register_units.push_back(i);
        if (config.units[i].owner == SOAK_SHARED) shared.push_back(i);
    }
    int fd = -1, printed = 0;
    uint16_t transaction = 0;
    SoakSession session{};
    auto fail = [&](int why, const char *what) {
        if (!soak_board_still(world.board, session))
            ++counts.interrupted;
        else if (why < 0)
            ++counts.timeouts;
        else {
            ++counts.errors;
            if (printed++ < MAX_PRINTED_ERRORS)
                fprintf(stderr, "ioboard-soak: TCP pipelined: %s failed: %s\n", what, strerror(errno));
        }
        close(fd);
        fd = -1;
    };
    while (Clock::now() < config.deadline) {
        if (fd < 0) {
            if (!soak_board_wait_up(world.board, session)) break;
            fd = raw_connect(session.modbus_port, 0, true);
            if (fd < 0) {
                fail(1, "connect");
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(100)); // a pace, not a wait for an event
                continue;
            }
            if (!soak_board_still(world.board, session)) {
                close(fd);
                fd = -1;
                continue;
            }
        }
        // Several ADUs in one segment: reads of any unit and whole writes of the shared pairs.
        std::vector<uint8_t> segment;
        Pipelined sent[PIPELINE_DEPTH];
        for (int k = 0; k < PIPELINE_DEPTH; ++k) {
            const bool write = rng() % 4 == 0;
            const size_t index =
                write ? shared[rng() % shared.size()] : register_units[rng() % register_units.size()];
            const SoakUnit &unit = config.units[index];
            sent[k] = {++transaction, static_cast<uint8_t>(write ? 16 : 3), unit.ref, unit.count};
            put16(segment, sent[k].transaction);
            put16(segment, 0);
            const std::vector<uint16_t> values = soak_unit_values(unit, index, fresh_tag(rng));
            put16(segment, static_cast<uint16_t>(write ? 7 + 2 * unit.count : 6));
            segment.push_back(1);
            segment.push_back(sent[k].function);
            put16(segment, wire_address(false, unit.ref));
            put16(segment, unit.count);
            if (write) {
                segment.push_back(static_cast<uint8_t>(2 * unit.count));
                for (uint16_t v : values)
                    put16(segment, v);
            }
        }
        if (!raw_send_all(fd, segment)) {
            fail(1, "send");
            continue;
        }
        bool ok = true;
        for (int k = 0; ok && k < PIPELINE_DEPTH; ++k) {
            uint8_t header[7];
            int rc = receive_all(fd, header, sizeof header, config.timeout_ms);
            if (rc != 1) {
                fail(rc, "receive");
                ok = false;
                break;
            }
            const uint16_t tid = static_cast<uint16_t>(header[0] << 8 | header[1]);
            const uint16_t length = static_cast<uint16_t>(header[4] << 8 | header[5]);
            uint8_t body[260];
            if (tid != sent[k].transaction || length < 2 || length > sizeof body + 1 ||
                (rc = receive_all(fd, body, length - 1u, config.timeout_ms)) != 1) {
                if (rc != 1) {
                    fail(rc, "receive");
                } else {
                    soak_fail(world.failures, SoakFailure::WRONG,
                              "TCP pipelined: reply " + std::to_string(k + 1) + " has transaction " +
                                  std::to_string(tid) + " and length " + std::to_string(length) + ", sent " +
                                  std::to_string(sent[k].transaction));
                    close(fd);
                    fd = -1;
                }
                ok = false;
                break;
            }
            const size_t expected = sent[k].function == 3 ? 2u + 2u * sent[k].count : 5u;
            if (body[0] != sent[k].function || length - 1u != expected ||
                (sent[k].function == 3 && body[1] != 2 * sent[k].count)) {
                soak_fail(world.failures, SoakFailure::WRONG,
                          "TCP pipelined: reply " + std::to_string(k + 1) + " to FC" +
                              std::to_string(sent[k].function) + " of " + std::to_string(sent[k].count) +
                              " at " + std::to_string(sent[k].ref) + " is function " +
                              std::to_string(body[0]) + ", length " + std::to_string(length));
                close(fd);
                fd = -1;
                ok = false;
                break;
            }
            ++counts.requests;
            ++counts.by_function[sent[k].function];
            if (sent[k].function == 3) {
                uint16_t values[125];
                for (int i = 0; i < sent[k].count; ++i)
                    values[i] = static_cast<uint16_t>(body[2 + 2 * i] << 8 | body[3 + 2 * i]);
                soak_check_read(world, -2, false, sent[k].ref, values, sent[k].count, "TCP pipelined");
            }
        }
    }
    if (fd >= 0) close(fd);
}
