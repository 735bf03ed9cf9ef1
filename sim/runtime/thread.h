// The sim's threads that are started and later joined: POSIX threads running a plain function,
// each named for ps -L and debuggers. A std::thread ends through a virtual destructor that
// UndefinedBehaviorSanitizer checks, and that check fails spuriously when the process has no
// descriptor left (it probes memory through a pipe).
#pragma once

#include <pthread.h>

// The longest thread name the kernel keeps (its 16 bytes hold the terminating zero).
constexpr unsigned SIM_THREAD_NAME_MAX = 15;

struct SimThread {
    pthread_t id;
    bool running; // started and not joined yet
};

// Starts entry(arg) as the thread `name` (at most SIM_THREAD_NAME_MAX characters): true when the
// thread runs. A name the kernel refuses leaves the thread running with its inherited one.
inline bool sim_thread_start(SimThread &thread, const char *name, void *(*entry)(void *), void *arg) {
    thread.running = pthread_create(&thread.id, nullptr, entry, arg) == 0;
    if (thread.running && name != nullptr) pthread_setname_np(thread.id, name);
    return thread.running;
}

// Waits for the thread to end; nothing for one that does not run.
inline void sim_thread_join(SimThread &thread) {
    if (!thread.running) return;
    pthread_join(thread.id, nullptr);
    thread.running = false;
}
