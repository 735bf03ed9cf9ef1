// The sim's settings and the seam calls that read them.
#include "sim/seam/settings.h"

#include "platform/board.h"

SimSettings sim_settings;

uint16_t board_modbus_tcp_port() {
    return sim_settings.modbus_port;
}
