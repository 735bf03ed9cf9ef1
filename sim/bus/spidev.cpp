// spidev's requests on a simulated SPI device: mode, word size and speed settings, SPI_IOC_MESSAGE(N)
// with its chip-select framing, and half-duplex read and write.
#include "sim/bus/spidev.h"

#include "sim/seam/devices.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/spi/spidev.h>
#include <mutex>
#include <sys/ioctl.h>
#include <vector>

namespace {

constexpr size_t MAX_SPI_DEVICES = 8;
constexpr uint32_t MAX_TRANSFER_BYTES = 4096; // spidev's default buffer size

struct SpiSlot {
    SimDevice device;
    SimSpiChip chip;
    SimSpiSettings settings;
};

std::mutex slots_mutex;
std::array<SpiSlot, MAX_SPI_DEVICES> slots{};

SpiSlot *slot_of(const SimDevice *device) {
    for (auto &slot : slots)
        if (&slot.device == device) return &slot;
    return nullptr;
}

uint32_t bytes_per_word(uint8_t bits) {
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

// Hands one frame to the chip under the devices' lock, so frames of two threads never interleave.
int run_frame(SpiSlot &slot, const SimSpiTransfer *transfers, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (transfers[i].len % bytes_per_word(transfers[i].bits_per_word) != 0) return -EINVAL;
    return slot.chip.frame ? slot.chip.frame(slot.chip.context, slot.settings, transfers, count) : 0;
}

int spi_message(SpiSlot &slot, unsigned long request, void *arg) {
    const size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) return -EINVAL;
    const size_t count = size / sizeof(spi_ioc_transfer);
    if (count == 0) return 0;
    if (arg == nullptr) return -EFAULT;
    const auto *user = static_cast<const spi_ioc_transfer *>(arg);
    std::vector<SimSpiTransfer> transfers;
    uint32_t total = 0;
    std::lock_guard lock(slots_mutex);
    for (size_t i = 0; i < count; ++i) {
        const spi_ioc_transfer &u = user[i];
        if (u.len > MAX_TRANSFER_BYTES || total + u.len > MAX_TRANSFER_BYTES) return -EMSGSIZE;
        total += u.len;
        transfers.push_back({reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(u.tx_buf)),
                             reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(u.rx_buf)), u.len,
                             u.speed_hz ? u.speed_hz : slot.settings.max_speed_hz,
                             u.bits_per_word ? u.bits_per_word : slot.settings.bits_per_word, u.delay_usecs});
        // cs_change on any but the last transfer releases chip select after it: a new frame follows.
        if (u.cs_change && i + 1 < count) {
            if (const int rc = run_frame(slot, transfers.data(), transfers.size()); rc < 0) return rc;
            transfers.clear();
        }
    }
    if (!transfers.empty())
        if (const int rc = run_frame(slot, transfers.data(), transfers.size()); rc < 0) return rc;
    return static_cast<int>(total);
}

template <typename T>
int read_setting(void *arg, T value) {
    if (arg == nullptr) return -EFAULT;
    std::memcpy(arg, &value, sizeof value);
    return 0;
}

int spi_ioctl(SimOpenFile *file, unsigned long request, void *arg) {
    SpiSlot *slot = slot_of(file->device);
    if (slot == nullptr) return -ENODEV;
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return -ENOTTY;
    if (_IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) return spi_message(*slot, request, arg);
    std::lock_guard lock(slots_mutex);
    SimSpiSettings &s = slot->settings;
    switch (request) {
    case SPI_IOC_RD_MODE:
        return read_setting(arg, s.mode);
    case SPI_IOC_RD_BITS_PER_WORD:
        return read_setting(arg, s.bits_per_word);
    case SPI_IOC_RD_MAX_SPEED_HZ:
        return read_setting(arg, s.max_speed_hz);
    case SPI_IOC_WR_MODE:
        if (arg == nullptr) return -EFAULT;
        s.mode = *static_cast<const uint8_t *>(arg);
        return 0;
    case SPI_IOC_WR_BITS_PER_WORD: {
        if (arg == nullptr) return -EFAULT;
        const uint8_t bits = *static_cast<const uint8_t *>(arg);
        if (bits > 32) return -EINVAL;
        s.bits_per_word = bits == 0 ? 8 : bits;
        return 0;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        if (arg == nullptr) return -EFAULT;
        const uint32_t hz = *static_cast<const uint32_t *>(arg);
        if (hz == 0) return -EINVAL;
        s.max_speed_hz = hz;
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

ssize_t half_duplex(SimOpenFile *file, const uint8_t *tx, uint8_t *rx, size_t count) {
    SpiSlot *slot = slot_of(file->device);
    if (slot == nullptr) return -ENODEV;
    if (count > MAX_TRANSFER_BYTES) return -EMSGSIZE;
    std::lock_guard lock(slots_mutex);
    const SimSpiTransfer transfer = {
        tx, rx, static_cast<uint32_t>(count), slot->settings.max_speed_hz, slot->settings.bits_per_word, 0};
    const int rc = run_frame(*slot, &transfer, 1);
    return rc < 0 ? rc : static_cast<ssize_t>(count);
}

ssize_t spi_read(SimOpenFile *file, void *buf, size_t count) {
    return half_duplex(file, nullptr, static_cast<uint8_t *>(buf), count);
}

ssize_t spi_write(SimOpenFile *file, const void *buf, size_t count) {
    return half_duplex(file, static_cast<const uint8_t *>(buf), nullptr, count);
}

} // namespace

void sim_spidev_install(const char *path, SimSpiChip chip) {
    std::lock_guard lock(slots_mutex);
    for (auto &slot : slots) {
        if (slot.device.path == nullptr || std::strcmp(slot.device.path, path) == 0) {
            slot.device = {path, nullptr, spi_read, spi_write, spi_ioctl, nullptr};
            slot.chip = chip;
            slot.settings = {0, 8, 0};
            sim_device_register(&slot.device);
            return;
        }
    }
}

SimSpiSettings sim_spidev_settings(const char *path) {
    std::lock_guard lock(slots_mutex);
    for (const auto &slot : slots)
        if (slot.device.path != nullptr && std::strcmp(slot.device.path, path) == 0) return slot.settings;
    return {};
}
