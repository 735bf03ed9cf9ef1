// The registry of simulated character devices. Opening a registered board path hands back a real
// descriptor that board_read/board_write/board_ioctl (seam/board_sim.cpp) route to the device model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct SimDevice;

// One open of a simulated device. `data` is the model's per-open state (an I2C slave address, say).
struct SimOpenFile {
    const SimDevice *device;
    int fd;
    uintptr_t data;
};

// A device model's entry points. Each returns its result or a negative errno to refuse the call
// the way the real driver would. Any entry may be null: the call then fails with ENOTTY (ioctl),
// EINVAL (read, write), or always succeeds (open, close).
struct SimDevice {
    const char *path; // the board path, e.g. "/dev/watchdog"
    int (*open)(SimOpenFile *file, int flags);
    ssize_t (*read)(SimOpenFile *file, void *buf, size_t count);
    ssize_t (*write)(SimOpenFile *file, const void *buf, size_t count);
    int (*ioctl)(SimOpenFile *file, unsigned long request, void *arg);
    void (*close)(SimOpenFile *file);
};

// Makes a device model answer its board path. The record must outlive the process.
void sim_device_register(const SimDevice *device);

// Undoes every registration and forgets open files (for tests).
void sim_devices_reset();

// The registered device for a board path, or null.
const SimDevice *sim_device_find(const char *path);

// Takes an open-file slot for descriptor fd on device: the slot, or null when every slot is taken.
SimOpenFile *sim_device_file_add(const SimDevice *device, int fd);

// The slot of a descriptor handed out for a simulated device, or null for any other descriptor.
// Slots stay where they are until removed, so the caller may use the file outside the lock.
SimOpenFile *sim_device_file_of(int fd);

// Frees the slot of a file.
void sim_device_file_remove(SimOpenFile *file);

// A network interface that board_can_socket opens sockets on: its name ("can0") and how a socket
// is opened, a descriptor or -1 with errno.
struct SimInterface {
    const char *name;
    int (*open_socket)();
};

// Makes board_can_socket(name) open through `interface`. The record must outlive the process; the
// registration stays, also through sim_devices_reset.
void sim_interface_register(const SimInterface *interface);

// The registered interface of that name, or null.
const SimInterface *sim_interface_find(const char *name);
