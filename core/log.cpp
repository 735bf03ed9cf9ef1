// The board's messages on standard output and standard error, and the capture that tests read.
#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// Read without the lock on every message, so that without a capture a message costs one atomic load
// more than stdio; set and cleared under the lock, and read again under it before anything is kept.
std::atomic<bool> capturing{false};
std::mutex capture_mutex;
LogCapture captured; // guarded by capture_mutex

using Stream = std::string LogCapture::*;

// Collects `text` when a capture is on: false when none is, and the caller writes it.
bool collect(Stream stream, const char *text, const char *end = "") {
    if (!capturing.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(capture_mutex);
    if (!capturing.load(std::memory_order_relaxed)) return false;
    (captured.*stream).append(text).append(end);
    return true;
}

// As collect, for a printf format; `args` is left for the caller to use.
bool collect_format(Stream stream, const char *format, va_list args) {
    if (!capturing.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(capture_mutex);
    if (!capturing.load(std::memory_order_relaxed)) return false;
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return true;
    std::string &text = captured.*stream;
    const size_t at = text.size();
    text.resize(at + static_cast<size_t>(length));
    va_list fill;
    va_copy(fill, args);
    std::vsnprintf(text.data() + at, static_cast<size_t>(length) + 1, format, fill);
    va_end(fill);
    return true;
}

} // namespace

void log_out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (!collect_format(&LogCapture::out, format, args)) std::vprintf(format, args);
    va_end(args);
}

void log_line(const char *text) {
    if (!collect(&LogCapture::out, text, "\n")) std::puts(text);
}

void log_text(const char *text) {
    if (!collect(&LogCapture::out, text)) std::fputs(text, stdout);
}

void log_err(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (!collect_format(&LogCapture::err, format, args)) std::vfprintf(stderr, format, args);
    va_end(args);
}

void log_errno(const char *what) {
    const int reason = errno;
    if (capturing.load(std::memory_order_acquire)) {
        char buffer[256];
        const char *text = strerror_r(reason, buffer, sizeof buffer);
        const bool named = what != nullptr && what[0] != '\0';
        std::string line = named ? std::string(what) + ": " : std::string();
        line.append(text);
        if (collect(&LogCapture::err, line.c_str(), "\n")) {
            errno = reason;
            return;
        }
    }
    errno = reason;
    std::perror(what);
    errno = reason;
}

void log_capture_begin() {
    std::lock_guard lock(capture_mutex);
    captured = {};
    capturing.store(true, std::memory_order_release);
}

LogCapture log_capture_end() {
    std::lock_guard lock(capture_mutex);
    capturing.store(false, std::memory_order_release);
    LogCapture result = std::move(captured);
    captured = {};
    return result;
}

bool log_capture_on() {
    return capturing.load(std::memory_order_acquire);
}
