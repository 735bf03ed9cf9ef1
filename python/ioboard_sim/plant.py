"""The plant around the simulated board, in the numbering of the map and the board's labels.

Digital inputs DI1..DI12 are sim.di[1]..sim.di[12], analog inputs AI1..AI8 sim.adc[1]..sim.adc[8],
pulse counters 1..4 sim.counters[1]..[4], outputs DO1..DO10 sim.do[1]..[10], the CAN expansion
nodes sim.can_node(1..3). Each read asks the control interface afresh and each write is one
request to it; a refused value raises ControlError with the sim's reason. Each accessor's repr
shows the present state, as a failed assertion or a debugger prints it.
"""

from .errors import IoboardSimError


def _state_repr(kind, read):
    """`<kind: what read() says>`, or why the sim could not say (a repr never raises)."""
    try:
        return f"<{kind}: {read()}>"
    except IoboardSimError as error:
        return f"<{kind}: unknown, {error}>"


def _numbered(prefix, numbers):
    return ", ".join(f"{prefix}{n}" for n in numbers) if numbers else "none"


def _check_number(kind, number, count):
    if isinstance(number, bool) or not isinstance(number, int) or not 1 <= number <= count:
        raise IndexError(f"{kind} are numbered 1 to {count}, as on the board; not {number!r}")


class DigitalInputs:
    """DI1..DI12: `sim.di[3] = True` switches DI3 on; `sim.di[3]` is what the plant sets."""

    COUNT = 12

    def __init__(self, control):
        self._control = control

    def __len__(self):
        return self.COUNT

    def __getitem__(self, number):
        _check_number("digital inputs", number, self.COUNT)
        return bool(self._control.get("/api/dido")["inputs"][number - 1])

    def __setitem__(self, number, on):
        _check_number("digital inputs", number, self.COUNT)
        self._control.put(f"/api/dido/inputs/{number}", {"value": 1 if on else 0})

    def all(self):
        """The twelve inputs, DI1 first."""
        return [bool(v) for v in self._control.get("/api/dido")["inputs"]]

    def set_all(self, values):
        """Sets all twelve inputs at once, DI1 first."""
        values = [1 if v else 0 for v in values]
        if len(values) != self.COUNT:
            raise ValueError(f"give {self.COUNT} inputs, not {len(values)}")
        self._control.put("/api/dido/inputs", {"values": values})

    def __repr__(self):
        return _state_repr("DI1..DI12", lambda: "on: " + _numbered(
            "DI", [n for n, on in enumerate(self.all(), 1) if on]))


class DigitalOutputs:
    """DO1..DO10 as the board drives them: True, False, or None before the board first drove one."""

    COUNT = 10

    def __init__(self, control):
        self._control = control

    def __len__(self):
        return self.COUNT

    def __getitem__(self, number):
        _check_number("digital outputs", number, self.COUNT)
        level = self._control.get("/api/dido")["outputs"][number - 1]
        return None if level is None else bool(level)

    def all(self):
        """The ten outputs, DO1 first (None for one the board has not driven yet)."""
        return [None if level is None else bool(level) for level in self._control.get("/api/dido")["outputs"]]

    def __repr__(self):
        def summary():
            levels = list(enumerate(self.all(), 1))
            text = "on: " + _numbered("DO", [n for n, level in levels if level])
            undriven = [n for n, level in levels if level is None]
            return text + (f"; not driven yet: {_numbered('DO', undriven)}" if undriven else "")

        return _state_repr("DO1..DO10", summary)


class PulseCounters:
    """Pulse counters 1..4 of DI1..DI4: `sim.counters[2] = 100`, `sim.counters.add(2, 5)`."""

    COUNT = 4

    def __init__(self, control):
        self._control = control

    def __len__(self):
        return self.COUNT

    def __getitem__(self, number):
        _check_number("pulse counters", number, self.COUNT)
        return self._control.get("/api/dido")["counters"][number - 1]

    def __setitem__(self, number, value):
        _check_number("pulse counters", number, self.COUNT)
        self._control.put(f"/api/dido/counters/{number}", {"value": value})

    def add(self, number, pulses):
        """Advances a counter by `pulses`; its new value."""
        _check_number("pulse counters", number, self.COUNT)
        return self._control.put(f"/api/dido/counters/{number}", {"add": pulses})["value"]

    def all(self):
        """The four counters, counter 1 first."""
        return list(self._control.get("/api/dido")["counters"])

    def __repr__(self):
        return _state_repr("pulse counters 1..4", lambda: ", ".join(str(v) for v in self.all()))


