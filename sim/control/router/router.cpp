// The route table: each described row's path as a pattern with its placeholders as captured
// segments, and the handler that serves it.
#include "sim/control/router/router.h"

#include "sim/control/router/api_description.h"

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
                     row == nullptr       ? "not in the description (sim/control/router/api_description.cpp)"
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

namespace {

// The numbers a {low..high} placeholder takes, or false for another placeholder.
bool placeholder_range(const std::string &name, long &low, long &high) {
    char end;
    return std::sscanf(name.c_str(), "{%ld..%ld%c", &low, &high, &end) == 3 && end == '}';
}

// Whether each {low..high} placeholder of `e` holds a whole number within its range in `found`.
bool placeholders_in_range(const ControlEndpoint &e, const std::smatch &found, std::string &why) {
    size_t match = 1;
    for (const char *p = std::strchr(e.path, '{'); p != nullptr; p = std::strchr(p + 1, '{'), ++match) {
        const char *close = std::strchr(p, '}');
        if (close == nullptr || match >= found.size()) break;
        long low, high;
        if (!placeholder_range(std::string(p, close + 1), low, high)) continue;
        const std::string segment = found[match].str();
        const bool digits = !segment.empty() && segment.size() < 10 &&
                            segment.find_first_not_of("0123456789") == std::string::npos;
        const long number = digits ? std::stol(segment) : -1;
        if (number < low || number > high) {
            why = "no endpoint " + found[0].str() + ": " + segment + " is not within " + std::to_string(low) +
                  ".." + std::to_string(high);
            return false;
        }
    }
    return true;
}

// The served route that `method` (HEAD takes GET's) and `path` take, with the path's segments in
// `found`; else null, with the methods the path takes listed in `allow` (empty when none does).
const Route *route_for(const std::string &method, const std::string &path, std::smatch &found,
                       std::string &allow) {
    for (const Route &r : routes) {
        if (!std::regex_match(path, found, r.pattern)) continue;
        const bool takes = method == r.endpoint->method || (method == "HEAD" && is_get(*r.endpoint));
        if (takes && r.handler != nullptr) return &r;
        if (allow.find(r.endpoint->method) == std::string::npos)
            allow += (allow.empty() ? "" : ", ") + std::string(r.endpoint->method);
    }
    return nullptr;
}

} // namespace

bool router_takes(const std::string &method, const std::string &path, std::string &why) {
    std::smatch found;
    std::string allow;
    if (const Route *r = route_for(method, path, found, allow))
        return placeholders_in_range(*r->endpoint, found, why);
    why = allow.empty() ? "no endpoint " + path : path + " takes " + allow + ", not " + method;
    return false;
}

void router_dispatch(const HttpRequest &req, HttpResponse &res) {
    std::smatch found;
    std::string allow;
    if (const Route *r = route_for(req.method, req.path, found, allow)) {
        HttpRequest routed = req;
        routed.matches.assign(found.begin(), found.end());
        r->handler(routed, res);
        return;
    }
    if (allow.empty()) return http_error(res, 404, "no endpoint " + req.path);
    http_set_header(res, "Allow", allow);
    http_error(res, 405, req.path + " takes " + allow + ", not " + req.method);
}

bool router_call(const std::string &method, const std::string &path, const nlohmann::json &body,
                 nlohmann::json &answer, std::string &why) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.in_process = true;
    if (!body.is_null()) req.body = http_json_text(body);
    HttpResponse res;
    http_guarded(router_dispatch, req, res);
    answer = nlohmann::json::parse(res.body, nullptr, false);
    if (res.status == 200) return true;
    why = answer.is_object() && answer.contains("error") && answer["error"].is_string()
              ? answer["error"].get<std::string>()
              : "answered " + std::to_string(res.status);
    return false;
}

namespace {

// What a route that honours a check-only request answers: nothing else says it did not act.
constexpr const char *CHECKED_ONLY_BODY = "{\"checked\":true}\n";

} // namespace

bool router_checked_only(const HttpRequest &req, HttpResponse &res) {
    if (!req.check_only) return false;
    res.status = 200;
    res.content_type = "application/json";
    res.body = CHECKED_ONLY_BODY;
    return true;
}

bool router_check(const std::string &method, const std::string &path, const nlohmann::json &body,
                  std::string &why) {
    if (method != "PUT" && method != "DELETE") {
        why = method + " " + path + " is not a request a check can run without acting";
        return false;
    }
    if (!router_takes(method, path, why)) return false;
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.check_only = true;
    if (!body.is_null()) req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    HttpResponse res;
    router_dispatch(req, res);
    if (res.status == 200 && res.body == CHECKED_ONLY_BODY) return true;
    const nlohmann::json answer = nlohmann::json::parse(res.body, nullptr, false);
    why = res.status == 200 ? method + " " + path + " cannot be checked without acting"
          : answer.is_object() && answer.contains("error") && answer["error"].is_string()
              ? answer["error"].get<std::string>()
              : "answered " + std::to_string(res.status);
    return false;
}
