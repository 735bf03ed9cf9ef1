// The simulated-device registry: the models by board path, the descriptors open on them, and the
// network interfaces that sockets are opened on.
#include "sim/seam/devices.h"

#include <array>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

constexpr size_t MAX_DEVICES = 32;
constexpr size_t MAX_OPEN_FILES = 64;

struct OpenSlot {
    bool used;
    SimOpenFile file;
};

std::mutex registry_mutex;
std::array<const SimDevice *, MAX_DEVICES> devices{};
std::array<OpenSlot, MAX_OPEN_FILES> open_files{};
constexpr size_t MAX_INTERFACES = 4;
std::array<const SimInterface *, MAX_INTERFACES> interfaces{};

} // namespace

void sim_device_register(const SimDevice *device) {
    std::lock_guard lock(registry_mutex);
    for (auto &slot : devices) {
        if (slot == nullptr || std::strcmp(slot->path, device->path) == 0) {
            slot = device;
            return;
        }
    }
}

void sim_devices_reset() {
    std::lock_guard lock(registry_mutex);
    devices.fill(nullptr);
    for (auto &slot : open_files) {
        if (slot.used) close(slot.file.fd);
        slot = {};
    }
}

const SimDevice *sim_device_find(const char *path) {
    std::lock_guard lock(registry_mutex);
    for (const SimDevice *device : devices)
        if (device != nullptr && std::strcmp(device->path, path) == 0) return device;
    return nullptr;
}

SimOpenFile *sim_device_file_add(const SimDevice *device, int fd) {
    std::lock_guard lock(registry_mutex);
    for (auto &slot : open_files) {
        if (!slot.used) {
            slot = {true, {device, fd, 0}};
            return &slot.file;
        }
    }
    return nullptr;
}

SimOpenFile *sim_device_file_of(int fd) {
    std::lock_guard lock(registry_mutex);
    for (auto &slot : open_files)
        if (slot.used && slot.file.fd == fd) return &slot.file;
    return nullptr;
}

void sim_device_file_remove(SimOpenFile *file) {
    std::lock_guard lock(registry_mutex);
    for (auto &slot : open_files)
        if (&slot.file == file) slot = {};
}

void sim_interface_register(const SimInterface *interface) {
    std::lock_guard lock(registry_mutex);
    for (auto &slot : interfaces) {
        if (slot == nullptr || std::strcmp(slot->name, interface->name) == 0) {
            slot = interface;
            return;
        }
    }
}

const SimInterface *sim_interface_find(const char *name) {
    std::lock_guard lock(registry_mutex);
    for (const SimInterface *interface : interfaces)
        if (interface != nullptr && std::strcmp(interface->name, name) == 0) return interface;
    return nullptr;
}
