// Every route of the real ioboard-sim's control interface, taken from its own description (GET /api)
// so that a new route is covered too, given bytes that are not UTF-8 (and NUL) in its path, its
// query, a header and its body: each answer is a whole 2xx or 4xx, its JSON valid UTF-8, and the sim
// serves on. A scenario whose name and marks hold such bytes is shown as valid JSON as well.
#include "tests/support/raw_socket.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr auto ANSWER_BOUND = 10s; // a bound on correctness, generous for sanitizer builds

// Bytes no valid UTF-8 text holds, each a different way to get it wrong, and NUL.
const std::vector<std::string> HOSTILE = {
    "\xFF",                 // never in UTF-8
    "\xFE\xFF",             // a UTF-16 byte order mark
    "\x80",                 // a continuation byte alone
    "\xC0\x80",             // an overlong NUL
    "\xE0\x80\xAF",         // an overlong '/'
    "\xF0\x80\x80\xAF",     // an overlong '/' in four bytes
    "\xE2\x82",             // a sequence cut short
    "\xF0\x9F\x98",         // a four-byte one cut short
    "\xED\xA0\x80",         // a lone surrogate
    "\xF4\x90\x80\x80",     // past U+10FFFF
    std::string("a\0b", 3), // NUL
};

std::string percent_encoded(const std::string &bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += '%';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Whether `text` is valid UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t length = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) return false;
        unsigned code = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            code = code << 6 | (c & 0x3F);
        }
        const unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

struct Answer {
    bool whole = false; // a status line and, unless it streams, all of its body
    int status = 0;
    std::string content_type;
    bool stream = false;
    std::string body;
};

std::string header_of(const std::string &head, const std::string &name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// Sends `request` as it is on a connection of its own and reads the answer: its head, and its body
// unless it is a stream (whose head is enough).
Answer exchange(uint16_t port, const std::string &request) {
    Answer a;
    const int fd = raw_connect(port);
    if (fd < 0) return a;
    std::string got;
    size_t end = std::string::npos;
    if (raw_send_all(fd, request)) {
        for (;;) {
            end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string head = got.substr(0, end + 2);
                a.content_type = header_of(head, "Content-Type");
                a.stream = header_of(head, "Transfer-Encoding") == "chunked";
                const std::string length = header_of(head, "Content-Length");
                if (a.stream || (!length.empty() && got.size() >= end + 4 + std::stoul(length))) {
                    a.whole = got.compare(0, 9, "HTTP/1.1 ") == 0;
                    a.status = a.whole ? std::stoi(got.substr(9, 3)) : 0;
                    if (!a.stream) a.body = got.substr(end + 4, std::stoul(length));
                    break;
                }
            }
            const std::vector<uint8_t> more = raw_receive_some(fd, ANSWER_BOUND);
            if (more.empty()) break;
            got.append(more.begin(), more.end());
        }
    }
    close(fd);
    return a;
}

struct Endpoint {
    std::string method, path, request;
};

// A value each placeholder takes, so that the request reaches the route's own code.
std::string placeholder_value(const std::string &name) {
    long low, high;
    char end;
    if (std::sscanf(name.c_str(), "{%ld..%ld%c", &low, &high, &end) == 3) return std::to_string(low);
    if (name == "{ref}") return "40001";
    if (name == "{line}") return "rs485-1";
    if (name == "{file}") return "panel.js";
    return "1";
}

// The path with each placeholder given its value, or `instead` (as it is) when set.
std::string path_with(const std::string &path, const std::string *instead) {
    static const std::regex placeholder("\\{[^}]*\\}");
    std::string out;
    std::sregex_iterator it(path.begin(), path.end(), placeholder), done;
    size_t at = 0;
    for (; it != done; ++it) {
        out += path.substr(at, static_cast<size_t>(it->position()) - at);
        out += instead != nullptr ? *instead : placeholder_value(it->str());
        at = static_cast<size_t>(it->position() + it->length());
    }
    return out + path.substr(at);
}

// The query parameters the description names ("`?since=N`"), and one it does not.
std::vector<std::string> query_names(const std::string &request) {
    std::vector<std::string> names = {"x"};
    static const std::regex param("\\?([a-z_]+)=");
    for (std::sregex_iterator it(request.begin(), request.end(), param), done; it != done; ++it)
        names.push_back((*it)[1]);
    return names;
}

std::string request_of(const std::string &method, const std::string &target, const std::string &body = "",
                       const std::string &extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: sim\r\nConnection: close\r\n" + extra +
           (body.empty() && method == "GET" ? ""
                                            : "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n") +
           "\r\n" + body;
}

class ControlHostileBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = SimProcess::start_sim(root.path());
        port = sim->control_port();
        const json description = sim->get("/api");
        for (const json &e : description["endpoints"])
            endpoints.push_back({e["method"], e["path"], e.value("request", "")});
        ASSERT_GT(endpoints.size(), 40u) << "the description lists every route";
    }

    // Asks and checks the answer; a stream's end is waited for, so that the next finds its place.
    void expect_sound(const std::string &what, const std::string &request) {
        const Answer a = exchange(port, request);
        ASSERT_TRUE(a.whole) << what << ": no whole answer; the sim "
                             << (kill(sim->pid(), 0) == 0 ? "runs" : "is gone");
        EXPECT_TRUE((a.status >= 200 && a.status < 300) || (a.status >= 400 && a.status < 500))
            << what << ": " << a.status << " " << a.body;
        if (a.content_type == "application/json") {
            EXPECT_TRUE(valid_utf8(a.body)) << what << ": " << a.body;
            const json body = json::parse(a.body, nullptr, false);
            EXPECT_FALSE(body.is_discarded()) << what << ": " << a.body;
            if (a.status >= 400) {
                EXPECT_TRUE(body.is_object() && body["error"].is_string()) << what << ": " << a.body;
            }
        }
        ++asked;
        if (a.stream) {
            ASSERT_TRUE(
                eventually([&] { return sim->get("/api/status")["control"]["streams"] == 0; }, ANSWER_BOUND))
                << what << ": the stream did not end with its client";
        }
    }

    TempDir root;
    std::unique_ptr<SimProcess> sim;
    uint16_t port = 0;
    std::vector<Endpoint> endpoints;
    size_t asked = 0;
};

TEST_F(ControlHostileBytes, EveryRouteAnswersBytesThatAreNotUtf8AndTheSimServesOn) {
    const uint64_t failed_before = sim->get("/api/status")["control"]["failed"];
    for (const Endpoint &e : endpoints) {
        const bool has_placeholder = e.path.find('{') != std::string::npos;
        for (size_t h = 0; h < HOSTILE.size(); ++h) {
            const std::string &bytes = HOSTILE[h];
            const std::string encoded = percent_encoded(bytes);
            const std::string name = e.method + " " + e.path + " with bytes #" + std::to_string(h);
            const std::string valid_path = path_with(e.path, nullptr);
            // In the path: percent-encoded, and as they are (NUL there is no HTTP at all).
            const std::string in_path =
                has_placeholder ? path_with(e.path, &encoded) : e.path + "/" + encoded;
            expect_sound(name + " in the path", request_of(e.method, in_path, e.method == "GET" ? "" : "{}"));
            if (bytes.find('\0') == std::string::npos) {
                const std::string raw = has_placeholder ? path_with(e.path, &bytes) : e.path + bytes;
                expect_sound(name + " raw in the path", request_of(e.method, raw));
            }
            // In each query parameter the route takes, and in one it does not.
            std::string all;
            for (const std::string &param : query_names(e.request)) {
                all += (all.empty() ? "?" : "&") + param + "=" + encoded;
                expect_sound(name + " in ?" + param,
                             request_of(e.method, valid_path + "?" + param + "=" + encoded));
            }
            expect_sound(name + " in the whole query", request_of(e.method, valid_path + all));
            // In a header, and in the body: alone, and as a JSON string.
            if (bytes.find('\0') == std::string::npos)
                expect_sound(name + " in a header",
                             request_of(e.method, valid_path, "", "X-Name: " + bytes + "\r\n"));
            if (e.method != "GET") {
                expect_sound(name + " as the body", request_of(e.method, valid_path, bytes));
                expect_sound(name + " in a JSON body",
                             request_of(e.method, valid_path, "{\"value\": \"" + bytes + "\"}"));
            }
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    const json status = sim->get("/api/status");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["control"]["failed"], failed_before) << "no route failed inside";
    EXPECT_GT(asked, endpoints.size() * HOSTILE.size() * 4);
}

TEST_F(ControlHostileBytes, AScenarioWhoseNameAndMarksAreNotUtf8IsShownAsValidJson) {
    for (size_t h = 0; h < HOSTILE.size(); ++h) {
        const std::string &bytes = HOSTILE[h];
        const std::string name = "scenario with bytes #" + std::to_string(h);
        const std::string text =
            "steps:\n  - mark: \"" + bytes + " begins\"\n  - at: 600\n    mark: m" + bytes + "\n";
        expect_sound(name, request_of("POST", "/api/scenario?name=" + percent_encoded(bytes), text));
        // The scenario's state, the board's console and the event stream show it.
        for (const char *path : {"/api/scenario", "/api/console", "/api/plant", "/api/events"})
            expect_sound(name + " in " + path, request_of("GET", path));
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(sim->get("/api/status")["control"]["failed"], 0);
}

} // namespace
