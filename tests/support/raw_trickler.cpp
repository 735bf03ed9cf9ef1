// The trickling client's thread: one byte per socket per round, the stop awaited between rounds.
#include "tests/support/raw_trickler.h"

#include <sys/socket.h>

RawTrickler::RawTrickler(std::vector<int> fds, std::chrono::milliseconds period, char byte)
    : fds_(std::move(fds)), period_(period), byte_(byte), thread_([this] { run(); }) {}

RawTrickler::~RawTrickler() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RawTrickler::run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stop_; }))
        for (int fd : fds_)
            send(fd, &byte_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}
