// The register map over the mapped FRAM image: binding, clear-all and the accessors.
#include "core/regmap.h"

#include <atomic>
#include <bit>

static_assert(std::endian::native == std::endian::little, "the FRAM image is little-endian");

RegisterMap regmap = {};

namespace {

std::recursive_mutex map_mutex;
std::atomic<bool> map_bound{false};

uint16_t word_load(const uint16_t *word) {
    return std::atomic_ref<uint16_t>(*const_cast<uint16_t *>(word)).load(std::memory_order_relaxed);
}

void word_store(uint16_t *word, uint16_t value) {
    std::atomic_ref<uint16_t>(*word).store(value, std::memory_order_relaxed);
}

// The table index of a number: a reference number has the table's base taken off (modulo 65536).
uint16_t table_index(uint16_t number, AddressMode mode, uint16_t first_ref) {
    return mode == REFERENCE ? static_cast<uint16_t>(number - first_ref) : number;
}

uint16_t bit_get(const uint16_t *table, uint16_t count, uint16_t index) {
    if (table == nullptr || index >= count) return 0;
    return static_cast<uint16_t>((unsigned{word_load(&table[index / 16])} >> (index % 16)) & 1u);
}

// An atomic OR or AND, so concurrent writers of other bits in the same word lose nothing.
void bit_put(uint16_t *table, uint16_t count, uint16_t index, uint16_t value) {
    if (table == nullptr || index >= count || value > 1) return;
    std::atomic_ref<uint16_t> word(table[index / 16]);
    const uint16_t mask = static_cast<uint16_t>(1u << (index % 16));
    if (value == 1)
        word.fetch_or(mask, std::memory_order_relaxed);
    else
        word.fetch_and(static_cast<uint16_t>(~mask), std::memory_order_relaxed);
}

uint16_t register_get(const uint16_t *table, uint16_t count, uint16_t index) {
    if (table == nullptr || index >= count) return 0;
    return word_load(&table[index]);
}

void register_put(uint16_t *table, uint16_t count, uint16_t index, uint16_t value) {
    if (table == nullptr || index >= count) return;
    word_store(&table[index], value);
}

void words_clear(uint16_t *table, size_t words) {
    for (size_t i = 0; i < words; ++i)
        word_store(&table[i], 0);
}

bool in_range(uint16_t ref, uint16_t first, uint16_t count) {
    return ref >= first && ref - first < count;
}

} // namespace

void regmap_bind(void *base) {
    auto *bytes = static_cast<uint8_t *>(base);
    regmap.coils = reinterpret_cast<uint16_t *>(bytes + FRAM_COILS_OFFSET);
    regmap.discrete_inputs = reinterpret_cast<uint16_t *>(bytes + FRAM_DISCRETE_OFFSET);
    regmap.input_registers = reinterpret_cast<uint16_t *>(bytes + FRAM_INPUT_OFFSET);
    regmap.holding_registers = reinterpret_cast<uint16_t *>(bytes + FRAM_HOLDING_OFFSET);
    regmap.ai_calibration = bytes + FRAM_AI_CAL_OFFSET;
    regmap.meter_calibration = bytes + FRAM_METER_CAL_OFFSET;
    map_bound.store(true, std::memory_order_release);
}

bool regmap_is_bound() {
    return map_bound.load(std::memory_order_acquire);
}

std::recursive_mutex &regmap_mutex() {
    return map_mutex;
}

void regmap_clear() {
    if (regmap.coils == nullptr) return;
    RegmapLock lock(map_mutex);
    words_clear(regmap.coils, COIL_COUNT / 16);
    words_clear(regmap.discrete_inputs, DISCRETE_COUNT / 16);
    words_clear(regmap.input_registers, INPUT_COUNT);
    words_clear(regmap.holding_registers, HOLDING_COUNT);
}

