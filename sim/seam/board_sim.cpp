// The platform seam on the simulated board: every board_* call, answered by the device registry
// (models and network interfaces), the board root, the board clock, the network and the settings.
#include "platform/board.h"

#include "sim/runtime/board_clock.h"
#include "sim/seam/board_root.h"
#include "sim/seam/devices.h"
#include "sim/seam/network.h"
#include "sim/runtime/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
// Linux refuses to set the clock past its 64-bit nanosecond range less 30 years of uptime (2232).
constexpr int64_t SETTABLE_SECONDS_MAX = INT64_MAX / NS_PER_S - 30 * 31536000LL;

int64_t to_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

// A model's result as a system call returns it: the value, or -1 with errno.
ssize_t result_of(ssize_t rc) {
    if (rc >= 0) return rc;
    errno = static_cast<int>(-rc);
    return -1;
}

} // namespace

const char *board_path(const char *path) {
    return sim_root_path(path);
}

int board_open(const char *path, int flags) {
    const SimDevice *device = sim_device_find(path);
    if (device == nullptr) return open(board_path(path), flags);

    // A real descriptor stands for the device, so "greater than 0 means open" holds.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    SimOpenFile *file = sim_device_file_add(device, fd);
    if (file == nullptr) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    const int rc = device->open ? device->open(file, flags) : 0;
    if (rc < 0) {
        sim_device_file_remove(file);
        close(fd);
        errno = -rc;
        return -1;
    }
    return fd;
}

int board_close(int fd) {
    SimOpenFile *file = sim_device_file_of(fd);
    if (file != nullptr) {
        if (file->device->close) file->device->close(file);
        sim_device_file_remove(file);
    }
    return close(fd);
}

ssize_t board_read(int fd, void *buf, size_t count) {
    SimOpenFile *file = sim_device_file_of(fd);
    if (file == nullptr) return read(fd, buf, count);
    return result_of(file->device->read ? file->device->read(file, buf, count) : -EINVAL);
}

ssize_t board_write(int fd, const void *buf, size_t count) {
    SimOpenFile *file = sim_device_file_of(fd);
    if (file == nullptr) return write(fd, buf, count);
    return result_of(file->device->write ? file->device->write(file, buf, count) : -EINVAL);
}

int board_ioctl(int fd, unsigned long request, void *arg) {
    SimOpenFile *file = sim_device_file_of(fd);
    // The board's network interfaces are simulated too, whatever the host has.
    if (file == nullptr && request == SIOCGIFHWADDR)
        return static_cast<int>(result_of(sim_network_hwaddr(arg)));
    if (file == nullptr) return ioctl(fd, request, arg);
    return static_cast<int>(
        result_of(file->device->ioctl ? file->device->ioctl(file, request, arg) : -ENOTTY));
}

// The interfaces are those registered: on the simulated board, can0 once its bus is installed.
int board_can_socket(const char *interface) {
    const SimInterface *found = sim_interface_find(interface);
    if (found == nullptr) {
        errno = ENODEV;
        return -1;
    }
    return found->open_socket();
}

int board_time(struct timespec *now) {
    struct timespec host;
    if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    const int64_t board = to_ns(host) + sim_clock_offset_ns();
    now->tv_sec = static_cast<time_t>(board / NS_PER_S);
    now->tv_nsec = static_cast<long>(board % NS_PER_S);
    return 0;
}

int board_set_time(const struct timespec *when) {
    if (when == nullptr || when->tv_nsec < 0 || when->tv_nsec >= NS_PER_S || when->tv_sec < 0 ||
        when->tv_sec >= SETTABLE_SECONDS_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    sim_clock_set_offset_ns(to_ns(*when) - to_ns(host));
    return 0;
}

uint16_t board_modbus_tcp_port() {
    return sim_settings.modbus_port;
}

uint16_t board_modbus_tls_port() {
    return sim_settings.tls_port;
}

// The board's names for the certificate and key (server.pem, server.key), or the sim's older ones
// (board.pem, board.key) in a folder that has those alone. Chosen at each call, so that a reload
// finds a pair put there since; a folder with neither is reported by the board's names.
BoardTlsFiles board_tls_files() {
    static const std::string folder = sim_tls_dir();
    static const std::string ca = folder + "/ca.pem", roles = folder + "/roles.conf";
    static const std::string server_certificate = folder + "/server.pem", server_key = folder + "/server.key";
    static const std::string older_certificate = folder + "/board.pem", older_key = folder + "/board.key";
    const bool server_pair =
        access(server_certificate.c_str(), F_OK) == 0 || access(server_key.c_str(), F_OK) == 0;
    const bool older_pair = !server_pair && access(older_certificate.c_str(), F_OK) == 0;
    const std::string &certificate = older_pair ? older_certificate : server_certificate;
    const std::string &key = older_pair ? older_key : server_key;
    return {ca.c_str(), certificate.c_str(), key.c_str(), roles.c_str()};
}
