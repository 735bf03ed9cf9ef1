// The front panel of ioboard-sim: draws the board from GET /api/events (a 'state' snapshot, then
// 'change' events with what changed) and sends the engineer's changes through the control
// interface's PUT endpoints.
"use strict";

const $ = (id) => document.getElementById(id);
const PHASES = ["a", "b", "c"];
const MONITOR_LINES = 200; // lines kept in each serial monitor
const ZIGBEE_EVENTS_SHOWN = 8;
const CONSOLE_LINES = 2000; // board output lines kept in the console card

// What the page has seen, for people in the console and for the browser tests.
const panel = { events: 0, state: null, ledChanges: [], writes: 0, failures: [], frames: [], zigbee: [],
  trends: {}, console: [], modbusWrites: [], historyLoaded: false };
window.panel = panel;

function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === "class") node.className = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function text(id, value) {
  const node = typeof id === "string" ? $(id) : id;
  const shown = value === null || value === undefined ? "–" : String(value);
  if (node.textContent !== shown) node.textContent = shown;
}

// Sets a field from the board unless the engineer is editing it.
function field(node, value) {
  if (document.activeElement !== node && node.dataset.dirty !== "1") node.value = value;
}

function fixed(value, digits) {
  return typeof value === "number" ? value.toFixed(digits) : "–";
}

// ---- the board's time ----

// The board's wall clock (ms since 1970) at a time of the sim's uptime clock (the traffic's t_ms),
// from the latest event, which carries both.
function wallOf(tMs) {
  const s = panel.state;
  return s && typeof s.clock_ms === "number" ? s.clock_ms - s.t_ms + tMs : null;
}

// A wall-clock time as the board's local time with its offset: 2027-01-01T00:40:12.345-05:00.
function localTime(wallMs, digits = 3) {
  if (wallMs === null || wallMs === undefined) return "–";
  const offset = panel.state && typeof panel.state.utc_offset_s === "number" ? panel.state.utc_offset_s : 0;
  const shifted = new Date(Math.round(wallMs) + offset * 1000).toISOString().slice(0, digits ? 20 + digits : 19);
  const magnitude = Math.abs(offset);
  const zone = `${offset < 0 ? "-" : "+"}${String(Math.floor(magnitude / 3600)).padStart(2, "0")}:${String(Math.floor(magnitude / 60) % 60).padStart(2, "0")}`;
  return shifted.replace(/\.$/, "") + zone;
}

// Applies a 'change' event to the state: an object into an object member by member, an object into
// an array element by element (keyed by index), anything else whole.
function applyChange(target, change) {
  for (const [key, value] of Object.entries(change)) {
    const index = Array.isArray(target) ? Number(key) : key;
    const inner = target[index];
    if (value !== null && typeof value === "object" && !Array.isArray(value) && inner !== null && typeof inner === "object")
      applyChange(inner, value);
    else
      target[index] = value;
  }
}

async function send(method, path, body) {
  try {
    const reply = await fetch(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    const answer = await reply.json();
    if (!reply.ok) throw new Error(answer.error || reply.statusText);
    panel.writes++;
    return answer;
  } catch (error) {
    panel.failures.push(`${method} ${path}: ${error.message}`);
    text("link", `${method} ${path} failed: ${error.message}`);
    return null;
  }
}
const put = (path, body) => send("PUT", path, body);

// ---- building the controls once ----

function buildOutputs() {
  for (let n = 1; n <= 10; n++) {
    const coil = el("button", { type: "button", id: `coil-${n}`, "aria-pressed": "false",
      "aria-label": `DO${n} coil`, onclick: () => put(`/api/registers/${n}`, { value: coil.getAttribute("aria-pressed") === "true" ? 0 : 1 }) }, `DO${n}`);
    $("outputs").append(el("div", { class: "point" },
      el("span", { class: "lamp", id: `do-${n}`, role: "img", "aria-label": `DO${n} output off` }), coil));
  }
}

function buildInputs() {
  for (let n = 1; n <= 12; n++) {
    const box = el("input", { type: "checkbox", id: `di-${n}`, role: "switch",
      onchange: () => put(`/api/dido/inputs/${n}`, { value: box.checked ? 1 : 0 }) });
    $("inputs").append(el("div", { class: "point" }, box,
      el("label", { for: `di-${n}` }, `DI${n}`), el("span", { id: `di-pub-${n}`, title: `published in ${30020 + n}` }, "–")));
  }
}

function buildCounters() {
  for (let n = 1; n <= 4; n++) {
    $("counters").append(el("tr", {}, el("td", {}, `counter ${n} (DI${n})`), el("td", { id: `cnt-dev-${n}`, class: "number" }, "–"),
      el("td", { id: `cnt-rate-${n}`, class: "number" }, "–"), el("td", { id: `cnt-total-${n}`, class: "number" }, "–"),
      el("td", {}, el("button", { type: "button", id: `pulse-${n}`, "aria-label": `one pulse on counter ${n}`,
        onclick: () => put(`/api/dido/counters/${n}`, { add: 1 }) }, "pulse"))));
  }
}

function buildAnalog() {
  for (let n = 1; n <= 8; n++) {
    const slider = el("input", { type: "range", id: `ai-${n}`, min: "0", max: "24", step: "0.01", value: "4",
      "aria-label": `AI${n} loop current in mA` });
    slider.addEventListener("input", () => { slider.dataset.dirty = "1"; text(`ai-ma-${n}`, Number(slider.value).toFixed(2)); });
    slider.addEventListener("change", async () => {
      await put("/api/adc", { channel: n, milliamps: Number(slider.value) });
      slider.dataset.dirty = "";
    });
    $("analog").append(el("tr", {}, el("td", {}, el("label", { for: `ai-${n}` }, `AI${n}`)), el("td", {}, slider),
      el("td", { id: `ai-ma-${n}`, class: "number" }, "–"), el("td", { id: `ai-count-${n}`, class: "number" }, "–"),
      el("td", { id: `ai-board-ma-${n}`, class: "number" }, "–"),
      el("td", { id: `ai-scaled-${n}`, class: "number" }, "–"), el("td", { id: `ai-raw-${n}`, class: "number" }, "–")));
  }
}

function buildMains() {
  const number = (id, label, step) => el("input", { type: "number", id, step, "aria-label": label,
    oninput: (event) => { event.target.dataset.dirty = "1"; } });
  PHASES.forEach((p, k) => {
    const P = p.toUpperCase();
    $("mains").append(el("tr", {}, el("td", {}, P),
      el("td", {}, number(`mains-${p}-v`, `phase ${P} voltage V`, "0.1")),
      el("td", {}, number(`mains-${p}-i`, `phase ${P} current A`, "0.01")),
      el("td", {}, number(`mains-${p}-va`, `phase ${P} voltage angle degrees`, "1")),
      el("td", {}, number(`mains-${p}-ia`, `phase ${P} current angle degrees`, "1")),
      el("td", { id: `meter-v-${k}`, class: "number" }, "–"), el("td", { id: `meter-i-${k}`, class: "number" }, "–"),
      el("td", { id: `meter-p-${k}`, class: "number" }, "–"),
      el("td", { id: `meter-q-${k}`, class: "number" }, "–"), el("td", { id: `meter-pf-${k}`, class: "number" }, "–")));
  });
  $("mains-frequency").addEventListener("input", (event) => { event.target.dataset.dirty = "1"; });
  $("mains-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const phases = {};
    for (const p of PHASES)
      phases[p] = { voltage: Number($(`mains-${p}-v`).value), current: Number($(`mains-${p}-i`).value),
        voltage_angle: Number($(`mains-${p}-va`).value), current_angle: Number($(`mains-${p}-ia`).value) };
    await put("/api/mains", { frequency: Number($("mains-frequency").value), phases });
    for (const node of $("mains-form").querySelectorAll("input")) node.dataset.dirty = "";
  });
}

