"""GET /metrics as Prometheus reads it: the text checked by promtool and parsed by Prometheus's own
Python client while masters talk to the board over TCP, TLS and a serial line, a CAN node drops out
and faults are injected; and a real Prometheus server scraping one sim, which answers every query
of the example Grafana dashboard."""

import json
import os
import re
import socket
import ssl
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from ioboard_sim import ControlError, ExceptionReply, ModbusClient, WaitTimeout, wait_until
from ioboard_sim.rtu import RtuMaster, crc16

EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8"
DASHBOARD = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples",
                         "grafana-dashboard.json")
# What Grafana puts for its variables in the dashboard's queries.
GRAFANA_VARIABLES = {"$instance": ".*", "$__rate_interval": "1m", "$__range": "5m"}
BOUND_S = 60
READ_TWO = bytes([0x01, 0x03, 0x00, 0x00, 0x00, 0x02])


def scrape(sim):
    """The metrics as {(name, frozenset of labels): value}, with the content type."""
    _, content_type, body = sim.control.raw("GET", "/metrics")
    values = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            values[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return content_type, body, values


def value(values, name, **labels):
    """A sample's value; 0 for a series not shown yet."""
    return values.get((name, frozenset(labels.items())), 0.0)


def wait_for(sim, name, wanted, **labels):
    """Scrapes until the series reaches `wanted`; the metrics then."""
    seen = []

    def reached():
        values = scrape(sim)[2]
        seen[:] = [value(values, name, **labels)]
        return values if seen[0] >= wanted else None

    try:
        return wait_until(reached, BOUND_S, f"{name}{labels} to reach {wanted}")
    except WaitTimeout:
        raise AssertionError(f"{name}{labels} stayed at {seen[0] if seen else None}, never {wanted}") from None


def exported_names(text):
    """Every series name the text's families give, with a histogram's _bucket, _sum and _count."""
    names = set()
    for name, kind in re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M):
        names.add(name)
        if kind == "histogram":
            names.update(name + suffix for suffix in ("_bucket", "_sum", "_count"))
    return names


def dashboard_queries():
    """The PromQL of every panel of the example dashboard, Grafana's variables put in."""
    with open(DASHBOARD, encoding="utf-8") as file:
        dashboard = json.load(file)
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    assert "instance" in variables and variables["instance"]["includeAll"], "the dashboard has no instance variable"
    # label_values(METRIC, LABEL): the values of LABEL among METRIC's series.
    metric, label = re.fullmatch(r"label_values\((.+), *(\w+)\)", variables["instance"]["definition"]).groups()
    assert label == "instance"
    queries = [f"group by ({label}) ({metric})"]
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expression = target["expr"]
            for variable, value in GRAFANA_VARIABLES.items():
                expression = expression.replace(variable, value)
            assert "$" not in expression, f"panel {panel['title']!r} has a variable this test does not know: {expression}"
            queries.append(expression)
    return queries




def test_the_text_passes_promtool_and_its_modbus_counts_follow_the_masters(ioboard_sim):
    sim = ioboard_sim
    content_type, _, before = scrape(sim)
    assert content_type == EXPOSITION_TYPE
    for address in range(5):
        sim.modbus.read_holding_registers(address, 2)
    sim.modbus.write_register(299, 7)
    # Another unit over TCP.
    with ModbusClient("127.0.0.1", sim.modbus_port, unit=9) as other_unit:
        other_unit.read_coils(0, 8)
    # On the secure port a monitor may read but not write: the write is refused with exception 1.
    with sim.secure_modbus("monitor") as monitor:
        monitor.read_holding_registers(0, 1)
        with pytest.raises(ExceptionReply):
            monitor.write_register(299, 8)
    # A client without a certificate fails its handshake.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", sim.tls_port), timeout=BOUND_S) as raw:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            with context.wrap_socket(raw) as wrapped:
                wrapped.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1]))
                wrapped.recv(64)

    after = wait_for(sim, "ioboard_tls_handshakes_total",
                     value(before, "ioboard_tls_handshakes_total", outcome="failed") + 1, outcome="failed")
    grew = lambda name, **labels: value(after, name, **labels) - value(before, name, **labels)  # noqa: E731
    # The counts are exact: nothing but this test talks Modbus to the board.
    assert grew("ioboard_modbus_requests_total", port="tcp", unit="1", function="3") == 5
    assert grew("ioboard_modbus_replies_total", port="tcp", unit="1", function="3") == 5
    assert grew("ioboard_modbus_requests_total", port="tcp", unit="1", function="6") == 1
    assert grew("ioboard_modbus_requests_total", port="tcp", unit="9", function="1") == 1
    assert grew("ioboard_modbus_replies_total", port="tcp", unit="9", function="1") == 1
    # The monitor's handshake authenticated it once, in full or by resuming a session.
    assert grew("ioboard_tls_handshakes_total", outcome="full") + grew("ioboard_tls_handshakes_total",
                                                                        outcome="resumed") == 1
    assert grew("ioboard_modbus_requests_total", port="tls", unit="1", function="3") == 1
    assert grew("ioboard_modbus_requests_total", port="tls", unit="1", function="6") == 1
    assert grew("ioboard_modbus_exceptions_total", port="tls", unit="1", function="6", code="1") == 1
    assert grew("ioboard_modbus_exceptions_total", port="tls", unit="1", function="3", code="1") == 0
    assert grew("ioboard_tls_refusals_total", role="monitor") == 1
    assert grew("ioboard_tls_refusals_total", role="operator") == 0
    assert grew("ioboard_modbus_request_duration_seconds_count", port="tcp") == 7
    assert grew("ioboard_modbus_request_duration_seconds_bucket", port="tcp", le="+Inf") == 7
    assert grew("ioboard_modbus_request_duration_seconds_count", port="tls") == 2
    assert value(after, "ioboard_modbus_port_state", port="tcp", state="listening") == 1
    assert value(after, "ioboard_modbus_port_state", port="tls", state="listening") == 1
    assert value(after, "ioboard_modbus_connections_limit", port="tcp") == 1024

    # One more connection on each port: the secure port's earlier ones close as their masters went.
    with ModbusClient("127.0.0.1", sim.modbus_port) as held, sim.secure_modbus("operator") as secure:
        held.read_coils(0, 1)
        secure.read_coils(0, 1)
        wait_until(lambda: value(scrape(sim)[2], "ioboard_modbus_connections", port="tls") == 1, BOUND_S,
                   "the secure port to serve the one master connected")
        assert value(scrape(sim)[2], "ioboard_modbus_connections", port="tcp") >= 2

    # promtool, Prometheus's own checker, takes the text of this busy sim without a remark.
    _, text, _ = scrape(sim)
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=BOUND_S)
    assert checked.returncode == 0 and not checked.stdout.strip() and not checked.stderr.strip(), checked


