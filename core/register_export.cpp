// Writes the register table as Markdown, CSV and JSON text.
#include "core/register_export.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

std::string number(uint32_t value) {
    return std::to_string(value);
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// RFC 4180: a field with a comma, a quote or a line end is quoted, its quotes doubled.
std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A Markdown table cell: a vertical bar would end the cell.
std::string md_cell(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

std::string type_text(RegisterType type) {
    const char *order = register_word_order(type);
    return order == nullptr ? register_type_name(type)
                            : std::string(register_type_name(type)) + ", low word first";
}

const char *table_heading(RegisterTable table) {
    switch (table) {
    case RegisterTable::coil:
        return "Coils (read with function 1, write with 5 or 15)";
    case RegisterTable::discrete_input:
        return "Discrete inputs (read with function 2)";
    case RegisterTable::input_register:
        return "Input registers (read with function 4)";
    case RegisterTable::holding_register:
        return "Holding registers (read with function 3, write with 6 or 16)";
    }
    return "";
}

constexpr const char *MARKDOWN_HEAD =
    "# Register map\n"
    "\n"
    "Generated from the board's register table (core/register_table.h) by scripts/generate-docs; do not\n"
    "edit. The same rows are in [registers.csv](registers.csv) and [registers.json](registers.json), and\n"
    "the simulated board serves the JSON at `GET /api/map`.\n"
    "\n"
    "- **Address** is the zero-based address on the wire (what pymodbus and libmodbus take, and what\n"
    "  mbpoll takes with `-0`); **reference** is the one-based number the board names it by: the\n"
    "  table's first reference (1, 10001, 30001, 40001) plus the address.\n"
    "- Every unit identifier is answered on every port, broadcast 0 included; there are no exception\n"
    "  responses: an address outside the tables (past coil 4096, discrete input 14096, input register\n"
    "  31024 or holding register 49999) reads 0 and a write to it is dropped. An address inside them\n"
    "  without a row below is a plain FRAM word: it reads what was last written there and keeps what a\n"
    "  master writes.\n"
    "- 32-bit values (u32, float32) are two registers, low word first; floats are IEEE-754 single\n"
    "  precision. The engineering value is the raw value divided by **scale**.\n"
    "- **Access**: read, the board writes it (a master's write to a holding register is overwritten);\n"
    "  read/write, a master's value stays and is used; command, a master writes it to make the board act.\n"
    "- Everything lives in the FRAM and survives restarts, the command registers included: a command\n"
    "  left pending is carried out after the next start.\n"
    "- Two places carry two meanings: coils 1..4 drive DO1..DO4 and go to CAN node 2; holding 40201 is\n"
    "  the voice prompt and goes to CAN node 1.\n";

// The text of the placeholder {field} in a row's name or description for its tag k: n, n+D, n-D,
// ref, ref+D (D one digit) or word; nothing for any other field.
std::optional<std::string> placeholder(const std::string &field, const RegisterRow &row, uint16_t k,
                                       bool in_name) {
    if (field == "word") {
        if (k >= row.words.size()) return std::nullopt;
        return in_name ? row.words[k].name : row.words[k].text;
    }
    const size_t sign = field.find_first_of("+-");
    int offset = 0;
    if (sign != std::string::npos) {
        if (field.size() != sign + 2 || field[sign + 1] < '0' || field[sign + 1] > '9') return std::nullopt;
        offset = (field[sign] == '+' ? 1 : -1) * (field[sign + 1] - '0');
    }
    const std::string base = field.substr(0, sign);
    if (base == "n") return std::to_string(row.first + k + offset);
    if (base == "ref") return std::to_string(register_row_reference(row, k) + offset);
    return std::nullopt;
}

// A row's name or description for its tag k, its placeholders replaced; an unknown one stays as
// it is written.
std::string expand(const char *pattern, const RegisterRow &row, uint16_t k, bool in_name) {
    std::string out;
    for (const char *p = pattern; *p != '\0';) {
        const char *close = *p == '{' ? std::strchr(p, '}') : nullptr;
        if (close == nullptr) {
            out += *p++;
            continue;
        }
        out += placeholder(std::string(p + 1, close), row, k, in_name).value_or(std::string(p, close + 1));
        p = close + 1;
    }
    return out;
}

} // namespace

std::vector<RegisterTag> register_tags() {
    std::vector<RegisterTag> tags;
    for (const RegisterRow &row : register_table) {
        const RegisterTable table = register_table_of(row.reference);
        for (uint16_t k = 0; k < register_row_tags(row); ++k) {
            const uint16_t reference = register_row_reference(row, k);
            tags.push_back({expand(row.name, row, k, true), table, reference,
                            static_cast<uint16_t>(reference - register_table_first(table)),
                            register_row_count(row), row.type, row.unit, row.scale, row.access,
                            expand(row.description, row, k, false)});
        }
    }
    std::stable_sort(tags.begin(), tags.end(), [](const RegisterTag &a, const RegisterTag &b) {
        return a.table != b.table ? a.table < b.table : a.reference < b.reference;
    });
    return tags;
}

const char *register_table_name(RegisterTable table) {
    switch (table) {
    case RegisterTable::coil:
        return "coil";
    case RegisterTable::discrete_input:
        return "discrete_input";
    case RegisterTable::input_register:
        return "input_register";
    case RegisterTable::holding_register:
        return "holding_register";
    }
    return "";
}

const char *register_type_name(RegisterType type) {
    switch (type) {
    case RegisterType::bit:
        return "bit";
    case RegisterType::u16:
        return "u16";
    case RegisterType::u32:
        return "u32";
    case RegisterType::float32:
        return "float32";
    case RegisterType::bytes:
        return "bytes";
    }
    return "";
}

const char *register_access_name(RegisterAccess access) {
    switch (access) {
    case RegisterAccess::read:
        return "read";
    case RegisterAccess::read_write:
        return "read_write";
    case RegisterAccess::command:
        return "command";
    }
    return "";
}

const char *register_word_order(RegisterType type) {
    return type == RegisterType::u32 || type == RegisterType::float32 ? "low_word_first" : nullptr;
}

std::string register_map_markdown() {
    std::string out = MARKDOWN_HEAD;
    bool first_row = true;
    RegisterTable current = RegisterTable::coil;
    for (const RegisterTag &row : register_tags()) {
        if (first_row || row.table != current) {
            out += "\n## ";
            out += table_heading(row.table);
            out += "\n\n| Name | Address | Reference | Count | Type | Unit | Scale | Access | Description |\n"
                   "|---|---|---|---|---|---|---|---|---|\n";
            current = row.table;
            first_row = false;
        }
        out += "| " + md_cell(row.name) + " | " + number(row.address) + " | " + number(row.reference) +
               " | " + number(row.count) + " | " + type_text(row.type) + " | " + md_cell(row.unit) + " | " +
               number(row.scale) + " | " + register_access_name(row.access) + " | " +
               md_cell(row.description) + " |\n";
    }
    return out;
}

std::string register_map_csv() {
    std::string out = "name,table,reference,address,count,type,word_order,unit,scale,access,description\n";
    for (const RegisterTag &row : register_tags()) {
        const char *order = register_word_order(row.type);
        out += csv_field(row.name) + "," + register_table_name(row.table) + "," + number(row.reference) +
               "," + number(row.address) + "," + number(row.count) + "," + register_type_name(row.type) +
               "," + (order == nullptr ? "" : order) + "," + csv_field(row.unit) + "," + number(row.scale) +
               "," + register_access_name(row.access) + "," + csv_field(row.description) + "\n";
    }
    return out;
}

std::string register_map_json() {
    std::string out = "{\"registers\": [\n";
    const std::vector<RegisterTag> tags = register_tags();
    for (size_t i = 0; i < tags.size(); ++i) {
        const RegisterTag &row = tags[i];
        const char *order = register_word_order(row.type);
        out += std::string("  {\"name\": ") + json_string(row.name) +
               ", \"table\": " + json_string(register_table_name(row.table)) +
               ", \"reference\": " + number(row.reference) + ", \"address\": " + number(row.address) +
               ", \"count\": " + number(row.count) +
               ", \"type\": " + json_string(register_type_name(row.type)) +
               ", \"word_order\": " + (order == nullptr ? std::string("null") : json_string(order)) +
               ", \"unit\": " + json_string(row.unit) + ", \"scale\": " + number(row.scale) +
               ", \"access\": " + json_string(register_access_name(row.access)) +
               ", \"description\": " + json_string(row.description) + "}";
        out += i + 1 < tags.size() ? ",\n" : "\n";
    }
    return out + "]}\n";
}
