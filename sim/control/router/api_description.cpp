// The rows of the control interface's description. A route is served only when its row is here.
#include "sim/control/router/api_description.h"

namespace {

constexpr ControlEndpoint ENDPOINTS[] = {
    {"GET", "/api", "", "this description: every endpoint, the time origin, logs and errors"},
    {"GET", "/api/status", "",
     "`running`: true once the board program has mapped its FRAM; `control`: the control interface's "
     "connections `open` and `streams` now (`blocked`: streams whose client does not take what is sent), and "
     "since the start `accepted`, `refused` (over the cap), "
     "`timed_out` (a request head or body not whole in time), `dropped` (a response not taken in time), "
     "`evicted` (closed to make room for a new client: at the connection cap the one waiting on its "
     "client the longest, at the stream cap the stream blocked longest, else the oldest), `failed` "
     "(requests and streams that failed inside, answered 500); "
     "`capture`: the bus capture's `packets` taken, `queue_lost` (the capture fell behind) and "
     "`reader_lost` (live readers fell behind)"},
    {"GET", "/api/registers/{ref}", "`?count=N`, `?as=u16|u32|float`",
     "a register or bit by reference number (coils 1..4096, discrete inputs 10001..14096, input "
     "registers 30001..31024, holding registers 40001..49999); `count` reads N in a row (1..2000, "
     "within the table), `u32` and `float` read 32-bit pairs, low word first"},
    {"PUT", "/api/registers/{ref}",
     "`{\"value\": V}`, `{\"values\": [V, ..]}`, `{\"u32\": N}` or `{\"float\": X}`",
     "writes one, a row (1..2000, within the table) or a 32-bit pair (low word first); bits take 0 "
     "or 1, registers 0..65535; answers what GET then reads"},
    {"GET", "/api/watchdog", "`?since=N`, `?limit=N`",
     "whether the watchdog is open, keep-alives counted with the times of the latest, timeout, bites"},
    {"GET", "/api/rtc", "", "the last time the board set into its RTC"},
    {"GET", "/api/clock", "",
     "the board clock as the board keeps it: `board_time`, local time in the sim's `TZ` with its "
     "offset (`2027-01-01T07:00:00-05:00`), `utc_offset`, `utc`, `unix`, and `offset_s` "
     "from the host clock (which is never changed); `speed`, the board clock's ratio to real time, "
     "`board_s`, board seconds since the host started, and `advancing_s`, board seconds a jump has to go"},
    {"PUT", "/api/clock", "`{\"speed\": N}`, `{\"advance\": \"24h\"}`",
     "sets the board clock's ratio to real time (0.01..10000; waits and device models follow it), or runs "
     "the board ahead by a duration (s, m, h, d; up to 366d) at 100 times real time at least and answers "
     "when it is there (one jump at a time, 409 for a second); answers the clock"},
    {"GET", "/api/dido", "",
     "the digital I/O device: inputs DI1..DI12, counters 1..4, outputs DO1..DO10, control lines"},
    {"PUT", "/api/dido/inputs/{1..12}", "`{\"value\": 0|1}`",
     "sets one digital input; DI1..DI4 going on counts a pulse; answers the input"},
    {"PUT", "/api/dido/inputs", "`{\"values\": [12 × 0|1]}`", "sets all twelve digital inputs; answers them"},
    {"PUT", "/api/dido/counters/{1..4}", "`{\"value\": N}` or `{\"add\": N}`",
     "sets or advances a pulse counter (0..4294967295); answers the counter"},
    {"GET", "/api/dido/outputs", "`?since=N`, `?limit=N`", "the outputs DO1..DO10 with their history"},
    {"GET", "/api/dido/lines", "`?since=N`, `?limit=N`", "the control lines with their history"},
    {"GET", "/api/dido/requests", "`?since=N`, `?limit=N`", "the requests the board sent the device"},
    {"GET", "/api/serial", "",
     "each serial line: where it is, the board side's settings, the traffic relayed, its faults, the "
     "two ends' settings (`master` as the program on the terminal set it, null while unknown, `board`, "
     "`mismatch`, and `line_check` in words), and "
     "`diagnostics`: the `frames` the board was handed (cut at each 3.5-character silence at the "
     "line's present speed, `baud`) and the `bad_crc_frames` among them (too short, too long or a "
     "CRC that does not check: a master slower than the line leaves such silences in its frames)"},
    {"GET", "/api/serial/{line}/faults", "",
     "the faults a line (`rs485-1`..`rs485-4`, `rs232-1`) injects between its user-side terminal and "
     "the board: what is `armed`, the counts `injected` so far per kind, the `frames` cut (a frame "
     "ends at a 3.5-character silence)"},
    {"PUT", "/api/serial/{line}/faults",
     "`drop_replies`, `corrupt_replies`, `split_replies` (with `split_gap_chars` 1..1000), "
     "`corrupt_requests`: frames 0..1000000; `delay_ms` 0..60000; `noise_bytes` 1..256; "
     "`probability` 0..1 with `seed` and `kinds`",
     "arms faults from the next frame: the next N replies dropped, a byte flipped, split by a gap of "
     "N characters, every reply held back, noise before the next request, or each frame hit with the "
     "probability by a generator from the seed; answers what GET shows"},
    {"DELETE", "/api/serial/{line}/faults", "",
     "disarms the line's faults (the counts stay); answers what GET shows"},
    {"GET", "/api/voice", "`?since=N`, `?limit=N`", "the frames the voice module heard on RS-485-4"},
    {"GET", "/api/can", "", "the CAN bus: members and counters"},
    {"GET", "/api/can/frames", "`?since=SEQ`, `?limit=N`",
     "the recorded frames; with `since` those after frame SEQ (the bus numbers them from 1)"},
    {"GET", "/api/can/nodes/{1..3}", "", "an expansion node's tables, faults and what it received"},
    {"PUT", "/api/can/nodes/{1..3}",
     "`coils`, `discrete_inputs`, `input_registers`, `holding_registers` (arrays, from `address`), "
     "`silent`, `delay_ms`, `bad_crc`",
     "sets a node's points and faults; answers the node"},
    {"GET", "/api/temperature", "",
     "the sensor's temperature (`celsius`), whether it answers, what the board wrote"},
    {"PUT", "/api/temperature", "`{\"celsius\": -128..127, \"answering\": true|false}`",
     "sets the sensor; answers it"},
    {"GET", "/api/led-driver", "", "the LED driver's registers and writes"},
    {"GET", "/api/leds", "`?since=N`, `?limit=N`", "the status LEDs with their history"},
    {"GET", "/api/adc", "`?since=N`, `?limit=N`",
     "the analog converter: each channel 1..8 with its `count`, the loop current in `milliamps` "
     "(4 mA is 10800, 12 mA 32424, 20 mA 54048) and its `gain_error_percent` and "
     "`offset_error_millivolts`, `failing`, its traffic"},
    {"PUT", "/api/adc",
     "`{\"counts\": [8]}`, `{\"channel\": 1..8, \"count\": 0..65535}`, `{\"channel\": 1..8, "
     "\"milliamps\": X}`, with a channel `gain_error_percent` (-20..20) and "
     "`offset_error_millivolts` (-100..100), `failing`",
     "sets the converter (a current past the converter's range reads 0 or 65535; an error moves the "
     "count of the loop current the channel has); answers it"},
    {"GET", "/api/mains", "",
     "the three-phase supply with the powers it gives: `active_power` in kW, `reactive_power` in "
     "kvar, `apparent_power` in kVA, as the map publishes them"},
    {"PUT", "/api/mains",
     "`frequency`, `voltage`, `current` (all phases), `phases` {a, b, c: `voltage`, `current`, "
     "`voltage_angle`, `current_angle`}",
     "sets the supply; answers it"},
    {"GET", "/api/metering", "`?since=N`, `?limit=N`",
     "the metering IC's registers, writes, reads and faults"},
    {"PUT", "/api/metering", "`{\"failing\": true|false, \"reset\": true}`",
     "makes the IC fail or work, resets it; answers its state"},
    {"GET", "/api/metering/registers/{name|address}", "",
     "one register of the metering IC by its name or address (decimal or 0x hex)"},
    {"GET", "/api/oled", "`?since=N`, `?limit=N`",
     "the panel controller's state and memory, with the times of its page selections"},
    {"GET", "/api/oled.png", "`?scale=1..16`", "the panel as a person sees it"},
    {"DELETE", "/api/oled/log", "", "forgets the recorded page selections; answers the controller's state"},
    {"GET", "/api/map", "",
     "the register map, one row per tag with its wire address and reference number: the content "
     "of docs/registers.json"},
    {"GET", "/api/modbus-tcp", "",
     "the Modbus TCP service: `open` connections, their `limit`, and what it closed on its own: "
     "`evicted` (idle the longest, for a new client), `timed_out` (an ADU left incomplete 5 s), "
     "`refused` (no descriptor to spare and none to free); `diagnostics`: `unmapped_reads` (reads "
     "reaching an address no tag of the map covers) and `unsupported_functions` (requests with a "
     "function other than 1, 2, 3, 4, 5, 6, 15 and 16)"},
    {"GET", "/api/modbus-tls", "`?role=NAME`",
     "the Modbus TCP Security service: `state` (`listening`, `off` with its `reason`, ...), `port`, "
     "`open` and `limit`, `evicted`, `timed_out`, `handshake_timed_out`, `handshake_failed`, "
     "`full_handshakes`, `resumed`, `refused`, `reloads`, and `refusals`: requests refused by role (monitor, "
     "operator, "
     "engineer, \"\" for none, and the role asked for)"},
    {"GET", "/api/modbus/writes", "`?since=N`, `?limit=N`, `?ref=R`",
     "the write log: every write that reached the map or was refused before it (the latest 4096), from "
     "every port, the calibration function, the control interface and scenarios: `writes` of `n`, `t_ms`, "
     "`clock_ms` (board clock), `port` (`tcp`, `tls`, `rs485-1`..`rs232-1`, `control`, `scenario`), "
     "`peer`, `role` (the master's, on the secure port), `unit`, `function`, `table`, `ref`, `address`, "
     "`count`, `values`, `result` (`written`, `refused`, `ignored`) and `reason`; `ref` keeps the writes "
     "that reached that coil or register; `next` is the `since` for what follows; each also comes as a "
     "`write` event on `GET /api/events`"},
    {"GET", "/api/history", "`?series=AI1,..`, `?since=CLOCK_MS`, `?format=json|csv` (or `Accept: text/csv`)",
     "the trends the sim keeps (10 minutes by default, `--history MINUTES`), one point a second of the "
     "board clock: `series` ({`name`, `unit`}) and `points` ([`clock_ms`, value or null per series]) after "
     "`since`; as CSV a `clock_ms,time,NAME..` header and a row per point"},
    {"POST", "/api/history", "`{\"series\": [names], \"points\": [[clock_ms, value|null, ..]]}`",
     "puts points into the history by time (a saved GET replayed; a point of the same second replaced); "
     "answers the `points` held"},
    {"GET", "/api/zigbee", "`?since=N`, `?limit=N`",
     "the radio module: its settings and what it heard and sent"},
    {"PUT", "/api/zigbee",
     "`reply` (`answer`, `silent`, `bad_status`, `bad_checksum`, `split`), `reply_delay_ms`, "
     "`split_gap_ms`, `ap`, `zs`, `gt`, `ct`, `clear_log`",
     "sets how the module replies and its parameters; answers its settings"},
    {"GET", "/api/events", "",
     "Server-Sent Events: a `state` snapshot of what the panel shows of the board and its plant on "
     "connect, then a `change` event with just the members that changed (checked every 50 ms; "
     "counters and the serial and radio traffic at most once a second), each with `t_ms` and the "
     "board's `clock_ms`; at most 8 streams at once (503 beyond them)"},
    {"GET", "/api/capture", "`?bus=tcp,rs485-1,..,rs485-4,rs232-1,zigbee,can`",
     "the buses live as pcapng (every bus, or those named), one interface per bus, for `tshark -i -`; "
     "a reader that falls behind loses packets, said in a comment on the next one; at most 4 at once "
     "(503 beyond them); the `Capture-Stream` header numbers the stream"},
    {"DELETE", "/api/capture/{stream}", "",
     "ends the live stream of that number after its last whole block, so that what its client read is "
     "a whole pcapng file; 404 for a stream that is not live"},
    {"GET", "/api/console", "`?since=N`, `?limit=N`",
     "the board program's output, line by line: `lines` of `seq`, `time` (the board's local time "
     "with its offset), `stream` (`stdout` or `stderr`) and `text`, and `next`, the `since` to ask "
     "with for what follows; the newest 2000 lines are kept, all of them also in ROOT/console.log"},
    {"GET", "/api/scenario", "",
     "what the scenario runs: `state` (idle, running, done, failed, stopped), `name`, `step`, `time_s` "
     "(sim seconds since its start), `next_event` {`at_s`, `what`} or null, `error` or null"},
    {"POST", "/api/scenario", "the scenario file's YAML text; `?name=NAME` names it in messages",
     "stops the running scenario and starts this one at the board's next pass; a bad file answers 400 "
     "`{\"error\": \"NAME:LINE:COLUMN: what\", \"line\", \"column\"}` and nothing runs; answers what GET "
     "shows"},
    {"DELETE", "/api/scenario", "",
     "stops the scenario where it is (the plant stays); answers what GET shows"},
    {"GET", "/api/plant", "",
     "the whole plant (inputs, counters, converter, mains, temperature, metering IC, CAN nodes, radio "
     "module) as a scenario file (`application/yaml`) whose one step sets it back"},
    {"GET", "/metrics", "",
     "what the board's services and the models count, in Prometheus's text format 0.0.4, for a "
     "Prometheus server to scrape: Modbus requests, replies and exceptions per port, unit and function, "
     "the request-latency histogram per port, connections, evictions and TLS handshakes, serial lines, "
     "CAN bus and nodes, capture, control interface and event streams, scenario, watchdog, process"},
    {"GET", "/", "", "the front panel: the board in a browser, following `GET /api/events`"},
    {"GET", "/panel/{file}", "",
     "the front panel's style sheet and script (`panel.css`, `panel.js`) and its charting "
     "library (`dygraph.min.js`, `dygraph.min.css`)"},
};

} // namespace

std::span<const ControlEndpoint> control_api() {
    return ENDPOINTS;
}