function buildTemperature() {
  $("temp-set").addEventListener("input", (event) => { event.target.dataset.dirty = "1"; });
  $("temp-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    await put("/api/temperature", { celsius: Number($("temp-set").value), answering: $("temp-answering").checked });
    $("temp-set").dataset.dirty = "";
  });
  $("temp-answering").addEventListener("change", () => put("/api/temperature", { answering: $("temp-answering").checked }));
}

const FAULTS = [["silent", "silent"], ["slow", "slow (500 ms per frame)"], ["bad_crc", "bad CRC"]];

function buildCan() {
  for (let node = 1; node <= 3; node++) {
    const faults = FAULTS.map(([key, label]) => {
      const box = el("input", { type: "checkbox", id: `can-${node}-${key}`, onchange: () => {
        const body = key === "slow" ? { delay_ms: box.checked ? 500 : 0 } : { [key]: box.checked };
        put(`/api/can/nodes/${node}`, body);
      } });
      return el("label", {}, box, ` ${label}`);
    });
    const head = el("tr", {}, el("th", {}, "table"));
    for (let point = 1; point <= 8; point++) head.append(el("th", {}, String(point)));
    $("can").append(el("div", { class: "node" }, el("h3", {}, `node ${node}`), el("div", { class: "row" }, ...faults),
      el("p", { id: `can-${node}-counts` }, "–"),
      el("div", { class: "scroll" }, el("table", { id: `can-${node}-table`, "aria-label": `node ${node} tables` },
        el("thead", {}, head), el("tbody", { id: `can-${node}-values` })))));
  }
}

function buildZigbee() {
  $("zigbee-reply").addEventListener("change", () => put("/api/zigbee", { reply: $("zigbee-reply").value }));
}

// The faults the panel arms with one click, as PUT /api/serial/{line}/faults bodies.
const SERIAL_FAULTS = [
  ["drop_replies", "drop the next reply", { drop_replies: 1 }],
  ["corrupt_replies", "corrupt the next reply", { corrupt_replies: 1 }],
  ["delay_ms", "delay replies 300 ms", { delay_ms: 300 }],
  ["split_replies", "split the next reply (5 characters)", { split_replies: 1, split_gap_chars: 5 }],
  ["noise_bytes", "7 noise bytes before the next request", { noise_bytes: 7 }],
  ["corrupt_requests", "corrupt the next request", { corrupt_requests: 1 }],
];

// "rs485-1" for the line named "RS-485-1": its name in the fault routes.
const faultPath = (line) => `/api/serial/${line.faults.line}/faults`;

function buildSerial(lines) {
  lines.forEach((line, index) => {
    const box = el("div", {}, el("h3", {}, line.name), el("p", { id: `serial-${index}-settings` }, "–"),
      el("p", { id: `serial-${index}-line-check`, hidden: "" }), el("p", { id: `serial-${index}-diagnostics`, hidden: "" }));
    if (line.faults) {
      const buttons = SERIAL_FAULTS.map(([key, label, body]) => el("button", { type: "button", id: `serial-${index}-arm-${key}`,
        onclick: () => send("PUT", faultPath(panel.state.serial[index]), body) }, label));
      box.append(el("fieldset", { class: "faults" }, el("legend", {}, `faults on ${line.name}`),
        el("div", { class: "row" }, ...buttons, el("button", { type: "button", id: `serial-${index}-clear`,
          onclick: () => send("DELETE", faultPath(panel.state.serial[index])) }, "clear faults")),
        el("p", { id: `serial-${index}-armed` }, "–"), el("p", { id: `serial-${index}-injected` }, "–")));
    }
    const label = index === SERIAL_ZIGBEE ? `${line.name}: the radio module's frames are in the Zigbee card`
      : `${line.name} frames, decoded`;
    box.append(el("pre", { id: `serial-${index}-monitor`, class: "monitor", tabindex: "0", role: "log", "aria-label": label },
      index === SERIAL_ZIGBEE ? "The radio module's frames are in the Zigbee card." : ""));
    $("serial").append(box);
  });
}

// ---- drawing a snapshot ----

function drawLeds(leds) {
  for (const name of ["red", "green", "blue"]) {
    const on = leds[name] !== "" && leds[name] !== "0";
    const node = $(`led-${name}`);
    node.classList.toggle("on", on);
    node.setAttribute("aria-label", `${name} LED ${on ? "on" : "off"}`);
  }
}

function drawDido(dido, published) {
  dido.outputs.forEach((level, i) => {
    const lamp = $(`do-${i + 1}`);
    lamp.classList.toggle("on", level === 1);
    lamp.setAttribute("aria-label", `DO${i + 1} output ${level === null ? "not driven yet" : level ? "on" : "off"}`);
    if (published) $(`coil-${i + 1}`).setAttribute("aria-pressed", published.coils[i] ? "true" : "false");
  });
  dido.inputs.forEach((level, i) => {
    const box = $(`di-${i + 1}`);
    if (document.activeElement !== box || box.checked !== (level === 1)) box.checked = level === 1;
    box.setAttribute("aria-checked", level === 1 ? "true" : "false");
    text(`di-pub-${i + 1}`, published ? published.digital_inputs[i] : null);
  });
  dido.counters.forEach((total, i) => {
    text(`cnt-dev-${i + 1}`, total);
    text(`cnt-rate-${i + 1}`, published ? published.counter_rates[i] : null);
    text(`cnt-total-${i + 1}`, published ? published.counter_totals[i] : null);
  });
}

