#include "tests/support/sim_endpoints.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Far more than the file holds; a bound so that whatever sits there is not read whole.
constexpr size_t FILE_MAX = 1 << 20;

// The file's text when it is a regular file within FILE_MAX, opened without blocking so that a FIFO
// in its place is refused rather than waited on.
bool read_regular_file(const std::string &path, std::string &text, std::string &error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<size_t>(info.st_size) > FILE_MAX) {
        error = path + (fd < 0 ? std::string(": cannot be opened: ") + strerror(errno)
                               : std::string(": not a regular file of at most 1 MiB"));
        if (fd >= 0) close(fd);
        return false;
    }
    text.resize(FILE_MAX + 1);
    size_t got = 0;
    for (ssize_t n; got < text.size() && (n = read(fd, text.data() + got, text.size() - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    return true;
}

bool port_of(const json &body, const char *name, bool may_be_null, uint16_t &port, std::string &error) {
    const auto member = body.find(name);
    if (member != body.end() && member->is_null() && may_be_null) return true;
    if (member == body.end() || !member->is_number_unsigned() || member->get<uint64_t>() < 1 ||
        member->get<uint64_t>() > 65535) {
        error = std::string("'") + name + "' is no port" + (may_be_null ? " and not null" : "");
        return false;
    }
    port = static_cast<uint16_t>(member->get<uint64_t>());
    return true;
}

bool text_of(const json &body, const char *name, bool may_be_null, std::string &text, std::string &error) {
    const auto member = body.find(name);
    if (member != body.end() && member->is_null() && may_be_null) return true;
    if (member == body.end() || !member->is_string()) {
        error = std::string("'") + name + "' is no text" + (may_be_null ? " and not null" : "");
        return false;
    }
    text = member->get<std::string>();
    return true;
}

bool read_members(const json &body, int pid, SimServed &out, std::string &error) {
    if (!body.is_object()) {
        error = "not a JSON object";
        return false;
    }
    const auto written_by = body.find("pid");
    if (written_by == body.end() || !written_by->is_number_integer() || written_by->get<int64_t>() != pid) {
        error = "not written by process " + std::to_string(pid) + " (left by an earlier run?)";
        return false;
    }
    out.pid = pid;
    if (!text_of(body, "root", false, out.root, error) ||
        !port_of(body, "modbus_port", true, out.modbus_port, error) ||
        !port_of(body, "tls_port", true, out.tls_port, error) ||
        !text_of(body, "tls_dir", true, out.tls_dir, error) ||
        !text_of(body, "control_url", false, out.control_url, error) ||
        !port_of(body, "control_port", false, out.control_port, error) ||
        !text_of(body, "can_socket", true, out.can_socket, error))
        return false;
    const auto serial = body.find("serial");
    if (serial == body.end() || !serial->is_object()) {
        error = "'serial' is no object";
        return false;
    }
    for (const auto &[name, path] : serial->items()) {
        if (!path.is_string()) {
            error = "the terminal of '" + name + "' is no text";
            return false;
        }
        out.serial[name] = path.get<std::string>();
    }
    return true;
}

} // namespace

bool sim_endpoints_read(const std::string &root, int pid, SimServed &out, std::string &error) {
    const std::string path = root + "/endpoints.json";
    std::string text;
    if (!read_regular_file(path, text, error)) return false;
    const json body = json::parse(text, nullptr, false);
    out = SimServed{};
    if (!read_members(body, pid, out, error)) {
        error = path + ": " + (body.is_discarded() ? std::string("not JSON") : error);
        return false;
    }
    return true;
}
