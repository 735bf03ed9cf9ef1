// The control interface described in one place: every endpoint with its method, path, request and
// what it does. GET /api serves it, the server checks each route against it, and the README's
// endpoint table is generated from it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

struct ControlEndpoint {
    const char *method;      // GET, PUT, POST or DELETE
    const char *path;        // literal, with {placeholders} for one path segment each
    const char *request;     // the query parameters or the body it takes, "" for none
    const char *description; // what it does or answers, in one line
};

// The largest body a request may carry: the largest valid one, 2000 register values of five
// digits with a comma and a space between them, is 14012 bytes.
constexpr size_t CONTROL_BODY_LIMIT = 16384;

// The rows in the order GET /api and the README list them.
std::span<const ControlEndpoint> control_api();

// What holds for every endpoint: the time origin, the logs' query, the errors.
constexpr const char *CONTROL_API_TIMES =
    "every t_ms and *_ms time is milliseconds since ioboard-sim started";
constexpr const char *CONTROL_API_LOGS =
    "recorded logs and histories show the newest 100 entries; ?since=N shows those numbered N and "
    "later instead, oldest first, and ?limit=N (1..100000) sets how many; a PUT answers the new state "
    "without them";
inline const std::string CONTROL_API_ERRORS =
    "every error is {\"error\": message, \"see\": \"GET /api\"}: 400 a bad request or value, 404 an "
    "unknown path, 405 a method the path does not take (Allow lists those it takes), 413 a body over " +
    std::to_string(CONTROL_BODY_LIMIT) +
    " bytes, 500 a request that failed inside (counted as `failed` in GET /api/status; the sim goes "
    "on serving); a byte of a path, query or body that is not UTF-8 comes back as U+FFFD";