uint16_t coil_get(uint16_t number, AddressMode mode) {
    return bit_get(regmap.coils, COIL_COUNT, table_index(number, mode, REF_COIL_FIRST));
}
void coil_put(uint16_t number, uint16_t value, AddressMode mode) {
    bit_put(regmap.coils, COIL_COUNT, table_index(number, mode, REF_COIL_FIRST), value);
}
uint16_t discrete_get(uint16_t number, AddressMode mode) {
    return bit_get(regmap.discrete_inputs, DISCRETE_COUNT, table_index(number, mode, REF_DISCRETE_FIRST));
}
void discrete_put(uint16_t number, uint16_t value, AddressMode mode) {
    bit_put(regmap.discrete_inputs, DISCRETE_COUNT, table_index(number, mode, REF_DISCRETE_FIRST), value);
}
uint16_t input_get(uint16_t number, AddressMode mode) {
    return register_get(regmap.input_registers, INPUT_COUNT, table_index(number, mode, REF_INPUT_FIRST));
}
void input_put(uint16_t number, uint16_t value, AddressMode mode) {
    register_put(regmap.input_registers, INPUT_COUNT, table_index(number, mode, REF_INPUT_FIRST), value);
}
uint16_t holding_get(uint16_t number, AddressMode mode) {
    return register_get(regmap.holding_registers, HOLDING_COUNT,
                        table_index(number, mode, REF_HOLDING_FIRST));
}
void holding_put(uint16_t number, uint16_t value, AddressMode mode) {
    register_put(regmap.holding_registers, HOLDING_COUNT, table_index(number, mode, REF_HOLDING_FIRST),
                 value);
}

uint16_t ref_read(uint16_t ref) {
    if (in_range(ref, REF_COIL_FIRST, COIL_COUNT)) return coil_get(ref, REFERENCE);
    if (in_range(ref, REF_DISCRETE_FIRST, DISCRETE_COUNT)) return discrete_get(ref, REFERENCE);
    if (in_range(ref, REF_INPUT_FIRST, INPUT_COUNT)) return input_get(ref, REFERENCE);
    if (in_range(ref, REF_HOLDING_FIRST, HOLDING_COUNT)) return holding_get(ref, REFERENCE);
    return 0;
}

void ref_write(uint16_t ref, uint16_t value) {
    if (in_range(ref, REF_COIL_FIRST, COIL_COUNT))
        coil_put(ref, value, REFERENCE);
    else if (in_range(ref, REF_DISCRETE_FIRST, DISCRETE_COUNT))
        discrete_put(ref, value, REFERENCE);
    else if (in_range(ref, REF_INPUT_FIRST, INPUT_COUNT))
        input_put(ref, value, REFERENCE);
    else if (in_range(ref, REF_HOLDING_FIRST, HOLDING_COUNT))
        holding_put(ref, value, REFERENCE);
}

void ref_write32(uint16_t ref, uint32_t value, WordOrder order) {
    void (*put)(uint16_t, uint16_t, AddressMode);
    if (in_range(ref, REF_INPUT_FIRST, INPUT_COUNT))
        put = input_put;
    else if (in_range(ref, REF_HOLDING_FIRST, HOLDING_COUNT))
        put = holding_put;
    else
        return;
    const auto high = static_cast<uint16_t>(value >> 16);
    const auto low = static_cast<uint16_t>(value);
    RegmapLock lock(map_mutex);
    // The second half passes its own range test: past the table's end it is dropped.
    put(ref, order == HIGH_WORD_FIRST ? high : low, REFERENCE);
    put(static_cast<uint16_t>(ref + 1), order == HIGH_WORD_FIRST ? low : high, REFERENCE);
}

uint32_t ref_read32(uint16_t ref, WordOrder order) {
    uint16_t (*get)(uint16_t, AddressMode);
    if (in_range(ref, REF_INPUT_FIRST, INPUT_COUNT))
        get = input_get;
    else if (in_range(ref, REF_HOLDING_FIRST, HOLDING_COUNT))
        get = holding_get;
    else
        return 0;
    RegmapLock lock(map_mutex);
    const uint32_t first = get(ref, REFERENCE);
    const uint32_t second = get(static_cast<uint16_t>(ref + 1), REFERENCE);
    return order == HIGH_WORD_FIRST ? (first << 16) | second : (second << 16) | first;
}

void regmap_bytes_read(const uint8_t *image, uint8_t *out, size_t count) {
    RegmapLock lock(map_mutex);
    const auto *words = reinterpret_cast<const uint16_t *>(image);
    for (size_t i = 0; i < count; i += 2) {
        const uint16_t word = word_load(&words[i / 2]);
        out[i] = static_cast<uint8_t>(word);
        if (i + 1 < count) out[i + 1] = static_cast<uint8_t>(word >> 8);
    }
}

void regmap_bytes_write(uint8_t *image, const uint8_t *in, size_t count) {
    RegmapLock lock(map_mutex);
    auto *words = reinterpret_cast<uint16_t *>(image);
    for (size_t i = 0; i < count; i += 2) {
        const uint16_t high =
            i + 1 < count ? in[i + 1] : static_cast<uint16_t>(word_load(&words[i / 2]) >> 8);
        word_store(&words[i / 2], static_cast<uint16_t>(in[i] | (high << 8)));
    }
}
