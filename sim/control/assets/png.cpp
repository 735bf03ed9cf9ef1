// Grey PNG images through libpng's simplified interface, which reports errors without longjmp.
#include "sim/control/assets/png.h"

#include <png.h>
#include <vector>

std::string control_png_grey(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t scale) {
    constexpr uint32_t MAX_SIDE = 4096;
    if (width == 0 || height == 0 || scale == 0 || scale > CONTROL_PNG_MAX_SCALE || width > MAX_SIDE ||
        height > MAX_SIDE)
        return {};
    const uint32_t out_width = width * scale, out_height = height * scale;
    std::vector<uint8_t> scaled(static_cast<size_t>(out_width) * out_height);
    for (uint32_t y = 0; y < out_height; ++y)
        for (uint32_t x = 0; x < out_width; ++x)
            scaled[static_cast<size_t>(y) * out_width + x] = pixels[(y / scale) * width + x / scale];

    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = out_width;
    image.height = out_height;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, scaled.data(), 0, nullptr)) return {};
    std::string png(size, '\0');
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, scaled.data(), 0, nullptr)) return {};
    png.resize(size);
    return png;
}