// The published value of AI1..8 in mA, by the scale of its row in the register map.
function boardMilliamps(scaled) {
  const row = registers.map.find((r) => r.reference === 30001);
  return row && row.scale && typeof scaled === "number" ? scaled / row.scale : null;
}

function drawAnalog(adc, published) {
  adc.channels.forEach(({ channel: n, count, milliamps }, i) => {
    text(`ai-count-${n}`, count);
    const slider = $(`ai-${n}`);
    if (slider.dataset.dirty !== "1") text(`ai-ma-${n}`, milliamps.toFixed(2));
    field(slider, milliamps);
    text(`ai-board-ma-${n}`, published ? fixed(boardMilliamps(published.analog_scaled[i]), 3) : null);
    text(`ai-scaled-${n}`, published ? published.analog_scaled[i] : null);
    text(`ai-raw-${n}`, published ? published.analog_raw[i] : null);
  });
}

function drawMains(mains, published) {
  PHASES.forEach((p, k) => {
    const phase = mains.phases[p];
    field($(`mains-${p}-v`), phase.voltage);
    field($(`mains-${p}-i`), phase.current);
    field($(`mains-${p}-va`), phase.voltage_angle);
    field($(`mains-${p}-ia`), phase.current_angle);
    const meter = published ? published.meter : [];
    text(`meter-v-${k}`, fixed(meter[k], 2));
    text(`meter-i-${k}`, fixed(meter[3 + k], 3));
    text(`meter-p-${k}`, fixed(meter[6 + k], 3));
    text(`meter-q-${k}`, fixed(meter[9 + k], 3));
    text(`meter-pf-${k}`, fixed(meter[12 + k], 3));
  });
  field($("mains-frequency"), mains.frequency);
}

// The panel at four device pixels per panel pixel, exactly as /api/oled.png?scale=4 shows it.
const OLED_SCALE = 4;
function drawOled(oled) {
  if (drawOled.bits === oled.bits && drawOled.level === oled.level) return drawOledState(oled);
  drawOled.bits = oled.bits;
  drawOled.level = oled.level;
  const canvas = $("oled");
  const context = canvas.getContext("2d");
  const bits = atob(oled.bits);
  const image = context.createImageData(oled.width * OLED_SCALE, oled.height * OLED_SCALE);
  const data = image.data;
  for (let y = 0; y < oled.height * OLED_SCALE; y++) {
    for (let x = 0; x < oled.width * OLED_SCALE; x++) {
      const i = Math.floor(y / OLED_SCALE) * oled.width + Math.floor(x / OLED_SCALE);
      const lit = (bits.charCodeAt(i >> 3) >> (7 - (i & 7))) & 1;
      const at = (y * oled.width * OLED_SCALE + x) * 4;
      data[at] = data[at + 1] = data[at + 2] = lit ? oled.level : 0;
      data[at + 3] = 255;
    }
  }
  context.putImageData(image, 0, 0);
  drawOledState(oled);
}

function drawOledState(oled) {
  text("oled-state", `${oled.display_on ? "display on" : "display off"}${oled.inverse ? ", inverse" : ""}, contrast ${oled.contrast} of 255${oled.in_reset ? ", held in reset" : ""}`);
}

const CAN_TABLES = [["coils", "coils"], ["discrete_inputs", "discrete inputs"], ["input_registers", "input registers"],
  ["holding_registers", "holding registers"]];
// What the board publishes of each node, with the map's first reference.
const CAN_PUBLISHED = { 1: ["can_node1", "board 30201…"], 2: ["can_node2", "board 10001…"], 3: ["can_node3", "board 30209…"] };

function drawCan(can, published) {
  for (const node of can.nodes) {
    const n = node.node;
    $(`can-${n}-silent`).checked = node.silent;
    $(`can-${n}-slow`).checked = node.delay_ms > 0;
    $(`can-${n}-bad_crc`).checked = node.bad_crc;
    const error = node.last_error ? ` · last error: ${node.last_error}` : "";
    text(`can-${n}-counts`, `requests ${node.requests}, responses ${node.responses}, errors ${node.errors}${error}`);
    const rows = CAN_TABLES.map(([key, label]) => [label, node[key]]);
    if (published) rows.push([CAN_PUBLISHED[n][1], published[CAN_PUBLISHED[n][0]]]);
    const body = $(`can-${n}-values`);
    rows.forEach(([label, values], r) => {
      let row = body.children[r];
      if (!row) {
        row = el("tr", {}, el("th", { scope: "row" }, label));
        for (let k = 0; k < 8; k++) row.append(el("td", { class: "number" }, ""));
        body.append(row);
      }
      for (let k = 0; k < 8; k++) text(row.children[k + 1], k < values.length ? values[k] : "");
    });
  }
}

function drawZigbee(zigbee, published, events) {
  text("zigbee-state", published ? published.zigbee_state : null);
  const p = zigbee.parameters;
  text("zigbee-info", `${zigbee.in_reset ? "held in reset" : zigbee.command_mode ? "command mode" : "running"}, AP ${p.ap} ZS ${p.zs}, resets ${zigbee.resets}, bytes in ${zigbee.bytes_received} B, out ${zigbee.bytes_sent} B`);
  field($("zigbee-reply"), zigbee.reply);
  if (!events.length) return;
  for (const [n, tMs, event, hex] of events) panel.zigbee.push({ n, t_ms: tMs, event, hex });
  panel.zigbee.splice(0, Math.max(0, panel.zigbee.length - ZIGBEE_EVENTS_SHOWN));
  text("zigbee-events", panel.zigbee.map((e) => `${localTime(wallOf(e.t_ms))} ${e.event} ${spaced(e.hex)}`).join("\n"));
}

// ---- the serial monitors: the frames the sim cut and decoded as Modbus RTU ----

const SERIAL_ZIGBEE = 5;
const PARITY = { none: "N", even: "E", odd: "O" };
const FUNCTIONS = { 1: "read coils", 2: "read discrete inputs", 3: "read holding registers", 4: "read input registers",
  5: "write coil", 6: "write register", 15: "write coils", 16: "write registers", 0x89: "calibration" };

const spaced = (hex) => hex.replace(/(..)(?!$)/g, "$1 ");

function describeFrame(frame) {
  const fn = frame.function;
  const name = fn === null ? "" : fn & 0x80 ? `exception to function ${fn & 0x7f}, code ${frame.exception ?? "?"}`
    : `function ${fn}${FUNCTIONS[fn] ? ` (${FUNCTIONS[fn]})` : ""}`;
  const parts = [`unit ${frame.unit}`, name];
  if (frame.address !== null) parts.push(`address ${frame.address}`);
  if (frame.count !== null) parts.push(`count ${frame.count}`);
  if (frame.value !== null) parts.push(`value ${frame.value}`);
  if (frame.byte_count !== null) parts.push(`${frame.byte_count} data bytes`);
  parts.push(frame.length >= 4 ? (frame.crc_good ? "CRC good" : "CRC bad") : `${frame.length} bytes, too short`);
  if (frame.note) parts.push(frame.note);
  return parts.filter(Boolean).join(", ");
}

