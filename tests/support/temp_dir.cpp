// Temporary folders: mkdtemp under the system's temporary folder, removed recursively at the end.
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

std::string temp_dir_create(const std::string &prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        errno = error.value();
        return {};
    }
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

TempDir::TempDir(const std::string &prefix) : path_(temp_dir_create(prefix)) {
    if (path_.empty()) throw std::runtime_error("no temporary folder: " + std::string(std::strerror(errno)));
}

TempDir::~TempDir() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
