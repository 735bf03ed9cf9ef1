// A fresh temporary folder for a test or the soak, removed with its contents when it goes.
#pragma once

#include <string>

// Makes a new folder under the system's temporary folder, named `prefix`-XXXXXX; its path, or an
// empty string (errno set) when it cannot.
std::string temp_dir_create(const std::string &prefix);

class TempDir {
  public:
    // Throws std::runtime_error when no folder can be made.
    explicit TempDir(const std::string &prefix = "ioboard-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Leaves the folder in place at the end, for whoever looks into it after a failure.
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};
