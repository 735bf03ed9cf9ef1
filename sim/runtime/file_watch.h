// The sim's one inotify instance, shared by everything that waits for a file to change (the LED
// files, the serial lines' user-side terminals): a kernel caps the instances per user
// (fs.inotify.max_user_instances), so a machine runs as many boards as that cap allows.
// A watch calls its function on the watcher's thread for each event of its mask.
#pragma once

#include <cstdint>
#include <string>

// Called on the watcher's thread with the event's mask; also with IN_Q_OVERFLOW when the kernel
// dropped events, so that a watcher looks again at what it watches. Keep it short: every watch
// waits for it, and it must not add or remove watches.
using SimFileWatchCall = void (*)(void *context, uint32_t mask);

// Watches `path` for the events of `mask` (IN_OPEN, IN_CLOSE_WRITE, ...): a handle, or -1 with
// errno (EMFILE when the user's inotify instances are used up) when it cannot. The first watch
// makes the instance and its thread.
int sim_file_watch_add(const std::string &path, uint32_t mask, SimFileWatchCall call, void *context);

// Ends a watch: once it returns, its function runs no more. Nothing for -1.
void sim_file_watch_remove(int handle);

// A line for the reason a watch cannot be had: the limit to raise when it is the user's instances.
std::string sim_file_watch_error(int error);
