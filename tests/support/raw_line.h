// A serial line's user-side terminal opened raw, for frames written by hand: send, and receive with
// a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

class RawLine {
  public:
    // Raw at `speed` 8N1 (a termios B constant), or at the speed the terminal has with B0, which the
    // sim's line reads as "master settings unknown" and serves as it always did.
    explicit RawLine(const std::string &path, speed_t speed = B0);
    ~RawLine();
    RawLine(const RawLine &) = delete;
    RawLine &operator=(const RawLine &) = delete;
    bool ok() const { return fd_ >= 0 && configured_; }

    bool send(const std::vector<uint8_t> &bytes);
    // What arrives until `count` bytes are there or `timeout` passes; never more than `count`.
    std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds timeout);

  private:
    int fd_;
    bool configured_ = false;
};