function showFrame(frame) {
  panel.frames.push(frame);
  if (panel.frames.length > 500) panel.frames.splice(0, panel.frames.length - 500);
  const monitor = $(`serial-${frame.line}-monitor`);
  if (!monitor) return;
  const follow = monitor.scrollTop + monitor.clientHeight >= monitor.scrollHeight - 4;
  const good = frame.length >= 4 && frame.crc_good;
  monitor.append(el("div", { class: `${frame.from_board ? "from" : "to"}${good ? "" : " bad"}` },
    `${localTime(wallOf(frame.t_ms))} ${frame.from_board ? "board →" : "→ board"} ${describeFrame(frame)}\n    ${frame.hex}`));
  while (monitor.childElementCount > MONITOR_LINES) monitor.firstElementChild.remove();
  if (follow) monitor.scrollTop = monitor.scrollHeight;
}

function drawSerial(lines, frames) {
  if (!$("serial").childElementCount) buildSerial(lines);
  lines.forEach((line, index) => {
    const s = line.settings;
    text(`serial-${index}-settings`, `${s ? `${s.speed} bit/s ${s.data_bits}${PARITY[s.parity]}${s.stop_bits}` : "not set by the board yet"} · to the board ${line.to_board} B, from the board ${line.from_board} B`);
    // What the program on the terminal set against the board's settings; a mismatch stands out.
    const check = $(`serial-${index}-line-check`);
    check.hidden = !line.line_check;
    check.classList.toggle("fault", Boolean(line.mismatch));
    if (line.line_check) text(check, line.line_check);
    if (line.faults) {
      const armed = Object.entries(line.faults.armed).filter(([key, v]) => v && key !== "split_gap_chars" && key !== "random")
        .map(([key, v]) => `${key.replace(/_/g, " ")} ${v}`);
      if (line.faults.armed.random) {
        const r = line.faults.armed.random;
        armed.push(`random ${r.kinds.join(", ")} with probability ${r.probability} (seed ${r.seed})`);
      }
      text(`serial-${index}-armed`, `armed: ${armed.length ? armed.join(", ") : "nothing"}`);
      const injected = Object.entries(line.faults.injected).map(([key, v]) => `${key.replace(/_/g, " ")} ${v}`);
      text(`serial-${index}-injected`, `injected: ${injected.join(", ")} · frames cut: ${line.faults.frames.requests} requests, ${line.faults.frames.replies} replies`);
    }
  });
  for (const frame of frames || []) showFrame(frame);
}

function draw(state, traffic) {
  text("uptime", (state.t_ms / 1000).toFixed(1));
  text("clock", state.clock);
  text("speed", state.speed);
  text("tcp-clients", state.modbus_tcp);
  drawLeds(state.leds);
  for (const [tMs, led, value] of traffic.leds) panel.ledChanges.push({ t_ms: tMs, led, value });
  if (panel.ledChanges.length > 256) panel.ledChanges.splice(0, panel.ledChanges.length - 256);
  const w = state.watchdog;
  text("watchdog", `${w.open ? "open" : "not open"}, keep-alives ${w.keepalives}${w.last_ms === null ? "" : `, last at ${localTime(wallOf(w.last_ms), 0)}`}, timeout ${w.timeout_s} s, bites ${w.bites}`);
  const published = state.published;
  drawDido(state.dido, published);
  drawAnalog(state.adc, published);
  drawMains(state.mains, published);
  field($("temp-set"), state.temperature.celsius);
  $("temp-answering").checked = state.temperature.answering;
  text("temp-published", published ? fixed(published.temperature, 2) : null);
  drawOled(state.oled);
  drawCan(state.can, published);
  drawZigbee(state.zigbee, published, traffic.zigbee || []);
  drawSerial(state.serial, traffic.serial); // serial traffic comes in some events only
  if (published && published.digest !== registers.digest) {
    registers.digest = published.digest;
    refreshRegisters();
  }
  if (published) drawClockRows(published.clock);
}

// ---- the register browser ----

const TABLES = { coil: 1, discrete_input: 10001, input_register: 30001, holding_register: 40001 };
const registers = { map: [], rows: [], digest: null, reading: false, again: false };
const ROWS_SHOWN = 60;

function tableOf(reference) {
  if (reference >= 40001) return "holding_register";
  if (reference >= 30001) return "input_register";
  if (reference >= 10001) return "discrete_input";
  return "coil";
}

// Rows for the search: map tags whose name or description holds the text, or, for a number, the
// registers from that reference on. A 32-bit tag (or, in the u32 and float views, a pair of plain
// words) is one row: its high word has no row of its own.
function searchRows(query) {
  const q = query.trim().toLowerCase();
  if (/^\d+$/.test(q)) {
    const first = Number(q);
    const view = $("reg-view").value;
    const rows = [];
    for (let ref = first; rows.length < 10 && ref <= 49999;) {
      const table = tableOf(ref);
      const tag = registers.map.find((r) => r.reference === ref);
      const inside = registers.map.find((r) => r.reference < ref && ref < r.reference + r.count && r.type !== "bytes");
      if (inside && ref === first) {
        rows.push(inside);
        ref = inside.reference + inside.count;
        continue;
      }
      const words = table === "coil" || table === "discrete_input" ? 1 : view === "u32" || view === "float" ? 2 : 1;
      const row = tag || { name: "", table, reference: ref, address: ref - TABLES[table], count: words,
        type: table === "coil" || table === "discrete_input" ? "bit" : words === 2 ? "pair" : "u16", unit: "", scale: 1,
        access: table === "coil" || table === "holding_register" ? "read_write" : "read", description: "" };
      rows.push(row);
      ref += row.type === "bytes" ? 1 : Math.max(1, row.count);
    }
    return rows;
  }
  return registers.map.filter((r) => !q || r.name.toLowerCase().includes(q) ||
    (r.description || "").toLowerCase().includes(q)).slice(0, ROWS_SHOWN);
}

// Whether a row shows its engineering value (the raw count over the table's scale) rather than the word.
function scaled(row) {
  return $("reg-view").value === "u16" && row.scale > 1 && (row.type === "u16" || row.type === "u32");
}

// The raw word or words of a row, low word first, beside its value.
function rawText(row, words) {
  if (row.type === "bit" || row.type === "bytes") return "";
  return words.map(String).join(" ");
}

