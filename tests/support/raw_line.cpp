// A serial line's user-side terminal opened raw.
#include "tests/support/raw_line.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

RawLine::RawLine(const std::string &path, speed_t speed)
    : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    struct termios attributes;
    if (fd_ < 0 || tcgetattr(fd_, &attributes) != 0) return;
    cfmakeraw(&attributes);
    if (speed != B0) {
        cfsetspeed(&attributes, speed);
        attributes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
        attributes.c_cflag |= CS8 | CLOCAL | CREAD;
    }
    configured_ = tcsetattr(fd_, TCSANOW, &attributes) == 0;
}

RawLine::~RawLine() {
    if (fd_ >= 0) close(fd_);
}

bool RawLine::send(const std::vector<uint8_t> &bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> RawLine::receive(size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
        uint8_t buffer[512];
        const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}