class AnalogChannel:
    """One converter channel: its `count` (0..65535) or the loop current in `milliamps`.

    Setting milliamps sets the count the converter reads at that current; reading gives the current
    of the present count.
    """

    def __init__(self, control, number):
        self._control = control
        self.number = number

    def _state(self):
        return self._control.get("/api/adc")["channels"][self.number - 1]

    @property
    def count(self):
        return self._state()["count"]

    @count.setter
    def count(self, value):
        self._control.put("/api/adc", {"channel": self.number, "count": value})

    @property
    def milliamps(self):
        return self._state()["milliamps"]

    @milliamps.setter
    def milliamps(self, value):
        self._control.put("/api/adc", {"channel": self.number, "milliamps": value})

    def __repr__(self):
        def summary():
            state = self._state()
            return f"count {state['count']}, {state['milliamps']:.3f} mA"

        return _state_repr(f"AI{self.number}", summary)


class AnalogInputs:
    """AI1..AI8: `sim.adc[1].milliamps = 12.0`; `sim.adc.failing = True` makes the converter fail."""

    COUNT = 8

    def __init__(self, control):
        self._control = control

    def __len__(self):
        return self.COUNT

    def __getitem__(self, number):
        _check_number("analog inputs", number, self.COUNT)
        return AnalogChannel(self._control, number)

    def counts(self):
        """The eight converter counts, AI1 first."""
        return [c["count"] for c in self._control.get("/api/adc")["channels"]]

    def set_counts(self, counts):
        """Sets all eight counts at once, AI1 first."""
        self._control.put("/api/adc", {"counts": list(counts)})

    @property
    def failing(self):
        return self._control.get("/api/adc")["failing"]

    @failing.setter
    def failing(self, on):
        self._control.put("/api/adc", {"failing": bool(on)})

    def __repr__(self):
        def summary():
            state = self._control.get("/api/adc")
            counts = ", ".join(str(c["count"]) for c in state["channels"])
            return f"counts {counts}" + ("; the converter fails" if state["failing"] else "")

        return _state_repr("AI1..AI8", summary)


class CanNode:
    """A CAN expansion node: its four tables and its faults.

    `node.silent = True` makes it answer nothing, `node.delay_ms` holds each answer back,
    `node.bad_crc` spoils its checksums; node.set(input_registers=[...]) sets points from
    `address`; node.state() is everything the model shows, the requests it received included.
    """

    TABLES = ("coils", "discrete_inputs", "input_registers", "holding_registers")

    def __init__(self, control, number):
        _check_number("CAN expansion nodes", number, 3)
        self._control = control
        self.number = number
        self._path = f"/api/can/nodes/{number}"

    def state(self):
        """The node as the model shows it: tables, faults, requests, responses, errors."""
        return self._control.get(self._path)

    def set(self, address=0, **tables):
        """Sets points of the tables named (coils, discrete_inputs, input_registers,
        holding_registers), each a list from `address`; the node's state after it."""
        unknown = set(tables) - set(self.TABLES)
        if unknown:
            raise TypeError(f"a node has the tables {', '.join(self.TABLES)}; not {', '.join(sorted(unknown))}")
        body = {name: list(values) for name, values in tables.items()}
        if address:
            body["address"] = address
        return self._control.put(self._path, body)

    def _fault(name):
        def get(self):
            return self.state()[name]

        def put(self, value):
            self._control.put(self._path, {name: value})

        return property(get, put)

    silent = _fault("silent")
    delay_ms = _fault("delay_ms")
    bad_crc = _fault("bad_crc")
    del _fault

    def __repr__(self):
        def summary():
            state = self.state()
            faults = [name for name in ("silent", "bad_crc") if state.get(name)]
            if state.get("delay_ms"):
                faults.append(f"answers {state['delay_ms']} ms late")
            return ", ".join(faults) if faults else "answering"

        return _state_repr(f"CAN node {self.number}", summary)