function showValue(row, words) {
  const view = $("reg-view").value;
  if (row.type === "bit") return String(words[0]);
  if (scaled(row)) {
    const raw = row.type === "u32" ? (((words[1] || 0) << 16) | words[0]) >>> 0 : words[0];
    return (raw / row.scale).toFixed(Math.ceil(Math.log10(row.scale)));
  }
  if (row.type === "bytes") return words.map((w) => w.toString(16).padStart(4, "0")).join(" ") + (row.count > words.length ? " …" : "");
  const low = words[0], high = words.length > 1 ? words[1] : 0;
  const wide = view === "u32" || view === "float" || row.type === "u32" || row.type === "float32";
  const u32 = ((high << 16) | low) >>> 0; // low word first
  const chosen = view === "u16" && wide && (row.type === "u32" || row.type === "float32") ? row.type : view;
  switch (chosen) {
    case "s16": return String(low > 32767 ? low - 65536 : low);
    case "hex": return wide && row.count > 1 ? `0x${u32.toString(16).padStart(8, "0")}` : `0x${low.toString(16).padStart(4, "0")}`;
    case "u32": return String(u32);
    case "float32":
    case "float": {
      const view32 = new DataView(new ArrayBuffer(4));
      view32.setUint32(0, u32);
      return String(Number(view32.getFloat32(0).toPrecision(7)));
    }
    default: return String(low);
  }
}

function writable(row) {
  return (row.table === "holding_register" || row.table === "coil") && row.access !== "read" && row.type !== "bytes";
}

// A value typed by the engineer, as the body of PUT /api/registers/{ref}, or null when it is not one.
function bodyOf(row, input) {
  const view = $("reg-view").value;
  const t = input.trim();
  if (row.type === "bit") return t === "0" || t === "1" ? { value: Number(t) } : null;
  const kind = row.type === "float32" || view === "float" ? "float" : row.type === "u32" || view === "u32" ? "u32" : view;
  if (kind === "float") return t !== "" && Number.isFinite(Number(t)) ? { float: Number(t) } : null;
  if (scaled(row) && row.type === "u16") {
    const raw = Math.round(Number(t) * row.scale);
    return t !== "" && raw >= 0 && raw <= 65535 ? { value: raw } : null;
  }
  const number = kind === "hex" ? parseInt(t.replace(/^0x/i, ""), 16) : Number(t);
  if (!Number.isInteger(number)) return null;
  if (kind === "u32") return number >= 0 && number <= 0xffffffff ? { u32: number } : null;
  if (kind === "s16") return number >= -32768 && number <= 32767 ? { value: number & 0xffff } : null;
  return number >= 0 && number <= 65535 ? { value: number } : null;
}

function buildRegisterRows() {
  registers.rows = searchRows($("reg-search").value);
  const body = $("registers");
  body.replaceChildren();
  registers.rows.forEach((row, i) => {
    // A narrow screen hides the reference's own column: the name cell carries it there.
    const name = el("td", { title: row.description || "" }, el("span", { class: row.name ? "" : "wide-only" }, row.name || "–"),
      el("span", { class: "narrow-only" }, String(row.reference)));
    const cells = [name, el("td", { class: "wide-only" }, String(row.reference)),
      el("td", { class: "wide-only" }, String(row.address)), el("td", { class: "wide-only" }, row.type === "pair" ? `${$("reg-view").value} (2 words)` : `${row.type}${row.count > 1 ? ` ×${row.count}` : ""}`),
      el("td", { id: `reg-value-${i}`, class: row.type === "bytes" ? "" : "number" }, "…"), el("td", { id: `reg-unit-${i}` }, row.scale > 1 && !scaled(row) ? "" : row.unit || ""),
      el("td", { id: `reg-raw-${i}`, class: "number" }, "")];
    if (writable(row)) {
      const label = `new value of ${row.name || row.reference}`;
      const input = el("input", { type: "text", id: `reg-input-${i}`, "aria-label": label, size: "10" });
      const form = el("form", { class: "row" }, input, el("button", { type: "submit", "aria-label": `write ${row.name || row.reference}` }, "Set"));
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const request = bodyOf(row, input.value);
        if (request === null) { text("reg-note", `not a value for ${row.name || row.reference}: ${input.value}`); return; }
        if (await put(`/api/registers/${row.reference}`, request)) {
          text("reg-note", `wrote ${input.value} to ${row.reference}`);
          input.value = "";
          refreshRegisters();
        }
      });
      cells.push(el("td", { class: "form" }, form));
    } else {
      cells.push(el("td", { class: "form" }));
    }
    cells.push(el("td", { id: `reg-writer-${i}`, class: "writer" }, "–"));
    body.append(el("tr", { id: `reg-row-${i}`, "data-reference": String(row.reference) }, ...cells));
  });
  refreshRegisters();
  loadWriters();
}

function drawRegister(i, row, words) {
  const node = $(`reg-value-${i}`);
  if (!node) return;
  const shown = showValue(row, words), raw = rawText(row, words);
  text(node, shown);
  $(`reg-raw-${i}`).textContent = raw === shown ? "" : raw; // beside a value only when it differs
}

// ---- who last wrote each register shown: the write log, then the stream's write events ----

const writers = { latest: new Map(), generation: 0 }; // reference -> the newest write seen reaching it

function rowWords(row) {
  return row.type === "bytes" ? row.count : row.type === "u32" || row.type === "float32" || row.type === "pair" ? 2 : 1;
}

// Whether a write reached one of a row's coils or registers.
function reaches(write, row) {
  if (write.ref === null || write.ref === undefined || tableOf(write.ref) !== tableOf(row.reference)) return false;
  const end = write.ref + write.count;
  return write.ref < row.reference + rowWords(row) && row.reference < end;
}

function writerText(w) {
  const how = w.function === null ? "set" : w.function === 137 ? "calibration 0x89" : `FC${w.function}`;
  const who = [w.port, w.peer, w.role ? `role ${w.role}` : null].filter(Boolean).join(" ");
  return `${who}, ${how}, ${localTime(w.clock_ms, 0)}${w.result === "written" ? "" : ` (${w.result}${w.reason ? `: ${w.reason}` : ""})`}`;
}

function drawWriters() {
  registers.rows.forEach((row, i) => {
    const w = writers.latest.get(row.reference);
    const node = $(`reg-writer-${i}`);
    if (node) { text(node, w ? writerText(w) : "–"); node.title = w ? `write ${w.n}: ${JSON.stringify(w.values)}` : ""; }
  });
}

// The newest write the log holds of each row shown, one ask per row, in order.
async function loadWriters() {
  const generation = ++writers.generation;
  const rows = registers.rows;
  try {
    for (const row of rows) {
      if (generation !== writers.generation) return;
      const reply = await fetch(`/api/modbus/writes?ref=${row.reference}&limit=1`);
      if (!reply.ok) continue;
      const [w] = (await reply.json()).writes;
      const known = writers.latest.get(row.reference);
      if (w && (!known || known.n < w.n)) writers.latest.set(row.reference, w);
    }
  } catch (error) {
    panel.failures.push(`reading the write log: ${error.message}`);
  }
  if (generation === writers.generation) drawWriters();
}

