// The simulated board's wiring: the serial line table and the connections between the models.
#include "sim/wiring.h"

#include "sim/chips/ade7878.h"
#include "sim/chips/dido.h"
#include "sim/chips/ssd1306.h"
#include "sim/modules/xbee.h"
#include "sim/lines/serial_relay.h"

const SimSerialLineInfo sim_serial_lines[SIM_SERIAL_LINES] = {
    {"RS-485-1", "/dev/ttyS1", "serial/rs485-1"}, {"RS-485-2", "/dev/ttyS2", "serial/rs485-2"},
    {"RS-485-3", "/dev/ttyS3", "serial/rs485-3"}, {"RS-485-4", "/dev/ttyS4", "serial/rs485-4"},
    {"RS-232-1", "/dev/ttyS5", "serial/rs232-1"}, {"Zigbee", "/dev/ttyS6", nullptr},
};

namespace {

// The radio module sits at the far end of the Zigbee serial line.
void radio_hears(int, const uint8_t *data, const int64_t *, size_t n, int64_t) {
    sim_xbee_receive(data, n);
}

void radio_send(void *, const uint8_t *bytes, size_t count) {
    sim_serial_send(SIM_SERIAL_ZIGBEE, bytes, count);
}

} // namespace

void sim_wiring_control_line(int index, uint32_t level) {
    if (index == SIM_METER_RESET_LINE) sim_ade7878_reset_line(level != 0);
    if (index == SIM_PANEL_RESET_LINE) sim_ssd1306_reset_line(level != 0);
    if (index == SIM_RADIO_RESET_LINE) sim_xbee_reset_line(level != 0);
}

bool sim_wiring_panel_dc() {
    return sim_dido_control_level(SIM_PANEL_DC_LINE) != 0;
}

void sim_wiring_connect_radio() {
    sim_xbee_install({nullptr, radio_send});
    sim_serial_listen(SIM_SERIAL_ZIGBEE, radio_hears);
}
