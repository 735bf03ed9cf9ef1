// The control interface's route table: a request reaches the described route with its
// placeholders, or gets the 404 or 405 (with Allow) every client sees; an undescribed, doubly
// served or unserved route ends the program at start.
#include "sim/control/router/router.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::vector<std::string> seen; // "METHOD-of-the-route path matches..." per handled request

void remember(const char *route, const HttpRequest &req, HttpResponse &res) {
    std::string line = route;
    for (const std::string &m : req.matches)
        line += " " + m;
    seen.push_back(line);
    http_reply(res, {{"ok", true}});
}

void get_node(const HttpRequest &req, HttpResponse &res) {
    remember("GET", req, res);
}
void put_node(const HttpRequest &req, HttpResponse &res) {
    remember("PUT", req, res);
}
void get_status(const HttpRequest &req, HttpResponse &res) {
    remember("GET", req, res);
}

// A table with a few of the described routes served.
void serve_some() {
    router_reset();
    router_add("GET", "/api/can/nodes/{1..3}", get_node);
    router_add("PUT", "/api/can/nodes/{1..3}", put_node);
    router_add("GET", "/api/status", get_status);
}

TEST(SimControlRouter, RunsTheRouteOrAnswers404Or405) {
    serve_some();
    const struct {
        const char *method;
        const char *path;
        int status;
        const char *allow; // "" when absent
        const char *body;  // for errors
        const char *ran;   // what the handler saw, "" when none ran
    } cases[] = {
        {"GET", "/api/can/nodes/2", 200, "", nullptr, "GET /api/can/nodes/2 2"},
        {"PUT", "/api/can/nodes/x7", 200, "", nullptr, "PUT /api/can/nodes/x7 x7"},
        {"HEAD", "/api/status", 200, "", nullptr, "GET /api/status"}, // a HEAD takes the GET route
        {"DELETE", "/api/can/nodes/2", 405, "GET, PUT",
         "{\"error\":\"/api/can/nodes/2 takes GET, PUT, not DELETE\",\"see\":\"GET /api\"}\n", ""},
        {"PUT", "/api/status", 405, "GET",
         "{\"error\":\"/api/status takes GET, not PUT\",\"see\":\"GET /api\"}\n", ""},
        {"GET", "/api/can/nodes/2/more", 404, "",
         "{\"error\":\"no endpoint /api/can/nodes/2/more\",\"see\":\"GET /api\"}\n", ""},
        {"GET", "/api/can/nodes/", 404, "",
         "{\"error\":\"no endpoint /api/can/nodes/\",\"see\":\"GET /api\"}\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        seen.clear();
        HttpRequest req;
        req.method = c.method;
        req.path = c.path;
        HttpResponse res;
        router_dispatch(req, res);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.content_type, "application/json");
        const std::vector<std::pair<std::string, std::string>> allow =
            *c.allow == '\0' ? std::vector<std::pair<std::string, std::string>>{}
                             : std::vector<std::pair<std::string, std::string>>{{"Allow", c.allow}};
        EXPECT_EQ(res.headers, allow);
        if (c.body != nullptr) {
            EXPECT_EQ(res.body, c.body);
        }
        EXPECT_EQ(seen, *c.ran == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.ran});
    }
}

TEST(SimControlRouter, AnUndescribedDoublyServedOrUnservedRouteEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            serve_some();
            router_add("GET", "/api/nodes", get_node);
        },
        "control route GET /api/nodes is not in the description");
    EXPECT_DEATH(
        {
            serve_some();
            router_add("GET", "/api/status", get_status);
        },
        "control route GET /api/status is served twice");
    EXPECT_DEATH(
        {
            serve_some();
            router_check_complete();
        },
        "control route GET /api is described but not served");
}

void throws(const HttpRequest &, HttpResponse &res) {
    http_set_header(res, "X-Half", "done");
    throw std::out_of_range("index \xC0\x80 out of range");
}

TEST(SimControlRouter, ARouteThatThrowsIsAFailureCountedNotTheEnd) {
    router_reset();
    router_add("GET", "/api/can/nodes/{1..3}", throws);
    const uint64_t before = http_failures();
    nlohmann::json answer;
    std::string why;
    EXPECT_FALSE(router_call("GET", "/api/can/nodes/1", nullptr, answer, why));
    EXPECT_EQ(why, "GET /api/can/nodes/1 failed: index \xEF\xBF\xBD\xEF\xBF\xBD out of range");
    EXPECT_EQ(http_failures(), before + 1);
    // Whatever the route had set is gone from the answer.
    HttpRequest req;
    req.method = "GET";
    req.path = "/api/can/nodes/2";
    HttpResponse res;
    http_guarded(router_dispatch, req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(res.headers.empty());
    EXPECT_EQ(nlohmann::json::parse(res.body)["see"], "GET /api");
    EXPECT_EQ(http_failures(), before + 2);
}

TEST(SimControlHttp, JsonTextReplacesEveryByteThatIsNotUtf8) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"\xFF", "\xEF\xBF\xBD"},                                           // never in UTF-8
        {"a\xC0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},                       // an overlong NUL
        {"\xE2\x82", "\xEF\xBF\xBD"},                                       // cut short at the end
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // a lone surrogate
        {std::string("n\0ul", 4), "n\\u0000ul"},                            // NUL is escaped, not cut
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"}, // valid: kept
    };
    for (const auto &c : cases) {
        const std::string text = http_json_text({{"k", c.text}});
        EXPECT_EQ(text, "{\"k\":\"" + c.shown + "\"}");
        EXPECT_NO_THROW(std::ignore = nlohmann::json::parse(text)) << text; // valid UTF-8 again
    }
    HttpResponse res;
    http_error(res, 404, "no endpoint /api/\xFF");
    EXPECT_EQ(nlohmann::json::parse(res.body)["error"], "no endpoint /api/\xEF\xBF\xBD");
}

TEST(SimControlHttp, QueryAndHeadersAsRouteHandlersReadThem) {
    HttpRequest req;
    req.params = {{"since", "5"}, {"limit", ""}, {"since", "7"}};
    req.headers = {{"content-length", "12"}};
    EXPECT_TRUE(http_has_param(req, "limit"));
    EXPECT_EQ(http_param(req, "since"), "5") << "the first value";
    EXPECT_FALSE(http_has_param(req, "Since")) << "parameter names keep their case";
    EXPECT_EQ(http_param(req, "count"), "");
    EXPECT_TRUE(http_has_header(req, "Content-Length")) << "header names have no case";
    EXPECT_EQ(http_header(req, "CONTENT-LENGTH"), "12");
    EXPECT_FALSE(http_has_header(req, "Transfer-Encoding"));

    HttpResponse res;
    http_set_header(res, "Cache-Control", "no-cache");
    http_set_header(res, "cache-control", "no-store");
    EXPECT_EQ(res.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}))
        << "a header set again is replaced";
}

} // namespace
