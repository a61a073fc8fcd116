/* origin.h - the scripted HTTP origin (testbed/origin/origin.py) for tests.
 *
 * For what a plain web server cannot be told to do per request: status
 * codes, 304s on demand, delays, bodies without Content-Length, oversize
 * bodies, redirects, cookies. Each ScriptedOrigin is a private server on a
 * free port of 127.0.0.1, stopped on destruction.
 *
 *   vrltest::ScriptedOrigin origin;
 *   origin.route("/a.m3u8", R"({"status": 404})");
 *   origin.route("/b", R"({"sequence": [{"status": 304}, {"body": "x"}]})");
 *   fetch(origin.url("/a.m3u8")); ... origin.count("/b") ...
 *
 * The behaviour keys are listed at the top of origin.py. */
#pragma once

#include "server.h"

#include <string>

namespace vrltest {

class ScriptedOrigin {
public:
    /* Starts the origin; throws std::runtime_error when it does not come up. */
    ScriptedOrigin();
    ~ScriptedOrigin() = default;
    ScriptedOrigin(const ScriptedOrigin &) = delete;
    ScriptedOrigin &operator=(const ScriptedOrigin &) = delete;

    int port() const { return port_; }
    /* "http://127.0.0.1:<port>" + path. */
    std::string url(const std::string &path) const;

    /* Sets how path is answered (a JSON behaviour); a test failure when the
     * origin refuses it. */
    void route(const std::string &path, const std::string &behaviour);
    /* Requests for path so far (the query string is not part of the path). */
    int count(const std::string &path);
    /* Header name of the last request for path; empty when there was none. */
    std::string last_header(const std::string &path, const std::string &name);
    /* Client port of the last request for path (0: none); requests over one
     * kept-alive connection share it. */
    int last_client_port(const std::string &path);
    /* All requests for path as JSON: [{"method","target","headers",
     * "client_port"}...]. */
    std::string requests(const std::string &path);
    /* Forgets all routes, counts and requests. */
    void reset();

private:
    std::string control(const std::string &method, const std::string &what,
                        const std::string &body);

    int port_ = -1;
    ServerProcess process_;
};

/* The command that runs the origin by hand: python3 and the script path. */
std::string origin_python();
std::string origin_script();

} // namespace vrltest
