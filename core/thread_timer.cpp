// Timers that signal a thread of their own (SIGEV_THREAD_ID), which waits for the signal and runs
// the timer's function. glibc's SIGEV_THREAD would start its threads where ThreadSanitizer cannot
// see them, and would run a slow expiry beside the next one.
#include "core/thread_timer.h"

#include "core/log.h"
#include "platform/board.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <semaphore>
#include <unistd.h>

struct ThreadTimer {
    bool used; // the slot is taken; under timers_mutex
    void (*function)(union sigval);
    int value;
    pthread_t thread;
    // Written by the timer's thread before it releases `created`.
    timer_t id;
    int create_errno;
    std::binary_semaphore created{0};
    bool stopping; // set by a delete from the timer's own thread, read by that thread only
    // Counted up by each arming and read before each run, so that a run sees all that the arming
    // thread did before it armed (the kernel's signal is an ordering the language does not know).
    std::atomic<unsigned> arms{0};
};

namespace {

constexpr int MAX_TIMERS = 4;

std::mutex timers_mutex;
ThreadTimer timers[MAX_TIMERS];

// The timer whose thread this is, if any.
thread_local ThreadTimer *own_timer = nullptr;

// glibc keeps the real-time signals below SIGRTMIN for itself.
int timer_signal() {
    return SIGRTMIN;
}

void release_slot(ThreadTimer *timer) {
    std::lock_guard lock(timers_mutex);
    timer->used = false;
}

// The timer is created on its own thread, which it signals, and the thread then runs its expiries.
void *timer_thread(void *arg) {
    auto *timer = static_cast<ThreadTimer *>(arg);
    own_timer = timer;
    pthread_setname_np(pthread_self(), "timer");
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = timer_signal();
    event.sigev_value.sival_int = timer->value;
    event._sigev_un._tid = gettid();
    const bool created = board_timer_create(CLOCK_REALTIME, &event, &timer->id) == 0;
    timer->create_errno = created ? 0 : errno;
    timer->created.release();
    if (!created) return nullptr;

    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, timer_signal());
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&wanted, &info) < 0) continue;
        if (info.si_code == SI_QUEUE && info.si_value.sival_ptr == timer) break; // deleted from outside
        if (info.si_code != SI_TIMER) continue;
        timer->arms.load(std::memory_order_acquire);
        timer->function(info.si_value);
        if (timer->stopping) {
            release_slot(timer);
            break;
        }
    }
    return nullptr;
}

// Asks a timer's thread to end and waits for it; a run in progress finishes first.
void stop_thread(ThreadTimer *timer) {
    union sigval value;
    value.sival_ptr = timer;
    pthread_sigqueue(timer->thread, timer_signal(), value);
    pthread_join(timer->thread, nullptr);
}

// Starts the timer's thread with every signal blocked (it takes its own with sigwaitinfo, and no
// signal meant for the process lands on it) and waits until it has created the timer: 0, or an
// errno value.
int start_thread(ThreadTimer *timer) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const int rc = pthread_create(&timer->thread, nullptr, timer_thread, timer);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) return rc;
    timer->created.acquire();
    if (timer->create_errno != 0) pthread_join(timer->thread, nullptr);
    return timer->create_errno;
}

} // namespace

ThreadTimer *thread_timer_create(void (*function)(union sigval), int value) {
    if (function == nullptr) {
        log_line("you must set parament 1(void (*func)(union sigval v).");
        return nullptr;
    }
    ThreadTimer *timer = nullptr;
    {
        std::lock_guard lock(timers_mutex);
        for (ThreadTimer &slot : timers) {
            if (slot.used) continue;
            slot.used = true;
            slot.function = function;
            slot.value = value;
            slot.stopping = false;
            timer = &slot;
            break;
        }
    }
    const int reason = timer != nullptr ? start_thread(timer) : EAGAIN;
    if (reason != 0) {
        if (timer != nullptr) release_slot(timer);
        errno = reason;
        log_errno("create timer");
        return nullptr;
    }
    return timer;
}

int thread_timer_arm(ThreadTimer *timer, time_t seconds, long nanoseconds, int repeat) {
    if (timer == nullptr) {
        errno = EINVAL;
        log_errno("init timer");
        return 0;
    }
    struct itimerspec period = {};
    period.it_value = {seconds, nanoseconds};
    if (repeat != 0) period.it_interval = period.it_value;
    timer->arms.fetch_add(1, std::memory_order_release);
    if (board_timer_settime(timer->id, 0, &period, nullptr) != 0) {
        log_errno("init timer");
        return 0;
    }
    return 1;
}

void thread_timer_delete(ThreadTimer *timer) {
    if (timer == nullptr) return;
    board_timer_delete(timer->id);
    if (own_timer == timer) {
        // Called from the timer's own function: the thread ends when that run returns.
        timer->stopping = true;
        pthread_detach(pthread_self());
        return;
    }
    stop_thread(timer);
    release_slot(timer);
}
