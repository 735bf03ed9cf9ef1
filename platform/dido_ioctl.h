// The kernel interface of the digital I/O device /dev/dido: the record every request carries and the
// request numbers, as the driver defines them. The board's driver module and the sim's model both use it.
#pragma once

#include <cstdint>
#include <sys/ioctl.h>

// The record exchanged with the driver on every request: 8 bytes, native byte order.
struct DidoLine {
    uint16_t kind;  // DIDO_KIND_*
    uint16_t index; // line number within its kind, from 0
    uint32_t value; // the level to drive, or the driver's answer
};
static_assert(sizeof(DidoLine) == 8 && alignof(DidoLine) == 4);

constexpr uint16_t DIDO_KIND_INPUT = 0;
constexpr uint16_t DIDO_KIND_OUTPUT = 1;
constexpr uint16_t DIDO_KIND_CONTROL = 2;

constexpr unsigned long DIDO_IOC_REQUEST1 = _IOW('G', 1, DidoLine);
constexpr unsigned long DIDO_IOC_GET_INPUT = _IOR('G', 2, DidoLine);
constexpr unsigned long DIDO_IOC_SET_LINE = _IOW('G', 3, DidoLine);
constexpr unsigned long DIDO_IOC_GET_COUNTER = _IOR('G', 16, DidoLine);
constexpr unsigned long DIDO_IOC_CLEAR_COUNTER = _IOW('G', 17, DidoLine);
static_assert(DIDO_IOC_REQUEST1 == 0x40084701 && DIDO_IOC_GET_INPUT == 0x80084702 &&
              DIDO_IOC_SET_LINE == 0x40084703 && DIDO_IOC_GET_COUNTER == 0x80084710 &&
              DIDO_IOC_CLEAR_COUNTER == 0x40084711);
