// One exchange of the control interface as plain records: the request a route handler reads and
// the response it fills. Neither names the HTTP library that carries them. Below them, the helpers
// route handlers answer with: JSON replies and errors, the body's members, the query, the logs.
#pragma once

#include "sim/chips/traffic_log.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method; // a HEAD comes as its GET, with head_only set
    bool head_only = false;
    std::string path; // without the query, percent-decoded
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
    std::vector<std::pair<std::string, std::string>> headers; // names as the client sent them
    std::vector<std::string> matches; // [0] the whole path, [1].. the route's {placeholders}
    bool check_only = false;          // run the route's checks, act on nothing (router_check)
    bool in_process = false;          // run by router_call (a scenario's step), not by a client
};

// An endless body (Server-Sent Events): called again and again on a thread of the stream's own,
// never on the thread that serves the other connections. It may wait (briefly: the stop waits for
// it), appends what to send next to `out` (nothing: send nothing this time) and returns false to
// end the stream.
using HttpStream = std::function<bool(std::string &out)>;

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpStream stream;                 // set: the body is sent chunked as the stream makes it
    std::function<void()> stream_done; // called once when a stream has ended, whichever way
    // The streams of one group (a name that lives as long as the program) can be cut oldest first
    // to make room for a new one: http_server_make_room.
    const char *stream_group = nullptr;
    // A stream of bulk data (the bus capture): a large send buffer in the kernel, rather than the
    // small one that finds a client that stops reading soon.
    bool stream_bulk = false;
};

// The query and the headers. A parameter's first value, "" when absent; header names compare
// without case.
bool http_has_param(const HttpRequest &req, const char *name);
std::string http_param(const HttpRequest &req, const char *name);
bool http_has_header(const HttpRequest &req, const char *name);
std::string http_header(const HttpRequest &req, const char *name);
void http_set_header(HttpResponse &res, const char *name, const std::string &value);

// The JSON text of `value` on one line. A string that is not valid UTF-8 (a path, a query, a body
// or a board's line may carry any byte) has each bad byte written as U+FFFD, so that no text of
// the interface can fail to be written.
std::string http_json_text(const nlohmann::json &value);
// `body` as JSON (one line ending in a newline) with `status`.
void http_reply(HttpResponse &res, const nlohmann::json &body, int status = 200);
// {"error": message, "see": "GET /api"} with `status`.
void http_error(HttpResponse &res, int status, const std::string &message);
// Runs `handle` on `req` and `res`. Whatever it throws is caught: `res` becomes a 500 saying what
// failed, and the failure is counted; the process goes on serving.
void http_guarded(void (*handle)(const HttpRequest &, HttpResponse &), const HttpRequest &req,
                  HttpResponse &res);
// Runs `step`; true when it threw, with what it threw in `what` and the failure counted.
bool http_failed(const std::function<void()> &step, std::string &what);
// Failures caught since the start.
uint64_t http_failures();
// The bytes as two hex digits each with a space between them: "01 A2 FF".
std::string http_hex(const uint8_t *bytes, size_t count);

// Parses the request body as a JSON object; on failure answers 400 saying what is wrong and where
// (line and column, from 1) and returns false.
bool http_body(const HttpRequest &req, HttpResponse &res, nlohmann::json &body);
// Why and where a text is not JSON.
struct HttpJsonError {
    std::string what;    // "syntax error while parsing value - invalid literal; last read: 'x'"
    size_t position;     // bytes read up to the failing one, that one included
    size_t line, column; // of the failing byte, from 1
};
// Parses `text` as any JSON value; false with `error` filled when it is not one.
bool http_parse_json(const std::string &text, nlohmann::json &out, HttpJsonError &error);
// Answers 400 naming the first member of `body` that is not in `known`.
bool http_only_known(HttpResponse &res, const nlohmann::json &body,
                     std::initializer_list<const char *> known);
// Reads an integer member within [low, high]; on failure answers 400 and returns false.
bool http_int(HttpResponse &res, const nlohmann::json &body, const char *key, int64_t low, int64_t high,
              int64_t &out);
// Reads a member true or false into `out`, leaving it when absent; otherwise answers 400.
bool http_bool(HttpResponse &res, const nlohmann::json &body, const char *key, bool &out);
// Reads a finite number member into `out`, leaving it when absent; otherwise answers 400.
bool http_number(HttpResponse &res, const nlohmann::json &body, const char *key, double &out);
// Reads the path's first placeholder as a whole number within [low, high]; otherwise answers 404
// ("`what` low..high") and returns false.
bool http_path_number(const HttpRequest &req, HttpResponse &res, int64_t low, int64_t high, const char *what,
                      int64_t &number);

// How much of a recorded log or history a GET shows. With ?since=N: the entries numbered N and
// later, oldest first, at most `limit` of them (ask again from the last number + 1 for more).
// Without it: the newest `limit` entries. ?limit=N sets `limit` (1..CONTROL_LOG_MAX_LIMIT).
constexpr size_t CONTROL_LOG_DEFAULT_LIMIT = 100;
constexpr size_t CONTROL_LOG_MAX_LIMIT = 100000;
struct ControlLogQuery {
    bool from_since = false;
    uint64_t since = 0;
    size_t limit = CONTROL_LOG_DEFAULT_LIMIT;
};
// Reads ?since= and ?limit=; on a bad value answers 400 and returns false.
bool control_log_query(const HttpRequest &req, HttpResponse &res, ControlLogQuery &query);

// Calls each(number, entry) for the entries of `entries` (oldest first) that `query` selects;
// number_of(i, entry) is the number of the i-th entry, rising with i.
template <typename Entries, typename NumberOf, typename Each>
void control_log_select(const Entries &entries, const ControlLogQuery &query, NumberOf number_of, Each each) {
    const size_t size = entries.size();
    size_t first = 0;
    while (first < size && number_of(first, entries[first]) < query.since)
        ++first;
    size_t end = size;
    if (end - first > query.limit) {
        if (query.from_since)
            end = first + query.limit;
        else
            first = end - query.limit;
    }
    for (size_t i = first; i < end; ++i)
        each(number_of(i, entries[i]), entries[i]);
}

// The same for a model's SimLog, whose entries are numbered from 0 as they were recorded.
template <typename T, size_t KEEP, typename Each>
void control_log_each(const SimLog<T, KEEP> &log, const ControlLogQuery &query, Each each) {
    const uint64_t base = log.total - log.recent.size();
    control_log_select(
        log.recent, query, [base](size_t i, const T &) { return base + i; }, each);
}
