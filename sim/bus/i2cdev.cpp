// i2c-dev's requests on a simulated bus: I2C_SLAVE, I2C_RETRIES, I2C_TIMEOUT, I2C_FUNCS, I2C_RDWR,
// and read/write to the addressed chip. No chip at the address answers as a missing ACK does.
#include "sim/bus/i2cdev.h"

#include "sim/seam/devices.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>

namespace {

constexpr size_t MAX_BUSES = 4;
constexpr size_t MAX_CHIPS = 4;
constexpr size_t MAX_MESSAGE_BYTES = 8192; // i2c-dev refuses longer transfers
constexpr uintptr_t ADDRESS_SET = 0x10000; // per-open data: address | ADDRESS_SET once I2C_SLAVE ran

struct ChipSlot {
    uint16_t address;
    SimI2cChip chip;
    bool used;
};

struct BusSlot {
    SimDevice device;
    SimI2cBusSettings settings;
    std::array<ChipSlot, MAX_CHIPS> chips;
};

std::mutex buses_mutex;
std::array<BusSlot, MAX_BUSES> buses{};

BusSlot *bus_of(const SimDevice *device) {
    for (auto &bus : buses)
        if (&bus.device == device) return &bus;
    return nullptr;
}

BusSlot *bus_named(const char *path) {
    for (auto &bus : buses)
        if (bus.device.path != nullptr && std::strcmp(bus.device.path, path) == 0) return &bus;
    return nullptr;
}

const SimI2cChip *chip_at(BusSlot &bus, uint16_t address) {
    for (const auto &slot : bus.chips)
        if (slot.used && slot.address == address) return &slot.chip;
    return nullptr;
}

// One transaction to `address`, under the buses' lock so two threads' transactions never interleave.
int transact(BusSlot &bus, uint16_t address, bool is_read, uint8_t *data, size_t count) {
    if (count > MAX_MESSAGE_BYTES) return -EINVAL;
    const SimI2cChip *chip = chip_at(bus, address);
    if (chip == nullptr) return -ENXIO;
    if (is_read) return chip->read ? chip->read(chip->context, data, count) : -EIO;
    return chip->write ? chip->write(chip->context, data, count) : -EIO;
}

int i2c_ioctl(SimOpenFile *file, unsigned long request, void *arg) {
    std::lock_guard lock(buses_mutex);
    BusSlot *bus = bus_of(file->device);
    if (bus == nullptr) return -ENODEV;
    const auto value = reinterpret_cast<uintptr_t>(arg); // these requests take a number, not a pointer
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (value > 0x7F) return -EINVAL;
        file->data = value | ADDRESS_SET;
        return 0;
    case I2C_RETRIES:
        bus->settings.retries = static_cast<long>(value);
        return 0;
    case I2C_TIMEOUT:
        bus->settings.timeout = static_cast<long>(value);
        return 0;
    case I2C_TENBIT:
        return value ? -EINVAL : 0; // seven-bit addresses only
    case I2C_FUNCS:
        if (arg == nullptr) return -EFAULT;
        *static_cast<unsigned long *>(arg) = I2C_FUNC_I2C;
        return 0;
    case I2C_RDWR: {
        if (arg == nullptr) return -EFAULT;
        const auto *set = static_cast<const i2c_rdwr_ioctl_data *>(arg);
        if (set->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
        for (unsigned i = 0; i < set->nmsgs; ++i) {
            const i2c_msg &m = set->msgs[i];
            const int rc = transact(*bus, m.addr, (m.flags & I2C_M_RD) != 0, m.buf, m.len);
            if (rc < 0) return rc;
        }
        return static_cast<int>(set->nmsgs);
    }
    default:
        return -ENOTTY;
    }
}

ssize_t i2c_transfer(SimOpenFile *file, bool is_read, uint8_t *data, size_t count) {
    std::lock_guard lock(buses_mutex);
    BusSlot *bus = bus_of(file->device);
    if (bus == nullptr) return -ENODEV;
    // Before I2C_SLAVE the client talks to address 0, where no chip answers.
    const auto address = static_cast<uint16_t>(file->data & ADDRESS_SET ? file->data & 0x7F : 0);
    return transact(*bus, address, is_read, data, count);
}

ssize_t i2c_read(SimOpenFile *file, void *buf, size_t count) {
    return i2c_transfer(file, true, static_cast<uint8_t *>(buf), count);
}

ssize_t i2c_write(SimOpenFile *file, const void *buf, size_t count) {
    return i2c_transfer(file, false, const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)), count);
}

} // namespace

void sim_i2c_bus_install(const char *path) {
    std::lock_guard lock(buses_mutex);
    if (BusSlot *bus = bus_named(path)) {
        sim_device_register(&bus->device);
        return;
    }
    for (auto &bus : buses) {
        if (bus.device.path == nullptr) {
            bus = {};
            bus.device = {path, nullptr, i2c_read, i2c_write, i2c_ioctl, nullptr};
            sim_device_register(&bus.device);
            return;
        }
    }
}

void sim_i2c_attach(const char *path, uint16_t address, SimI2cChip chip) {
    std::lock_guard lock(buses_mutex);
    BusSlot *bus = bus_named(path);
    if (bus == nullptr) return;
    for (auto &slot : bus->chips) {
        if (!slot.used || slot.address == address) {
            slot = {address, chip, true};
            return;
        }
    }
}

SimI2cBusSettings sim_i2c_bus_settings(const char *path) {
    std::lock_guard lock(buses_mutex);
    const BusSlot *bus = bus_named(path);
    return bus ? bus->settings : SimI2cBusSettings{};
}
