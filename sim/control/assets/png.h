// PNG pictures for the control interface, made with libpng.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t CONTROL_PNG_MAX_SCALE = 16;

// An 8-bit grey image of width x height pixels (row by row, top first), each pixel drawn as a
// scale x scale square (scale 1..CONTROL_PNG_MAX_SCALE). Returns the bytes of the PNG file, or an
// empty string for a bad size or scale or when libpng fails.
std::string control_png_grey(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t scale);
