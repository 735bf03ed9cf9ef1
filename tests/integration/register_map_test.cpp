// The checked-in register map (docs/registers.json) against the real ioboard-sim: every listed row
// read over Modbus TCP with its table's function code at its wire address, its type and unit
// checked against a known plant, the read/write rows written and read back, the command rows
// carried out.
#include "modbus_master.h"
#include "tests/support/sim_process.h"
#include "waits.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <modbus/modbus.h>
#include <sstream>

namespace {

using nlohmann::json;

std::string registers_text() {
    std::ifstream in(IOBOARD_REGISTERS_JSON);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<json> registers() {
    const json doc = json::parse(registers_text(), nullptr, false);
    if (doc.is_discarded() || !doc.contains("registers")) return {};
    return doc["registers"].get<std::vector<json>>();
}

const json *row_named(const std::vector<json> &rows, const std::string &name) {
    for (const json &row : rows)
        if (row["name"] == name) return &row;
    return nullptr;
}

// The row's bits or registers, read with its table's function code in pieces a request can carry.
bool read_row(modbus_t *master, const json &row, std::vector<uint16_t> &out) {
    const std::string table = row["table"];
    const int address = row["address"], count = row["count"];
    out.assign(static_cast<size_t>(count), 0);
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, 100);
        int got = -1;
        if (table == "coil" || table == "discrete_input") {
            uint8_t bits[100];
            got = table == "coil" ? modbus_read_bits(master, address + done, n, bits)
                                  : modbus_read_input_bits(master, address + done, n, bits);
            for (int i = 0; i < got; ++i)
                out[static_cast<size_t>(done + i)] = bits[i];
        } else {
            got = table == "input_register"
                      ? modbus_read_input_registers(master, address + done, n, out.data() + done)
                      : modbus_read_registers(master, address + done, n, out.data() + done);
        }
        if (got != n) return false;
        done += n;
    }
    return true;
}

bool write_row(modbus_t *master, const json &row, const std::vector<uint16_t> &values) {
    const int address = row["address"];
    const int count = static_cast<int>(values.size());
    if (row["table"] == "coil") {
        std::vector<uint8_t> bits(values.begin(), values.end());
        return modbus_write_bits(master, address, count, bits.data()) == count;
    }
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, 100);
        if (modbus_write_registers(master, address + done, n, values.data() + done) != n) return false;
        done += n;
    }
    return true;
}

uint16_t read_one(modbus_t *master, const json &row) {
    std::vector<uint16_t> v;
    return read_row(master, row, v) ? v[0] : 0xFFFF;
}

// A 32-bit row's value: the lower address holds the low word.
uint32_t low_word_first(const std::vector<uint16_t> &v) {
    return static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 16;
}

// The plant the board is started on: known values for every row it publishes.
constexpr int ANALOG_COUNT = 32424; // 12 mA under the default calibration: scaled 30000
const std::vector<int> DIGITAL_INPUTS = {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1};
const std::vector<int> NODE1_INPUTS = {11, 12, 13, 14};
const std::vector<int> NODE2_INPUTS = {1, 0, 1, 1};
const std::vector<int> NODE3_INPUTS = {31, 32, 33, 34, 35, 36, 37, 38};
const std::vector<int> MAC = {0x02, 0x49, 0x4F, 0x42, 0x00, 0x01}; // the sim's default eth0 address
constexpr uint32_t COUNTER_BASE = 70000;                           // above 16 bits, so the word order shows

int index_after(const std::string &name, const std::string &prefix) {
    return std::stoi(name.substr(prefix.size()));
}

