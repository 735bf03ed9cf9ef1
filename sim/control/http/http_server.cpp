// The HTTP server: each connection is a chain of asynchronous steps on its own strand (wait for a
// request, read its head and body against deadlines, call the handler, write the answer), run by
// a few threads on one io_context. A stream leaves the loop for a thread that writes its chunks.
#include "sim/control/http/http_server.h"

#include "sim/runtime/thread.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <tuple>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;

constexpr int SERVING_THREADS = 2;  // a slow handler does not hold up the other connections
constexpr size_t MAX_TARGET = 8192; // a longer path and query: 414
constexpr size_t MAX_FIELD = 8192;  // a longer header line: 400
constexpr size_t MAX_HEAD = 16384;  // a longer head: 431
constexpr size_t READ_SIZE = 4096;  // bytes asked of the socket at a time
constexpr size_t BUFFER_LIMIT = MAX_HEAD + READ_SIZE;
// After an answer that closes, what the client still sends is read and dropped until it pauses
// this long (or the body deadline passes), so that the close does not reset the connection before
// the client has read the answer.
constexpr auto LINGER = std::chrono::seconds(1);
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50); // after a failed accept (no descriptor)
constexpr auto STREAM_SLICE = std::chrono::milliseconds(20); // a blocked stream looks at the stop this often
constexpr auto STREAM_LAST_CHUNK = std::chrono::milliseconds(100); // the end of a stream at the stop
// What the kernel may hold of a stream unsent: small, so that a client that does not read blocks the
// stream soon and its deadline runs.
constexpr int STREAM_SEND_BUFFER = 4096;
// A bulk stream's: room for many segments in flight, so that the client's acknowledgements come at
// once and not after its delayed-ACK timer, which left to itself holds the stream to one segment
// per 40 ms.
constexpr int STREAM_BULK_SEND_BUFFER = 4 << 20;

struct Counters {
    std::atomic<uint64_t> open{0}, accepted{0}, refused{0}, timed_out{0}, dropped{0}, evicted{0}, streams{0},
        blocked{0};
};
Counters counters;

// Where a connection is; the ones waiting on their client (for a request, its head or body, or to
// take an answer) can be closed to make room at the cap.
enum class Phase { waiting, reading, handling, writing, lingering, streaming };

struct Connection;
std::mutex connections_mutex;
std::list<Connection *> connections; // every live connection, under connections_mutex

struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket &&socket) : stream(std::move(socket)) {
        std::lock_guard lock(connections_mutex);
        entry = connections.insert(connections.end(), this);
    }
    ~Connection() {
        {
            std::lock_guard lock(connections_mutex);
            connections.erase(entry);
        }
        --counters.open;
    }
    // Into the next phase. A connection waiting for its first request has waited since it was
    // taken, and one waiting for the next since its answer began to be written.
    void enter(Phase next) {
        const Phase was = phase.exchange(next, std::memory_order_relaxed);
        if (next != Phase::waiting || (was != Phase::writing && was != Phase::waiting))
            since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::list<Connection *>::iterator entry;
    std::atomic<Phase> phase{Phase::waiting};
    std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()}; // of the wait on the client
    std::atomic<bool> evicted{false};
    beast::tcp_stream stream;
    beast::flat_buffer buffer{BUFFER_LIMIT};
    std::optional<http::request_parser<http::string_body>> parser;
    size_t head_bytes = 0;        // of the request's head, parsed so far
    std::string out;              // the answer being written
    bool close_after = false;     // the connection ends once `out` is written
    Clock::time_point linger_end; // the latest close once the last answer is written
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A stream's thread, its connection (untouched by the loop meanwhile) and the handler's response.
struct StreamRecord {
    SimThread thread = {};
    ConnectionPtr connection;
    int fd = -1;
    bool chunked = true; // HTTP/1.1; an HTTP/1.0 client gets the bare body, ended by the close
    std::string head;
    HttpResponse response;
    Clock::time_point started = Clock::now();
    std::atomic<Clock::rep> blocked_since{0}; // when a chunk began to wait on the client; 0: none waits
    std::atomic<bool> cut{false};             // to make room for a new stream
    std::atomic<bool> finished{false};
};

