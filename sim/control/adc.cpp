// /api/adc: the analog converter, each channel's count and loop current, and the words it exchanged.
#include "sim/chips/adc.h"
#include "sim/control/router.h"
#include "sim/control/routes.h"
#include "sim/control/state.h"

#include <array>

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

// Channels go by their numbers 1..8; a channel is set by its count or by its loop current.
void put_adc(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) ||
        !http_only_known(res, body, {"counts", "channel", "count", "milliamps", "failing"}))
        return;
    std::array<uint16_t, SIM_ADC_CHANNELS> counts = sim_adc_state().counts;
    if (body.contains("counts")) {
        if (body.contains("channel") || body.contains("count") || body.contains("milliamps"))
            return http_error(res, 400, "give 'counts' or 'channel' with 'count' or 'milliamps'");
        const json &list = body["counts"];
        if (!list.is_array() || list.size() != SIM_ADC_CHANNELS)
            return http_error(res, 400, "'counts' is a list of 8 counts from 0 to 65535");
        for (size_t c = 0; c < SIM_ADC_CHANNELS; ++c) {
            if (!list[c].is_number_integer() || list[c].get<int64_t>() < 0 || list[c].get<int64_t>() > 65535)
                return http_error(res, 400, "'counts' is a list of 8 counts from 0 to 65535");
            counts[c] = static_cast<uint16_t>(list[c].get<int64_t>());
        }
    } else if (body.contains("channel") || body.contains("count") || body.contains("milliamps")) {
        int64_t channel;
        if (!http_int(res, body, "channel", 1, SIM_ADC_CHANNELS, channel)) return;
        if (body.contains("count") == body.contains("milliamps"))
            return http_error(res, 400, "give the channel's 'count' or its 'milliamps'");
        uint16_t &count = counts[static_cast<size_t>(channel - 1)];
        if (body.contains("count")) {
            int64_t value;
            if (!http_int(res, body, "count", 0, 65535, value)) return;
            count = static_cast<uint16_t>(value);
        } else {
            double milliamps = 0;
            if (!http_number(res, body, "milliamps", milliamps)) return;
            count = sim_adc_count_of_milliamps(milliamps);
        }
    }
    bool failing = sim_adc_state().failing;
    if (!http_bool(res, body, "failing", failing)) return;
    sim_adc_set_counts(counts);
    sim_adc_set_failing(failing);
    http_reply(res, state_adc_json(sim_adc_state()));
}

} // namespace

void routes_adc() {
    router_add("GET", "/api/adc", get_adc);
    router_add("PUT", "/api/adc", put_adc);
}
