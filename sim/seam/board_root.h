// The simulated board's root folder: board paths live under it, the FRAM image is a file in it.
#pragma once

#include <string>

// Creates the root's folders and, only when it is missing, dev/fram as 131072 zero bytes (a shorter
// image is extended with zeros, never rewritten, and one line says so), and checks that the image
// maps. Returns false with a message on standard error naming the image and the system's reason.
bool sim_root_prepare(const std::string &root);

// Ends the process with one line on standard error, status 1, when the FRAM image is truncated under
// the running board (a bus error inside its mapping) instead of dying on the signal.
void sim_fram_guard_install();

// Locks the prepared root for this process (a lock on its file ioboard-sim.lock, released when the
// process ends), so that no two sims run one board. False when another process holds it, after
// one line on standard error that names it.
bool sim_root_lock();

// Sets the root (made absolute) without laying anything out, for tests.
void sim_root_set(const std::string &root);

// The absolute root.
const std::string &sim_root();

// A board path under the root (an absolute path; a relative one stays as it is). The text lives
// as long as the root does not change.
const char *sim_root_path(const char *path);

// The folder of the Modbus TCP Security files: the tls_dir setting, or ROOT/tls without one.
std::string sim_tls_dir();
