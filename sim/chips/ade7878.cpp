// The metering IC model behind spidev: register file, register-access frames, the energy
// accumulation, and the measurement registers as ade7878_plant measures them.
#include "sim/chips/ade7878.h"

#include "sim/bus/spidev.h"
#include "sim/runtime/uptime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <linux/spi/spidev.h>
#include <mutex>
#include <strings.h>

namespace {

enum class Kind : uint8_t {
    RW,     // plain read-write register
    RO,     // produced by the IC; writes are ignored
    ENERGY, // accumulated by the IC, cleared by a read when LCYCMODE's RSTREAD bit is set
    STATUS, // a 1 written clears that bit
    CONFIG, // bit 7 (SWRST) starts a software reset
    RUN,    // 1 runs the DSP, anything else stops it
};

struct RegisterInfo {
    uint16_t address;
    const char *name;
    uint8_t bits;
    Kind kind;
    uint32_t reset_value;
};

// The registers the model holds, in address order, with their widths on the wire and reset values.
constexpr RegisterInfo REGISTERS[] = {
    {0x4380, "AIGAIN", 32, Kind::RW, 0},
    {0x4381, "AVGAIN", 32, Kind::RW, 0},
    {0x4382, "BIGAIN", 32, Kind::RW, 0},
    {0x4383, "BVGAIN", 32, Kind::RW, 0},
    {0x4384, "CIGAIN", 32, Kind::RW, 0},
    {0x4385, "CVGAIN", 32, Kind::RW, 0},
    {0x4386, "NIGAIN", 32, Kind::RW, 0},
    {0x4387, "AIRMSOS", 32, Kind::RW, 0},
    {0x4388, "AVRMSOS", 32, Kind::RW, 0},
    {0x4389, "BIRMSOS", 32, Kind::RW, 0},
    {0x438A, "BVRMSOS", 32, Kind::RW, 0},
    {0x438B, "CIRMSOS", 32, Kind::RW, 0},
    {0x438C, "CVRMSOS", 32, Kind::RW, 0},
    {0x438D, "NIRMSOS", 32, Kind::RW, 0},
    {0x438E, "AVAGAIN", 32, Kind::RW, 0},
    {0x438F, "BVAGAIN", 32, Kind::RW, 0},
    {0x4390, "CVAGAIN", 32, Kind::RW, 0},
    {0x4391, "AWGAIN", 32, Kind::RW, 0},
    {0x4392, "AWATTOS", 32, Kind::RW, 0},
    {0x4393, "BWGAIN", 32, Kind::RW, 0},
    {0x4394, "BWATTOS", 32, Kind::RW, 0},
    {0x4395, "CWGAIN", 32, Kind::RW, 0},
    {0x4396, "CWATTOS", 32, Kind::RW, 0},
    {0x4397, "AVARGAIN", 32, Kind::RW, 0},
    {0x4398, "AVAROS", 32, Kind::RW, 0},
    {0x4399, "BVARGAIN", 32, Kind::RW, 0},
    {0x439A, "BVAROS", 32, Kind::RW, 0},
    {0x439B, "CVARGAIN", 32, Kind::RW, 0},
    {0x439C, "CVAROS", 32, Kind::RW, 0},
    {0x439D, "AFWGAIN", 32, Kind::RW, 0},
    {0x439E, "AFWATTOS", 32, Kind::RW, 0},
    {0x439F, "BFWGAIN", 32, Kind::RW, 0},
    {0x43A0, "BFWATTOS", 32, Kind::RW, 0},
    {0x43A1, "CFWGAIN", 32, Kind::RW, 0},
    {0x43A2, "CFWATTOS", 32, Kind::RW, 0},
    {0x43A3, "AFVARGAIN", 32, Kind::RW, 0},
    {0x43A4, "AFVAROS", 32, Kind::RW, 0},
    {0x43A5, "BFVARGAIN", 32, Kind::RW, 0},
    {0x43A6, "BFVAROS", 32, Kind::RW, 0},
    {0x43A7, "CFVARGAIN", 32, Kind::RW, 0},
    {0x43A8, "CFVAROS", 32, Kind::RW, 0},
    {0x43A9, "VATHR1", 32, Kind::RW, 0},
    {0x43AA, "VATHR0", 32, Kind::RW, 0},
    {0x43AB, "WTHR1", 32, Kind::RW, 0},
    {0x43AC, "WTHR0", 32, Kind::RW, 0},
    {0x43AD, "VARTHR1", 32, Kind::RW, 0},
    {0x43AE, "VARTHR0", 32, Kind::RW, 0},
    {0x43B0, "VANOLOAD", 32, Kind::RW, 0},
    {0x43B1, "APNOLOAD", 32, Kind::RW, 0},
    {0x43B2, "VARNOLOAD", 32, Kind::RW, 0},
    {0x43B3, "VLEVEL", 32, Kind::RW, 0},
    {0x43B5, "DICOEFF", 32, Kind::RW, 0},
    {0x43B6, "HPFDIS", 32, Kind::RW, 0},
    {0x43B8, "ISUMLVL", 32, Kind::RW, 0},
    {0x43C0, "AIRMS", 32, Kind::RO, 0},
    {0x43C1, "AVRMS", 32, Kind::RO, 0},
    {0x43C2, "BIRMS", 32, Kind::RO, 0},
    {0x43C3, "BVRMS", 32, Kind::RO, 0},
    {0x43C4, "CIRMS", 32, Kind::RO, 0},
    {0x43C5, "CVRMS", 32, Kind::RO, 0},
    {0x43C6, "NIRMS", 32, Kind::RO, 0},
    {0xE228, "Run", 16, Kind::RUN, 0},
    {0xE400, "AWATTHR", 32, Kind::ENERGY, 0},
    {0xE401, "BWATTHR", 32, Kind::ENERGY, 0},
    {0xE402, "CWATTHR", 32, Kind::ENERGY, 0},
    {0xE406, "AVARHR", 32, Kind::ENERGY, 0},
    {0xE407, "BVARHR", 32, Kind::ENERGY, 0},
    {0xE408, "CVARHR", 32, Kind::ENERGY, 0},
    {0xE40C, "AVAHR", 32, Kind::ENERGY, 0},
    {0xE40D, "BVAHR", 32, Kind::ENERGY, 0},
    {0xE40E, "CVAHR", 32, Kind::ENERGY, 0},
    {0xE502, "STATUS0", 32, Kind::STATUS, 0},
    {0xE503, "STATUS1", 32, Kind::STATUS, 0x8000}, // RSTDONE after a reset
    {0xE507, "OILVL", 32, Kind::RW, 0xFFFFFF},
    {0xE508, "OVLVL", 32, Kind::RW, 0xFFFFFF},
    {0xE509, "SAGLVL", 32, Kind::RW, 0},
    {0xE50A, "MASK0", 32, Kind::RW, 0},
    {0xE50B, "MASK1", 32, Kind::RW, 0},
    {0xE513, "AWATT", 32, Kind::RO, 0},
    {0xE514, "BWATT", 32, Kind::RO, 0},
    {0xE515, "CWATT", 32, Kind::RO, 0},
    {0xE516, "AVAR", 32, Kind::RO, 0},
    {0xE517, "BVAR", 32, Kind::RO, 0},
    {0xE518, "CVAR", 32, Kind::RO, 0},
    {0xE519, "AVA", 32, Kind::RO, 0},
    {0xE51A, "BVA", 32, Kind::RO, 0},
    {0xE51B, "CVA", 32, Kind::RO, 0},
    {0xE520, "VNOM", 32, Kind::RW, 0},
    {0xE601, "ANGLE0", 16, Kind::RO, 0},
    {0xE602, "ANGLE1", 16, Kind::RO, 0},
    {0xE603, "ANGLE2", 16, Kind::RO, 0},
    {0xE607, "PERIOD", 16, Kind::RO, 0},
    {0xE60C, "LINECYC", 16, Kind::RW, 0xFFFF},
    {0xE60D, "ZXTOUT", 16, Kind::RW, 0xFFFF},
    {0xE60E, "COMPMODE", 16, Kind::RW, 0x01FF},
    {0xE60F, "Gain", 16, Kind::RW, 0},
    {0xE610, "CFMODE", 16, Kind::RW, 0x0E88},
    {0xE611, "CF1DEN", 16, Kind::RW, 0},
    {0xE612, "CF2DEN", 16, Kind::RW, 0},
    {0xE613, "CF3DEN", 16, Kind::RW, 0},
    {0xE614, "APHCAL", 16, Kind::RW, 0},
    {0xE615, "BPHCAL", 16, Kind::RW, 0},
    {0xE616, "CPHCAL", 16, Kind::RW, 0},
    {0xE618, "CONFIG", 16, Kind::CONFIG, 0},
    {0xE700, "MMODE", 8, Kind::RW, 0x1C},
    {0xE701, "ACCMODE", 8, Kind::RW, 0},
    {0xE702, "LCYCMODE", 8, Kind::RW, 0x78},
    {0xE703, "PEAKCYC", 8, Kind::RW, 0},
    {0xE704, "SAGCYC", 8, Kind::RW, 0},
    {0xE705, "CFCYC", 8, Kind::RW, 1},
    {0xE706, "HSDC_CFG", 8, Kind::RW, 0},
    {0xEC00, "LPOILVL", 8, Kind::RW, 0x07},
    {0xEC01, "CONFIG2", 8, Kind::RW, 0},
};
constexpr size_t REGISTER_COUNT = std::size(REGISTERS);

constexpr bool in_address_order() {
    for (size_t i = 1; i < REGISTER_COUNT; ++i)
        if (REGISTERS[i - 1].address >= REGISTERS[i].address) return false;
    return true;
}
static_assert(in_address_order());

// The index of the register at `address` in REGISTERS, or NO_REGISTER.
constexpr size_t NO_REGISTER = REGISTER_COUNT;
constexpr size_t index_of(uint16_t address) {
    size_t low = 0, high = REGISTER_COUNT;
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (REGISTERS[mid].address < address)
            low = mid + 1;
        else
            high = mid;
    }
    return low < REGISTER_COUNT && REGISTERS[low].address == address ? low : NO_REGISTER;
}

