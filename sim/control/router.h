// The route table of the control interface, checked against its one description
// (sim/control/api_description.cpp): every route is described and every described route is served.
#pragma once

#include "sim/control/http.h"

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

// Runs the route the request's method (HEAD takes GET's) and path take, with req.matches filled;
// otherwise answers 405 with Allow listing the methods the path takes, or 404.
void router_dispatch(const HttpRequest &req, HttpResponse &res);
