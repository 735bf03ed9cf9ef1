// The analog inputs: the converter over spidev, the scaling and the calibration block with its store.
#include "io/analog.h"

#include "core/cal_store.h"
#include "core/log.h"
#include "core/pause.h"
#include "core/regmap.h"
#include "platform/board.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <mutex>

static_assert(std::endian::native == std::endian::little, "the block's image is its memory, little-endian");

namespace {

// The service function on the RTU thread replaces and saves the block while the main thread scales
// with it; each access copies or edits it whole under this lock, never across a transfer.
std::mutex cal_mutex;
AiCalibrationBlock ai_calibration{};

constexpr AiChannelCalibration CHANNEL_DEFAULTS = {0, 20, 10000, 50000, 10800, 54048, 4.0f, 20.0f, {}};

int refuse(int fd, const char *message) {
    log_text(message);
    board_close(fd);
    return -1;
}

} // namespace

int ai_fd = 0;

int ai_open() {
    const int fd = board_open(AI_DEVICE_PATH, O_RDWR);
    if (fd <= 0) {
        log_text("can't open device");
        return -1;
    }
    uint8_t mode = SPI_MODE_0;
    if (board_ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0) return refuse(fd, "can't set spi mode");
    uint8_t bits = AI_SPI_BITS;
    if (board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) return refuse(fd, "can't set bits per word");
    uint32_t speed = AI_SPI_SPEED_HZ;
    if (board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) return refuse(fd, "can't set max speed hz");
    ai_fd = fd;
    ai_cal_load();
    return fd;
}

uint16_t ai_scale(uint16_t raw, const AiChannelCalibration &channel) {
    const int32_t d = static_cast<int32_t>(raw) - channel.low_point_raw;
    const int32_t span = static_cast<int32_t>(channel.high_point_raw) - channel.low_point_raw;
    if (span == 0) return 0;
    const int32_t rise = static_cast<int32_t>(channel.high_point_scaled) - channel.low_point_scaled;
    const float slope = static_cast<float>(static_cast<double>(rise) / static_cast<double>(span));
    const float y = static_cast<float>(d) * slope + static_cast<float>(channel.low_point_scaled);
    // |y| stays below 2^31: |d| and |rise| are below 2^16 and |span| is at least 1.
    const int32_t result = static_cast<int32_t>(y);
    if (result < AI_MIN_SCALED) return 0;
    return static_cast<uint16_t>(result);
}

int ai_sample(int fd, uint16_t *scaled) {
    uint16_t rx[AI_CHANNELS + 1] = {};
    const bool open = fd > 0 && fd == ai_fd;
    for (int k = 0; k <= AI_CHANNELS; ++k) {
        if (open) {
            spi_ioc_transfer t;
            std::memset(&t, 0, sizeof t);
            t.tx_buf = reinterpret_cast<uintptr_t>(&ADC_COMMAND_WORDS[k]);
            t.rx_buf = reinterpret_cast<uintptr_t>(&rx[k]);
            t.len = sizeof rx[k];
            t.bits_per_word = AI_SPI_BITS;
            t.cs_change = 0;
            if (board_ioctl(fd, SPI_IOC_MESSAGE(1), &t) < 0) rx[k] = 0;
        }
        pause_us(1000);
    }
    const AiCalibrationBlock cal = ai_cal_get();
    for (int c = 0; c < AI_CHANNELS; ++c) {
        const uint16_t raw = rx[c + 1];
        ref_write(ai_register_pairs[c].raw, raw);
        if (scaled != nullptr) scaled[c] = ai_scale(raw, cal.channels[c]);
    }
    return AI_CHANNELS;
}

void ai_publish() {
    uint16_t scaled[AI_CHANNELS];
    ai_sample(ai_fd, scaled);
    for (int c = 0; c < AI_CHANNELS; ++c)
        ref_write(ai_register_pairs[c].scaled, scaled[c]);
}

AiCalibrationBlock ai_cal_get() {
    std::lock_guard lock(cal_mutex);
    return ai_calibration;
}

void ai_cal_defaults() {
    std::lock_guard lock(cal_mutex);
    for (AiChannelCalibration &channel : ai_calibration.channels)
        channel = CHANNEL_DEFAULTS;
}

int ai_cal_save() {
    uint8_t image[AI_CAL_SIZE];
    uint16_t crc;
    {
        std::lock_guard lock(cal_mutex);
        std::memcpy(image, &ai_calibration, sizeof image);
        crc = cal_store_seal(image, AI_CAL_SIZE);
        ai_calibration.channels[0].crc = crc;
    }
    cal_store_save(&RegisterMap::ai_calibration, image, AI_CAL_SIZE);
    log_out("crc:(%x %x)\r\n", crc, cal_store_carried_crc(image));
    return 1;
}

int ai_cal_load() {
    uint8_t image[AI_CAL_SIZE];
    const bool intact = cal_store_load(&RegisterMap::ai_calibration, image, AI_CAL_SIZE);
    AiCalibrationBlock staged;
    std::memcpy(&staged, image, sizeof staged);
    for (const AiChannelCalibration &channel : staged.channels)
        log_out("n0=%d, n1=%d\n", channel.low_point_raw, channel.high_point_raw);
    log_out("crc:(%x %x)\r\n", cal_store_crc(image, AI_CAL_SIZE), staged.channels[0].crc);
    if (!intact) {
        ai_cal_defaults();
        return 0;
    }
    std::lock_guard lock(cal_mutex);
    ai_calibration = staged;
    return 1;
}

int ai_cal_snapshot(uint16_t *values) {
    char line[8 + AI_CHANNELS * 5 + 2];
    size_t used = static_cast<size_t>(snprintf(line, sizeof line, "sdata:"));
    for (int c = 0; c < AI_CHANNELS; ++c) {
        values[c] = ref_read(ai_register_pairs[c].raw);
        used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%x ", values[c]));
    }
    snprintf(line + used, sizeof line - used, "\n");
    log_text(line);
    return AI_CHANNELS * 2;
}

int ai_cal_copy_out(uint8_t *dest) {
    std::lock_guard lock(cal_mutex);
    std::memcpy(dest, &ai_calibration, AI_CAL_SIZE);
    return static_cast<int>(AI_CAL_SIZE);
}

void ai_cal_copy_in(const uint8_t *source, uint16_t length) {
    if (source == nullptr) return;
    const size_t count = length < AI_CAL_SIZE ? length : AI_CAL_SIZE;
    std::lock_guard lock(cal_mutex);
    std::memcpy(&ai_calibration, source, count);
}
