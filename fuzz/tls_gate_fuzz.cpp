// Fuzzes the secure port's rights gate in front of the engine: the first byte is the role's rights,
// the rest a stream of request ADUs. Every request is refused, or every register it changed is one
// the role may write; a refused request changes nothing. The registers a role may not write are
// listed here, apart from the table the gate reads.
#include "core/register_table.h"
#include "core/regmap.h"
#include "modbus/tcp_stream.h"
#include "modbus/tls_rights.h"

#include <cstdlib>
#include <cstring>

namespace {

alignas(8) uint8_t fram[FRAM_SIZE];
alignas(8) uint8_t before[FRAM_SIZE];
alignas(8) uint8_t pattern[FRAM_SIZE];
uint8_t reply[TCP_REPLY_CAPACITY];
constexpr size_t TABLES_END = FRAM_HOLDING_OFFSET + 2 * size_t{HOLDING_COUNT};

void check(bool condition) {
    if (!condition) abort();
}

// The rights a change of holding register `index` needs.
uint8_t holding_rights(uint32_t index) {
    const uint32_t reference = REF_HOLDING_FIRST + index;
    uint8_t rights = TLS_RIGHT_WRITE;
    if (reference == REF_CLEAR_ALL || reference == REF_CLOCK_COMMAND || reference == REF_VOICE_PROMPT)
        rights |= TLS_RIGHT_COMMAND;
    for (uint32_t port = 0; port < 5; ++port)
        if (reference == REF_LINE_COMMAND_BASE + port * LINE_COMMAND_STRIDE) rights |= TLS_RIGHT_COMMAND;
    if (reference >= REF_AI_CAL_IMAGE && reference < REF_METER_CAL_IMAGE + 84)
        rights |= TLS_RIGHT_CALIBRATION;
    return rights;
}

uint8_t gate_check(const void *context, const uint8_t *request, uint16_t length) {
    const uint8_t rights = *static_cast<const uint8_t *>(context);
    return (tls_request_rights(request, length) & ~rights) != 0 ? TLS_REFUSAL_EXCEPTION : 0;
}

uint16_t be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// A pattern no fuzzed write is likely to repeat everywhere, so that a write shows as a change.
bool make_pattern() {
    for (size_t i = 0; i < FRAM_SIZE; ++i)
        pattern[i] = static_cast<uint8_t>(i * 151 + 89);
    std::memcpy(fram, pattern, FRAM_SIZE);
    regmap_bind(fram);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = make_pattern();
    (void)ready;
    if (size < 1 || size > 4096) return 0;
    const uint8_t rights = data[0] & TLS_RIGHTS_ALL;
    const TcpRequestGate gate = {gate_check, &rights};
    std::memcpy(fram, pattern, TABLES_END);
    const uint8_t *stream = data + 1;
    size_t left = size - 1;
    // One ADU at a time, so that each one's changes are judged against that one's refusal.
    while (left >= MBAP_HEADER_LENGTH) {
        const uint16_t field = be16(stream + 4);
        if (field < MBAP_LENGTH_MIN || field > MBAP_LENGTH_MAX || left < MBAP_HEADER_LENGTH + field) break;
        const auto adu_length = static_cast<uint16_t>(MBAP_HEADER_LENGTH + field);
        std::memcpy(before, fram, TABLES_END);
        const TcpWalk walk = tcp_respond(stream, reply, adu_length, TCP_REPLY_CAPACITY, &gate);
        check(walk.consumed == adu_length && !walk.bad_length);
        const bool refused = walk.reply_length == MBAP_HEADER_LENGTH + 3 && (reply[7] & 0x80) != 0 &&
                             reply[8] == TLS_REFUSAL_EXCEPTION;
        if (std::memcmp(before, fram, TABLES_END) != 0) {
            check(!refused);
            for (uint32_t i = 0; i < HOLDING_COUNT; ++i) {
                const size_t at = FRAM_HOLDING_OFFSET + 2 * i;
                if (std::memcmp(before + at, fram + at, 2) != 0) check((holding_rights(i) & ~rights) == 0);
            }
            if (std::memcmp(before + FRAM_COILS_OFFSET, fram + FRAM_COILS_OFFSET,
                            FRAM_DISCRETE_OFFSET - FRAM_COILS_OFFSET) != 0)
                check((rights & TLS_RIGHT_WRITE) != 0);
            // No request writes discrete inputs or input registers.
            check(std::memcmp(before + FRAM_DISCRETE_OFFSET, fram + FRAM_DISCRETE_OFFSET,
                              FRAM_HOLDING_OFFSET - FRAM_DISCRETE_OFFSET) == 0);
        }
        stream += adu_length;
        left -= adu_length;
    }
    // Nothing reaches past the tables.
    check(std::memcmp(pattern + TABLES_END, fram + TABLES_END, FRAM_SIZE - TABLES_END) == 0);
    return 0;
}