function takeWrite(w) {
  panel.modbusWrites.push(w);
  if (panel.modbusWrites.length > 100) panel.modbusWrites.shift();
  for (const row of registers.rows)
    if (reaches(w, row)) writers.latest.set(row.reference, w);
  drawWriters();
}

// The clock fields tick every second and are left out of the map's digest: their rows take the
// words from the event stream instead of a read.
const REF_CLOCK_FIELDS = 30101;
function drawClockRows(words) {
  registers.rows.forEach((row, i) => {
    const at = row.reference - REF_CLOCK_FIELDS;
    const count = row.type === "bytes" ? 4 : row.type === "u32" || row.type === "float32" || row.type === "pair" ? 2 : 1;
    if (at < 0 || at + count > words.length || registers.reading) return;
    drawRegister(i, row, words.slice(at, at + count));
  });
}

// Reads the words of the rows shown, in runs of neighbouring references, one request per run.
async function refreshRegisters() {
  if (registers.reading) { registers.again = true; return; }
  registers.reading = true;
  try {
    do {
      registers.again = false;
      const rows = registers.rows;
      const wanted = rows.map((row, i) => ({ i, first: row.reference,
        count: Math.min(row.type === "bytes" ? 4 : row.type === "u32" || row.type === "float32" || $("reg-view").value === "u32" || $("reg-view").value === "float" ? 2 : 1, 125) }))
        .sort((a, b) => a.first - b.first);
      const runs = [];
      for (const w of wanted) {
        const run = runs[runs.length - 1];
        const end = w.first + w.count;
        if (run && tableOf(run.first) === tableOf(w.first) && w.first - run.first < 100 && end - run.first <= 120) {
          run.end = Math.max(run.end, end);
          run.members.push(w);
        } else {
          runs.push({ first: w.first, end, members: [w] });
        }
      }
      for (const run of runs) {
        const reply = await fetch(`/api/registers/${run.first}?count=${run.end - run.first}`);
        if (!reply.ok) continue;
        const values = (await reply.json()).values;
        for (const w of run.members)
          if (rows === registers.rows) drawRegister(w.i, rows[w.i], values.slice(w.first - run.first, w.first - run.first + w.count));
      }
    } while (registers.again);
  } catch (error) {
    panel.failures.push(`reading registers: ${error.message}`);
  } finally {
    registers.reading = false;
  }
}

async function loadMap() {
  try {
    const reply = await fetch("/api/map");
    if (reply.ok) registers.map = (await reply.json()).registers;
    else text("reg-note", "no register map from GET /api/map; search by reference number");
  } catch (error) {
    panel.failures.push(`GET /api/map: ${error.message}`);
  }
  buildRegisterRows();
}

// ---- trends: the sim's history (10 minutes unless --history says more), one sample a second ----

// `series`: the names GET /api/history gives the same values under.
const TRENDS = [
  { id: "analog", title: "Analog inputs (mA)", unit: "mA", labels: [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `AI${n}`),
    series: [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `AI${n}`),
    values: (s) => s.published ? s.published.analog_scaled.map(boardMilliamps) : null },
  { id: "voltage", title: "Mains voltage (V)", unit: "V", labels: ["A", "B", "C"], series: PHASES.map((p) => `VOLTAGE_${p.toUpperCase()}`),
    values: (s) => s.published ? s.published.meter.slice(0, 3) : null },
  { id: "current", title: "Mains current (A)", unit: "A", labels: ["A", "B", "C"], series: PHASES.map((p) => `CURRENT_${p.toUpperCase()}`),
    values: (s) => s.published ? s.published.meter.slice(3, 6) : null },
  { id: "power", title: "Active power (kW)", unit: "kW", labels: ["A", "B", "C"], series: PHASES.map((p) => `ACTIVE_POWER_${p.toUpperCase()}`),
    values: (s) => s.published ? s.published.meter.slice(6, 9) : null },
  { id: "rates", title: "Counter rates (pulses/s)", unit: "pulses/s", labels: [1, 2, 3, 4].map((n) => `counter ${n}`),
    series: [1, 2, 3, 4].map((n) => `COUNTER${n}_RATE`),
    values: (s) => s.published ? s.published.counter_rates : null },
  { id: "temperature", title: "Temperature (°C)", unit: "°C", labels: ["board"], series: ["TEMPERATURE"],
    values: (s) => s.published ? [s.published.temperature] : null },
];
const trends = { paused: false, lastSecond: null, samples: 600, minutes: 10 };

function buildTrends() {
  for (const t of TRENDS) {
    const plot = el("div", { class: "plot", id: `trend-${t.id}`, role: "img", "aria-label": `${t.title} over the last ${trends.minutes} minutes` });
    const legend = el("div", { class: "legend", id: `trend-${t.id}-legend` });
    $("trends").append(el("div", { class: "chart" }, el("h3", {}, t.title), plot, legend));
    const trend = { rows: [], chart: null, hovered: false };
    panel.trends[t.id] = trend;
    // A chart holds still under the pointer, so the value hovered stays where it is.
    plot.addEventListener("mouseenter", () => { trend.hovered = true; });
    plot.addEventListener("mouseleave", () => { trend.hovered = false; if (!trends.paused) redrawTrends(); });
    if (typeof Dygraph !== "function") continue;
    trend.chart = new Dygraph(plot, [[new Date(0), ...t.labels.map(() => null)]], {
      labels: ["time", ...t.labels], labelsUTC: true, labelsDiv: legend, legend: "always", connectSeparatedPoints: false,
      ylabel: t.unit, axisLabelFontSize: 11, colors: ["#5fb3ff", "#ffcc00", "#34c759", "#ff8a80", "#c58fff", "#f0c070", "#8fd18f", "#ffffff"],
      axes: { x: { valueFormatter: (ms) => localTime(ms - offsetMs(), 0), axisLabelFormatter: (d) => localTime(d.getTime() - offsetMs(), 0).slice(11, 19) },
        y: { valueFormatter: (v) => (v === null ? "–" : `${Number(v.toPrecision(6))} ${t.unit}`) } },
    });
    // The library's hidden box for a rolling average, which the trends do not offer.
    for (const roller of plot.querySelectorAll(".dygraph-roller")) roller.remove();
  }
  if (typeof Dygraph !== "function") text("trends-note", "the charting library did not load");
  $("trends-pause").addEventListener("click", () => {
    trends.paused = !trends.paused;
    $("trends-pause").setAttribute("aria-pressed", String(trends.paused));
    text("trends-pause", trends.paused ? "Resume" : "Pause");
    if (!trends.paused) redrawTrends();
  });
  $("trends-png").addEventListener("click", exportTrendsPng);
}