// Per phase k (0 = A), the registers are at the first address plus k times the step.
struct PhaseRegister {
    uint16_t first;
    uint16_t step;
    // Within the IC's addresses for phases 0..2: all_present checks each.
    constexpr uint16_t of(size_t phase) const { return static_cast<uint16_t>(first + step * phase); }
};
constexpr PhaseRegister IGAIN{0x4380, 2}, VGAIN{0x4381, 2}, IRMSOS{0x4387, 2}, VRMSOS{0x4388, 2};
constexpr PhaseRegister VAGAIN{0x438E, 1}, WGAIN{0x4391, 2}, WATTOS{0x4392, 2}, VARGAIN{0x4397, 2};
constexpr PhaseRegister VAROS{0x4398, 2}, IRMS{0x43C0, 2}, VRMS{0x43C1, 2}, WATTHR{0xE400, 1};
constexpr PhaseRegister VARHR{0xE406, 1}, VAHR{0xE40C, 1}, WATT{0xE513, 1}, VAR{0xE516, 1};
constexpr PhaseRegister VA{0xE519, 1}, ANGLE{0xE601, 1};
constexpr uint16_t NIGAIN = 0x4386, NIRMSOS = 0x438D, NIRMS = 0x43C6, VATHR1 = 0x43A9, VATHR0 = 0x43AA;
constexpr uint16_t WTHR1 = 0x43AB, WTHR0 = 0x43AC, VARTHR1 = 0x43AD, VARTHR0 = 0x43AE, RUN = 0xE228;
constexpr uint16_t STATUS1 = 0xE503, PERIOD = 0xE607, CONFIG = 0xE618, MMODE = 0xE700;
constexpr uint16_t LCYCMODE = 0xE702, CONFIG2 = 0xEC01;

