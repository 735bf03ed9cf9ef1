// The route table of the control interface, checked against its one description
// (sim/control/router/api_description.cpp): every route is described and every described route is served.
#pragma once

#include "sim/control/http/http.h"

using RouteHandler = void (*)(const HttpRequest &req, HttpResponse &res);

// Starts the table anew from the description, with no row served yet. Called before the routes are
// added; the table is read-only once the server runs.
void router_reset();

// Serves `method` on `path`, a row of the description written the same way; each {placeholder} is
// captured as req.matches[1], [2], ... A row not in the description, or served twice, ends the
// program.
void router_add(const char *method, const char *path, RouteHandler handler);

// Ends the program when a described row is not served.
void router_check_complete();

// Whether a request of `method` on `path` reaches a route, checked as far as the route table can
// without running it: the path's form, and a {low..high} placeholder's number within its range.
// False with the reason in `why` (404 or 405 as a request would have it).
bool router_takes(const std::string &method, const std::string &path, std::string &why);

// Runs a request in-process as the server would, with `body` (an object, or null for none) handed
// to the route as parsed, inside the same error boundary: true when the route answered 200, with its JSON
// reply in `answer`; else false with the route's error in `why`.
bool router_call(const std::string &method, const std::string &path, const nlohmann::json &body,
                 nlohmann::json &answer, std::string &why);

// Runs a PUT or DELETE in-process with its checks alone: true when the route would take `body`,
// else false with the route's reason in `why`. Nothing is changed either way.
bool router_check(const std::string &method, const std::string &path, const nlohmann::json &body,
                  std::string &why);

// Called by every PUT and DELETE route once its checks have passed, just before it acts: true,
// with the request answered, when the request only asks whether it would be taken.
bool router_checked_only(const HttpRequest &req, HttpResponse &res);

// Runs the route the request's method (HEAD takes GET's) and path take, with req.matches filled;
// otherwise answers 405 with Allow listing the methods the path takes, or 404.
void router_dispatch(const HttpRequest &req, HttpResponse &res);
