// Start-up, worker threads and the supervision loop of the board program.
#include "app/startup.h"

#include "app/line_commands.h"
#include "app/scan.h"
#include "can/can_poll.h"
#include "core/child.h"
#include "core/log.h"
#include "core/register_table.h"
#include "core/regmap.h"
#include "core/stop.h"
#include "display/banner.h"
#include "io/analog.h"
#include "io/dido.h"
#include "io/peripherals.h"
#include "io/timer.h"
#include "metering/meter.h"
#include "metering/meter_spi.h"
#include "modbus/rtu_service.h"
#include "modbus/tcp_service.h"
#include "modbus/tls_service.h"
#include "platform/board.h"
#include "serial/serial_port.h"
#include "zigbee/zigbee.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <linux/watchdog.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

static_assert(sizeof(time_t) == 8, "the board keeps time in 64 bits, past 2038");

namespace {

pthread_t worker_threads[6];

// The FRAM mapping and the watchdog descriptor (0 or less: no watchdog), set by ioboard_start.
void *fram_image = nullptr;
int board_watchdog_fd = 0;

// The worker threads and the supervision loop that have not ended yet. The workers stay detached,
// as a thread that ends early (the TCP service without its port) is then freed at once; a stop
// waits for this count instead of joining them.
std::mutex running_mutex;
std::condition_variable running_changed;
int running_flows = 0;

void flow_begins() {
    std::lock_guard lock(running_mutex);
    ++running_flows;
}

void flow_ends() {
    std::lock_guard lock(running_mutex);
    --running_flows;
    running_changed.notify_all();
}

// Plain Modbus TCP, unless the secure port serves and its settings turn the plain port off.
void *plain_service_thread(void *) {
    TlsServiceState state = tls_service_state();
    while (state == TlsServiceState::STARTING)
        state = tls_service_wait_change(state);
    if (!tls_service_plain_port_wanted()) {
        log_out("Modbus TCP: port %u off, Modbus TCP Security serves on port %u\n", board_modbus_tcp_port(),
                tls_service_port());
        return nullptr;
    }
    return tcp_service_thread(nullptr);
}

struct WorkerThread {
    void *(*entry)(void *);
    const char *name; // as ps -L and top show the thread: at most 15 characters
    const char *failure_format;
};

// The texts are the board's own, although the first two speak of a TCP thread.
constexpr WorkerThread worker_table[6] = {
    {rtu_service_thread, "rtu", "can not create cfg tcp thread: %s\n"},
    {display_thread, "display", "can not create mt cfg tcp thread: %s\n"},
    {can_poll_thread, "can-poll", "can not create can task:%s\n"},
    {plain_service_thread, "tcp", "can not create us rx task:%s\n"},
    {zigbee_thread, "zigbee", "can not create zigbee task:%s\n"},
    {tls_service_thread, "tls", "can not create tls task:%s\n"},
};

// The scan loop's thread name where it runs on a thread of its own. On the process's main thread it
// keeps the program's name, which is also the process's name in ps, top and pidof.
constexpr const char *SCAN_THREAD_NAME = "scan";
constexpr int RTU_PORTS_OPEN_BOUND_MS = 10000;

// Runs a worker's entry with the null argument it expects, and counts it out when it returns.
void *run_worker(void *row) {
    const auto *worker = static_cast<const WorkerThread *>(row);
    pthread_setname_np(pthread_self(), worker->name);
    worker->entry(nullptr);
    flow_ends();
    return nullptr;
}

} // namespace

void sigchld_handler(int) {
    child_reap_others();
}

namespace {

// SIGHUP reads the secure port's certificates and roles again; connected masters stay.
void sighup_handler(int) {
    tls_service_request_reload();
}

} // namespace

void board_bring_up() {
    ai_fd = ai_open();
    di_open();
    do_open();
    meter_fd = meter_open();
    temp_fd = temp_sensor_open();
    uint8_t mac[6];
    if (mac_address_read(1, mac) == 1) {
        for (uint16_t i = 0; i < 6; ++i)
            ref_write(static_cast<uint16_t>(REF_MAC_ADDRESS + i), mac[i]);
    }
}

void start_threads() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param param;
    pthread_attr_getschedparam(&attr, &param);
    pthread_attr_setschedparam(&attr, &param);
    for (size_t i = 0; i < std::size(worker_table); ++i) {
        flow_begins();
        const int rc = pthread_create(&worker_threads[i], &attr, run_worker,
                                      const_cast<WorkerThread *>(&worker_table[i]));
        if (rc != 0) {
            flow_ends();
            log_err(worker_table[i].failure_format, strerror(rc));
            // The plain port waits for the secure one's start; it must not wait for ever.
            if (worker_table[i].entry == tls_service_thread) tls_service_not_started();
        }
    }
    pthread_attr_destroy(&attr);
}

void supervision_pass(int watchdog_fd) {
    io_scan();
    register_commands();
    if (ref_read(REF_CLEAR_ALL) == CLEAR_ALL_CODE) regmap_clear();
    if (watchdog_fd > 0) board_ioctl(watchdog_fd, WDIOC_KEEPALIVE, nullptr);
}

int ioboard_start(int *main_result) {
    struct sigaction action = {};
    action.sa_handler = sigchld_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = sighup_handler;
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    SerialLineSettings settings;
    serial_defaults(&settings);
    for (int port = 0; port <= SERIAL_PORT_ZIGBEE; ++port)
        serial_open(port, &settings);

    const int fram_fd = board_open("/dev/fram", O_RDWR);
    if (fram_fd <= 0) {
        log_line("open fram failed.");
        *main_result = -1;
        return 0;
    }
    void *fram = mmap(nullptr, FRAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fram_fd, 0);
    if (fram == MAP_FAILED) {
        log_errno("mmap fram");
        board_close(fram_fd);
        *main_result = -1;
        return 0;
    }
    board_close(fram_fd);
    regmap_bind(fram);
    fram_image = fram;

    board_bring_up();
    start_threads();
    io_timer_start();

    board_watchdog_fd = board_open("/dev/watchdog", O_RDWR);
    if (board_watchdog_fd <= 0) log_errno("watchdog open");
    return 1;
}

int ioboard_wait_serving() {
    // The serial lines first: each open flushes what a master sent before it. Bounded, so that a
    // board whose RTU service never starts still serves TCP.
    rtu_service_wait_ports(RTU_PORTS_OPEN_BOUND_MS);
    TlsServiceState secure = tls_service_state();
    while (secure == TlsServiceState::STARTING)
        secure = tls_service_wait_change(secure);
    if (!tls_service_plain_port_wanted()) return 0;
    if (tcp_service_wait_change(TcpServiceState::STARTING) == TcpServiceState::LISTENING) return 0;
    const int reason = tcp_service_bind_error();
    return reason != 0 ? reason : -1;
}

void ioboard_run() {
    if (gettid() != getpid()) pthread_setname_np(pthread_self(), SCAN_THREAD_NAME);
    flow_begins();
    while (!stop_requested()) {
        supervision_pass(board_watchdog_fd);
        stop_wait_us(1000000); // a reaped child must not shorten the loop's period
    }
    flow_ends();
}

void ioboard_stop() {
    stop_request();
    {
        std::unique_lock lock(running_mutex);
        running_changed.wait(lock, [] { return running_flows == 0; });
    }
    io_timer_stop();
    if (fram_image != nullptr) msync(fram_image, FRAM_SIZE, MS_SYNC);
}

int ioboard_main() {
    int main_result = 0;
    if (!ioboard_start(&main_result)) return main_result;
    ioboard_run();
    ioboard_stop();
    return 0;
}