constexpr bool all_present(std::initializer_list<PhaseRegister> phased,
                           std::initializer_list<uint16_t> single) {
    for (const PhaseRegister &r : phased)
        for (size_t k = 0; k < 3; ++k)
            if (index_of(r.of(k)) == NO_REGISTER) return false;
    for (const uint16_t address : single)
        if (index_of(address) == NO_REGISTER) return false;
    return true;
}
static_assert(all_present({IGAIN, VGAIN, IRMSOS, VRMSOS, VAGAIN, WGAIN, WATTOS, VARGAIN, VAROS, IRMS, VRMS,
                           WATTHR, VARHR, VAHR, WATT, VAR, VA, ANGLE},
                          {NIGAIN, NIRMSOS, NIRMS, VATHR1, VATHR0, WTHR1, WTHR0, VARTHR1, VARTHR0, RUN,
                           STATUS1, PERIOD, CONFIG, MMODE, LCYCMODE, CONFIG2}));

constexpr uint32_t CONFIG_SWRST = 0x80;
constexpr uint32_t LCYCMODE_RSTREAD = 0x40;

constexpr uint8_t FRAME_READ = 0x01, FRAME_WRITE = 0x00;
constexpr uint32_t MAX_SPI_HZ = 2500000; // the IC's fastest serial clock

