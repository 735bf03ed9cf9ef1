// Runs the unit tests in one process, each on a board as a fresh process would find it: a test that
// leaves the digital I/O device or a serial line held, a standard descriptor closed, the time zone
// changed or the board's messages captured fails, and what it left is undone before the next test.
// (The CAN tests share one simulated bus and link per process on purpose.)
#include "core/log.h"
#include "core/regmap.h"
#include "io/dido.h"
#include "serial/serial_port.h"
#include "sim/runtime/board_clock.h"
#include "sim/seam/devices.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class BoardLeftAsFound : public testing::EmptyTestEventListener {
  public:
    void OnTestProgramStart(const testing::UnitTest &) override {
        for (int fd = 0; fd < 3; ++fd) {
            fstat(fd, &standard_[fd].identity);
            // A copy to put back, out of the way of the low numbers tests are handed.
            standard_[fd].copy = fcntl(fd, F_DUPFD_CLOEXEC, 100);
        }
        if (const char *tz = std::getenv("TZ")) tz_ = tz;
    }

    // Runs before the test's result is printed, so what is reported here counts for the test.
    void OnTestEnd(const testing::TestInfo &) override {
        check_standard_descriptors();
        if (dido_device_state().use_count > 0) {
            ADD_FAILURE() << "the test left the digital I/O device held (" << dido_device_state().use_count
                          << " uses)";
            while (dido_device_state().use_count > 0)
                dido_close();
        }
        for (int port = 0; port < SERIAL_PORT_COUNT; ++port) {
            if (serial_port_slot(port).open_count > 0) {
                ADD_FAILURE() << "the test left serial port " << port << " open ("
                              << serial_port_slot(port).open_count << " uses)";
                while (serial_port_slot(port).open_count > 0)
                    serial_close(port);
            }
        }
        check_time_zone();
        if (log_capture_on()) {
            ADD_FAILURE() << "the test left the board's messages captured";
            log_capture_end();
        }
        // The simulated board as before any install: no device, the board clock at host time, and
        // no register map behind the accessors (the test's buffer is gone).
        sim_devices_reset();
        sim_clock_reset();
        RegmapLock lock(regmap_mutex());
        regmap = {};
    }

  private:
    void check_standard_descriptors() {
        for (int fd = 0; fd < 3; ++fd) {
            struct stat now = {};
            const bool same = fstat(fd, &now) == 0 && now.st_dev == standard_[fd].identity.st_dev &&
                              now.st_ino == standard_[fd].identity.st_ino;
            if (same) continue;
            ADD_FAILURE() << "the test closed or replaced standard descriptor " << fd;
            if (standard_[fd].copy >= 0) dup2(standard_[fd].copy, fd);
        }
    }

    void check_time_zone() {
        const char *tz = std::getenv("TZ");
        if ((tz == nullptr) == !tz_.has_value() && (tz == nullptr || *tz_ == tz)) return;
        ADD_FAILURE() << "the test changed the time zone to " << (tz ? tz : "(none)");
        if (tz_)
            setenv("TZ", tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    struct Standard {
        struct stat identity;
        int copy;
    } standard_[3] = {};
    std::optional<std::string> tz_;
};

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new BoardLeftAsFound);
    return RUN_ALL_TESTS();
}