// Fills the charts from the sim's history, once the first event has given the board's offset: the
// points before what the stream has sampled since, then the stream goes on from them.
async function loadHistory() {
  try {
    const names = TRENDS.flatMap((t) => t.series);
    const reply = await fetch(`/api/history?series=${names.join(",")}`);
    if (!reply.ok) { text("trends-note", `no history from the sim: ${reply.status}`); return; }
    const history = await reply.json();
    trends.minutes = history.minutes;
    trends.samples = history.minutes * 60;
    text("h-trends", `Trends (last ${history.minutes} minutes)`);
    const column = new Map(history.series.map((s, k) => [s.name, k + 1]));
    for (const t of TRENDS) {
      const trend = panel.trends[t.id];
      const first = trend.rows.length ? trend.rows[0][0].getTime() : Infinity;
      const older = history.points.map((p) => [new Date(p[0] + offsetMs()), ...t.series.map((name) => p[column.get(name)])])
        .filter((row) => row[0].getTime() < first);
      trend.rows = older.concat(trend.rows).slice(-trends.samples);
      document.getElementById(`trend-${t.id}`).setAttribute("aria-label", `${t.title} over the last ${history.minutes} minutes`);
    }
    const last = history.points.length ? Math.floor(history.points[history.points.length - 1][0] / 1000) : null;
    if (last !== null && (trends.lastSecond === null || last > trends.lastSecond)) trends.lastSecond = last;
    panel.historyLoaded = true;
    if (!trends.paused) redrawTrends();
  } catch (error) {
    panel.failures.push(`GET /api/history: ${error.message}`);
  }
}

// The charts as one PNG: each chart's drawing with its title, time span and value range.
function exportTrendsPng() {
  const charts = TRENDS.map((t) => ({ t, trend: panel.trends[t.id], plot: $(`trend-${t.id}`) }))
    .filter((c) => c.trend.chart && c.trend.rows.length);
  if (!charts.length) { text("trends-note", "nothing to export yet"); return; }
  const width = Math.max(...charts.map((c) => c.plot.clientWidth)), head = 34, foot = 18;
  const heights = charts.map((c) => c.plot.clientHeight + head + foot);
  const out = el("canvas", { width: String(width + 80), height: String(heights.reduce((a, b) => a + b, 0)) });
  const g = out.getContext("2d");
  g.fillStyle = "#1d2125";
  g.fillRect(0, 0, out.width, out.height);
  let y = 0;
  charts.forEach(({ t, trend, plot }, k) => {
    g.fillStyle = "#e6e6e6";
    g.font = "bold 14px sans-serif";
    g.fillText(t.title, 8, y + 16);
    g.font = "11px sans-serif";
    g.fillStyle = "#9aa3ab";
    g.fillText(t.labels.join(", "), 8, y + 30);
    const origin = plot.getBoundingClientRect();
    for (const canvas of plot.querySelectorAll("canvas")) {
      const r = canvas.getBoundingClientRect();
      g.drawImage(canvas, 70 + r.left - origin.left, y + head + r.top - origin.top, r.width, r.height);
    }
    const [low, high] = trend.chart.yAxisRange();
    g.fillText(`${Number(high.toPrecision(5))} ${t.unit}`, 4, y + head + 10);
    g.fillText(`${Number(low.toPrecision(5))} ${t.unit}`, 4, y + head + plot.clientHeight - 2);
    const first = trend.rows[0][0].getTime() - offsetMs(), last = trend.rows[trend.rows.length - 1][0].getTime() - offsetMs();
    g.fillText(`${localTime(first, 0)} to ${localTime(last, 0)}`, 70, y + head + plot.clientHeight + 13);
    y += heights[k];
  });
  out.toBlob((blob) => {
    const link = el("a", { href: URL.createObjectURL(blob), download: "ioboard-trends.png" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 0);
    panel.trendsExported = (panel.trendsExported || 0) + 1;
  }, "image/png");
}

const offsetMs = () => (panel.state && typeof panel.state.utc_offset_s === "number" ? panel.state.utc_offset_s * 1000 : 0);

// Takes one sample a second of the board's clock from the state the latest event left; the x values
// are the board's local time shifted into UTC, so that the charts' labels show the board's time.
function sampleTrends() {
  const s = panel.state;
  if (!s || typeof s.clock_ms !== "number") return;
  const second = Math.floor(s.clock_ms / 1000);
  if (second === trends.lastSecond) return;
  trends.lastSecond = second;
  const at = new Date(second * 1000 + offsetMs());
  for (const t of TRENDS) {
    const values = t.values(s);
    if (!values) continue;
    const rows = panel.trends[t.id].rows;
    rows.push([at, ...values.map((v) => (typeof v === "number" ? v : null))]);
    if (rows.length > trends.samples) rows.splice(0, rows.length - trends.samples);
  }
  if (!trends.paused) redrawTrends();
}

function redrawTrends() {
  for (const t of TRENDS) {
    const trend = panel.trends[t.id];
    if (trend.chart && trend.rows.length && !trend.hovered) trend.chart.updateOptions({ file: trend.rows });
  }
}

// ---- bus capture: GET /api/capture for a time or until stopped, saved as a pcapng file ----

// The running capture: its fetch, the number of its stream, which DELETE /api/capture/N ends
// between two blocks (the sim keeps the file whole), and what it received.
const capture = { controller: null, stream: null, ending: null, chunks: [], bytes: 0, timer: null };

function captureFileName() {
  const stamp = localTime(panel.state ? panel.state.clock_ms : Date.now(), 0).slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
  return `ioboard-${stamp}.pcapng`;
}

async function startCapture() {
  if (capture.controller) return;
  const bus = $("capture-bus").value;
  const seconds = Number($("capture-seconds").value);
  capture.controller = new AbortController();
  capture.stream = null;
  capture.chunks = [];
  capture.bytes = 0;
  text("capture-start", "Stop and download");
  text("capture-state", seconds > 0 ? `capturing for ${seconds} s…` : "capturing until stopped…");
  if (seconds > 0) capture.timer = setTimeout(stopCapture, seconds * 1000);
  try {
    const reply = await fetch(`/api/capture${bus ? `?bus=${bus}` : ""}`, { signal: capture.controller.signal });
    if (!reply.ok) throw new Error((await reply.json()).error || reply.statusText);
    capture.stream = reply.headers.get("Capture-Stream") || "";
    if (capture.ending === "wanted") stopCapture();
    const reader = reply.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      capture.chunks.push(value);
      capture.bytes += value.length;
      text("capture-state", `capturing… ${capture.bytes} B so far`);
    }
    finishCapture();
  } catch (error) {
    const message = error.name === "AbortError" ? "the sim did not end the stream" : error.message;
    panel.failures.push(`GET /api/capture: ${message}`);
    text("capture-state", `the capture failed: ${message}`);
    resetCapture();
  }
}