def test_a_serial_line_counts_its_requests_replies_latency_and_faults(ioboard_sim):
    sim = ioboard_sim
    before = scrape(sim)[2]
    master = RtuMaster(sim, "rs485-1")
    try:
        for _ in range(3):
            reply = master.exchange(READ_TWO + crc16(READ_TWO), 9, BOUND_S)
            assert reply[:3] == b"\x01\x03\x04" and crc16(reply[:-2]) == reply[-2:]
    finally:
        master.close()
    # The line's frame cutter counts a reply once the silence after it has passed, which may be after
    # the master has read it.
    wait_for(sim, "ioboard_modbus_replies_total", 3, port="rs485-1", unit="1", function="3")
    after = wait_for(sim, "ioboard_modbus_request_duration_seconds_count",
                     value(before, "ioboard_modbus_request_duration_seconds_count", port="rs485-1") + 3,
                     port="rs485-1")
    assert value(after, "ioboard_modbus_requests_total", port="rs485-1", unit="1", function="3") == 3
    assert value(after, "ioboard_modbus_replies_total", port="rs485-1", unit="1", function="3") == 3
    # The line's own status follows each frame's count a moment later.
    after = wait_for(sim, "ioboard_serial_frames_total", 3, line="rs485-1")
    assert value(after, "ioboard_serial_frames_total", line="rs485-1") == 3
    assert value(after, "ioboard_serial_bad_crc_frames_total", line="rs485-1") == 0
    assert value(after, "ioboard_serial_bytes_total", line="rs485-1", direction="to_board") == 24
    assert value(after, "ioboard_serial_bytes_total", line="rs485-1", direction="from_board") == 27
    # Each answer took the board some time, and every one of them is in the histogram's buckets.
    assert value(after, "ioboard_modbus_request_duration_seconds_sum", port="rs485-1") > 0
    assert value(after, "ioboard_modbus_request_duration_seconds_bucket", port="rs485-1", le="+Inf") == 3
    assert value(after, "ioboard_modbus_requests_total", port="rs485-2", unit="1", function="3") == 0

    # A request corrupted on its way: a bad frame for the line, no request for the board, no reply.
    sim.serial_faults("rs485-2", corrupt_requests=1)
    master = RtuMaster(sim, "rs485-2")
    try:
        os.write(master.fd, READ_TWO + crc16(READ_TWO))
        after = wait_for(sim, "ioboard_serial_bad_crc_frames_total", 1, line="rs485-2")
        assert master.exchange(READ_TWO + crc16(READ_TWO), 9, BOUND_S)[:3] == b"\x01\x03\x04"
    finally:
        master.close()
    wait_for(sim, "ioboard_modbus_replies_total", 1, port="rs485-2", unit="1", function="3")
    wait_for(sim, "ioboard_modbus_requests_total", 1, port="rs485-2", unit="1", function="3")
    after = wait_for(sim, "ioboard_serial_frames_total", 2, line="rs485-2")
    assert value(after, "ioboard_serial_faults_injected_total", line="rs485-2", kind="corrupt_requests") == 1
    assert value(after, "ioboard_serial_frames_total", line="rs485-2") == 2
    assert value(after, "ioboard_serial_bad_crc_frames_total", line="rs485-2") == 1
    assert value(after, "ioboard_modbus_requests_total", port="rs485-2", unit="1", function="3") == 1
    assert value(after, "ioboard_modbus_replies_total", port="rs485-2", unit="1", function="3") == 1