struct Server {
    HttpServerSettings settings;
    HttpHandler handle = nullptr;
    HttpErrorWriter error = nullptr;
    std::unique_ptr<net::io_context> context;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> accept_retry;
    SimThread threads[SERVING_THREADS] = {};
    bool running = false;
};
// Written by start and stop only, while no serving or stream thread runs.
Server server;
std::atomic<bool> stopping{false};

std::mutex streams_mutex;
std::vector<std::unique_ptr<StreamRecord>> stream_records; // under streams_mutex

void start_request(const ConnectionPtr &c);

std::string_view view_of(beast::string_view s) {
    return {s.data(), s.size()};
}

bool same_name(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool is_hex(char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
}

int hex_value(char ch) {
    return ch <= '9' ? ch - '0' : (std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10);
}

// Appends the code point as UTF-8.
void append_utf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Percent-decoding as the control interface has always read URLs: %XX, %uXXXX, and in the query
// '+' for a space; a '%' without its digits stays as it is.
std::string url_decoded(std::string_view s, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 5 < s.size() && s[i + 1] == 'u' && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
            is_hex(s[i + 4]) && is_hex(s[i + 5])) {
            append_utf8(out, static_cast<unsigned>(hex_value(s[i + 2]) << 12 | hex_value(s[i + 3]) << 8 |
                                                   hex_value(s[i + 4]) << 4 | hex_value(s[i + 5])));
            i += 5;
        } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2]));
            i += 2;
        } else {
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

HttpRequest request_of(Request &message) {
    HttpRequest req;
    // A HEAD is answered as its GET, without the body.
    req.head_only = message.method() == http::verb::head;
    req.method = req.head_only ? "GET" : std::string(message.method_string());
    const std::string_view target = view_of(message.target());
    const size_t question = target.find('?');
    req.path = url_decoded(target.substr(0, question), false);
    std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        const size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        if (key.empty()) continue;
        req.params.emplace_back(url_decoded(key, true), equals == std::string_view::npos
                                                            ? ""
                                                            : url_decoded(item.substr(equals + 1), true));
    }
    for (const auto &field : message)
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(message.body());
    return req;
}

bool header_safe(const std::string &text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

bool has_body(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// The status line and the headers of an answer, with the handler's own headers.
std::string head_of(const HttpResponse &res, bool &close, bool http10, const char *framing) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(res.status))) + "\r\n";
    if (!res.content_type.empty() && header_safe(res.content_type))
        head += "Content-Type: " + res.content_type + "\r\n";
    head += framing;
    for (const auto &[name, value] : res.headers) {
        if (!header_safe(name) || !header_safe(value) || same_name(name, "Content-Length") ||
            same_name(name, "Transfer-Encoding"))
            continue;
        if (same_name(name, "Connection")) {
            close = close || strcasecmp(value.c_str(), "close") == 0;
            continue;
        }
        head += name + ": " + value + "\r\n";
    }
    head += close ? "Connection: close\r\n" : http10 ? "Connection: keep-alive\r\n" : "";
    return head + "\r\n";
}

// Ends the connection after its last answer: no more to send, and what the client still sends is
// read and dropped until it closes or the linger passes.
void linger_read(const ConnectionPtr &c) {
    const auto now = Clock::now();
    if (now >= c->linger_end) return;
    c->stream.expires_after(std::min<Clock::duration>(LINGER, c->linger_end - now));
    // The whole buffer at a time: a large unread body is dropped in few reads.
    c->stream.async_read_some(c->buffer.prepare(BUFFER_LIMIT), [c](beast::error_code ec, size_t) {
        c->buffer.clear();
        if (!ec) linger_read(c);
    });
}

void linger_close(const ConnectionPtr &c) {
    c->enter(Phase::lingering);
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->buffer.clear();
    c->linger_end = Clock::now() + server.settings.body_deadline;
    linger_read(c);
}

void write_answer(const ConnectionPtr &c) {
    c->enter(Phase::writing);
    c->stream.expires_after(server.settings.write_deadline);
    net::async_write(c->stream, net::buffer(c->out), [c](beast::error_code ec, size_t) {
        if (ec == beast::error::timeout) ++counters.dropped;
        if (ec) return;
        if (c->close_after) return linger_close(c);
        start_request(c);
    });
}