constexpr double DSP_RATE_HZ = 8000.0; // the rate at which energies accumulate

int32_t signed24(uint32_t value) {
    return static_cast<int32_t>(value << 8) >> 8;
}

// The powers of one phase in power-register counts, before rounding: they also drive the energies.
struct PowerLevels {
    double active, reactive, apparent;
};

struct Meter {
    std::array<uint32_t, REGISTER_COUNT> values;
    SimMains mains;
    std::array<PowerLevels, 3> levels;
    std::array<std::array<double, 3>, 3> energy_fraction; // [phase][active, reactive, apparent]
    int64_t last_ns;
    uint64_t accesses;
    SimMeterState state;
};

std::mutex meter_mutex;
Meter meter;

// Energy accumulates in board time.
int64_t (*clock_source)() = sim_now_ns; // guarded by meter_mutex

uint32_t &reg(uint16_t address) {
    return meter.values[index_of(address)];
}

uint32_t resets() {
    return meter.state.hardware_resets + meter.state.software_resets;
}

double threshold(uint16_t high, uint16_t low) {
    return static_cast<double>(static_cast<uint64_t>(reg(high) & 0xFFFFFF) << 24 | (reg(low) & 0xFFFFFF));
}

// Accumulates one energy register: the DSP adds the power filter's output (16 counts of the power
// register) at 8 kHz and counts one each time the sum passes the threshold, at most once a sample.
void accumulate(uint16_t address, double &fraction, double level, double limit, double seconds) {
    const double magnitude = std::fabs(16.0 * level);
    const double per_second =
        DSP_RATE_HZ * (limit <= 0 ? (magnitude > 0 ? 1.0 : 0.0) : std::min(magnitude / limit, 1.0));
    fraction += std::copysign(per_second, level) * seconds;
    const double whole = std::trunc(fraction);
    fraction -= whole;
    reg(address) += static_cast<uint32_t>(static_cast<int64_t>(whole)); // wraps as the 32-bit register does
}

