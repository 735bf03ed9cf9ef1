// GET /metrics: what the services and the models count, in Prometheus's text format (0.0.4), for a
// Prometheus server to scrape. Every value is read at the scrape from the records the other routes
// show; prometheus-cpp writes the text (names, escapes, histogram lines).
#include "core/regmap.h"
#include "modbus/tcp_service.h"
#include "modbus/tls_service.h"
#include "sim/capture/capture.h"
#include "sim/chips/watchdog.h"
#include "sim/control/http/http_server.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/expansion/can_exchanges.h"
#include "sim/expansion/can_nodes.h"
#include "sim/lines/can_bus.h"
#include "sim/lines/serial_relay.h"
#include "sim/runtime/modbus_traffic.h"
#include "sim/runtime/tcp_diagnostics.h"
#include "sim/scenario/runner.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;
// Built family by family: a deque keeps each family where it is while the next ones are added.
using Families = std::deque<MetricFamily>;

// The content type of the text format Prometheus asks for.
constexpr const char *EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8";

MetricFamily &family(Families &out, const char *name, MetricType type, const char *help) {
    out.push_back({name, help, type, {}});
    return out.back();
}

void add(MetricFamily &f, double value, Labels labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (f.type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    f.metric.push_back(std::move(metric));
}

MetricFamily &counter(Families &out, const char *name, const char *help) {
    return family(out, name, MetricType::Counter, help);
}

MetricFamily &gauge(Families &out, const char *name, const char *help) {
    return family(out, name, MetricType::Gauge, help);
}

// An enumeration as one series per state, 1 for the state it is in.
void add_states(MetricFamily &f, const Labels &labels, std::initializer_list<const char *> names,
                const std::string &now) {
    for (const char *state : names) {
        Labels with = labels;
        with.push_back({"state", state});
        add(f, now == state ? 1 : 0, std::move(with));
    }
}

// ---- Modbus: the ports' traffic and the services that carry it

// "tcp" (the plain port), "tls" (the secure port) or a serial line's name ("rs485-1").
std::string port_name(const SimModbusPort &port) {
    if (port.transport == SimModbusTransport::SERIAL)
        return port.number < SIM_SERIAL_LINES && sim_serial_lines[port.number].terminal != nullptr
                   ? state_serial_terminal_name(sim_serial_lines[port.number])
                   : "serial-" + std::to_string(port.number);
    const uint16_t tls_port = tls_service_port();
    return tls_port != 0 && port.number == tls_port ? "tls" : "tcp";
}

std::string code_name(uint16_t code) {
    return code == SIM_MODBUS_OTHER ? "other" : std::to_string(code);
}

void modbus_traffic(Families &out) {
    const std::vector<SimModbusRow> rows = sim_modbus_traffic_rows();
    MetricFamily &requests =
        counter(out, "ioboard_modbus_requests_total",
                "Modbus requests the board received (on a serial line: frames that check), by "
                "port, unit and function");
    MetricFamily &replies =
        counter(out, "ioboard_modbus_replies_total",
                "Modbus replies the board sent, exceptions included (on a serial line: as "
                "the line carried them to the master), by port, unit and function");
    MetricFamily &exceptions = counter(out, "ioboard_modbus_exceptions_total",
                                       "Modbus exception replies by port, unit, function and code");
    for (const SimModbusRow &row : rows) {
        const Labels labels = {{"port", port_name(row.port)},
                               {"unit", code_name(row.unit)},
                               {"function", code_name(row.function)}};
        add(requests, static_cast<double>(row.requests), labels);
        add(replies, static_cast<double>(row.replies), labels);
        for (const auto &[code, count] : row.exceptions) {
            Labels with = labels;
            with.push_back({"code", std::to_string(code)});
            add(exceptions, static_cast<double>(count), std::move(with));
        }
    }

    MetricFamily &latency =
        family(out, "ioboard_modbus_request_duration_seconds", MetricType::Histogram,
               "Time the board took to answer a request: over TCP from the receive in hand "
               "to its reply made, on a serial line from the request's end to the reply's "
               "start on the line");
    for (const SimModbusLatency &l : sim_modbus_traffic_latencies()) {
        ClientMetric metric;
        metric.label = {{"port", port_name(l.port)}};
        metric.histogram.sample_count = l.count;
        metric.histogram.sample_sum = l.sum_s;
        for (size_t i = 0; i < SIM_MODBUS_LATENCY_BUCKETS; ++i)
            metric.histogram.bucket.push_back({l.at_most[i], SIM_MODBUS_LATENCY_BOUNDS_S[i]});
        metric.histogram.bucket.push_back({l.count, std::numeric_limits<double>::infinity()});
        latency.metric.push_back(std::move(metric));
    }
}

struct PortCounters {
    const char *port;
    int open, limit;
    uint64_t evicted, newcomers_evicted, timed_out, refused;
};

void modbus_connections(Families &out) {
    const TcpServiceCounters tcp = tcp_service_counters();
    const TlsServiceCounters tls = tls_service_counters();
    const PortCounters ports[] = {
        {"tcp", tcp.open, tcp.limit, tcp.evicted, tcp.newcomers_evicted, tcp.timed_out, tcp.refused},
        {"tls", tls.open, tls.limit, tls.evicted, tls.handshakes_evicted, tls.timed_out, tls.refused},
    };
    MetricFamily &state = gauge(out, "ioboard_modbus_port_state",
                                "The state of a Modbus TCP port's service, 1 for the one it is in");
    add_states(state, {{"port", "tcp"}}, {"starting", "listening", "bind_failed", "ended"},
               state_port_state_name(tcp_service_state()));
    add_states(state, {{"port", "tls"}}, {"starting", "listening", "bind_failed", "off", "ended"},
               state_port_state_name(tls_service_state()));

    MetricFamily &open = gauge(out, "ioboard_modbus_connections",
                               "Connections a Modbus TCP port serves now, newcomers (no whole ADU or no "
                               "finished handshake yet) included");
    MetricFamily &limit = gauge(out, "ioboard_modbus_connections_limit",
                                "Masters a Modbus TCP port serves at once before the one idle the longest "
                                "makes room");
    MetricFamily &evictions = counter(out, "ioboard_modbus_evictions_total",
                                      "Connections a Modbus TCP port closed to make room: a master idle the "
                                      "longest, or the oldest newcomer for a new client");
    MetricFamily &timed_out =
        counter(out, "ioboard_modbus_connections_timed_out_total",
                "Connections closed with an ADU left incomplete, or replies unsent, too long");
    MetricFamily &refused = counter(out, "ioboard_modbus_connections_refused_total",
                                    "Connections closed at once: no descriptor to spare and none to free");
    for (const PortCounters &p : ports) {
        add(open, p.open, {{"port", p.port}});
        add(limit, p.limit, {{"port", p.port}});
        // Two counters read one after the other: the part never below nothing.
        const uint64_t masters = p.evicted > p.newcomers_evicted ? p.evicted - p.newcomers_evicted : 0;
        add(evictions, static_cast<double>(masters), {{"port", p.port}, {"connection", "master"}});
        add(evictions, static_cast<double>(p.newcomers_evicted),
            {{"port", p.port}, {"connection", "newcomer"}});
        add(timed_out, static_cast<double>(p.timed_out), {{"port", p.port}});
        add(refused, static_cast<double>(p.refused), {{"port", p.port}});
    }

    const SimTcpDiagnostics diagnostics = sim_tcp_diagnostics();
    add(counter(out, "ioboard_modbus_tcp_unmapped_reads_total",
                "Modbus TCP reads (both ports) reaching an address no tag of the map covers"),
        static_cast<double>(diagnostics.unmapped_reads));
    add(counter(out, "ioboard_modbus_tcp_unsupported_functions_total",
                "Modbus TCP requests (both ports) with a function the board does not serve"),
        static_cast<double>(diagnostics.unsupported_functions));

    MetricFamily &handshakes = counter(
        out, "ioboard_tls_handshakes_total",
        "Handshakes on the secure port that authenticated a master in full, resumed a session, failed (no "
        "certificate, a bad one, a bad protocol), timed out, or were evicted for "
        "a new client");
    add(handshakes, static_cast<double>(tls.full_handshakes), {{"outcome", "full"}});
    add(handshakes, static_cast<double>(tls.resumed), {{"outcome", "resumed"}});
    add(handshakes, static_cast<double>(tls.handshake_failed), {{"outcome", "failed"}});
    add(handshakes, static_cast<double>(tls.handshake_timed_out), {{"outcome", "timed_out"}});
    add(handshakes, static_cast<double>(tls.handshakes_evicted), {{"outcome", "evicted"}});
    add(counter(out, "ioboard_tls_reloads_total", "Reloads of the secure port's files that took new files"),
        static_cast<double>(tls.reloads));
    MetricFamily &refusals =
        counter(out, "ioboard_tls_refusals_total",
                "Requests on the secure port refused for want of rights, by the master's "
                "role (\"(none)\" for a certificate without one)");
    // The roles of the default rights table and no role; a role name never has parentheses.
    for (const char *role : {"monitor", "operator", "engineer", ""})
        add(refusals, static_cast<double>(tls_service_refusals(role)), {{"role", *role ? role : "(none)"}});
}

// ---- Serial lines, CAN bus, capture

void serial_lines(Families &out) {
    MetricFamily &bytes = counter(out, "ioboard_serial_bytes_total",
                                  "Bytes a serial line handed over to the board (to_board) or to the master "
                                  "or device at its far end (from_board)");
    MetricFamily &overruns = counter(out, "ioboard_serial_overrun_bytes_total",
                                     "Bytes a serial line lost because the receiver took no more");
    MetricFamily &lost = counter(out, "ioboard_serial_unheard_bytes_total",
                                 "Bytes the board sent while no program had the line's terminal open");
    MetricFamily &frames = counter(out, "ioboard_serial_frames_total",
                                   "Frames the board was handed on a serial line, cut at each 3.5-character "
                                   "silence at the line's speed");
    MetricFamily &bad_crc =
        counter(out, "ioboard_serial_bad_crc_frames_total",
                "Frames the board was handed that do not check as Modbus RTU (too short, too "
                "long, or a bad CRC)");
    MetricFamily &faults =
        counter(out, "ioboard_serial_faults_injected_total",
                "Frames a serial line's armed faults hit, by kind (delay_ms: replies held back)");
    MetricFamily &noise = counter(out, "ioboard_serial_noise_injected_bytes_total",
                                  "Noise bytes a serial line put before a request");
    for (int i = 0; i < SIM_SERIAL_LINES; ++i) {
        const SimSerialStatus s = sim_serial_status(i);
        if (!s.running) continue;
        const SimSerialLineInfo &info = sim_serial_lines[i];
        const std::string line = info.terminal ? state_serial_terminal_name(info) : "zigbee";
        for (const auto &[direction, flow] :
             {std::pair{"to_board", s.to_board}, {"from_board", s.from_board}}) {
            add(bytes, static_cast<double>(flow.bytes), {{"line", line}, {"direction", direction}});
            add(overruns, static_cast<double>(flow.overruns), {{"line", line}, {"direction", direction}});
        }
        add(lost, static_cast<double>(s.from_board.dropped), {{"line", line}});
        // The radio's line carries no Modbus, and takes no faults.
        if (info.terminal == nullptr) continue;
        add(frames, static_cast<double>(s.to_board_frames.frames), {{"line", line}});
        add(bad_crc, static_cast<double>(s.to_board_frames.bad_crc_frames), {{"line", line}});
        const SimSerialFaultStatus f = sim_serial_faults(i);
        for (int kind = 0; kind < SIM_FAULT_KINDS; ++kind) {
            if (kind == SIM_FAULT_NOISE_BYTES)
                add(noise, static_cast<double>(f.injected[kind]), {{"line", line}});
            else
                add(faults, static_cast<double>(f.injected[kind]),
                    {{"line", line}, {"kind", SIM_SERIAL_FAULT_NAMES[kind]}});
        }
    }
}

void can_bus(Families &out) {
    const SimCanBusStats bus = sim_can_bus_stats();
    add(gauge(out, "ioboard_can_members",
              "Connections joined to the CAN bus now, the board's and the nodes' "
              "included"),
        bus.members);
    add(counter(out, "ioboard_can_frames_total", "Frames the CAN bus relayed"),
        static_cast<double>(bus.frames));
    add(counter(out, "ioboard_can_refused_frames_total",
                "Records the CAN bus refused: not 16 bytes, or a length code above 8"),
        static_cast<double>(bus.refused));
    add(counter(out, "ioboard_can_undelivered_frames_total",
                "Deliveries of a frame the CAN bus dropped because a member did not read"),
        static_cast<double>(bus.overflows));
    MetricFamily &requests =
        counter(out, "ioboard_can_node_requests_total", "Whole requests an expansion node took and answered");
    MetricFamily &responses = counter(out, "ioboard_can_node_responses_total",
                                      "Responses an expansion node sent to their last segment");
    MetricFamily &errors = counter(out, "ioboard_can_node_errors_total",
                                   "Requests an expansion node refused and frames out of protocol");
    MetricFamily &timeouts =
        counter(out, "ioboard_can_node_timeouts_total",
                "Requests the board left for a new one before the node had answered in full");
    MetricFamily &silent =
        gauge(out, "ioboard_can_node_silent", "1 while an expansion node is unplugged (silent)");
    for (uint8_t node = SIM_CAN_FIRST_NODE; node <= SIM_CAN_LAST_NODE; ++node) {
        SimCanNodeState s;
        if (!sim_can_node_get(node, s)) continue;
        const Labels labels = {{"node", std::to_string(node)}};
        add(requests, static_cast<double>(s.requests), labels);
        add(responses, static_cast<double>(s.responses), labels);
        add(errors, static_cast<double>(s.errors), labels);
        add(timeouts, static_cast<double>(sim_can_node_timeouts(node)), labels);
        add(silent, s.silent ? 1 : 0, labels);
    }
}

void capture(Families &out) {
    const SimCaptureCounts c = sim_capture_counts();
    add(counter(out, "ioboard_capture_packets_total", "Packets the bus capture took"),
        static_cast<double>(c.packets));
    MetricFamily &lost = counter(out, "ioboard_capture_lost_packets_total",
                                 "Packets the capture lost: its queue fell behind, or a live reader did");
    add(lost, static_cast<double>(c.queue_lost), {{"where", "queue"}});
    add(lost, static_cast<double>(c.reader_lost), {{"where", "reader"}});
}

// ---- The control interface, the scenario, the board, the process

void control(Families &out) {
    const HttpServerCounters c = http_server_counters();
    add(gauge(out, "ioboard_control_connections",
              "Connections to the control interface open now, streams "
              "included"),
        static_cast<double>(c.open));
    add(counter(out, "ioboard_control_connections_accepted_total", "Connections the control interface took"),
        static_cast<double>(c.accepted));
    add(counter(out, "ioboard_control_connections_refused_total",
                "Connections the control interface closed at once, over its cap"),
        static_cast<double>(c.refused));
    add(counter(out, "ioboard_control_requests_timed_out_total",
                "Requests cut off because their head or body was not whole in time"),
        static_cast<double>(c.timed_out));
    add(counter(out, "ioboard_control_responses_dropped_total",
                "Clients that did not take a response or a stream in time"),
        static_cast<double>(c.dropped));
    add(counter(out, "ioboard_control_evictions_total",
                "Connections and streams the control interface closed to make room for a new client"),
        static_cast<double>(c.evicted));
    add(counter(out, "ioboard_control_failures_total",
                "Requests and streams that failed inside (answered 500)"),
        static_cast<double>(http_failures()));
    add(gauge(out, "ioboard_event_streams", "Event streams (GET /api/events) open now"),
        static_cast<double>(c.streams));
    add(gauge(out, "ioboard_event_streams_blocked",
              "Event streams waiting now for their client to take a chunk"),
        static_cast<double>(c.blocked));
}

void scenario(Families &out) {
    const nlohmann::json status = scenario_runner_status();
    add_states(gauge(out, "ioboard_scenario_state", "The scenario runner's state, 1 for the one it is in"),
               {}, {"idle", "running", "done", "failed", "stopped"}, status.value("state", ""));
    add(gauge(out, "ioboard_scenario_time_seconds", "Sim seconds since the scenario started"),
        status.value("time_s", 0.0));
}

void board(Families &out) {
    add(gauge(out, "ioboard_board_running", "1 once the board program has mapped its FRAM"),
        regmap_is_bound() ? 1 : 0);
    const SimWatchdogState w = sim_watchdog_state();
    add(counter(out, "ioboard_watchdog_keepalives_total", "Keep-alives the board gave its watchdog"),
        static_cast<double>(w.keepalives));
    add(counter(out, "ioboard_watchdog_bites_total", "Times the watchdog bit (the board was reset)"),
        static_cast<double>(w.bites));
}

// The process's figures under the names every Prometheus client gives them, from /proc/self.
void process(Families &out) {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    unsigned long user = 0, system = 0, virtual_bytes = 0;
    unsigned long long start_ticks = 0;
    long resident_pages = 0;
    if (FILE *stat = fopen("/proc/self/stat", "r")) {
        // After the name in parentheses, which may hold spaces: fields 3 onwards.
        char text[1024];
        const size_t n = fread(text, 1, sizeof text - 1, stat);
        fclose(stat);
        text[n] = '\0';
        if (const char *rest = strrchr(text, ')'))
            sscanf(
                rest + 1,
                " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu %lu %ld",
                &user, &system, &start_ticks, &virtual_bytes, &resident_pages);
    }
    double boot_time = 0;
    if (FILE *stat = fopen("/proc/stat", "r")) {
        char line[256];
        while (fgets(line, sizeof line, stat))
            if (sscanf(line, "btime %lf", &boot_time) == 1) break;
        fclose(stat);
    }
    size_t fds = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++fds;
        closedir(dir);
        --fds; // the directory's own
    }
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    const double per_tick = ticks > 0 ? 1.0 / static_cast<double>(ticks) : 0;
    add(counter(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds"),
        static_cast<double>(user + system) * per_tick);
    add(gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes"),
        static_cast<double>(resident_pages) * static_cast<double>(page));
    add(gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes"),
        static_cast<double>(virtual_bytes));
    add(gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds"),
        boot_time + static_cast<double>(start_ticks) * per_tick);
    add(gauge(out, "process_open_fds", "Number of open file descriptors"), static_cast<double>(fds));
    add(gauge(out, "process_max_fds", "Maximum number of open file descriptors"),
        static_cast<double>(files.rlim_cur));
}

void get_metrics(const HttpRequest &, HttpResponse &res) {
    Families families;
    modbus_traffic(families);
    modbus_connections(families);
    serial_lines(families);
    can_bus(families);
    capture(families);
    control(families);
    scenario(families);
    board(families);
    process(families);
    res.content_type = EXPOSITION_TYPE;
    res.body = prometheus::TextSerializer().Serialize(
        {std::make_move_iterator(families.begin()), std::make_move_iterator(families.end())});
}

} // namespace

void routes_metrics() {
    router_add("GET", "/metrics", get_metrics);
}
