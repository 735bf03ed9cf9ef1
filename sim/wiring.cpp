// The simulated board's wiring: the part table, the serial line table, and the connections between
// the models.
#include "sim/wiring.h"

#include "sim/bus/i2cdev.h"
#include "sim/bus/leds.h"
#include "sim/chips/adc.h"
#include "sim/chips/ade7878.h"
#include "sim/chips/dido.h"
#include "sim/chips/lm75.h"
#include "sim/chips/lp5036.h"
#include "sim/chips/rtc.h"
#include "sim/chips/ssd1306.h"
#include "sim/chips/watchdog.h"
#include "sim/lines/serial_relay.h"
#include "sim/modules/voice_module.h"
#include "sim/modules/xbee.h"
#include "sim/plant/ade7878_plant.h"

const SimSerialLineInfo sim_serial_lines[SIM_SERIAL_LINES] = {
    {"RS-485-1", "/dev/ttyS1", "serial/rs485-1"}, {"RS-485-2", "/dev/ttyS2", "serial/rs485-2"},
    {"RS-485-3", "/dev/ttyS3", "serial/rs485-3"}, {"RS-485-4", "/dev/ttyS4", "serial/rs485-4"},
    {"RS-232-1", "/dev/ttyS5", "serial/rs232-1"}, {"Zigbee", "/dev/ttyS6", nullptr},
};

namespace {

bool install_watchdog(const SimBoardPart &, const SimSettings &settings) {
    sim_watchdog_install(settings.watchdog_timeout_s);
    return true;
}

bool install_rtc(const SimBoardPart &, const SimSettings &) {
    sim_rtc_install();
    return true;
}

bool install_led_driver(const SimBoardPart &part, const SimSettings &) {
    sim_i2c_bus_install(part.path);
    sim_lp5036_install(part.path, part.address);
    return true;
}

bool install_temperature_sensor(const SimBoardPart &part, const SimSettings &settings) {
    sim_i2c_bus_install(part.path);
    sim_lm75_install(part.path, part.address, settings.temperature_c);
    return true;
}

bool install_leds(const SimBoardPart &, const SimSettings &) {
    return sim_leds_install();
}

bool install_dido(const SimBoardPart &, const SimSettings &) {
    sim_dido_install();
    sim_dido_on_control(sim_wiring_control_line);
    return true;
}

bool install_voice_module(const SimBoardPart &, const SimSettings &) {
    sim_voice_install();
    return true;
}

bool panel_dc() {
    return sim_dido_control_level(SIM_PANEL_DC_LINE) != 0;
}

bool install_panel(const SimBoardPart &part, const SimSettings &) {
    sim_ssd1306_install(part.path, panel_dc);
    return true;
}

// The radio module sits at the far end of the Zigbee serial line, both ways.
void radio_hears(int, const uint8_t *data, const int64_t *, size_t n, int64_t) {
    sim_xbee_receive(data, n);
}

void radio_send(void *, const uint8_t *bytes, size_t count) {
    sim_serial_send(SIM_SERIAL_ZIGBEE, bytes, count);
}

bool install_radio(const SimBoardPart &part, const SimSettings &) {
    sim_xbee_install({nullptr, radio_send});
    sim_serial_listen(part.serial_line, radio_hears);
    return true;
}

bool install_adc(const SimBoardPart &part, const SimSettings &settings) {
    sim_adc_install(part.path, settings.analog_count);
    return true;
}

bool install_meter(const SimBoardPart &part, const SimSettings &settings) {
    sim_ade7878_install(part.path, sim_mains_balanced(settings.mains_voltage, settings.mains_current,
                                                      settings.mains_frequency));
    return true;
}

constexpr SimBoardPart PARTS[] = {
    {"watchdog", "/dev/watchdog", 0, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr, install_watchdog},
    {"battery-backed clock", "/dev/rtc0", 0, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr, install_rtc},
    {"LP5036 LED driver", "/dev/i2c-0", 0x32, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr,
     install_led_driver},
    {"LM75 temperature sensor", "/dev/i2c-1", 0x48, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr,
     install_temperature_sensor},
    {"status LEDs (LED class files)", "/sys/class/leds", 0, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr,
     install_leds},
    {"digital I/O", "/dev/dido", 0, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr, install_dido},
    {"voice module", nullptr, 0, SIM_VOICE_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr, install_voice_module},
    {"SSD1306 OLED controller", SIM_PANEL_PATH, 0, SIM_NO_LINE, SIM_PANEL_RESET_LINE, SIM_PANEL_DC_LINE,
     sim_ssd1306_reset_line, install_panel},
    {"Zigbee radio module", nullptr, 0, SIM_SERIAL_ZIGBEE, SIM_RADIO_RESET_LINE, SIM_NO_LINE,
     sim_xbee_reset_line, install_radio},
    {"analog converter", SIM_ADC_PATH, 0, SIM_NO_LINE, SIM_NO_LINE, SIM_NO_LINE, nullptr, install_adc},
    {"ADE7878 metering IC", SIM_METER_PATH, 0, SIM_NO_LINE, SIM_METER_RESET_LINE, SIM_NO_LINE,
     sim_ade7878_reset_line, install_meter},
};

} // namespace

std::span<const SimBoardPart> sim_board_parts() {
    return PARTS;
}

void sim_wiring_control_line(int index, uint32_t level) {
    for (const SimBoardPart &part : PARTS)
        if (part.reset_line == index && part.reset != nullptr) part.reset(level != 0);
}
