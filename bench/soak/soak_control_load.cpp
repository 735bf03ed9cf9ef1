// The control interface driven hard: keep-alive readers that loop over the read-only routes as fast
// as they are answered, and a client that opens the event stream, reads a few events and closes.
#include "soak_flows.h"

#include <cstdio>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int MAX_PRINTED_ERRORS = 5;
// The messages (events or comments) the stream client reads before it closes.
constexpr int EVENTS_PER_STREAM = 3;

// What the readers ask, each in turn from its own starting point.
const char *const READ_PATHS[] = {
    "/api/status",
    "/api/dido",
    "/api/can",
    "/api/registers/40001?count=16",
    "/api/adc",
    "/api/mains",
    "/api/metering",
    "/api/temperature",
    "/api/registers/1?count=32",
    "/api/registers/30001?count=64",
    "/api/watchdog",
    "/api/zigbee",
};
constexpr size_t READ_PATH_COUNT = sizeof READ_PATHS / sizeof READ_PATHS[0];

std::unique_ptr<httplib::Client> control_client(const SoakSession &session, int timeout_ms) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", session.control_port);
    client->set_keep_alive(true);
    client->set_connection_timeout(std::chrono::milliseconds(timeout_ms));
    client->set_read_timeout(std::chrono::milliseconds(timeout_ms));
    client->set_write_timeout(std::chrono::milliseconds(timeout_ms));
    return client;
}

// Counts a request that got no answer: cut by a kill, a time-out, or an error while the sim was up.
void count_failed(SoakWorld &world, const SoakSession &session, SoakCounts &counts, httplib::Error error,
                  const char *who, const std::string &path, int &printed) {
    if (!soak_board_still(world.board, session)) {
        ++counts.interrupted;
    } else if (error == httplib::Error::Read || error == httplib::Error::ConnectionTimeout) {
        ++counts.timeouts;
    } else {
        ++counts.errors;
        if (printed++ < MAX_PRINTED_ERRORS)
            fprintf(stderr, "ioboard-soak: %s: %s failed: %s\n", who, path.c_str(),
                    httplib::to_string(error).c_str());
    }
}

// A reply that cannot be: not a JSON object, or not what the route answers.
std::string wrong_reply(const std::string &path, const json &body) {
    if (!body.is_object() || body.contains("error")) return "not a state";
    if (path == "/api/status" && body.value("running", false) != true) return "not running";
    const size_t count_at = path.find("count=");
    if (count_at != std::string::npos) {
        const size_t count = std::stoul(path.substr(count_at + 6));
        if (!body.contains("values") || !body["values"].is_array() || body["values"].size() != count)
            return "not " + std::to_string(count) + " values";
    }
    return "";
}

} // namespace

void soak_control_reader_flow(SoakWorld &world, int reader, SoakCounts &counts) {
    const SoakConfig &config = world.config;
    std::unique_ptr<httplib::Client> client;
    SoakSession session{};
    int printed = 0;
    for (size_t turn = static_cast<size_t>(reader); Clock::now() < config.deadline; ++turn) {
        if (!client) {
            if (!soak_board_wait_up(world.board, session)) break;
            client = control_client(session, config.timeout_ms);
        }
        const std::string path = READ_PATHS[turn % READ_PATH_COUNT];
        const httplib::Result result = client->Get(path);
        if (!result) {
            count_failed(world, session, counts, result.error(), "control reader", path, printed);
            client.reset();
            continue;
        }
        const json body = json::parse(result->body, nullptr, false);
        const std::string wrong = result->status == 200 ? wrong_reply(path, body) : "not 200";
        if (!wrong.empty()) {
            soak_fail(world.failures, SoakFailure::WRONG,
                      "control reader: " + path + " answered " + std::to_string(result->status) + " (" +
                          wrong + ") " + result->body.substr(0, 200));
            continue;
        }
        ++counts.requests;
    }
}

void soak_event_stream_flow(SoakWorld &world, SoakCounts &counts) {
    const SoakConfig &config = world.config;
    const std::string path = "/api/events";
    SoakSession session{};
    int printed = 0;
    while (Clock::now() < config.deadline) {
        if (!soak_board_wait_up(world.board, session)) break;
        auto client = control_client(session, config.timeout_ms);
        int status = 0;
        std::string text;
        int messages = 0;
        std::string wrong;
        const httplib::Result result = client->Get(
            path,
            [&](const httplib::Response &response) {
                status = response.status;
                if (status != 200)
                    wrong = "answered " + std::to_string(status);
                else if (response.get_header_value("Content-Type") != "text/event-stream")
                    wrong = "not an event stream";
                return wrong.empty();
            },
            [&](const char *data, size_t size) {
                text.append(data, size);
                for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
                    const std::string message = text.substr(0, end);
                    // The first message is the whole state; later ones are changes to it, states,
                    // writes the masters made or comments, each event's data one JSON object stamped
                    // with its time.
                    const auto stamped_event = [&](const char *name) {
                        const std::string lead = std::string("event: ") + name + "\ndata: ";
                        if (message.compare(0, lead.size(), lead) != 0) return false;
                        const json body = json::parse(message.substr(lead.size()), nullptr, false);
                        return body.is_object() && body.contains("t_ms");
                    };
                    if (messages == 0) {
                        if (!stamped_event("state"))
                            wrong = "a first event that is no state: " + message.substr(0, 200);
                    } else if (!stamped_event("change") && !stamped_event("state") &&
                               !stamped_event("write") && message.compare(0, 1, ":") != 0) {
                        wrong = "a message that is neither a change, a state, a write nor a comment: " +
                                message.substr(0, 200);
                    }
                    ++messages;
                    if (!wrong.empty() || messages >= EVENTS_PER_STREAM) return false;
                }
                return true;
            });
        if (!wrong.empty()) {
            soak_fail(world.failures, SoakFailure::WRONG, "event stream: " + wrong);
            continue;
        }
        // Closed by this client after its events: the one way it ends well.
        if (messages >= EVENTS_PER_STREAM && !result && result.error() == httplib::Error::Canceled) {
            ++counts.requests;
            continue;
        }
        if (result) { // ended by the sim before the events came
            if (!soak_board_still(world.board, session)) {
                ++counts.interrupted;
            } else {
                soak_fail(world.failures, SoakFailure::WRONG,
                          "event stream: ended after " + std::to_string(messages) + " messages");
            }
            continue;
        }
        count_failed(world, session, counts, result.error(), "event stream", path, printed);
    }
}
