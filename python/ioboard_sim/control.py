"""The sim's control interface over HTTP: JSON in and out, a refusal raised as ControlError.

`GET /api` of a running sim lists every endpoint with its body; the plant accessors of Sim are
built on these calls, and request() reaches whatever they do not cover.
"""

import json
import urllib.error
import urllib.parse
import urllib.request

from .errors import IoboardSimError

# A bound for a loaded machine and a sanitizer build: an answer never takes this long otherwise.
REQUEST_TIMEOUT_S = 30


class ControlError(IoboardSimError):
    """The control interface refused a request or could not be reached.

    `status` is the HTTP status (None when there was no answer), `message` the sim's reason
    (the `error` member of its answer) and `body` the answer as it came.
    """

    def __init__(self, method, path, status, message, body=None):
        self.method = method
        self.path = path
        self.status = status
        self.message = message
        self.body = body
        where = f"{method} {path}"
        super().__init__(f"{where}: {status} {message}" if status is not None else f"{where}: {message}")


class ControlClient:
    """Requests to one sim's control interface at `url` ("http://127.0.0.1:PORT")."""

    def __init__(self, url, timeout=REQUEST_TIMEOUT_S):
        self.url = url.rstrip("/")
        self.timeout = timeout

    def raw(self, method, path, data=None, content_type="application/json", query=None):
        """One request; the status, the content type and the body's bytes of a 2xx answer.

        Raises ControlError for any other answer, with the sim's reason when it gave one.
        """
        target = self.url + path
        if query:
            target += "?" + urllib.parse.urlencode(query)
        request = urllib.request.Request(target, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as reply:
                return reply.status, reply.headers.get("Content-Type", ""), reply.read()
        except urllib.error.HTTPError as error:
            body = error.read()
            error.close()
            message = body.decode(errors="replace")
            parsed = None
            try:
                parsed = json.loads(body)
                if isinstance(parsed, dict) and "error" in parsed:
                    message = parsed["error"]
            except ValueError:
                pass
            raise ControlError(method, path, error.code, message, parsed) from None
        except (urllib.error.URLError, OSError) as error:
            reason = getattr(error, "reason", error)
            raise ControlError(method, path, None, f"no answer from {self.url}: {reason}") from None

    def request(self, method, path, body=None, query=None):
        """A JSON request (body given as a dict or list, or None) and its JSON answer."""
        data = None if body is None else json.dumps(body).encode()
        _, _, answer = self.raw(method, path, data, query=query)
        return json.loads(answer) if answer else None

    def get(self, path, query=None):
        """GET path; the answer's JSON."""
        return self.request("GET", path, query=query)

    def put(self, path, body):
        """PUT path with a JSON body; the answer's JSON."""
        return self.request("PUT", path, body)

    def post(self, path, body):
        """POST path with a JSON body; the answer's JSON."""
        return self.request("POST", path, body)

    def delete(self, path):
        """DELETE path; the answer's JSON."""
        return self.request("DELETE", path)