void send_response(const ConnectionPtr &c, const HttpResponse &res, bool close, bool http10, bool head_only) {
    const std::string length =
        has_body(res.status) ? "Content-Length: " + std::to_string(res.body.size()) + "\r\n" : "";
    c->out = head_of(res, close, http10, length.c_str());
    if (!head_only && has_body(res.status)) c->out += res.body;
    c->close_after = close || stopping.load();
    write_answer(c);
}

// An answer of the server's own, after which the connection closes.
void refuse(const ConnectionPtr &c, int status) {
    const std::string limit = std::to_string(server.settings.body_limit);
    const std::string message =
        status == 411   ? "a body needs its Content-Length (at most " + limit + " bytes)"
        : status == 413 ? "the body is over the " + limit + " bytes the largest request needs"
        : status == 414 ? std::string("the request's path is too long")
                        : "the request could not be read (HTTP status " + std::to_string(status) + ")";
    HttpResponse res;
    server.error(res, status, message);
    res.status = status;
    send_response(c, res, true, false, false);
}

bool known_method(std::string_view method) {
    for (const char *m : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "PRI"})
        if (method == m) return true;
    return false;
}

// --- streams ---------------------------------------------------------------------------------

enum class Sent { all, failed, timed_out, stopped };

// Sends all of `parts`, one after the other, by `deadline`, never blocking for more than a slice
// so that a stop (and a cut) is seen. While it waits on the client, the stream counts as blocked.
Sent send_bounded(StreamRecord &s, std::initializer_list<std::string_view> parts, Clock::time_point deadline,
                  bool heed_stop) {
    struct Unblock {
        StreamRecord &s;
        ~Unblock() {
            if (s.blocked_since.exchange(0) != 0) --counters.blocked;
        }
    } unblock{s};
    constexpr size_t MAX_PARTS = 3;
    iovec left[MAX_PARTS];
    size_t count = 0;
    for (std::string_view part : parts)
        if (!part.empty() && count < MAX_PARTS)
            left[count++] = {const_cast<char *>(part.data()), part.size()};
    iovec *next = left;
    while (count > 0) {
        msghdr message = {};
        message.msg_iov = next;
        message.msg_iovlen = count;
        ssize_t n = sendmsg(s.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // Past what went: whole parts, then into the one it stopped in.
            while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
                n -= static_cast<ssize_t>(next->iov_len);
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char *>(next->iov_base) + n;
                next->iov_len -= static_cast<size_t>(n);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Sent::failed;
        if (heed_stop && (stopping.load() || s.cut.load())) return Sent::stopped;
        const auto now = Clock::now();
        if (s.blocked_since.load() == 0) {
            s.blocked_since.store(now.time_since_epoch().count());
            ++counters.blocked;
        }
        if (now >= deadline) return Sent::timed_out;
        const auto wait = std::min<Clock::duration>(STREAM_SLICE, deadline - now);
        pollfd p = {s.fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    return Sent::all;
}

// The client closed its side (or the connection broke).
bool peer_gone(int fd) {
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void *run_stream(void *arg) {
    StreamRecord &s = *static_cast<StreamRecord *>(arg);
    const auto deadline = server.settings.stream_deadline;
    Sent sent = send_bounded(s, {s.head}, Clock::now() + deadline, true);
    bool ended = false; // the producer ended the stream, or failed
    std::string piece, what;
    while (sent == Sent::all && !ended && !stopping.load() && !s.cut.load() && !peer_gone(s.fd)) {
        piece.clear();
        // A producer that throws ends its stream, counted; the others go on.
        if (http_failed([&] { ended = !s.response.stream(piece); }, what)) {
            std::fprintf(stderr, "ioboard-sim: a control stream failed: %s\n", what.c_str());
            break;
        }
        if (piece.empty()) continue;
        // A chunk is its size in hexadecimal, the data and a line end, sent as they are.
        char size[24] = "";
        if (s.chunked) std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        sent = send_bounded(s, {size, piece, s.chunked ? "\r\n" : ""}, Clock::now() + deadline, true);
    }
    if (sent == Sent::timed_out) ++counters.dropped;
    if (sent == Sent::all && s.chunked)
        sent = send_bounded(s, {"0\r\n\r\n"}, Clock::now() + STREAM_LAST_CHUNK, false);
    // A client that did not take what was sent is reset: what waits for it is dropped at once, and
    // it learns of the end now rather than after everything queued before the close.
    if (sent == Sent::timed_out || sent == Sent::stopped) {
        const linger reset = {1, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    shutdown(s.fd, sent == Sent::all ? SHUT_RDWR : SHUT_RD);
    if (s.response.stream_done) std::ignore = http_failed(s.response.stream_done, what);
    --counters.streams;
    // The connection's socket belongs to its strand again: it is closed there.
    const auto strand = s.connection->stream.get_executor();
    net::post(strand, [c = std::move(s.connection)] {});
    s.finished = true;
    return nullptr;
}

// Joins the stream threads that have ended; each ends soon after it marks itself finished.
void reap_streams() {
    std::vector<std::unique_ptr<StreamRecord>> ended;
    {
        std::lock_guard lock(streams_mutex);
        for (auto it = stream_records.begin(); it != stream_records.end();) {
            if ((*it)->finished.load()) {
                ended.push_back(std::move(*it));
                it = stream_records.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &record : ended)
        sim_thread_join(record->thread);
}

void start_stream(const ConnectionPtr &c, HttpResponse &&res, bool http10) {
    reap_streams();
    c->enter(Phase::streaming);
    c->stream.expires_never();
    auto record = std::make_unique<StreamRecord>();
    record->connection = c;
    record->fd = c->stream.socket().native_handle();
    const int send_buffer = res.stream_bulk ? STREAM_BULK_SEND_BUFFER : STREAM_SEND_BUFFER;
    setsockopt(record->fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    record->chunked = !http10;
    bool close = true;
    record->head = head_of(res, close, http10, http10 ? "" : "Transfer-Encoding: chunked\r\n");
    record->response = std::move(res);
    std::lock_guard lock(streams_mutex);
    ++counters.streams;
    if (!sim_thread_start(record->thread, "ctl-events", run_stream, record.get())) {
        --counters.streams;
        std::string what;
        if (record->response.stream_done) std::ignore = http_failed(record->response.stream_done, what);
        return;
    }
    stream_records.push_back(std::move(record));
}

// --- requests --------------------------------------------------------------------------------

void respond(const ConnectionPtr &c) {
    Request &message = c->parser->get();
    const bool head_only = message.method() == http::verb::head;
    const bool http10 = message.version() == 10;
    const bool keep_alive = message.keep_alive();
    HttpResponse res;
    c->enter(Phase::handling);
    http_guarded(server.handle, request_of(message), res);
    if (res.stream && !head_only) return start_stream(c, std::move(res), http10);
    std::string what;
    if (res.stream && res.stream_done) std::ignore = http_failed(res.stream_done, what);
    send_response(c, res, !keep_alive, http10, head_only);
}

void read_body(const ConnectionPtr &c) {
    c->enter(Phase::reading);
    c->stream.expires_after(server.settings.body_deadline);
    http::async_read(c->stream, c->buffer, *c->parser, [c](beast::error_code ec, size_t) {
        if (ec == beast::error::timeout) ++counters.timed_out;
        if (ec == http::error::body_limit) return refuse(c, 413);
        if (ec) return;
        respond(c);
    });
}

bool expects_continue(const Request &head) {
    const auto expect = head.find(http::field::expect);
    return expect != head.end() && strcasecmp(std::string(expect->value()).c_str(), "100-continue") == 0;
}

void on_head(const ConnectionPtr &c) {
    const Request &head = c->parser->get();
    if ((head.version() != 10 && head.version() != 11) || !known_method(view_of(head.method_string())))
        return refuse(c, 400);
    if (head.target().size() > MAX_TARGET) return refuse(c, 414);
    for (const auto &field : head)
        if (field.name_string().size() + field.value().size() + 2 > MAX_FIELD) return refuse(c, 400);
    // A body of unknown length (chunked) is refused, so that none is held beyond the limit.
    if (head.find(http::field::transfer_encoding) != head.end()) return refuse(c, 411);
    if (c->parser->content_length().value_or(0) > server.settings.body_limit) return refuse(c, 413);
    if (c->parser->is_done()) return respond(c);
    if (!expects_continue(head)) return read_body(c);
    c->out = "HTTP/1.1 100 Continue\r\n\r\n";
    c->enter(Phase::writing);
    c->stream.expires_after(server.settings.write_deadline);
    net::async_write(c->stream, net::buffer(c->out), [c](beast::error_code ec, size_t) {
        if (ec == beast::error::timeout) ++counters.dropped;
        if (!ec) read_body(c);
    });
}

// Feeds the parser what came so far and reads more until the head is whole. Beast's own limit
// bounds each header line but not their sum, so the head's whole size is counted here.
void parse_head(const ConnectionPtr &c) {
    auto &parser = *c->parser;
    beast::error_code ec;
    while (c->buffer.size() > 0 && !parser.is_header_done()) {
        const size_t used = parser.put(c->buffer.data(), ec);
        c->buffer.consume(used);
        c->head_bytes += used;
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) break;
    }
    if (ec == http::error::header_limit) return refuse(c, c->head_bytes == 0 ? 414 : 431);
    if (ec == http::error::body_limit) return refuse(c, 413);
    if (ec == http::error::bad_transfer_encoding) return refuse(c, 411);
    if (ec) return refuse(c, 400);
    if (parser.is_header_done()) return on_head(c);
    // Over the limit: 414 while the request line itself is not whole yet.
    if (c->head_bytes + c->buffer.size() >= MAX_HEAD) return refuse(c, c->head_bytes == 0 ? 414 : 431);
    c->stream.async_read_some(c->buffer.prepare(READ_SIZE), [c](beast::error_code read_ec, size_t n) {
        if (read_ec == beast::error::timeout) ++counters.timed_out;
        if (read_ec) return; // the client closed, or the deadline passed
        c->buffer.commit(n);
        parse_head(c);
    });
}

// The whole head must come within the deadline, however slowly its bytes trickle.
void read_head(const ConnectionPtr &c) {
    c->enter(Phase::reading);
    c->head_bytes = 0;
    c->stream.expires_after(server.settings.head_deadline);
    parse_head(c);
}

// Waits (the idle time-out at most) for the first byte of the next request, then reads its head.
void start_request(const ConnectionPtr &c) {
    c->parser.emplace();
    c->parser->header_limit(MAX_HEAD);
    c->parser->body_limit(server.settings.body_limit);
    if (c->buffer.size() > 0) return read_head(c); // pipelined
    c->enter(Phase::waiting);
    c->stream.expires_after(server.settings.idle_timeout);
    c->stream.async_read_some(c->buffer.prepare(READ_SIZE), [c](beast::error_code ec, size_t n) {
        if (ec) return; // idle, or the client closed
        c->buffer.commit(n);
        read_head(c);
    });
}

void set_cloexec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Closes the connection that has waited on its client the longest (for a request, its head or body,
// or to take an answer), to make room for a new one; false when every connection is being answered
// or streams.
bool evict_idlest() {
    ConnectionPtr victim;
    {
        std::lock_guard lock(connections_mutex);
        Connection *idlest = nullptr;
        Clock::rep oldest = 0;
        for (Connection *c : connections) {
            const Phase phase = c->phase.load(std::memory_order_relaxed);
            if (phase == Phase::handling || phase == Phase::streaming || c->evicted.load()) continue;
            const Clock::rep since = c->since.load(std::memory_order_relaxed);
            if (idlest == nullptr || since < oldest) {
                idlest = c;
                oldest = since;
            }
        }
        // A connection whose last owner is letting it go is past saving and frees its place anyway.
        if (idlest != nullptr) victim = idlest->weak_from_this().lock();
        if (victim == nullptr || victim->evicted.exchange(true)) return idlest != nullptr;
    }
    ++counters.evicted;
    // Closed on its own strand, where its pending steps then end; one that has begun to stream since
    // is left to its stream.
    net::post(victim->stream.get_executor(), [victim] {
        if (victim->phase.load() == Phase::streaming) return;
        beast::error_code ignored;
        victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        victim->stream.close();
    });
    return true;
}

void accept_next() {
    server.acceptor->async_accept(
        net::make_strand(*server.context), [](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec == net::error::operation_aborted) return;
                // Most likely no descriptor left: try again shortly rather than spin.
                server.accept_retry->expires_after(ACCEPT_RETRY);
                server.accept_retry->async_wait([](beast::error_code wait_ec) {
                    if (!wait_ec) accept_next();
                });
                return;
            }
            set_cloexec(socket.native_handle());
            if (counters.open.load() >= server.settings.max_connections && !evict_idlest()) {
                ++counters.refused;
                socket.close(ec);
            } else {
                ++counters.open;
                ++counters.accepted;
                auto c = std::make_shared<Connection>(std::move(socket));
                net::dispatch(c->stream.get_executor(), [c] { start_request(c); });
            }
            accept_next();
        });
}

bool bind_acceptor() {
    beast::error_code ec;
    tcp::resolver resolver(*server.context);
    const auto results = resolver.resolve(server.settings.host, std::to_string(server.settings.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return false;
    for (const auto &entry : results) {
        auto acceptor = std::make_unique<tcp::acceptor>(*server.context);
        acceptor->open(entry.endpoint().protocol(), ec);
        if (ec) continue;
        set_cloexec(acceptor->native_handle());
        // SO_REUSEADDR to bind again at once after a stop, but not SO_REUSEPORT: no port is shared.
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(entry.endpoint(), ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) continue;
        server.acceptor = std::move(acceptor);
        return true;
    }
    return false;
}

// Runs the loop until the stop. A step that throws outside the handlers' own boundary (no memory
// for an answer) loses its connection, is counted and said, and the loop goes on.
void *serve(void *) {
    std::string what;
    while (http_failed([] { server.context->run(); }, what))
        std::fprintf(stderr, "ioboard-sim: a control connection failed: %s\n", what.c_str());
    return nullptr;
}

// Joins the serving threads and the stream threads and frees the loop with every connection.
void wind_down() {
    for (SimThread &thread : server.threads)
        sim_thread_join(thread);
    std::vector<std::unique_ptr<StreamRecord>> records;
    {
        std::lock_guard lock(streams_mutex);
        records.swap(stream_records);
    }
    for (auto &record : records)
        sim_thread_join(record->thread);
    records.clear();
    server.accept_retry.reset();
    server.acceptor.reset();
    server.context.reset(); // destroys the pending steps, and so closes their connections
    stopping = false;
    server.running = false;
}

} // namespace

uint16_t http_server_start(const HttpServerSettings &settings, HttpHandler handle, HttpErrorWriter error) {
    if (server.running || handle == nullptr || error == nullptr) return 0;
    server.settings = settings;
    server.handle = handle;
    server.error = error;
    counters.accepted = 0;
    counters.refused = 0;
    counters.timed_out = 0;
    counters.dropped = 0;
    counters.evicted = 0;
    server.context = std::make_unique<net::io_context>(SERVING_THREADS);
    if (!bind_acceptor()) {
        server.context.reset();
        return 0;
    }
    beast::error_code ec;
    const uint16_t port = server.acceptor->local_endpoint(ec).port();
    if (ec) {
        server.acceptor.reset();
        server.context.reset();
        return 0;
    }
    server.accept_retry = std::make_unique<net::steady_timer>(*server.context);
    accept_next();
    server.running = true;
    for (SimThread &thread : server.threads) {
        if (sim_thread_start(thread, "ctl-http", serve, nullptr)) continue;
        http_server_stop();
        return 0;
    }
    return port;
}

void http_server_stop() {
    if (!server.running) return;
    stopping = true;
    server.context->stop();
    wind_down();
}

HttpServerCounters http_server_counters() {
    return {counters.open.load(),      counters.accepted.load(), counters.refused.load(),
            counters.timed_out.load(), counters.dropped.load(),  counters.evicted.load(),
            counters.streams.load(),   counters.blocked.load()};
}

bool http_server_make_room(const char *group) {
    if (group == nullptr) return false;
    std::lock_guard lock(streams_mutex);
    StreamRecord *pick = nullptr;
    for (const auto &record : stream_records) {
        StreamRecord &s = *record;
        if (s.finished.load() || s.cut.load() || s.response.stream_group == nullptr ||
            std::strcmp(s.response.stream_group, group) != 0)
            continue;
        if (pick == nullptr) {
            pick = &s;
            continue;
        }
        // Blocked ones first, the longest blocked among them; then the oldest.
        const Clock::rep blocked = s.blocked_since.load(), pick_blocked = pick->blocked_since.load();
        if (blocked != 0 && (pick_blocked == 0 || blocked < pick_blocked))
            pick = &s;
        else if (blocked == 0 && pick_blocked == 0 && s.started < pick->started)
            pick = &s;
    }
    if (pick == nullptr) return false;
    pick->cut = true;
    ++counters.evicted;
    return true;
}
