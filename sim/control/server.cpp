// The control server: start-up with the table of route groups, and the HTTP library that carries
// the requests, kept behind one small adapter (the route handlers see only HttpRequest and
// HttpResponse). JSON errors for everything the server itself refuses.
#include "sim/control/api_description.h"
#include "sim/control/control.h"
#include "sim/control/router.h"
#include "sim/control/routes.h"
#include "sim/seam/thread.h"

#include <chrono>
#include <httplib.h>
#include <sys/socket.h>
#include <thread>

namespace {

// Every route group, in the order they are added.
constexpr void (*ROUTE_GROUPS[])() = {
    routes_index,  routes_status, routes_registers, routes_watchdog, routes_rtc,         routes_clock,
    routes_dido,   routes_serial, routes_voice,     routes_can,      routes_temperature, routes_leds,
    routes_adc,    routes_mains,  routes_metering,  routes_oled,     routes_map,         routes_modbus_tcp,
    routes_zigbee, routes_events, routes_panel,
};

httplib::Server server;
SimThread serving;

void *serve(void *) {
    server.listen_after_bind();
    return nullptr;
}

// --- The adapter between cpp-httplib and the plain records.

HttpRequest request_of(const httplib::Request &req) {
    HttpRequest out;
    out.method = req.method;
    out.path = req.path;
    out.body = req.body;
    out.params.assign(req.params.begin(), req.params.end());
    out.headers.assign(req.headers.begin(), req.headers.end());
    return out;
}

// Sends what the stream makes until it ends or the client goes. At the stop the connection is
// closed rather than ended with the last chunk: the server library writes that chunk from a
// function-local static, whose first use from two streams at once ThreadSanitizer cannot see
// guarded in the uninstrumented library. The client sees the end.
bool send_stream(const HttpStream &stream, httplib::DataSink &sink) {
    std::string out;
    while (stream(out)) {
        if (out.empty()) continue;
        if (!sink.is_writable() || !sink.write(out.data(), out.size())) return false;
        out.clear();
    }
    return false;
}

void fill_response(HttpResponse &&from, httplib::Response &res) {
    res.status = from.status;
    for (const auto &[name, value] : from.headers)
        res.set_header(name.c_str(), value);
    if (from.stream) {
        res.set_chunked_content_provider(
            from.content_type,
            [stream = std::move(from.stream)](size_t, httplib::DataSink &sink) {
                return send_stream(stream, sink);
            },
            [done = std::move(from.stream_done)](bool) {
                if (done) done();
            });
    } else {
        res.set_content(from.body, from.content_type);
    }
}

void dispatch(const httplib::Request &req, httplib::Response &res) {
    HttpResponse response;
    router_dispatch(request_of(req), response);
    fill_response(std::move(response), res);
}

// An error of the server itself, with the routes' JSON.
void answer_error(httplib::Response &res, int status, const std::string &message) {
    HttpResponse response;
    http_error(response, status, message);
    fill_response(std::move(response), res);
}

// Errors the server itself answers (a body over the limit, a request it cannot parse) get the
// same JSON as the routes' own.
httplib::Server::HandlerResponse error_body(const httplib::Request &, httplib::Response &res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string message =
        res.status == 413 ? "the body is over the " + std::to_string(CONTROL_BODY_LIMIT) +
                                " bytes the largest request needs"
        : res.status == 414
            ? std::string("the request's path is too long")
            : "the request could not be read (HTTP status " + std::to_string(res.status) + ")";
    answer_error(res, res.status, message);
    return httplib::Server::HandlerResponse::Handled;
}

// A request without Content-Length or Transfer-Encoding has no body, but cpp-httplib would read
// one up to the end of the connection: such requests are routed here, before any reading. A body
// without its length (chunked) is refused, so that no body is held beyond the limit.
httplib::Server::HandlerResponse route_bodyless(const httplib::Request &req, httplib::Response &res) {
    const bool may_have_body = req.method == "PUT" || req.method == "POST" || req.method == "PATCH" ||
                               req.method == "DELETE" || req.method == "PRI";
    if (!may_have_body || (req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")))
        return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_header("Transfer-Encoding")) {
        res.set_header("Connection", "close");
        answer_error(res, 411,
                     "a body needs its Content-Length (at most " + std::to_string(CONTROL_BODY_LIMIT) +
                         " bytes)");
        return httplib::Server::HandlerResponse::Handled;
    }
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
}

// Binds and serves on a thread of its own: the port bound, or 0.
uint16_t serve_http(const std::string &host, uint16_t port) {
    for (auto route : {&httplib::Server::Get, &httplib::Server::Put, &httplib::Server::Post,
                       &httplib::Server::Patch, &httplib::Server::Delete, &httplib::Server::Options})
        (server.*route)(".*", dispatch);
    server.set_error_handler(httplib::Server::HandlerWithResponse(error_body));
    server.set_pre_routing_handler(route_bodyless);
    server.set_payload_max_length(CONTROL_BODY_LIMIT);
    // Open event streams hold a thread each: the pool has as many more, so that they never take
    // the threads the other requests need.
    server.new_task_queue = [] {
        return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT + EVENTS_MAX_STREAMS);
    };
    // cpp-httplib's default adds SO_REUSEPORT, with which a second sim would share the port.
    server.set_socket_options([](socket_t fd) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return 0;
    if (!sim_thread_start(serving, serve, nullptr)) return 0;
    // Its first step marks the server running; a stop before that would find nothing to stop.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<uint16_t>(bound);
}

} // namespace

uint16_t sim_control_start(const std::string &host, uint16_t port) {
    router_reset();
    for (auto add_routes : ROUTE_GROUPS)
        add_routes();
    router_check_complete();
    return serve_http(host, port);
}

void sim_control_stop() {
    if (!serving.running) return;
    events_stop();
    server.stop();
    sim_thread_join(serving);
}
