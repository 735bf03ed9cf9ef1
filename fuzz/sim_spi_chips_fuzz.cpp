// Arbitrary SPI frames, settings, mains values and time steps into the analog converter and
// metering IC models: no frame may make a model read or write past a buffer or misbehave.
#include "platform/board.h"
#include "sim/chips/adc.h"
#include "sim/chips/ade7878.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>

namespace {

int64_t fuzz_now_ns = 0;
int64_t fuzz_clock() {
    return fuzz_now_ns;
}

struct Devices {
    int adc, meter;
};

Devices open_devices() {
    sim_adc_install("/dev/spidev1.0", 10800);
    sim_ade7878_set_clock(fuzz_clock);
    sim_ade7878_install("/dev/spidev0.0", sim_mains_balanced(230, 5, 50));
    return {board_open("/dev/spidev1.0", O_RDWR), board_open("/dev/spidev0.0", O_RDWR)};
}

// Takes bytes off the front of the input.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Devices devices = open_devices();
    Input in{data, size};
    fuzz_now_ns = 0; // the model takes a clock that goes back as no time passing
    while (in.size > 0) {
        const uint8_t op = in.byte();
        const int fd = op & 1 ? devices.meter : devices.adc;
        switch ((op >> 1) % 5) {
        case 0: { // a settings change
            uint8_t mode = in.byte() & 3, bits = in.byte() % 33;
            uint32_t speed = 100000u * (in.byte() + 1);
            board_ioctl(fd, SPI_IOC_WR_MODE, &mode);
            board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
            board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
            break;
        }
        case 1: { // one transfer of up to 16 bytes
            uint8_t tx[16] = {}, rx[16] = {};
            const uint32_t len = in.byte() % 17;
            for (uint32_t i = 0; i < len; ++i)
                tx[i] = in.byte();
            spi_ioc_transfer t = {};
            t.tx_buf = reinterpret_cast<uintptr_t>(tx);
            t.rx_buf = in.byte() & 1 ? reinterpret_cast<uintptr_t>(rx) : 0;
            t.len = len;
            t.bits_per_word = in.byte() % 33;
            t.speed_hz = in.byte() & 1 ? 0 : 1000000;
            board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
            break;
        }
        case 2: { // mains values from the input, refused when out of range
            SimMains mains = sim_mains_balanced(in.byte() * 1.25, in.byte() / 16.0, 40 + in.byte() / 8.0);
            mains.phases[in.byte() % 3].current_angle = in.byte() * 3.0 - 380;
            std::string why;
            sim_ade7878_set_mains(mains, why);
            break;
        }
        case 3: // time passes, up to about 4 years a step
            fuzz_now_ns += static_cast<int64_t>(in.byte()) << (in.byte() % 50);
            break;
        case 4:
            if (in.byte() & 1)
                sim_ade7878_reset();
            else
                sim_ade7878_reset_line(in.byte() & 1);
            break;
        }
    }
    return 0;
}
