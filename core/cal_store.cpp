// Calibration images in the FRAM image: crc, save and load.
#include "core/cal_store.h"

#include "core/crc16.h"

#include <cstring>

uint16_t cal_store_crc(const uint8_t *image, size_t size) {
    return crc16_modbus(image + 2, static_cast<uint16_t>(size - 2)); // images are a few hundred bytes
}

uint16_t cal_store_carried_crc(const uint8_t *image) {
    return static_cast<uint16_t>(image[0] | image[1] << 8);
}

uint16_t cal_store_seal(uint8_t *image, size_t size) {
    const uint16_t crc = cal_store_crc(image, size);
    image[0] = static_cast<uint8_t>(crc);
    image[1] = static_cast<uint8_t>(crc >> 8);
    return crc;
}

void cal_store_save(CalStoreSlot slot, const uint8_t *image, size_t size) {
    if (regmap_is_bound()) regmap_bytes_write(regmap.*slot, image, size);
}

bool cal_store_load(CalStoreSlot slot, uint8_t *image, size_t size) {
    std::memset(image, 0, size);
    if (regmap_is_bound()) regmap_bytes_read(regmap.*slot, image, size);
    return cal_store_carried_crc(image) == cal_store_crc(image, size);
}
