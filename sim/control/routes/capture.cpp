// GET /api/capture: the buses live as a pcapng stream, for tshark -i - or Wireshark. A reader that
// falls behind loses packets, counted and said in a comment on the next one it gets. DELETE
// /api/capture/N ends stream N between two blocks, so that its client holds a whole file.
#include "sim/capture/capture.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

#include <atomic>
#include <string>

namespace {

// A producer waits this long for packets before it lets the server look at the connection.
constexpr int TAKE_WAIT_MS = 20;

// Each reader's stream: the number its header gave (0 for none live) and whether it is to end.
struct LiveStream {
    std::atomic<uint64_t> number{0};
    std::atomic<bool> stop{false};
};
LiveStream streams[SIM_CAPTURE_READERS];
std::atomic<uint64_t> streams_started{0};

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
    LiveStream &live = streams[reader];
    const uint64_t number = streams_started.fetch_add(1) + 1;
    live.stop = false;
    live.number = number;
    res.content_type = "application/x-pcapng";
    http_set_header(res, "Capture-Stream", std::to_string(number));
    // Each take appends whole blocks: a stream that ends between two ends with a whole file.
    res.stream = [reader, &live](std::string &out) {
        return !live.stop && sim_capture_reader_take(reader, out, TAKE_WAIT_MS);
    };
    res.stream_bulk = true;
    res.stream_done = [reader, &live] {
        live.number = 0;
        sim_capture_reader_close(reader);
    };
}

void delete_stream(const HttpRequest &req, HttpResponse &res) {
    const std::string &text = req.matches[1];
    const bool digits =
        !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t number = digits ? std::stoull(text) : 0;
    if (number == 0)
        return http_error(res, 404, "no capture stream " + text + ": streams are numbered from 1");
    // Whether it is live is known only when it is asked to end.
    if (router_checked_only(req, res)) return;
    LiveStream *found = nullptr;
    for (LiveStream &live : streams)
        if (live.number == number) found = &live;
    if (found == nullptr) return http_error(res, 404, "no live capture stream " + text);
    found->stop = true;
    http_reply(res, {{"stream", number}, {"ending", true}});
}

} // namespace

void routes_capture() {
    router_add("GET", "/api/capture", get_capture);
    router_add("DELETE", "/api/capture/{stream}", delete_stream);
}