// What a read-only row must hold once the board has published the plant; empty when it does.
std::string check_published(const json &row, const std::vector<uint16_t> &v) {
    const std::string name = row["name"], type = row["type"], unit = row["unit"];
    const double scale = row["scale"];
    auto expect = [&](bool ok, const std::string &what) { return ok ? "" : name + ": " + what; };
    if (type == "bit") {
        if (v[0] > 1) return name + ": a bit reads " + std::to_string(v[0]);
        if (name.starts_with("CAN2_DI"))
            return expect(v[0] == NODE2_INPUTS[index_after(name, "CAN2_DI")], "node 2");
        return "";
    }
    if (type == "float32") {
        const float x = std::bit_cast<float>(low_word_first(v));
        if (!std::isfinite(x)) return name + ": not a finite float";
        const std::map<std::string, std::pair<double, double>> plant = {
            {"V", {230.0, 0.05}},   {"A", {5.0, 0.005}}, {"kW", {1.15, 0.001}},
            {"kvar", {0.0, 0.001}}, {"", {1.0, 0.001}}, // power factor
            {"°C", {25.0, 0.01}}};
        const auto it = plant.find(unit);
        if (it == plant.end()) return name + ": no plant value for unit '" + unit + "'";
        return expect(std::fabs(x / scale - it->second.first) <= it->second.second,
                      "reads " + std::to_string(x) + " " + unit + ", the plant gives " +
                          std::to_string(it->second.first));
    }
    if (type == "u32") {
        if (name.starts_with("COUNTER") && name.ends_with("_TOTAL"))
            return expect(low_word_first(v) ==
                              COUNTER_BASE + static_cast<uint32_t>(index_after(name, "COUNTER")),
                          "total " + std::to_string(low_word_first(v)));
        return name + ": no plant value";
    }
    if (type != "u16") return "";
    const uint16_t x = v[0];
    if (name.starts_with("AI") && name.ends_with("_RAW")) return expect(x == ANALOG_COUNT, "raw count");
    if (name.starts_with("AI"))
        return expect(unit == "mA" && std::fabs(x / scale - 12.0) < 0.001,
                      "reads " + std::to_string(x / scale) + " mA");
    if (name.starts_with("DI"))
        return expect(x == DIGITAL_INPUTS[index_after(name, "DI") - 1], "digital input");
    if (name.starts_with("CAN1_IR")) return expect(x == NODE1_INPUTS[index_after(name, "CAN1_IR")], "node 1");
    if (name.starts_with("CAN3_IR")) return expect(x == NODE3_INPUTS[index_after(name, "CAN3_IR")], "node 3");
    if (name.starts_with("MAC")) return expect(x == MAC[index_after(name, "MAC") - 1], "MAC byte");
    if (name == "ZIGBEE_STATE") return expect(x == 1, "the module answers in API mode");
    if (name.starts_with("COUNTER") && name.ends_with("_RATE")) return ""; // moves with the pulses
    const std::map<std::string, std::pair<int, int>> clock = {
        {"CLOCK_YEAR", {0, 255}},  {"CLOCK_MONTH", {1, 12}}, {"CLOCK_DAY", {1, 31}},
        {"CLOCK_WEEKDAY", {0, 6}}, {"CLOCK_HOUR", {0, 23}},  {"CLOCK_MINUTE", {0, 59}},
        {"CLOCK_SECOND", {0, 60}}};
    const auto it = clock.find(name);
    if (it != clock.end()) return expect(x >= it->second.first && x <= it->second.second, "out of range");
    return name + ": no plant value";
}

class RegisterMap : public ::testing::Test {
  protected:
    void SetUp() override {
        rows = registers();
        ASSERT_FALSE(rows.empty()) << IOBOARD_REGISTERS_JSON << " has no rows";
        sim = SimProcess::start_sim(root.path(), {"--analog-count", std::to_string(ANALOG_COUNT)});
        master = connect_master(*sim);
        ASSERT_TRUE(master);
    }

    TempDir root;
    std::vector<json> rows;
    std::unique_ptr<SimProcess> sim;
    Master master;
};

TEST_F(RegisterMap, TheControlInterfaceServesTheCheckedInJson) {
    httplib::Client client("127.0.0.1", sim->control_port());
    const auto res = client.Get("/api/map");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == registers_text()) << "GET /api/map differs from docs/registers.json";
}

TEST_F(RegisterMap, EveryReadOnlyRowHoldsThePlantInItsTypeAndUnit) {
    sim->put("/api/dido/inputs", {{"values", DIGITAL_INPUTS}});
    sim->put("/api/can/nodes/1", {{"input_registers", NODE1_INPUTS}});
    sim->put("/api/can/nodes/2", {{"discrete_inputs", NODE2_INPUTS}});
    sim->put("/api/can/nodes/3", {{"input_registers", NODE3_INPUTS}});
    // After the inputs: DI1..DI4 going on count pulses.
    for (uint32_t n = 1; n <= 4; ++n)
        sim->put("/api/dido/counters/" + std::to_string(n), {{"value", COUNTER_BASE + n}});

    std::string why;
    const bool published = eventually(
        [&] {
            for (const json &row : rows) {
                if (row["access"] != "read") continue;
                std::vector<uint16_t> v;
                if (!read_row(master.get(), row, v)) {
                    why = row["name"].get<std::string>() + ": the read failed";
                    return false;
                }
                why = check_published(row, v);
                if (!why.empty()) return false;
            }
            return true;
        },
        20s);
    EXPECT_TRUE(published) << why;
}

