// The sim's threads that are started and later joined: POSIX threads running a plain function. A
// std::thread ends through a virtual destructor that UndefinedBehaviorSanitizer checks, and that
// check fails spuriously when the process has no descriptor left (it probes memory through a pipe).
#pragma once

#include <pthread.h>

struct SimThread {
    pthread_t id;
    bool running; // started and not joined yet
};

// Starts entry(arg): true when the thread runs.
inline bool sim_thread_start(SimThread &thread, void *(*entry)(void *), void *arg) {
    thread.running = pthread_create(&thread.id, nullptr, entry, arg) == 0;
    return thread.running;
}

// Waits for the thread to end; nothing for one that does not run.
inline void sim_thread_join(SimThread &thread) {
    if (!thread.running) return;
    pthread_join(thread.id, nullptr);
    thread.running = false;
}
