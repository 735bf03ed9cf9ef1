// POSIX timers whose expiries run a function on a thread of the timer's own. Each timer has one
// thread that runs its expiries one after the other: a slow run delays the next one (expiries that
// pass meanwhile are merged into it by the kernel), it never runs beside it.
#pragma once

#include <csignal>
#include <ctime>

struct ThreadTimer;

// Creates a CLOCK_REALTIME timer that calls `function` with `value` on each expiry: the handle, or
// null (after "you must set parament 1(...)." for a missing function, or "create timer" with the
// reason on standard error).
ThreadTimer *thread_timer_create(void (*function)(union sigval), int value);

// Starts the timer relative to now, the first expiry after one period, repeating with the same
// period when `repeat` is non-zero: 1, or 0 after "init timer" with the reason.
int thread_timer_arm(ThreadTimer *timer, time_t seconds, long nanoseconds, int repeat);

// Deletes the timer and ends its thread, after a run in progress has finished (a timer's own
// function may delete it; its thread then ends when that run returns).
void thread_timer_delete(ThreadTimer *timer);
