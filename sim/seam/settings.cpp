// The sim's settings, as the options set them.
#include "sim/seam/settings.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "sim/seam/board_root.h"

SimSettings sim_settings;

namespace {

// An absolute form of a folder the user named, so that the start-up lines and every later read
// name the same place whatever the working directory.
std::string absolute_folder(const std::string &folder) {
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) != nullptr) return resolved;
    if (folder.empty() || folder[0] == '/') return folder;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return folder;
    return std::string(cwd) + "/" + folder;
}

} // namespace

std::string sim_tls_dir() {
    return sim_settings.tls_dir.empty() ? sim_root() + "/tls" : absolute_folder(sim_settings.tls_dir);
}
