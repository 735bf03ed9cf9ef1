// The board root: layout, the FRAM image file, board paths under it and the lock of the running sim.
#include "sim/seam/board_root.h"

#include "core/regmap.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string root_dir;
std::mutex paths_mutex;
std::map<std::string, std::string> translated_paths;

bool make_dirs(const std::string &path) {
    for (size_t slash = 1;; ++slash) {
        slash = path.find('/', slash);
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "ioboard-sim: cannot create %s: %s\n", part.c_str(), strerror(errno));
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

bool prepare_fram(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Left to the board program to report, as a board without its FRAM would.
        return true;
    }
    struct stat st;
    const bool ok =
        fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(FRAM_SIZE) || ftruncate(fd, FRAM_SIZE) == 0);
    if (!ok) fprintf(stderr, "ioboard-sim: cannot size %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return ok;
}

} // namespace

void sim_root_set(const std::string &root) {
    char resolved[PATH_MAX];
    root_dir = realpath(root.c_str(), resolved) ? resolved : root;
    std::lock_guard lock(paths_mutex);
    translated_paths.clear();
}

bool sim_root_prepare(const std::string &root) {
    if (!make_dirs(root)) return false;
    sim_root_set(root);
    for (const char *dir :
         {"/dev", "/serial", "/sys/class/leds/red", "/sys/class/leds/green", "/sys/class/leds/blue"})
        if (!make_dirs(root_dir + dir)) return false;
    return prepare_fram(root_dir + "/dev/fram");
}

const std::string &sim_root() {
    return root_dir;
}

const char *sim_root_path(const char *path) {
    std::lock_guard lock(paths_mutex);
    auto [it, inserted] = translated_paths.try_emplace(path);
    if (inserted) it->second = path[0] == '/' ? root_dir + path : std::string(path);
    return it->second.c_str();
}

bool sim_root_lock() {
    const std::string path = root_dir + "/ioboard-sim.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "ioboard-sim: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // A record lock: the kernel names its holder, and a child (stty) never inherits it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) {
        // The descriptor stays open for the process's life; the pid in the file is for people.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {}
        return true;
    }
    const int reason = errno;
    struct flock holder = {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if ((reason == EAGAIN || reason == EACCES) && fcntl(fd, F_GETLK, &holder) == 0 &&
        holder.l_type != F_UNLCK)
        fprintf(stderr, "ioboard-sim: board root %s is in use by ioboard-sim pid %d\n", root_dir.c_str(),
                static_cast<int>(holder.l_pid));
    else
        fprintf(stderr, "ioboard-sim: cannot lock %s: %s\n", path.c_str(), strerror(reason));
    close(fd);
    return false;
}
