// The board peripherals: I2C temperature sensor and LED driver, LED class files, MAC addresses.
#include "io/peripherals.h"

#include "core/log.h"
#include "platform/board.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint8_t TEMP_REGISTER = 0x00;
constexpr uint8_t TEMP_CONFIG_REGISTER = 0x01;
constexpr uint8_t TEMP_CONFIG = 0x60;

constexpr uint8_t LED_DRIVER_DEVICE_CONFIG = 0x00;
constexpr uint8_t LED_DRIVER_CHIP_ENABLE = 0x40;
constexpr uint8_t LED_DRIVER_BANK_LOW = 0x02;  // bank control of LEDs 0..7
constexpr uint8_t LED_DRIVER_BANK_HIGH = 0x03; // bank control of LEDs 8..11
constexpr uint8_t LED_DRIVER_OUTPUT_COLOUR = 0x14;

constexpr unsigned long I2C_RETRY_COUNT = 1;
constexpr unsigned long I2C_TIMEOUT_10MS = 100; // one second

// Set once by led_driver_open on the main thread; any thread may drive outputs afterwards.
std::atomic<int32_t> led_driver_fd{0}; // 0 or less: not open

// Retries, time-out and the chip's address; the adapter's answers are not needed.
void i2c_bus_setup(int fd, uint16_t address) {
    board_ioctl(fd, I2C_RETRIES, reinterpret_cast<void *>(I2C_RETRY_COUNT));
    board_ioctl(fd, I2C_TIMEOUT, reinterpret_cast<void *>(I2C_TIMEOUT_10MS));
    board_ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(static_cast<uintptr_t>(address)));
}

// The LED class file is opened and closed on every call, so no descriptor stays open.
void led_set(const char *brightness_path, uint8_t state) {
    const int fd = board_open(brightness_path, O_RDWR);
    if (fd <= 0) return;
    board_write(fd, state != 0 ? "1\n" : "0\n", 2);
    board_close(fd);
}

} // namespace

int i2c_write3(int fd, uint8_t reg, uint8_t value) {
    const uint8_t bytes[3] = {reg, value, 0};
    return static_cast<int>(board_write(fd, bytes, sizeof bytes));
}

int i2c_write2(int fd, uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    return static_cast<int>(board_write(fd, bytes, sizeof bytes));
}

int i2c_read_be16(int fd, uint8_t reg, uint16_t *value) {
    int rc = static_cast<int>(board_write(fd, &reg, 1));
    if (rc <= 0) return rc;
    uint8_t bytes[2] = {};
    rc = static_cast<int>(board_read(fd, bytes, sizeof bytes));
    if (rc > 0 && value != nullptr) *value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return rc;
}

int i2c_read_byte(int fd, uint8_t reg, uint8_t *value) {
    int rc = static_cast<int>(board_write(fd, &reg, 1));
    if (rc <= 0) return rc;
    uint8_t byte = 0;
    rc = static_cast<int>(board_read(fd, &byte, 1));
    if (rc > 0 && value != nullptr) *value = byte;
    return rc;
}

int temp_fd = 0;

int temp_sensor_open() {
    const int fd = board_open("/dev/i2c-1", O_RDWR);
    if (fd <= 0) {
        log_text("open/dev/i2c-1failed/n");
        return -1;
    }
    i2c_bus_setup(fd, TEMP_SENSOR_ADDRESS);
    i2c_write3(fd, TEMP_CONFIG_REGISTER, TEMP_CONFIG);
    return fd;
}

float temp_sensor_read(int fd) {
    if (fd <= 0) return 0.0f;
    uint16_t raw = 0;
    if (i2c_read_be16(fd, TEMP_REGISTER, &raw) <= 0) return 0.0f;
    // Two's complement in 1/256 degree steps.
    return static_cast<float>(static_cast<double>(static_cast<int16_t>(raw)) / 256.0);
}

void led_red_set(uint8_t state) {
    led_set("/sys/class/leds/red/brightness", state);
}
void led_green_set(uint8_t state) {
    led_set("/sys/class/leds/green/brightness", state);
}
void led_blue_set(uint8_t state) {
    led_set("/sys/class/leds/blue/brightness", state);
}

int led_driver_open() {
    const int fd = board_open("/dev/i2c-0", O_RDWR);
    led_driver_fd.store(fd);
    if (fd <= 0) {
        log_text("open/dev/i2c-0failed/n");
        return -1;
    }
    i2c_bus_setup(fd, LED_DRIVER_ADDRESS);
    i2c_write2(fd, LED_DRIVER_BANK_LOW, 0xFF);
    i2c_write2(fd, LED_DRIVER_BANK_HIGH, 0x0F);
    i2c_write2(fd, LED_DRIVER_DEVICE_CONFIG, LED_DRIVER_CHIP_ENABLE);
    return fd;
}

void led_driver_set_output(uint16_t output, uint8_t state) {
    const int fd = led_driver_fd.load();
    if (output >= LED_DRIVER_OUTPUTS || fd <= 0) return;
    i2c_write2(fd, static_cast<uint8_t>(LED_DRIVER_OUTPUT_COLOUR + output), state != 0 ? 0xFF : 0x00);
}

int mac_address_read(uint8_t interface, uint8_t *address) {
    if (interface == 0 || interface > 2 || address == nullptr) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, interface == 1 ? "eth0" : "eth1", IFNAMSIZ - 1);
    if (board_ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        close(fd);
        return 0;
    }
    std::memcpy(address, request.ifr_hwaddr.sa_data, 6);
    close(fd);
    return 1;
}

int key_device_open() {
    const int fd = board_open("/dev/input/event0", O_RDONLY);
    if (fd > 0) return fd;
    log_text("open key device error!");
    return 0;
}
