// The control interface's HTTP/1.1 server: an event loop (Boost.Asio on epoll) serves every
// connection, so a slow or stalled client holds no thread; deadlines cut off the ones that never
// finish a request. A response with a stream (Server-Sent Events) gets a thread of its own.
#pragma once

#include "sim/control/http/http.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct HttpServerSettings {
    std::string host;          // "127.0.0.1", "::1", "0.0.0.0", "::" or a host name such as "localhost"
    uint16_t port = 0;         // 0 picks a free one
    size_t body_limit = 16384; // a larger body: 413
    // At the cap a new connection closes the one idle or stalled the longest (waiting for a request,
    // its head or body still coming, or an answer the client does not take); with none such, the
    // new one is closed at once.
    size_t max_connections = 256;
    // A request's head must be whole this long after its first byte, its body this long after
    // the head; a kept connection waits this long for the next request; a response (or a stream's
    // chunk) the client does not take within the write deadline drops the connection.
    std::chrono::milliseconds head_deadline{10000};
    std::chrono::milliseconds body_deadline{10000};
    std::chrono::milliseconds idle_timeout{5000};
    std::chrono::milliseconds write_deadline{10000};
    // A stream's chunk the client does not take within this long ends the stream; the kernel holds
    // little of a stream unsent, so a client that stops reading is found soon.
    std::chrono::milliseconds stream_deadline{3000};
};

// Called on a serving thread for every whole request; fills the response.
using HttpHandler = void (*)(const HttpRequest &, HttpResponse &);
// Fills the body of an answer the server gives itself (413, 400, ...).
using HttpErrorWriter = void (*)(HttpResponse &, int status, const std::string &message);

// Binds (SO_REUSEADDR, never a shared port) and serves on threads of its own. Returns the bound
// port, or 0 when the address cannot be bound (taken, not of this host) or a server already runs.
uint16_t http_server_start(const HttpServerSettings &settings, HttpHandler handle, HttpErrorWriter error);

// Closes every connection, ends the streams (their producers must return within a few tens of
// milliseconds) and joins every thread, whatever the clients do; nothing when not started.
void http_server_stop();

struct HttpServerCounters {
    uint64_t open;      // connections open now, streams among them
    uint64_t accepted;  // connections taken since the start
    uint64_t refused;   // connections closed at once, over the cap
    uint64_t timed_out; // requests cut off by the head or the body deadline
    uint64_t dropped;   // clients that did not take a response or a stream within the write deadline
    uint64_t evicted;   // connections and streams closed to make room for a new client
    uint64_t streams;   // streams open now
    uint64_t blocked;   // streams waiting now for their client to take a chunk
};
HttpServerCounters http_server_counters();

// Cuts one stream of `group` to make room for a new one: the longest blocked on a client that does
// not take its chunk, otherwise the oldest. False when the group has no stream left to cut. The cut
// stream ends (its stream_done runs) within a few tens of milliseconds.
bool http_server_make_room(const char *group);
