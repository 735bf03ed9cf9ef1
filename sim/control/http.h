// One exchange of the control interface as plain records: the request a route handler reads and
// the response it fills. Neither names the HTTP library that carries them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;
    std::string path; // without the query, percent-decoded
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
    std::vector<std::pair<std::string, std::string>> headers; // names as the client sent them
    std::vector<std::string> matches; // [0] the whole path, [1].. the route's {placeholders}
};

// An endless body (Server-Sent Events): called again and again on a thread of the stream's own,
// never on the thread that serves the other connections. It may wait (briefly: the stop waits for
// it), appends what to send next to `out` (nothing: send nothing this time) and returns false to
// end the stream.
using HttpStream = std::function<bool(std::string &out)>;

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpStream stream;                 // set: the body is sent chunked as the stream makes it
    std::function<void()> stream_done; // called once when a stream has ended, whichever way
};
