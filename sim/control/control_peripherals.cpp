// Control routes of the small peripherals: temperature sensor, LED driver, status LEDs, MAC address.
#include "sim/chips/leds.h"
#include "sim/chips/lm75.h"
#include "sim/chips/lp5036.h"
#include "sim/control/control.h"
#include "sim/seam/network.h"

namespace {

using nlohmann::json;

void get_temperature(const httplib::Request &, httplib::Response &res) {
    const SimTemperatureState s = sim_lm75_state();
    control_reply(res, {{"celsius", s.celsius},
                        {"answering", s.answering},
                        {"configuration", {s.configuration[0], s.configuration[1]}},
                        {"writes", s.writes}});
}

void put_temperature(const httplib::Request &req, httplib::Response &res) {
    json body;
    if (!control_body(req, res, body)) return;
    SimTemperatureState s = sim_lm75_state();
    if (body.contains("celsius")) {
        if (!body["celsius"].is_number() || body["celsius"].get<double>() < -128 ||
            body["celsius"].get<double>() > 127)
            return control_error(res, 400, "'celsius' is a number from -128 to 127");
        s.celsius = body["celsius"].get<double>();
    }
    if (body.contains("answering")) {
        if (!body["answering"].is_boolean()) return control_error(res, 400, "'answering' is true or false");
        s.answering = body["answering"].get<bool>();
    }
    sim_lm75_set(s.celsius, s.answering);
    get_temperature(req, res);
}

void get_led_driver(const httplib::Request &, httplib::Response &res) {
    const SimLedDriverState s = sim_lp5036_state();
    control_reply(res, {{"registers", s.registers}, {"writes", s.writes}});
}

void get_leds(const httplib::Request &, httplib::Response &res) {
    json history = json::array();
    for (const SimLedChange &c : sim_led_history())
        history.push_back({{"t_ms", c.t_ms}, {"led", c.led}, {"value", c.value}});
    control_reply(res, {{"red", sim_led_value("red")},
                        {"green", sim_led_value("green")},
                        {"blue", sim_led_value("blue")},
                        {"history", history}});
}

} // namespace

void control_routes_peripherals(httplib::Server &server) {
    control_document(
        {"GET|PUT /api/temperature {celsius, answering}", "GET /api/led-driver", "GET /api/leds"});
    server.Get("/api/temperature", get_temperature);
    server.Put("/api/temperature", put_temperature);
    server.Get("/api/led-driver", get_led_driver);
    server.Get("/api/leds", get_leds);
}
