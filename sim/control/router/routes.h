// The route groups of the control interface, one per URL prefix, each in the file of its name: each
// adds its routes to the router. The server adds them all at start, from ROUTE_GROUPS.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

void routes_index();       // GET /api
void routes_status();      // /api/status
void routes_registers();   // /api/registers
void routes_watchdog();    // /api/watchdog
void routes_rtc();         // /api/rtc
void routes_clock();       // /api/clock
void routes_dido();        // /api/dido
void routes_serial();      // /api/serial
void routes_voice();       // /api/voice
void routes_can();         // /api/can
void routes_temperature(); // /api/temperature
void routes_leds();        // /api/led-driver, /api/leds
void routes_adc();         // /api/adc
void routes_mains();       // /api/mains
void routes_metering();    // /api/metering
void routes_oled();        // /api/oled, /api/oled.png
void routes_map();         // /api/map
void routes_modbus_tcp();  // /api/modbus-tcp
void routes_zigbee();      // /api/zigbee
void routes_events();      // /api/events
void routes_capture();     // /api/capture
void routes_console();     // /api/console
void routes_panel();       // /, /panel
void routes_scenario();    // /api/scenario
void routes_plant();       // /api/plant
void routes_modbus_tls();  // /api/modbus-tls
void routes_writes();      // /api/modbus/writes
void routes_history();     // /api/history

// Every route group, in the order the server adds them at start.
inline constexpr void (*ROUTE_GROUPS[])() = {
    routes_index,       routes_status,  routes_registers,  routes_watchdog, routes_rtc,
    routes_clock,       routes_dido,    routes_serial,     routes_voice,    routes_can,
    routes_temperature, routes_leds,    routes_adc,        routes_mains,    routes_metering,
    routes_oled,        routes_map,     routes_modbus_tcp, routes_zigbee,   routes_events,
    routes_capture,     routes_console, routes_panel,      routes_scenario, routes_plant,
    routes_modbus_tls,
    // clang-format off
    routes_writes, routes_history,
    // clang-format on
};

// Reads a scenario's text and, when it is taken, stops the one running and starts it; false with
// `error` set ("NAME:LINE:COLUMN: what") when it is refused, and nothing runs.
struct ScenarioError;
bool scenario_load_and_start(const std::string &name, const std::string &text, ScenarioError &error);

// A scenario's request checked by its route without acting (router_check): what the file reader
// runs on every request before anything runs.
bool scenario_route_check(const std::string &method, const std::string &path, const nlohmann::json &body,
                          std::string &why);

// The whole plant as a scenario file whose one step sets it back.
std::string plant_yaml();

// Streams GET /api/events serves at once; one beyond them cuts the stream blocked longest on its
// client, else the oldest, to take its place. The server keeps this many threads for them beyond
// those the other requests need.
constexpr int EVENTS_MAX_STREAMS = 8;

// Ends the open event streams and refuses new ones; called before the server stops.
void events_stop();
