// GET /api/history: the trends the sim keeps, one point a second of the board clock, as JSON or CSV;
// POST /api/history puts points back in (a saved history replayed into the panel).
#include "sim/runtime/history.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

using nlohmann::json;

// A board clock time in milliseconds since 1970 that a point may carry: up to the year 9999.
constexpr int64_t CLOCK_MS_MAX = 253402300799999;

// The series a request names (?series=AI1,TEMPERATURE), every one without; false with 400 answered
// for a name that is none.
bool chosen_series(const HttpRequest &req, HttpResponse &res, std::vector<size_t> &columns) {
    columns.clear();
    if (!http_has_param(req, "series") || http_param(req, "series").empty()) {
        for (size_t i = 0; i < SIM_HISTORY_SERIES; ++i)
            columns.push_back(i);
        return true;
    }
    const std::string list = http_param(req, "series");
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view name(list.data() + start, comma - start);
        size_t found = SIM_HISTORY_SERIES;
        for (size_t i = 0; i < SIM_HISTORY_SERIES; ++i)
            if (name == sim_history_series[i].name) found = i;
        if (found == SIM_HISTORY_SERIES) {
            std::string known;
            for (const SimHistorySeries &s : sim_history_series)
                known += (known.empty() ? "" : ", ") + std::string(s.name);
            http_error(res, 400, "'series' is a comma-separated list of " + known);
            return false;
        }
        if (std::find(columns.begin(), columns.end(), found) == columns.end()) columns.push_back(found);
        start = comma + 1;
    }
    return true;
}

bool since_of(const HttpRequest &req, HttpResponse &res, int64_t &since) {
    since = -1;
    if (!http_has_param(req, "since")) return true;
    const std::string text = http_param(req, "since");
    if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
        since = std::stoll(text);
        return true;
    }
    http_error(res, 400, "'since' is the board clock in milliseconds since 1970: the points after it");
    return false;
}

bool wants_csv(const HttpRequest &req) {
    if (http_has_param(req, "format")) return http_param(req, "format") == "csv";
    return http_header(req, "Accept").find("text/csv") != std::string::npos;
}

// A value as short as it reads back to the same float; NaN as none.
std::string number_text(float value) {
    if (!std::isfinite(value)) return "";
    char text[32];
    snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
    return text;
}

json number_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    return std::stod(number_text(value));
}

std::string iso_utc(int64_t clock_ms) {
    const time_t seconds = static_cast<time_t>(clock_ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char with_ms[48];
    snprintf(with_ms, sizeof with_ms, "%s.%03dZ", text, static_cast<int>(clock_ms % 1000));
    return with_ms;
}

void get_history(const HttpRequest &req, HttpResponse &res) {
    std::vector<size_t> columns;
    int64_t since;
    if (!chosen_series(req, res, columns) || !since_of(req, res, since)) return;
    if (http_has_param(req, "format") && http_param(req, "format") != "csv" &&
        http_param(req, "format") != "json")
        return http_error(res, 400, "'format' is json or csv");
    const std::vector<SimHistoryPoint> points = sim_history_since(since);
    if (wants_csv(req)) {
        std::string csv = "clock_ms,time";
        for (size_t c : columns) {
            csv += ',';
            csv += sim_history_series[c].name;
        }
        csv += "\r\n";
        for (const SimHistoryPoint &p : points) {
            csv += std::to_string(p.clock_ms);
            csv += ',';
            csv += iso_utc(p.clock_ms);
            for (size_t c : columns) {
                csv += ',';
                csv += number_text(p.values[c]);
            }
            csv += "\r\n";
        }
        res.status = 200;
        res.content_type = "text/csv; charset=utf-8";
        http_set_header(res, "Content-Disposition", "attachment; filename=\"ioboard-history.csv\"");
        res.body = std::move(csv);
        return;
    }
    json series = json::array();
    for (size_t c : columns)
        series.push_back({{"name", sim_history_series[c].name}, {"unit", sim_history_series[c].unit}});
    json rows = json::array();
    for (const SimHistoryPoint &p : points) {
        json row = json::array({p.clock_ms});
        for (size_t c : columns)
            row.push_back(number_json(p.values[c]));
        rows.push_back(std::move(row));
    }
    http_reply(res, {{"interval_ms", SIM_HISTORY_INTERVAL_MS},
                     {"minutes", sim_history_minutes()},
                     {"series", std::move(series)},
                     {"points", std::move(rows)}});
}

// {"series": [names, or GET's {"name", "unit"} objects], "points": [[clock_ms, value or null, ..]]}:
// each point in its place by time; the series not named stay without a value at those points.
void post_history(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) ||
        !http_only_known(res, body, {"series", "points", "interval_ms", "minutes"}))
        return;
    if (!body.contains("series") || !body["series"].is_array() || !body.contains("points") ||
        !body["points"].is_array())
        return http_error(res, 400, "give 'series' (names) and 'points' ([clock_ms, value, ..] each)");
    std::vector<size_t> columns;
    for (const json &s : body["series"]) {
        const json &name = s.is_object() && s.contains("name") ? s["name"] : s;
        size_t found = SIM_HISTORY_SERIES;
        for (size_t i = 0; i < SIM_HISTORY_SERIES && name.is_string(); ++i)
            if (name.get<std::string>() == sim_history_series[i].name) found = i;
        if (found == SIM_HISTORY_SERIES || std::find(columns.begin(), columns.end(), found) != columns.end())
            return http_error(res, 400, "each of 'series' names a series GET /api/history lists, once");
        columns.push_back(found);
    }
    const size_t kept = static_cast<size_t>(sim_history_minutes()) * 60;
    if (body["points"].size() > kept)
        return http_error(res, 400, "at most " + std::to_string(kept) + " points: the minutes the sim keeps");
    std::vector<SimHistoryPoint> points;
    for (const json &row : body["points"]) {
        if (!row.is_array() || row.size() != columns.size() + 1 || !row[0].is_number_integer() ||
            row[0].get<int64_t>() < 0 || row[0].get<int64_t>() > CLOCK_MS_MAX)
            return http_error(res, 400,
                              "each point is [clock_ms, then one value or null per series], clock_ms 0.." +
                                  std::to_string(CLOCK_MS_MAX));
        SimHistoryPoint point{row[0].get<int64_t>(), {}};
        point.values.fill(NAN);
        for (size_t c = 0; c < columns.size(); ++c) {
            const json &v = row[c + 1];
            if (v.is_null()) continue;
            if (!v.is_number() || !(std::fabs(v.get<double>()) <= 3.4e38))
                return http_error(res, 400, "a point's value is a number a 32-bit float holds, or null");
            point.values[columns[c]] = static_cast<float>(v.get<double>());
        }
        points.push_back(point);
    }
    if (router_checked_only(req, res)) return;
    sim_history_insert(points);
    http_reply(res, {{"points", sim_history_since(-1).size()}});
}

} // namespace

void routes_history() {
    router_add("GET", "/api/history", get_history);
    router_add("POST", "/api/history", post_history);
}
