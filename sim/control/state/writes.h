// The write log's records as the control interface shows them: what each write reached, its
// values and its result, decoded from the request the board traced.
#pragma once

#include "sim/runtime/write_log.h"

#include <nlohmann/json.hpp>

// {"n", "t_ms", "clock_ms", "port", "peer", "role", "unit", "function", "table", "ref", "address",
// "count", "values", "result" ("written", "refused" or "ignored"), "reason"}; a calibration
// command adds "group" and "command".
nlohmann::json state_write_json(const SimWrite &write);

// Whether the write reached (or was to reach) the coil or register of reference number `ref`.
bool state_write_touches(const SimWrite &write, uint32_t ref);
