// The simulated-device registry and the platform seam's file calls on the simulated board.
#include "sim/seam/devices.h"

#include "platform/board.h"
#include "sim/seam/board_root.h"
#include "sim/chips/network.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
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

// The slot of a descriptor handed out for a simulated device, or null for any other descriptor.
// Slots stay where they are until closed, so the caller may use the file outside the lock.
SimOpenFile *open_file_of(int fd) {
    std::lock_guard lock(registry_mutex);
    for (auto &slot : open_files)
        if (slot.used && slot.file.fd == fd) return &slot.file;
    return nullptr;
}

ssize_t result_of(ssize_t rc) {
    if (rc >= 0) return rc;
    errno = static_cast<int>(-rc);
    return -1;
}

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

int board_open(const char *path, int flags) {
    const SimDevice *device = sim_device_find(path);
    if (device == nullptr) return open(board_path(path), flags);

    // A real descriptor stands for the device, so "greater than 0 means open" holds.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    SimOpenFile *file = nullptr;
    {
        std::lock_guard lock(registry_mutex);
        for (auto &slot : open_files) {
            if (!slot.used) {
                slot = {true, {device, fd, 0}};
                file = &slot.file;
                break;
            }
        }
    }
    if (file == nullptr) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    const int rc = device->open ? device->open(file, flags) : 0;
    if (rc < 0) {
        {
            std::lock_guard lock(registry_mutex);
            for (auto &slot : open_files)
                if (&slot.file == file) slot = {};
        }
        close(fd);
        errno = -rc;
        return -1;
    }
    return fd;
}

int board_close(int fd) {
    SimOpenFile *file = open_file_of(fd);
    if (file != nullptr) {
        if (file->device->close) file->device->close(file);
        std::lock_guard lock(registry_mutex);
        for (auto &slot : open_files)
            if (&slot.file == file) slot = {};
    }
    return close(fd);
}

ssize_t board_read(int fd, void *buf, size_t count) {
    SimOpenFile *file = open_file_of(fd);
    if (file == nullptr) return read(fd, buf, count);
    return result_of(file->device->read ? file->device->read(file, buf, count) : -EINVAL);
}

ssize_t board_write(int fd, const void *buf, size_t count) {
    SimOpenFile *file = open_file_of(fd);
    if (file == nullptr) return write(fd, buf, count);
    return result_of(file->device->write ? file->device->write(file, buf, count) : -EINVAL);
}

int board_ioctl(int fd, unsigned long request, void *arg) {
    SimOpenFile *file = open_file_of(fd);
    // The board's network interfaces are simulated too, whatever the host has.
    if (file == nullptr && request == SIOCGIFHWADDR)
        return static_cast<int>(result_of(sim_network_hwaddr(arg)));
    if (file == nullptr) return ioctl(fd, request, arg);
    return static_cast<int>(
        result_of(file->device->ioctl ? file->device->ioctl(file, request, arg) : -ENOTTY));
}
