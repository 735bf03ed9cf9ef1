// Scenario, plant and report files on disk: read only when they are regular files within the size
// limit, written whole or not at all.
#pragma once

#include <string>

// How a path's last component may be a symbolic link: the board root's own files never are.
enum class ScenarioFileLinks { FOLLOW, REFUSE };

// Reads the regular file `path` of at most SCENARIO_FILE_MAX bytes, opened without blocking so that
// a FIFO or a device is refused rather than waited on. False with "PATH: why" in `error`.
bool scenario_file_read(const std::string &path, ScenarioFileLinks links, std::string &text,
                        std::string &error);

// Writes `text` as `path`: into PATH.new (a stale one removed first, created anew, never through a
// link), synced, then renamed over `path`. False with "PATH: why" in `error`, and `path` untouched.
bool scenario_file_replace(const std::string &path, const std::string &text, std::string &error);
