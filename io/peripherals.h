// Small board peripherals: the temperature sensor on I2C bus 1, the status LEDs of the LED class, the
// LED driver on I2C bus 0, the Ethernet hardware addresses and the key input device.
#pragma once

#include <cstdint>

constexpr uint16_t TEMP_SENSOR_ADDRESS = 0x48;
constexpr uint16_t LED_DRIVER_ADDRESS = 0x32;
constexpr uint16_t LED_DRIVER_OUTPUTS = 36;

// The sensor's descriptor as the bring-up stored it; 0 or less means not open.
extern int temp_fd;

// Opens /dev/i2c-1 for the sensor and writes its configuration: the descriptor, or -1.
int temp_sensor_open();
// The temperature in degrees Celsius; 0.0 when the sensor cannot be read (or fd is 0 or less).
float temp_sensor_read(int fd);

// Light (any non-zero state) or darken one status LED; nothing happens when its file cannot be opened.
void led_red_set(uint8_t state);
void led_green_set(uint8_t state);
void led_blue_set(uint8_t state);

// Opens /dev/i2c-0 for the LED driver and enables the chip with all banks on: the descriptor, or -1.
int led_driver_open();
// Drives output 0..35 of the LED driver fully on (non-zero state) or off; other numbers do nothing.
void led_driver_set_output(uint16_t output, uint8_t state);

// Reads the hardware address of eth0 (1) or eth1 (2) into six bytes: 1, 0 when it cannot be read,
// -1 for another selector or no buffer.
int mac_address_read(uint8_t interface, uint8_t *address);

// Opens /dev/input/event0 read-only: the descriptor, or 0 after "open key device error!".
int key_device_open();

// Register access on an I2C chip selected with I2C_SLAVE. Each returns the result of its last write
// or read (a byte count, or -1).
// Writes register, value, 0.
int i2c_write3(int fd, uint8_t reg, uint8_t value);
// Writes register, value.
int i2c_write2(int fd, uint8_t reg, uint8_t value);
// Writes the register pointer, then reads two bytes into *value, the first as the high byte.
int i2c_read_be16(int fd, uint8_t reg, uint16_t *value);
// Writes the register pointer, then reads one byte into *value.
int i2c_read_byte(int fd, uint8_t reg, uint8_t *value);
