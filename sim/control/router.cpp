// The route table: each described row's path as a pattern with its placeholders as captured
// segments, and the handler that serves it.
#include "sim/control/router.h"

#include "sim/control/api_description.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace {

struct Route {
    const ControlEndpoint *endpoint;
    std::regex pattern;
    RouteHandler handler; // set once served
};
std::vector<Route> routes;

std::string pattern_of(const char *path) {
    std::string out;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '{') {
            while (*p != '\0' && *p != '}')
                ++p;
            if (*p == '\0') break;
            out += "([^/]+)";
        } else {
            if (std::strchr(".^$|()[]*+?\\", *p) != nullptr) out += '\\';
            out += *p;
        }
    }
    return out;
}

// A HEAD takes the GET routes; the server sends their headers without the body.
bool is_get(const ControlEndpoint &e) {
    return std::strcmp(e.method, "GET") == 0;
}

} // namespace

void router_reset() {
    routes.clear();
    for (const ControlEndpoint &e : control_api())
        routes.push_back({&e, std::regex(pattern_of(e.path)), nullptr});
}

void router_add(const char *method, const char *path, RouteHandler handler) {
    Route *row = nullptr;
    for (Route &r : routes)
        if (std::strcmp(r.endpoint->method, method) == 0 && std::strcmp(r.endpoint->path, path) == 0)
            row = &r;
    if (row == nullptr || row->handler != nullptr || handler == nullptr) {
        std::fprintf(stderr, "ioboard-sim: control route %s %s is %s\n", method, path,
                     row == nullptr       ? "not in the description (sim/control/api_description.cpp)"
                     : handler == nullptr ? "served by nothing"
                                          : "served twice");
        std::abort();
    }
    row->handler = handler;
}

void router_check_complete() {
    for (const Route &r : routes)
        if (r.handler == nullptr) {
            std::fprintf(stderr, "ioboard-sim: control route %s %s is described but not served\n",
                         r.endpoint->method, r.endpoint->path);
            std::abort();
        }
}

void router_dispatch(const HttpRequest &req, HttpResponse &res) {
    std::smatch found;
    std::string allow;
    for (const Route &r : routes) {
        if (!std::regex_match(req.path, found, r.pattern)) continue;
        const bool takes = req.method == r.endpoint->method || (req.method == "HEAD" && is_get(*r.endpoint));
        if (takes && r.handler != nullptr) {
            HttpRequest routed = req;
            routed.matches.assign(found.begin(), found.end());
            r.handler(routed, res);
            return;
        }
        if (allow.find(r.endpoint->method) == std::string::npos)
            allow += (allow.empty() ? "" : ", ") + std::string(r.endpoint->method);
    }
    if (allow.empty()) return http_error(res, 404, "no endpoint " + req.path);
    http_set_header(res, "Allow", allow);
    http_error(res, 405, req.path + " takes " + allow + ", not " + req.method);
}