def test_a_silent_can_node_times_out_and_streams_and_scenarios_show(ioboard_sim):
    sim = ioboard_sim
    before = wait_for(sim, "ioboard_can_node_responses_total", 1, node="2")
    assert value(before, "ioboard_can_members") >= 4  # the board and three nodes
    sim.control.put("/api/can/nodes/2", {"silent": True})
    after = wait_for(sim, "ioboard_can_node_timeouts_total", 2, node="2")
    assert value(after, "ioboard_can_node_silent", node="2") == 1
    # Each time-out is the silent node's: the others answered every request the board sent them.
    for node in ("1", "3"):
        assert value(after, "ioboard_can_node_timeouts_total", node=node) == value(
            before, "ioboard_can_node_timeouts_total", node=node)
    assert value(after, "ioboard_can_frames_total") > value(before, "ioboard_can_frames_total")

    with sim.events():
        wait_for(sim, "ioboard_event_streams", 1)
    assert value(scrape(sim)[2], "ioboard_scenario_state", state="idle") == 1
    sim.run_scenario("steps:\n  - set:\n      /api/temperature: {celsius: 30}\n", timeout=BOUND_S)
    done = scrape(sim)[2]
    assert value(done, "ioboard_scenario_state", state="done") == 1
    assert value(done, "ioboard_scenario_state", state="idle") == 0


def test_the_route_answers_head_and_refuses_other_methods(ioboard_sim):
    status, content_type, body = ioboard_sim.control.raw("HEAD", "/metrics")
    assert (status, content_type, body) == (200, EXPOSITION_TYPE, b"")
    with pytest.raises(ControlError, match="405"):
        ioboard_sim.control.raw("POST", "/metrics", b"{}")


def test_a_prometheus_server_scrapes_the_sim(ioboard_sim, tmp_path):
    sim = ioboard_sim
    target = urllib.parse.urlsplit(sim.control_url).netloc
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 200ms\n  scrape_timeout: 150ms\n"
                      "scrape_configs:\n  - job_name: ioboard\n    static_configs:\n"
                      f"      - targets: [\"{target}\"]\n        labels: {{board: board-1}}\n")
    log_path = tmp_path / "prometheus.log"
    with open(log_path, "wb") as log:
        server = subprocess.Popen(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                                   "--web.listen-address=127.0.0.1:0"], stdout=log, stderr=subprocess.STDOUT)
    try:
        def listening():
            found = re.search(r'msg="Listening on" address=(\S+)', log_path.read_text(errors="replace"))
            assert server.poll() is None, log_path.read_text(errors="replace")
            return found.group(1) if found else None

        api = "http://" + wait_until(listening, BOUND_S, "Prometheus to listen")

        # It listens before its storage is open and answers 503 until then.
        def ready():
            try:
                with urllib.request.urlopen(api + "/-/ready", timeout=BOUND_S) as answer:
                    return answer.status == 200
            except urllib.error.HTTPError as error:
                assert error.code == 503, f"Prometheus's readiness answered {error.code}"
                return False

        wait_until(ready, BOUND_S, "Prometheus to be ready")

        def query(expression):
            url = api + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
            try:
                with urllib.request.urlopen(url, timeout=BOUND_S) as answer:
                    result = json.load(answer)["data"]["result"]
            except urllib.error.HTTPError as error:
                raise AssertionError(f"Prometheus refused {expression}: {error.read().decode()}") from None
            return float(result[0]["value"][1]) if result else None

        for address in range(3):
            sim.modbus.read_holding_registers(address, 1)
        selector = 'ioboard_modbus_requests_total{job="ioboard",board="board-1",port="tcp",unit="1",function="3"}'
        wait_until(lambda: (query(selector) or 0) >= 3, BOUND_S, "Prometheus to have scraped the 3 requests")
        assert query(selector) == 3
        assert query('up{job="ioboard"}') == 1
        assert query('ioboard_modbus_port_state{board="board-1",port="tcp",state="listening"}') == 1
        assert query('ioboard_modbus_request_duration_seconds_count{board="board-1",port="tcp"}') >= 3

        # Every query of the example dashboard is one Prometheus takes (a bad one answers 400), on
        # names the sim exports.
        exported = exported_names(scrape(sim)[1].decode())
        queries = dashboard_queries()
        for expression in queries:
            unknown = set(re.findall(r"\b(ioboard_\w+)", expression)) - exported
            assert not unknown, f"the dashboard's {expression} names what the sim does not export: {unknown}"
            query(expression)
        assert len(queries) > 20
        assert query('sum by (instance) (ioboard_modbus_requests_total{port="tcp"})') >= 3
    finally:
        server.terminate()
        server.wait(BOUND_S)
