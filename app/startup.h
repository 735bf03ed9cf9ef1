// The process: start-up in its fixed order, the worker threads and the one-second supervision loop.
#pragma once

// The board program's whole life: ioboard_start, then ioboard_run. Returns -1 when the FRAM cannot
// be opened or mapped; otherwise it returns only after a stop (core/stop.h),
// which nothing on the board requests.
int ioboard_main();

// Start-up in its fixed order, up to the supervision loop: signals, serial ports, the FRAM mapping,
// the bring-up, the worker threads, the half-second timer, the watchdog. 1 when the loop can run;
// 0 when the FRAM cannot be opened or mapped, with what main returns for it in `main_result`.
int ioboard_start(int *main_result);

// After ioboard_start: waits until the serial lines are open and Modbus TCP listens or cannot.
// 0 when it listens, or when the secure port serves in place of the plain one; the bind's errno
// when the port could not be bound; -1 when the service ended without a bind failure.
int ioboard_wait_serving();

// The supervision loop, a pass a second, until a stop is requested.
void ioboard_run();

// Requests the stop and waits until the worker threads and the supervision loop have ended; then
// ends the half-second timer and flushes the FRAM mapping. Not from a worker or the loop itself.
void ioboard_stop();

// Reaps every terminated child, never blocking, except the utility that child_run waits for.
void sigchld_handler(int signal_number);

// Opens the on-board devices, keeping ai_fd, meter_fd and temp_fd as the opens returned them, and
// publishes the MAC address into 40081..40086.
void board_bring_up();

// Creates the five detached worker threads; a failed creation is reported and the rest go on.
// ioboard_stop waits for the ones that run.
void start_threads();

// One pass of the supervision loop without its sleep: I/O scan, command registers, clear-all,
// watchdog keep-alive (skipped for a descriptor of 0 or less).
void supervision_pass(int watchdog_fd);
