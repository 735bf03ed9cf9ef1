// The digital I/O device: its shared descriptor, the line tables and the request operations.
#include "io/dido.h"

#include "core/log.h"
#include "platform/board.h"

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>

DidoLine dido_input_lines[DIDO_INPUT_COUNT] = {
    {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0},  {0, 5, 0},
    {0, 6, 0}, {0, 7, 0}, {0, 8, 0}, {0, 9, 0}, {0, 10, 0}, {0, 11, 0},
};
DidoLine dido_output_lines[DIDO_OUTPUT_COUNT + 1] = {
    {1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0},  {1, 5, 0},
    {1, 6, 0}, {1, 7, 0}, {1, 8, 0}, {1, 9, 0}, {1, 10, 0},
};
DidoLine voice_prompt_line = {DIDO_KIND_CONTROL, 0, 0};
DidoLine rtu_start_line = {DIDO_KIND_CONTROL, 1, 0};
DidoLine meter_reset_line = {DIDO_KIND_CONTROL, 2, 0};
DidoLine oled_reset_line = {DIDO_KIND_CONTROL, 3, 0};
DidoLine zigbee_reset_line = {DIDO_KIND_CONTROL, 4, 0};
DidoLine oled_dc_line = {DIDO_KIND_CONTROL, 5, 0};

namespace {

// Requests share the lock, so they run side by side; opening and closing take it alone, so no
// request ever reaches a descriptor that is being closed. A closed device keeps a use count of 0.
std::shared_mutex device_mutex;
int dido_fd = 0;
int dido_use_count = 0;

// The value words are shared between threads (input and counter answers land in records 0..3 from
// two threads): each request works on a private copy, and the word is loaded and stored whole.
uint32_t load_value(DidoLine &line) {
    return std::atomic_ref<uint32_t>(line.value).load(std::memory_order_relaxed);
}
void store_value(DidoLine &line, uint32_t value) {
    std::atomic_ref<uint32_t>(line.value).store(value, std::memory_order_relaxed);
}

constexpr int NOT_OPEN = -2;

// Issues a reading request on a copy of the record; the answer is kept in the record on success,
// and `answer` is the record's value afterwards. Returns the request's result, or NOT_OPEN.
int read_request(unsigned long request, DidoLine &line, uint32_t &answer) {
    DidoLine copy = {line.kind, line.index, load_value(line)};
    answer = copy.value;
    std::shared_lock lock(device_mutex);
    if (dido_fd <= 0) return NOT_OPEN;
    const int rc = board_ioctl(dido_fd, request, &copy);
    if (rc < 0) return rc;
    store_value(line, copy.value);
    answer = copy.value;
    return rc;
}

} // namespace

int dido_open() {
    {
        std::unique_lock lock(device_mutex);
        if (dido_fd <= 0) dido_fd = board_open("/dev/dido", O_RDWR);
        if (dido_fd > 0) {
            ++dido_use_count;
            return 1;
        }
        dido_use_count = 0;
    }
    log_line("open device failed.");
    return 0;
}

void dido_close() {
    std::unique_lock lock(device_mutex);
    if (dido_use_count <= 0) return;
    if (--dido_use_count == 0 && dido_fd > 0) {
        board_close(dido_fd);
        dido_fd = 0;
    }
}

void di_open() {
    dido_open();
}
void do_open() {
    dido_open();
}

int dido_set_line(DidoLine *line, uint8_t level) {
    if (line == nullptr) return 0;
    std::shared_lock lock(device_mutex);
    if (dido_fd <= 0) return 0;
    store_value(*line, level);
    DidoLine copy = {line->kind, line->index, level};
    board_ioctl(dido_fd, DIDO_IOC_SET_LINE, &copy);
    return 1;
}

uint8_t dido_get_input(DidoLine *line) {
    if (line == nullptr) return 0;
    uint32_t state;
    if (read_request(DIDO_IOC_GET_INPUT, *line, state) == NOT_OPEN) return 0;
    return state != 0 ? 1 : 0;
}

uint32_t dido_get_counter(uint16_t n) {
    if (n >= DIDO_INPUT_COUNT) return 0;
    uint32_t total;
    read_request(DIDO_IOC_GET_COUNTER, dido_input_lines[n], total);
    return total;
}

int dido_clear_counter(uint16_t n) {
    if (n >= DIDO_INPUT_COUNT) return -1;
    const DidoLine &line = dido_input_lines[n];
    DidoLine copy = {line.kind, line.index, 0};
    std::shared_lock lock(device_mutex);
    if (dido_fd <= 0) return -1;
    return board_ioctl(dido_fd, DIDO_IOC_CLEAR_COUNTER, &copy) < 0 ? -1 : 0;
}

int dido_read_inputs(uint8_t *states) {
    if (states == nullptr) return 0;
    for (int i = 0; i < DIDO_INPUT_COUNT; ++i)
        states[i] = dido_get_input(&dido_input_lines[i]);
    return DIDO_INPUT_COUNT;
}

int dido_write_outputs(const uint8_t *levels) {
    if (levels == nullptr) return 0;
    for (int i = 0; i < DIDO_OUTPUT_COUNT; ++i)
        dido_set_line(&dido_output_lines[i], levels[i]);
    return DIDO_OUTPUT_COUNT;
}

int dido_request1(DidoLine *line) {
    if (line == nullptr) return 0;
    DidoLine copy = {line->kind, line->index, load_value(*line)};
    std::shared_lock lock(device_mutex);
    if (dido_fd <= 0) return 0;
    board_ioctl(dido_fd, DIDO_IOC_REQUEST1, &copy);
    return 1;
}

DidoDeviceState dido_device_state() {
    std::shared_lock lock(device_mutex);
    return {dido_fd, dido_use_count};
}
