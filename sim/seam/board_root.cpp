// The board root: layout, the FRAM image file, board paths under it and the lock of the running sim.
#include "sim/seam/board_root.h"

#include "sim/runtime/console.h"
#include "sim/runtime/settings.h"

#include "core/regmap.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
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

// The image must open, be FRAM_SIZE bytes (a short one is extended with zeros, saying so) and map
// shared, as the board program will map it; what fails is reported with the image's path.
bool prepare_fram(const std::string &path) {
    bool created = false;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A link to nothing is no place to create the image: the link, not the image, is wrong.
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length >= 0) {
            target[length] = '\0';
            fprintf(stderr, "ioboard-sim: FRAM image %s is a symbolic link to %s, which does not exist\n",
                    path.c_str(), target);
            return false;
        }
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
    }
    if (fd < 0) {
        fprintf(stderr, "ioboard-sim: cannot open FRAM image %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "ioboard-sim: cannot read the size of FRAM image %s: %s\n", path.c_str(),
                strerror(errno));
        close(fd);
        return false;
    }
    if (st.st_size < static_cast<off_t>(FRAM_SIZE)) {
        if (ftruncate(fd, FRAM_SIZE) != 0) {
            fprintf(stderr, "ioboard-sim: cannot size FRAM image %s: %s\n", path.c_str(), strerror(errno));
            close(fd);
            return false;
        }
        if (!created)
            fprintf(stderr, "ioboard-sim: FRAM image %s had %lld bytes; extended with zeros to %zu\n",
                    path.c_str(), static_cast<long long>(st.st_size), FRAM_SIZE);
    }
    void *mapping = mmap(nullptr, FRAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int reason = errno;
    close(fd);
    if (mapping == MAP_FAILED) {
        fprintf(stderr, "ioboard-sim: cannot map FRAM image %s: %s\n", path.c_str(), strerror(reason));
        return false;
    }
    munmap(mapping, FRAM_SIZE);
    return true;
}

// The FRAM image's path, for the bus-error handler (which must not build strings).
char fram_path[PATH_MAX];

// A bus error inside the FRAM mapping means the image file was cut short under the running board.
void on_bus_error(int signal_number, siginfo_t *info, void *) {
    const auto *address = static_cast<const uint8_t *>(info->si_addr);
    const auto *base = reinterpret_cast<const uint8_t *>(regmap.coils);
    if (base != nullptr && address >= base && address < base + FRAM_SIZE) {
        // Several threads may meet the cut at once: one says so and ends the process.
        static std::atomic_flag reported = ATOMIC_FLAG_INIT;
        if (reported.test_and_set())
            for (;;)
                pause();
        static const char before[] = "ioboard-sim: FRAM image ";
        static const char after[] = " was truncated while the board ran; stopping\n";
        const int terminal = sim_console_terminal_error_fd(); // the process ends before a pipe is read
        if (write(terminal, before, sizeof before - 1) < 0 ||
            write(terminal, fram_path, strlen(fram_path)) < 0 ||
            write(terminal, after, sizeof after - 1) < 0) {}
        _exit(1);
    }
    // Any other bus error ends the process as it would without this handler.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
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

void sim_fram_guard_install() {
    snprintf(fram_path, sizeof fram_path, "%s/dev/fram", root_dir.c_str());
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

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
