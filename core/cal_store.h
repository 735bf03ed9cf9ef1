// A calibration image stored in the FRAM image: the crc over its bytes 2.. held in its first two
// bytes (little-endian), saving it and loading it back. Serves the analog and the metering blocks.
#pragma once

#include "core/regmap.h"

#include <cstddef>
#include <cstdint>

// Where an image lives in the bound map, e.g. &RegisterMap::ai_calibration.
using CalStoreSlot = uint8_t *RegisterMap::*;

// crc16_modbus over bytes 2..size-1 of an image of `size` bytes (at least 2).
uint16_t cal_store_crc(const uint8_t *image, size_t size);
// The crc an image carries: byte 0 plus 256 times byte 1.
uint16_t cal_store_carried_crc(const uint8_t *image);

// Writes the image's crc into its first two bytes and returns it.
uint16_t cal_store_seal(uint8_t *image, size_t size);
// Copies the image into its slot; nothing happens while the map is not bound.
void cal_store_save(CalStoreSlot slot, const uint8_t *image, size_t size);
// Copies the slot into `image` (all zero while the map is not bound): true when the crc it carries
// matches its bytes.
bool cal_store_load(CalStoreSlot slot, uint8_t *image, size_t size);
