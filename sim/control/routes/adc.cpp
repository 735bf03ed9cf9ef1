// /api/adc: the analog converter, each channel's count, loop current and error, and the words it
// exchanged.
#include "sim/chips/adc.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"

#include <array>
#include <cmath>
#include <string>

namespace {

using nlohmann::json;

void get_adc(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    const SimAdcState s = sim_adc_state();
    json body = state_adc_json(s);
    json words = json::array();
    control_log_each(s.words, query, [&](uint64_t n, const SimAdcWord &w) {
        words.push_back({{"n", n},
                         {"tx", w.tx},
                         {"rx", w.rx},
                         {"channel", w.channel < 0 ? json(nullptr) : json(w.channel + 1)}});
    });
    body["words"] = {{"total", s.words.total}, {"recent", words}};
    body["faults"] = state_faults_json(s.faults);
    http_reply(res, body);
}

// Channels go by their numbers 1..8; a channel is set by its count or by its loop current, and
// its gain and offset error may change with it (first the error, then the value).
void put_adc(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) ||
        !http_only_known(res, body,
                         {"counts", "channel", "count", "milliamps", "gain_error_percent",
                          "offset_error_millivolts", "failing"}))
        return;
    const SimAdcState before = sim_adc_state();
    const bool error_given = body.contains("gain_error_percent") || body.contains("offset_error_millivolts");
    std::array<uint16_t, SIM_ADC_CHANNELS> counts = before.counts;
    bool counts_given = false;
    int64_t channel = 0;
    if (body.contains("counts")) {
        if (body.contains("channel") || body.contains("count") || body.contains("milliamps") || error_given)
            return http_error(res, 400, "give 'counts' or 'channel' with 'count', 'milliamps' or its errors");
        const json &list = body["counts"];
        if (!list.is_array() || list.size() != SIM_ADC_CHANNELS)
            return http_error(res, 400, "'counts' is a list of 8 counts from 0 to 65535");
        for (size_t c = 0; c < SIM_ADC_CHANNELS; ++c) {
            if (!list[c].is_number_integer() || list[c].get<int64_t>() < 0 || list[c].get<int64_t>() > 65535)
                return http_error(res, 400, "'counts' is a list of 8 counts from 0 to 65535");
            counts[c] = static_cast<uint16_t>(list[c].get<int64_t>());
        }
        counts_given = true;
    }
    const bool value_given = body.contains("count") || body.contains("milliamps");
    if ((value_given || error_given) && !http_int(res, body, "channel", 1, SIM_ADC_CHANNELS, channel)) return;
    if (body.contains("channel") && !value_given && !error_given)
        return http_error(res, 400, "give the channel's 'count', its 'milliamps' or its errors");
    if (body.contains("count") && body.contains("milliamps"))
        return http_error(res, 400, "give the channel's 'count' or its 'milliamps'");
    int64_t count = -1;
    double milliamps = NAN;
    if (body.contains("count") && !http_int(res, body, "count", 0, 65535, count)) return;
    if (!http_number(res, body, "milliamps", milliamps)) return;
    const int index = static_cast<int>(channel - 1);
    SimAdcError error = index >= 0 ? before.errors[static_cast<size_t>(index)] : SimAdcError{};
    if (!http_number(res, body, "gain_error_percent", error.gain_percent) ||
        !http_number(res, body, "offset_error_millivolts", error.offset_millivolts))
        return;
    if (std::fabs(error.gain_percent) > SIM_ADC_GAIN_ERROR_LIMIT_PERCENT ||
        std::fabs(error.offset_millivolts) > SIM_ADC_OFFSET_ERROR_LIMIT_MILLIVOLTS)
        return http_error(
            res, 400,
            "'gain_error_percent' is -" + std::to_string(int(SIM_ADC_GAIN_ERROR_LIMIT_PERCENT)) + ".." +
                std::to_string(int(SIM_ADC_GAIN_ERROR_LIMIT_PERCENT)) + ", 'offset_error_millivolts' -" +
                std::to_string(int(SIM_ADC_OFFSET_ERROR_LIMIT_MILLIVOLTS)) + ".." +
                std::to_string(int(SIM_ADC_OFFSET_ERROR_LIMIT_MILLIVOLTS)));
    bool failing = before.failing;
    if (!http_bool(res, body, "failing", failing)) return;
    if (router_checked_only(req, res)) return;
    if (counts_given) sim_adc_set_counts(counts);
    if (error_given) sim_adc_set_error(index, error);
    if (count >= 0) sim_adc_set_count(index, static_cast<uint16_t>(count));
    if (!std::isnan(milliamps)) sim_adc_set_milliamps(index, milliamps);
    sim_adc_set_failing(failing);
    http_reply(res, state_adc_json(sim_adc_state()));
}

} // namespace

void routes_adc() {
    router_add("GET", "/api/adc", get_adc);
    router_add("PUT", "/api/adc", put_adc);
}
