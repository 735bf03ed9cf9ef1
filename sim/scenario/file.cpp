// Reading and replacing the files of scenarios and plants with plain descriptors: O_NOFOLLOW and
// O_NONBLOCK on the way in, O_EXCL, fsync and rename on the way out.
#include "sim/scenario/file.h"

#include "sim/scenario/bounds.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string failed(const std::string &path, const std::string &why) {
    return path + ": " + why;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The folder of `path`, for the sync that makes its rename last.
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool scenario_file_read(const std::string &path, ScenarioFileLinks links, std::string &text,
                        std::string &error) {
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == ScenarioFileLinks::REFUSE ? O_NOFOLLOW : 0);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        const int e = errno;
        error = failed(path, e == ELOOP && links == ScenarioFileLinks::REFUSE
                                 ? "is a symbolic link; only a regular file is read"
                                 : std::string("cannot be read: ") + strerror(e));
        return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    if (!ok) {
        error = failed(path, std::string("cannot be read: ") + strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        error = failed(path, "is not a regular file (a FIFO, a device or a folder is not read)");
        ok = false;
    } else if (static_cast<uint64_t>(info.st_size) > SCENARIO_FILE_MAX) {
        error =
            failed(path, "is over the " + std::to_string(SCENARIO_FILE_MAX >> 20) + " MiB a file may have");
        ok = false;
    }
    text.clear();
    // Read to the limit and one byte more, in case the file grows meanwhile.
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = failed(path, std::string("cannot be read: ") + strerror(errno));
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<size_t>(n) > SCENARIO_FILE_MAX) {
            error = failed(path,
                           "is over the " + std::to_string(SCENARIO_FILE_MAX >> 20) + " MiB a file may have");
            ok = false;
        } else {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

bool scenario_file_replace(const std::string &path, const std::string &text, std::string &error) {
    const std::string partial = path + ".new";
    if (unlink(partial.c_str()) != 0 && errno != ENOENT) {
        error = failed(partial, std::string("cannot be removed: ") + strerror(errno));
        return false;
    }
    const int fd =
        open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = failed(partial, std::string("cannot be created: ") + strerror(errno));
        return false;
    }
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    int why = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        why = errno;
    }
    if (!ok) {
        error = failed(partial, std::string("cannot be written: ") + strerror(why));
        unlink(partial.c_str());
        return false;
    }
    if (rename(partial.c_str(), path.c_str()) != 0) {
        error = failed(path, std::string("cannot be replaced: ") + strerror(errno));
        unlink(partial.c_str());
        return false;
    }
    const int folder = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}