// Asks the sim to end the stream after its last whole block; the read above then ends and saves.
// Asked before the stream has its number, it asks once the number comes.
async function stopCapture() {
  if (!capture.controller || capture.ending === "asked") return;
  capture.ending = "wanted";
  if (capture.stream === null) return;
  capture.ending = "asked";
  clearTimeout(capture.timer);
  const ended = capture.stream !== "" && (await send("DELETE", `/api/capture/${capture.stream}`));
  if (!ended && capture.controller) capture.controller.abort();
}

function resetCapture() {
  clearTimeout(capture.timer);
  capture.controller = null;
  capture.stream = null;
  capture.ending = null;
  text("capture-start", "Start capture");
}

function finishCapture() {
  const all = new Uint8Array(capture.bytes);
  let at = 0;
  for (const chunk of capture.chunks) { all.set(chunk, at); at += chunk.length; }
  const name = captureFileName();
  const url = URL.createObjectURL(new Blob([all], { type: "application/x-pcapng" }));
  const link = el("a", { href: url, download: name }, name);
  panel.capture = { name, bytes: all.length, url };
  $("capture-state").replaceChildren(`saved ${all.length} B as `, link);
  link.click();
  resetCapture();
}

function buildCapture() {
  // One button: it starts a capture, and stops the running one.
  $("capture-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (capture.controller) stopCapture();
    else startCapture();
  });
}

// ---- the board console: GET /api/console, searchable ----

const consoleState = { next: 0, available: null };

function consoleShown(line) {
  const q = $("console-search").value.trim().toLowerCase();
  return !q || line.text.toLowerCase().includes(q);
}

function drawConsole() {
  const pane = $("console");
  const follow = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
  pane.replaceChildren(...panel.console.filter(consoleShown).slice(-MONITOR_LINES)
    .map((line) => el("div", { class: line.stream }, `${line.time} ${line.text}`)));
  if (follow) pane.scrollTop = pane.scrollHeight;
}

// Polls the console when the control interface serves one (GET /api lists its endpoints).
async function startConsole() {
  try {
    const reply = await fetch("/api");
    const endpoints = reply.ok ? (await reply.json()).endpoints : [];
    if (endpoints.some((e) => e.method === "GET" && e.path.startsWith("/api/console"))) return pollConsole();
    text("console-state", "this sim keeps no console");
  } catch (error) {
    text("console-state", `no console: ${error.message}`);
  }
}

async function pollConsole() {
  try {
    const reply = await fetch(`/api/console?since=${consoleState.next}`);
    if (reply.status === 404) {
      consoleState.available = false;
      text("console-state", "this sim keeps no console");
      return;
    }
    if (!reply.ok) throw new Error(reply.statusText);
    const answer = await reply.json();
    consoleState.available = true;
    if (answer.lines.length) {
      panel.console.push(...answer.lines);
      panel.console.splice(0, Math.max(0, panel.console.length - CONSOLE_LINES));
      drawConsole();
    }
    consoleState.next = answer.next;
    text("console-state", `${panel.console.length} lines`);
  } catch (error) {
    text("console-state", `no console: ${error.message}`);
  }
  setTimeout(pollConsole, 2000);
}

// ---- diagnostics of the Modbus ports, when the sim gives them ----

const DIAGNOSTICS_EVERY_MS = 5000;
const SERIAL_DIAGNOSTICS_EVERY = 6; // GET /api/serial is larger: every sixth time
const diagnostics = { round: 0 };

// True when the reply carried diagnostics.
async function pollTcpDiagnostics() {
  const reply = await fetch("/api/modbus-tcp");
  const d = reply.ok ? (await reply.json()).diagnostics : undefined;
  $("tcp-diagnostics").hidden = !d;
  if (d) text("tcp-diagnostics", `Modbus TCP: ${d.unmapped_reads} reads of unmapped addresses, ${d.unsupported_functions} requests with an unsupported function`);
  return Boolean(d);
}

async function pollSerialDiagnostics() {
  const reply = await fetch("/api/serial");
  if (!reply.ok) return false;
  let any = false;
  (await reply.json()).lines.forEach((line, index) => {
    const node = $(`serial-${index}-diagnostics`);
    const d = line.diagnostics;
    any = any || Boolean(d);
    if (!node) return;
    node.hidden = !d;
    if (d) text(node, `the board received ${d.frames} frames, ${d.bad_crc_frames} with a bad CRC, at ${d.baud} bit/s`);
  });
  return any;
}

// Polls while the sim gives diagnostics; a sim without them is asked once.
async function pollDiagnostics() {
  try {
    const serial = diagnostics.round % SERIAL_DIAGNOSTICS_EVERY === 0;
    const [tcp, lines] = await Promise.all([pollTcpDiagnostics(), serial ? pollSerialDiagnostics() : Promise.resolve(false)]);
    if (diagnostics.round === 0 && !tcp && !lines) return;
    diagnostics.round++;
  } catch (error) {
    panel.failures.push(`diagnostics: ${error.message}`);
  }
  setTimeout(pollDiagnostics, DIAGNOSTICS_EVERY_MS);
}

// ---- start ----

function connect() {
  const events = new EventSource("/api/events");
  events.addEventListener("open", () => text("link", "live"));
  const take = (full) => (event) => {
    const data = JSON.parse(event.data);
    if (full) panel.state = data;
    else if (panel.state) applyChange(panel.state, data);
    else return;
    if (full && !trends.historyAsked) { trends.historyAsked = true; loadHistory(); }
    panel.events++;
    const traffic = data.traffic || { leds: [] };
    delete panel.state.traffic;
    draw(panel.state, traffic);
    sampleTrends();
  };
  events.addEventListener("state", take(true));
  events.addEventListener("change", take(false));
  events.addEventListener("write", (event) => takeWrite(JSON.parse(event.data)));
  events.addEventListener("error", () => text("link", events.readyState === EventSource.CLOSED ? "disconnected" : "reconnecting…"));
}

buildOutputs();
buildInputs();
buildCounters();
buildAnalog();
buildMains();
buildTemperature();
buildCan();
buildZigbee();
buildTrends();
buildCapture();
$("reg-search").addEventListener("input", buildRegisterRows);
$("reg-view").addEventListener("change", buildRegisterRows);
$("console-search").addEventListener("input", drawConsole);
loadMap();
connect();
startConsole();
pollDiagnostics();
