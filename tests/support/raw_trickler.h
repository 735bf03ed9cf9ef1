// A client that never finishes: a thread of its own sends one byte to each of a set of sockets in
// turn, a round every period, until the object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class RawTrickler {
  public:
    // Starts sending `byte` to each of `fds` (none of them owned), a round every `period`; a socket
    // the peer has closed is skipped without a signal.
    RawTrickler(std::vector<int> fds, std::chrono::milliseconds period, char byte = 'a');
    // Stops the thread and joins it; the sockets stay open.
    ~RawTrickler();
    RawTrickler(const RawTrickler &) = delete;
    RawTrickler &operator=(const RawTrickler &) = delete;

  private:
    void run();

    std::vector<int> fds_;
    std::chrono::milliseconds period_;
    char byte_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false; // under mutex_
    std::thread thread_;
};