// Brings the energy registers up to now at the powers in effect since the last call.
void advance() {
    const int64_t now = clock_source();
    const double seconds = static_cast<double>(now - meter.last_ns) / 1e9;
    meter.last_ns = now;
    if (!meter.state.running || meter.state.held_in_reset || seconds <= 0) return;
    const double active_limit = threshold(WTHR1, WTHR0), reactive_limit = threshold(VARTHR1, VARTHR0),
                 apparent_limit = threshold(VATHR1, VATHR0);
    for (size_t k = 0; k < 3; ++k) {
        const PowerLevels &level = meter.levels[k];
        auto &fraction = meter.energy_fraction[k];
        accumulate(WATTHR.of(k), fraction[0], level.active, active_limit, seconds);
        accumulate(VARHR.of(k), fraction[1], level.reactive, reactive_limit, seconds);
        accumulate(VAHR.of(k), fraction[2], level.apparent, apparent_limit, seconds);
    }
}

// Recomputes the measurement registers from the mains values and the calibration registers.
void refresh() {
    if (!meter.state.running || meter.state.held_in_reset) return;
    SimMeterGains gains{};
    for (size_t k = 0; k < 3; ++k)
        gains.phases[k] = {
            signed24(reg(IGAIN.of(k))),  signed24(reg(VGAIN.of(k))),   signed24(reg(IRMSOS.of(k))),
            signed24(reg(VRMSOS.of(k))), signed24(reg(VAGAIN.of(k))),  signed24(reg(WGAIN.of(k))),
            signed24(reg(WATTOS.of(k))), signed24(reg(VARGAIN.of(k))), signed24(reg(VAROS.of(k)))};
    gains.nigain = signed24(reg(NIGAIN));
    gains.nirmsos = signed24(reg(NIRMSOS));
    gains.period_phase = (reg(MMODE) & 3) % 3;
    const SimMeterReading reading = sim_meter_measure(meter.mains, gains);
    for (size_t k = 0; k < 3; ++k) {
        const SimMeterPhaseReading &r = reading.phases[k];
        reg(VRMS.of(k)) = r.vrms;
        reg(IRMS.of(k)) = r.irms;
        reg(WATT.of(k)) = r.watt;
        reg(VAR.of(k)) = r.var;
        reg(VA.of(k)) = r.va;
        reg(ANGLE.of(k)) = r.angle;
        meter.levels[k] = {r.active, r.reactive, r.apparent};
    }
    reg(NIRMS) = reading.nirms;
    reg(PERIOD) = reading.period;
}

// The IC's state after its reset: every register at its reset value, the DSP stopped.
void reset_registers(bool keep_config2) {
    const uint32_t config2 = reg(CONFIG2);
    for (size_t i = 0; i < REGISTER_COUNT; ++i)
        meter.values[i] = REGISTERS[i].reset_value;
    if (keep_config2) reg(CONFIG2) = config2;
    meter.levels = {};
    meter.energy_fraction = {};
    meter.state.running = false;
}

SimMeterAccess next_access(uint16_t address, uint8_t bits, uint32_t value, uint32_t speed_hz) {
    return {meter.accesses++, resets(), address, bits, value, speed_hz};
}

// The IC's answer to a read: the register shifted out most significant bit first, zeros after it.
uint32_t read_register(uint16_t address, uint8_t bits) {
    const size_t index = index_of(address);
    if (index == NO_REGISTER) {
        sim_fault(meter.state.faults, "%u-bit read of 0x%04X: no register there", bits, address);
        return 0;
    }
    const RegisterInfo &info = REGISTERS[index];
    const uint32_t value = meter.values[index];
    if (bits != info.bits)
        sim_fault(meter.state.faults, "%u-bit read of %u-bit register %s (0x%04X)", bits, info.bits,
                  info.name, address);
    if (info.kind == Kind::ENERGY && (reg(LCYCMODE) & LCYCMODE_RSTREAD)) meter.values[index] = 0;
    if (bits >= info.bits) return value << (bits - info.bits);
    return value >> (info.bits - bits);
}

