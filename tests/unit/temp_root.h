// A temporary board root for unit tests: a fresh folder, made the sim's root, removed afterwards.
#pragma once

#include "sim/seam/board_root.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <string>

class TempRoot {
  public:
    TempRoot() : dir_("ioboard-unit") {
        std::filesystem::create_directories(dir_.path() + "/dev");
        sim_root_set(dir_.path());
    }
    const std::string &path() const { return dir_.path(); }

  private:
    TempDir dir_;
};