// What the documents tell every master: any unit identifier is answered, broadcast 0 included, and
// an address outside the tables reads 0 and takes a write without an exception, while an untagged
// address inside them is a plain word that keeps what a master writes.
TEST_F(RegisterMap, EveryUnitIsAnsweredAndAddressesOutsideTheMapReadZero) {
    const json *speed = row_named(rows, "RS485_1_SPEED");
    ASSERT_TRUE(speed);
    ASSERT_TRUE(write_row(master.get(), *speed, {4800}));
    for (const int unit : {0, 1, 17, 247, 255}) {
        ASSERT_EQ(modbus_set_slave(master.get(), unit), 0);
        EXPECT_EQ(read_one(master.get(), *speed), 4800) << "unit " << unit;
    }
    uint16_t word = 0xFFFF;
    EXPECT_EQ(modbus_write_register(master.get(), 9999, 77), 1); // 50000: past the holding table
    EXPECT_EQ(modbus_read_registers(master.get(), 9999, 1, &word), 1);
    EXPECT_EQ(word, 0);
    word = 0xFFFF;
    EXPECT_EQ(modbus_read_input_registers(master.get(), 1024, 1, &word), 1); // 31025
    EXPECT_EQ(word, 0);
    for (const int address : {299, 9998}) { // 40300 and 49999: no tag, inside the holding table
        ASSERT_EQ(modbus_write_register(master.get(), address, 4321), 1);
        word = 0;
        EXPECT_EQ(modbus_read_registers(master.get(), address, 1, &word), 1);
        EXPECT_EQ(word, 4321) << "address " << address;
    }
}

// A master's value stays in every read/write row. The row that shares its register with a command
// (40201, the voice prompt) is left to the command test.
TEST_F(RegisterMap, ReadWriteRowsKeepWhatAMasterWrites) {
    auto shares_a_command = [&](const json &row) {
        for (const json &other : rows)
            if (other["access"] == "command" && other["table"] == row["table"] &&
                other["address"] == row["address"])
                return true;
        return false;
    };
    for (const json &row : rows) {
        if (row["access"] != "read_write" || shares_a_command(row)) continue;
        const std::string name = row["name"];
        SCOPED_TRACE(name);
        std::vector<uint16_t> before, written, after;
        ASSERT_TRUE(read_row(master.get(), row, before));
        for (size_t i = 0; i < before.size(); ++i)
            written.push_back(row["type"] == "bit" ? uint16_t(before[i] ^ 1)
                                                   : uint16_t(0xA500 + int(row["address"]) + int(i)));
        ASSERT_TRUE(write_row(master.get(), row, written));
        ASSERT_TRUE(read_row(master.get(), row, after));
        EXPECT_EQ(after, written);
        ASSERT_TRUE(write_row(master.get(), row, before));
    }
    // What goes to a CAN node reaches it: node 1's holding register 1 takes 40202.
    const json *hr1 = row_named(rows, "CAN1_HR1");
    ASSERT_TRUE(hr1);
    ASSERT_TRUE(write_row(master.get(), *hr1, {4242}));
    EXPECT_TRUE(
        eventually([&] { return sim->get("/api/can/nodes/1")["holding_registers"][1] == 4242; }, 10s));
}

