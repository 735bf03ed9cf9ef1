// The helpers route handlers answer with, on the plain request and response records.
#include "sim/control/http/http.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <strings.h>
#include <tuple>

namespace {

const std::string *find_pair(const std::vector<std::pair<std::string, std::string>> &pairs, const char *name,
                             bool any_case) {
    for (const auto &[key, value] : pairs)
        if (any_case ? strcasecmp(key.c_str(), name) == 0 : key == name) return &value;
    return nullptr;
}

// A whole number from 0 to `high` in the query parameter `name`; false when it is not one.
bool query_number(const HttpRequest &req, const char *name, uint64_t high, uint64_t &out) {
    const std::string text = http_param(req, name);
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(text);
    return out <= high;
}

// Builds the value as the library's own parser does, but keeps where and why it failed instead of
// throwing: the library reports a number too large for a double without a place.
struct JsonBuilder : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    JsonBuilder(nlohmann::json &value, HttpJsonError &failure)
        : nlohmann::detail::json_sax_dom_parser<nlohmann::json>(value, false), error(failure) {}
    bool parse_error(size_t position, const std::string &, const nlohmann::detail::exception &ex) {
        error.position = position;
        error.what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." keeps
        // what follows the last place; out-of-range errors have no place.
        const size_t bracket = error.what.find("] ");
        if (bracket != std::string::npos) error.what.erase(0, bracket + 2);
        const size_t colon = error.what.find(": ");
        if (error.what.rfind("parse error", 0) == 0 && colon != std::string::npos)
            error.what.erase(0, colon + 2);
        return false;
    }
    HttpJsonError &error;
};

std::atomic<uint64_t> failures{0};

} // namespace

bool http_has_param(const HttpRequest &req, const char *name) {
    return find_pair(req.params, name, false) != nullptr;
}

std::string http_param(const HttpRequest &req, const char *name) {
    const std::string *value = find_pair(req.params, name, false);
    return value == nullptr ? std::string() : *value;
}

bool http_has_header(const HttpRequest &req, const char *name) {
    return find_pair(req.headers, name, true) != nullptr;
}

std::string http_header(const HttpRequest &req, const char *name) {
    const std::string *value = find_pair(req.headers, name, true);
    return value == nullptr ? std::string() : *value;
}

void http_set_header(HttpResponse &res, const char *name, const std::string &value) {
    for (auto &[key, old] : res.headers)
        if (strcasecmp(key.c_str(), name) == 0) {
            old = value;
            return;
        }
    res.headers.emplace_back(name, value);
}

std::string http_json_text(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void http_reply(HttpResponse &res, const nlohmann::json &body, int status) {
    res.status = status;
    res.content_type = "application/json";
    res.body = http_json_text(body) + "\n";
}

bool http_failed(const std::function<void()> &step, std::string &what) {
    try {
        step();
        return false;
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
        what = "an unknown exception";
    }
    failures.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void http_guarded(void (*handle)(const HttpRequest &, HttpResponse &), const HttpRequest &req,
                  HttpResponse &res) {
    std::string what;
    if (!http_failed([&] { handle(req, res); }, what)) return;
    // A stream the handler had opened before it threw is given back.
    std::string also;
    if (res.stream_done) std::ignore = http_failed(res.stream_done, also);
    res = HttpResponse();
    try {
        http_error(res, 500, req.method + " " + req.path + " failed: " + what);
    } catch (...) {
        res.body.clear(); // no memory for the message: a bare 500
    }
    res.status = 500;
}

uint64_t http_failures() {
    return failures.load(std::memory_order_relaxed);
}

void http_error(HttpResponse &res, int status, const std::string &message) {
    http_reply(res, {{"error", message}, {"see", "GET /api"}}, status);
}

std::string http_hex(const uint8_t *bytes, size_t count) {
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        char digits[4];
        snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        hex += digits;
    }
    return hex;
}

bool http_body(const HttpRequest &req, HttpResponse &res, nlohmann::json &body) {
    HttpJsonError error;
    if (req.parsed_body != nullptr) {
        body = *req.parsed_body;
    } else if (!http_parse_json(req.body, body, error)) {
        http_error(res, 400,
                   "the body is not JSON: " + error.what + " at line " + std::to_string(error.line) +
                       ", column " + std::to_string(error.column));
        return false;
    }
    if (!body.is_object()) {
        http_error(res, 400, std::string("the body must be a JSON object, not ") + body.type_name());
        return false;
    }
    return true;
}

bool http_parse_json(const std::string &text, nlohmann::json &out, HttpJsonError &error) {
    out = nullptr;
    JsonBuilder builder(out, error);
    if (nlohmann::json::sax_parse(text, &builder)) return true;
    // The parser counts the bytes it read, the failing one (or the end) included.
    const size_t at = std::min(error.position > 0 ? error.position - 1 : 0, text.size());
    const size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    error.line =
        1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    error.column = newline == std::string::npos ? at + 1 : at - newline;
    out = nullptr;
    return false;
}

bool http_only_known(HttpResponse &res, const nlohmann::json &body,
                     std::initializer_list<const char *> known) {
    for (const auto &item : body.items()) {
        bool found = false;
        for (const char *name : known)
            found = found || item.key() == name;
        if (!found) {
            http_error(res, 400, "unknown member '" + item.key() + "'");
            return false;
        }
    }
    return true;
}

bool http_int(HttpResponse &res, const nlohmann::json &body, const char *key, int64_t low, int64_t high,
              int64_t &out) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < low ||
        it->get<int64_t>() > high || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
        http_error(res, 400,
                   std::string("'") + key + "' must be an integer from " + std::to_string(low) + " to " +
                       std::to_string(high));
        return false;
    }
    out = it->get<int64_t>();
    return true;
}

bool http_bool(HttpResponse &res, const nlohmann::json &body, const char *key, bool &out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_boolean()) {
        http_error(res, 400, std::string("'") + key + "' is true or false");
        return false;
    }
    out = body[key].get<bool>();
    return true;
}

bool http_number(HttpResponse &res, const nlohmann::json &body, const char *key, double &out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_number() || !std::isfinite(body[key].get<double>())) {
        http_error(res, 400, std::string("'") + key + "' must be a number");
        return false;
    }
    out = body[key].get<double>();
    return true;
}

bool http_path_number(const HttpRequest &req, HttpResponse &res, int64_t low, int64_t high, const char *what,
                      int64_t &number) {
    const std::string &text = req.matches.at(1);
    const bool digits =
        !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
    number = digits ? std::stoll(text) : -1;
    if (number >= low && number <= high) return true;
    http_error(res, 404, std::string(what) + " " + std::to_string(low) + ".." + std::to_string(high));
    return false;
}

bool control_log_query(const HttpRequest &req, HttpResponse &res, ControlLogQuery &query) {
    query = {};
    if (http_has_param(req, "since")) {
        if (!query_number(req, "since", UINT64_MAX, query.since)) {
            http_error(res, 400, "'since' is a sequence number from 0");
            return false;
        }
        query.from_since = true;
    }
    if (http_has_param(req, "limit")) {
        uint64_t limit = 0;
        if (!query_number(req, "limit", CONTROL_LOG_MAX_LIMIT, limit) || limit == 0) {
            http_error(res, 400, "'limit' is 1.." + std::to_string(CONTROL_LOG_MAX_LIMIT));
            return false;
        }
        query.limit = static_cast<size_t>(limit);
    }
    return true;
}
