"""GET /api/events of a running sim: its Server-Sent Events read as they come.

The sim sends a `state` event (the board and its plant as JSON) on connect, then a `change` event
with just what changed; next_state() gives the state after the next event as a dict, the changes
applied, and next_event() each event as it came. A refused stream has its status and body()
instead. Beyond the sim's limit a new stream takes the place of the oldest (or of one whose client
does not read): that one's next_state() then raises EOFError.
"""

import json
import socket
import urllib.parse


def apply_change(state, change):
    """Applies a `change` event to a state: an object into an object member by member, an object
    into an array element by element (keyed by index), anything else whole."""
    for key, value in change.items():
        if key != "traffic":  # the event's own, not part of the state
            _apply_member(state, key, value)


def _apply_member(target, key, value):
    index = int(key) if isinstance(target, list) else key
    inner = target[index] if isinstance(target, list) else target.get(key)
    if isinstance(value, dict) and isinstance(inner, (dict, list)):
        for k, v in value.items():
            _apply_member(inner, k, v)
    else:
        target[index] = value


class EventStream:
    """One open event stream. `status` and `headers` are those of the answer."""

    def __init__(self, url, timeout=30):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: " + parts.netloc.encode() +
                          b"\r\nAccept: text/event-stream\r\n\r\n")
        self.buffer = b""
        self.pending = b""
        self.ended = False
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.headers = head
        self.chunked = b"chunked" in head.lower()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _fill(self):
        piece = self.sock.recv(65536)
        if not piece:
            self.ended = True
            raise EOFError("the event stream ended")
        self.buffer += piece

    def _until(self, mark):
        while mark not in self.buffer:
            self._fill()
        at = self.buffer.index(mark) + len(mark)
        out, self.buffer = self.buffer[:at], self.buffer[at:]
        return out

    def body(self):
        """The body of an answer that is no stream (an error), by its Content-Length."""
        length = 0
        for line in self.headers.decode().split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":")[1])
        while len(self.buffer) < length:
            self._fill()
        return self.buffer[:length]

    def _next_chunk(self):
        if not self.chunked:
            data, self.buffer = self.buffer, b""
            if not data:
                self._fill()
                data, self.buffer = self.buffer, b""
            return data
        size = int(self._until(b"\r\n").strip(), 16)
        while len(self.buffer) < size + 2:
            self._fill()
        data, self.buffer = self.buffer[:size], self.buffer[size + 2:]
        if size == 0:
            self.ended = True
            raise EOFError("the event stream ended")
        return data

    def next_event(self):
        """The next event as (name, dict): ("state", the whole state) or ("change", what changed);
        EOFError once the stream ends."""
        while True:
            if b"\n\n" in self.pending:
                event, self.pending = self.pending.split(b"\n\n", 1)
                lines = event.decode().split("\n")
                names = [line[7:] for line in lines if line.startswith("event: ")]
                if names:
                    return names[0], json.loads("".join(line[6:] for line in lines if line.startswith("data: ")))
                continue
            self.pending += self._next_chunk()

    def next_state(self):
        """The state after the next event, as a dict: the `state` snapshot with every `change` since
        applied, and the traffic (LED writes, serial frames as the sim cut and decoded them, radio
        events) of that event alone; EOFError once the stream ends."""
        while True:
            name, data = self.next_event()
            if name == "state":
                self.state = data
            elif name == "change" and getattr(self, "state", None) is not None:
                apply_change(self.state, data)
            else:
                continue
            self.state["traffic"] = {"leds": [], "serial": [], "zigbee": [], **data.get("traffic", {})}
            return json.loads(json.dumps(self.state))

    def close(self):
        self.sock.close()