// A write: the IC takes as many leading bytes as the register is wide.
void write_register(uint16_t address, uint8_t bits, uint32_t value) {
    const size_t index = index_of(address);
    if (index == NO_REGISTER) {
        sim_fault(meter.state.faults, "%u-bit write of 0x%X to 0x%04X: no register there", bits, value,
                  address);
        return;
    }
    const RegisterInfo &info = REGISTERS[index];
    if (bits < info.bits) {
        sim_fault(meter.state.faults, "%u-bit write to %u-bit register %s (0x%04X): too short, not taken",
                  bits, info.bits, info.name, address);
        return;
    }
    const uint32_t taken = value >> (bits - info.bits);
    if (taken != value)
        sim_fault(meter.state.faults, "%u-bit write of 0x%X to %u-bit register %s (0x%04X): it takes 0x%X",
                  bits, value, info.bits, info.name, address, taken);
    uint32_t &stored = meter.values[index];
    switch (info.kind) {
    case Kind::RW:
        stored = taken;
        break;
    case Kind::RO:
    case Kind::ENERGY:
        sim_fault(meter.state.faults, "write of 0x%X to read-only register %s (0x%04X)", value, info.name,
                  address);
        break;
    case Kind::STATUS:
        stored &= ~taken;
        break;
    case Kind::CONFIG:
        if (taken & CONFIG_SWRST) {
            reset_registers(true);
            ++meter.state.software_resets;
        } else {
            stored = taken;
        }
        break;
    case Kind::RUN:
        stored = taken;
        meter.state.running = taken == 1;
        break;
    }
    refresh();
}

int meter_frame(void *, const SimSpiSettings &device, const SimSpiTransfer *transfers, size_t count) {
    std::lock_guard lock(meter_mutex);
    SimMeterState &s = meter.state;
    if (s.failing) return -EIO;
    if (device.mode != SPI_MODE_3) {
        sim_fault(s.faults, "device in mode %u: the IC needs mode 3", static_cast<unsigned>(device.mode));
        return -EINVAL;
    }
    if (count != 1) {
        sim_fault(s.faults, "%zu transfers under one chip select: each access is one transfer", count);
        return -EINVAL;
    }
    const SimSpiTransfer &t = transfers[0];
    if (t.bits_per_word != 8) {
        sim_fault(s.faults, "transfer of %u bits per word: the IC takes bytes",
                  static_cast<unsigned>(t.bits_per_word));
        return -EINVAL;
    }
    if (t.len != 4 && t.len != 5 && t.len != 7) {
        sim_fault(s.faults, "frame of %u bytes: an access is 4, 5 or 7 bytes", t.len);
        return -EINVAL;
    }
    if (t.speed_hz == 0 || t.speed_hz > MAX_SPI_HZ) {
        sim_fault(s.faults, "transfer at %u Hz: the IC takes up to %u Hz", t.speed_hz, MAX_SPI_HZ);
        return -EINVAL;
    }
    uint8_t frame[7] = {};
    if (t.tx != nullptr) std::memcpy(frame, t.tx, t.len);
    if (frame[0] != FRAME_READ && frame[0] != FRAME_WRITE) {
        sim_fault(s.faults, "first byte 0x%02X: 0x01 reads, 0x00 writes", frame[0]);
        return -EINVAL;
    }
    if (s.held_in_reset) {
        sim_fault(s.faults, "access while the IC is held in reset");
        if (t.rx != nullptr) std::memset(t.rx, 0, t.len);
        return 0;
    }
    advance();
    const auto address = static_cast<uint16_t>(frame[1] << 8 | frame[2]);
    const auto bits = static_cast<uint8_t>((t.len - 3) * 8);
    if (frame[0] == FRAME_WRITE) {
        uint32_t value = 0;
        for (uint32_t i = 3; i < t.len; ++i)
            value = value << 8 | frame[i];
        sim_log_add(s.writes, next_access(address, bits, value, t.speed_hz));
        write_register(address, bits, value);
        if (t.rx != nullptr) std::memset(t.rx, 0, t.len);
        return 0;
    }
    for (uint32_t i = 3; i < t.len; ++i)
        if (frame[i] != 0) {
            sim_fault(s.faults, "read of 0x%04X with filler byte 0x%02X: fillers are 0x00", address,
                      frame[i]);
            break;
        }
    const uint32_t value = read_register(address, bits);
    sim_log_add(s.reads, next_access(address, bits, value, t.speed_hz));
    if (t.rx != nullptr) {
        std::memset(t.rx, 0, 3);
        for (uint32_t i = 3; i < t.len; ++i)
            t.rx[i] = static_cast<uint8_t>(value >> (8 * (t.len - 1 - i)));
    }
    return 0;
}

