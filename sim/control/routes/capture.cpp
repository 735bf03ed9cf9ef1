// GET /api/capture: the buses live as a pcapng stream, for tshark -i - or Wireshark. A reader that
// falls behind loses packets, counted and said in a comment on the next one it gets.
#include "sim/capture/capture.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

#include <string>

namespace {

// A producer waits this long for packets before it lets the server look at the connection.
constexpr int TAKE_WAIT_MS = 20;

// The buses of ?bus=rs485-1,can,tcp; all when absent. False for an unknown name.
bool buses_of(const HttpRequest &req, uint32_t &buses, std::string &unknown) {
    if (!http_has_param(req, "bus")) {
        buses = SIM_CAPTURE_ALL;
        return true;
    }
    return sim_capture_buses_parse(http_param(req, "bus"), buses, unknown);
}

void get_capture(const HttpRequest &req, HttpResponse &res) {
    uint32_t buses;
    std::string unknown;
    if (!buses_of(req, buses, unknown)) {
        return http_error(res, 400,
                          "no bus \"" + unknown + "\": the buses are " +
                              sim_capture_buses_named(SIM_CAPTURE_ALL));
    }
    const int reader = sim_capture_reader_open(buses);
    if (reader < 0)
        return http_error(res, 503,
                          "at most " + std::to_string(SIM_CAPTURE_READERS) + " live captures at once");
    res.content_type = "application/x-pcapng";
    res.stream = [reader](std::string &out) { return sim_capture_reader_take(reader, out, TAKE_WAIT_MS); };
    res.stream_bulk = true;
    res.stream_done = [reader] { sim_capture_reader_close(reader); };
}

} // namespace

void routes_capture() {
    router_add("GET", "/api/capture", get_capture);
}