// Each command is written as a master would, and its effect awaited.
TEST_F(RegisterMap, CommandRowsDoWhatTheySay) {
    ASSERT_TRUE(wait_for_supervision_loop(*sim));
    for (const json &row : rows) {
        if (row["access"] == "command") {
            EXPECT_EQ(read_one(master.get(), row), 0) << row["name"] << " at rest";
        }
    }

    // Line settings: 19200 bit/s, 8 data bits, one stop bit, even parity on RS-485-2. A
    // pseudo-terminal keeps 8 bits without a parity bit whatever is asked; the parity code shows in
    // input parity checking, which the default (code 4) leaves off.
    for (const auto &[name, value] : std::vector<std::pair<std::string, uint16_t>>{{"RS485_2_SPEED", 19200},
                                                                                   {"RS485_2_DATA_BITS", 3},
                                                                                   {"RS485_2_STOP_BITS", 0},
                                                                                   {"RS485_2_PARITY", 0}}) {
        ASSERT_TRUE(row_named(rows, name)) << name;
        ASSERT_TRUE(write_row(master.get(), *row_named(rows, name), {value}));
    }
    const json *line_trigger = row_named(rows, "RS485_2_LINE_TRIGGER");
    ASSERT_TRUE(line_trigger);
    ASSERT_TRUE(write_row(master.get(), *line_trigger, {1}));
    json line;
    EXPECT_TRUE(eventually(
        [&] {
            line = sim->get("/api/serial")["lines"][1];
            return read_one(master.get(), *line_trigger) == 0 && line["settings"]["speed"] == 19200 &&
                   line["settings"]["inpck"] == true && line["settings"]["stop_bits"] == 1;
        },
        10s))
        << line.dump();

    // Clock: 2024-02-29 12:00:00, a Thursday (weekday 4 whatever was written).
    const std::vector<uint16_t> fields = {24, 2, 29, 0, 12, 0, 0};
    const json *clock_trigger = row_named(rows, "CLOCK_SET_TRIGGER");
    ASSERT_TRUE(clock_trigger);
    const int first_field = int((*clock_trigger)["address"]) + 1;
    ASSERT_EQ(modbus_write_registers(master.get(), first_field, 7, fields.data()), 7);
    ASSERT_TRUE(write_row(master.get(), *clock_trigger, {1}));
    const char *published[] = {"CLOCK_YEAR", "CLOCK_MONTH", "CLOCK_DAY", "CLOCK_WEEKDAY"};
    const uint16_t expected[] = {24, 2, 29, 4};
    EXPECT_TRUE(eventually(
        [&] {
            if (read_one(master.get(), *clock_trigger) != 0) return false;
            for (int k = 0; k < 4; ++k)
                if (read_one(master.get(), *row_named(rows, published[k])) != expected[k]) return false;
            return true;
        },
        10s));

    // Voice prompt: the greeting goes out on RS-485-4 and the register reads 0 again.
    const json *voice = row_named(rows, "VOICE_PROMPT");
    ASSERT_TRUE(voice);
    ASSERT_TRUE(write_row(master.get(), *voice, {7}));
    EXPECT_TRUE(eventually(
        [&] { return read_one(master.get(), *voice) == 0 && !sim->get("/api/voice")["frames"].empty(); },
        10s));

    // Clear-all wipes the whole map, command and setting registers and both calibration images
    // included. Marks first where nothing else writes: a coil, a setting, both images' ends.
    const json *clear = row_named(rows, "CLEAR_ALL");
    const json *speed = row_named(rows, "RS485_1_SPEED");
    const json *ai_image = row_named(rows, "AI_CALIBRATION");
    const json *meter_image = row_named(rows, "METER_CALIBRATION");
    const json *coil = row_named(rows, "DO7");
    ASSERT_TRUE(clear && speed && ai_image && meter_image && coil);
    std::vector<uint16_t> ai_marks((*ai_image)["count"].get<size_t>(), 0xBEEF);
    std::vector<uint16_t> meter_marks((*meter_image)["count"].get<size_t>(), 0x1234);
    ASSERT_TRUE(write_row(master.get(), *ai_image, ai_marks));
    ASSERT_TRUE(write_row(master.get(), *meter_image, meter_marks));
    ASSERT_TRUE(write_row(master.get(), *speed, {9600}));
    ASSERT_TRUE(write_row(master.get(), *coil, {1}));
    ASSERT_TRUE(write_row(master.get(), *clear, {165}));
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<uint16_t> ai, meter;
            return read_one(master.get(), *clear) == 0 && read_one(master.get(), *speed) == 0 &&
                   read_one(master.get(), *coil) == 0 && read_row(master.get(), *ai_image, ai) &&
                   ai == std::vector<uint16_t>(ai.size(), 0) && read_row(master.get(), *meter_image, meter) &&
                   meter == std::vector<uint16_t>(meter.size(), 0);
        },
        10s));
}

} // namespace