void hardware_reset() {
    advance();
    reset_registers(false);
    meter.state.held_in_reset = false;
    ++meter.state.hardware_resets;
}

} // namespace

void sim_ade7878_install(const char *path, const SimMains &mains) {
    {
        std::lock_guard lock(meter_mutex);
        meter.state = {};
        meter.mains = mains;
        meter.accesses = 0;
        meter.last_ns = clock_source();
        reset_registers(false);
    }
    sim_spidev_install(path, {nullptr, meter_frame});
}

void sim_ade7878_reset() {
    std::lock_guard lock(meter_mutex);
    hardware_reset();
}

void sim_ade7878_reset_line(bool high) {
    std::lock_guard lock(meter_mutex);
    if (!high) {
        advance();
        meter.state.held_in_reset = true;
    } else if (meter.state.held_in_reset) {
        hardware_reset();
    }
}

bool sim_ade7878_set_mains(const SimMains &mains, std::string &why) {
    if (!sim_mains_check(mains, why)) return false;
    std::lock_guard lock(meter_mutex);
    advance();
    meter.mains = mains;
    refresh();
    return true;
}

SimMains sim_ade7878_mains() {
    std::lock_guard lock(meter_mutex);
    return meter.mains;
}

void sim_ade7878_set_failing(bool failing) {
    std::lock_guard lock(meter_mutex);
    meter.state.failing = failing;
}

SimMeterState sim_ade7878_state() {
    std::lock_guard lock(meter_mutex);
    return meter.state;
}

std::vector<SimMeterRegister> sim_ade7878_registers() {
    std::lock_guard lock(meter_mutex);
    advance();
    std::vector<SimMeterRegister> out;
    out.reserve(REGISTER_COUNT);
    for (size_t i = 0; i < REGISTER_COUNT; ++i)
        out.push_back({REGISTERS[i].address, REGISTERS[i].name, REGISTERS[i].bits, meter.values[i]});
    return out;
}

bool sim_ade7878_register(const std::string &key, SimMeterRegister &out) {
    size_t index = NO_REGISTER;
    for (size_t i = 0; i < REGISTER_COUNT && index == NO_REGISTER; ++i)
        if (strcasecmp(REGISTERS[i].name, key.c_str()) == 0) index = i;
    if (index == NO_REGISTER && !key.empty()) {
        char *end;
        const unsigned long address = strtoul(key.c_str(), &end, 0);
        if (*end == '\0' && address <= 0xFFFF) index = index_of(static_cast<uint16_t>(address));
    }
    if (index == NO_REGISTER) return false;
    std::lock_guard lock(meter_mutex);
    advance();
    out = {REGISTERS[index].address, REGISTERS[index].name, REGISTERS[index].bits, meter.values[index]};
    return true;
}

void sim_ade7878_set_clock(int64_t (*now_ns)()) {
    std::lock_guard lock(meter_mutex);
    advance();
    clock_source = now_ns ? now_ns : sim_now_ns;
    meter.last_ns = clock_source();
}
