// A temporary board root for unit tests: a fresh folder, made the sim's root, removed afterwards.
#pragma once

#include "sim/seam/board_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TempRoot {
  public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ioboard-unit-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::create_directories(path_ + "/dev");
        sim_root_set(path_);
    }
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};
