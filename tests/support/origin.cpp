/* origin.cpp - the scripted HTTP origin for tests. */
#include "origin.h"

#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace vrltest {

namespace {

/* %-encoding for the query values of control requests. */
std::string encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be invalid for isalnum() and would index
    // before the start of hex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // High half first: '&' is 0x26 and becomes "%26", so a path holding '&' or '=' cannot
            // split the query into extra parameters.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::string origin_python()
{
    if (const char *p = std::getenv("VRL_PYTHON"))
        return p;
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "/usr/local/bin/python3";
}

std::string origin_script() { return VRL_ORIGIN_SCRIPT; }

ScriptedOrigin::ScriptedOrigin()
{
    // Port 0 leaves the number open; it is learnt from the child's first output line, which is why
    // standard output is a pipe.
    if (!process_.start({origin_python(), origin_script(), "--port", "0"},
                        ServerProcess::Output::Pipe))
        throw std::runtime_error("cannot start the scripted origin");
    std::string line = process_.read_line(10000);
    // After ten silent seconds the line is empty, so the match fails and this throws. process_ is
    // already constructed by then, so its destructor still stops the child.
    if (std::sscanf(line.c_str(), "listening on %d", &port_) != 1 || port_ <= 0)
        throw std::runtime_error("scripted origin did not start: '" + line + "'");
}

std::string ScriptedOrigin::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Common path of the control calls below, which live under "/_origin/" on the same port as the
// test traffic. An answer other than 200 is recorded as a non-fatal test failure and the body is
// still returned, so the calling test runs on. Without a connection the status is -1 and the reply
// stays empty.
std::string ScriptedOrigin::control(const std::string &method, const std::string &what,
                                    const std::string &body)
{
    std::string reply;
    int status = http_request(port_, method, "/_origin/" + what, body, &reply);
    if (status != 200)
        ADD_FAILURE() << "origin control " << what << " answered " << status << ": " << reply;
    return reply;
}

void ScriptedOrigin::route(const std::string &path, const std::string &behaviour)
{
    // The path travels encoded in the query, the JSON behaviour unencoded in the body.
    control("POST", "route?path=" + encode(path), behaviour);
}

int ScriptedOrigin::count(const std::string &path)
{
    // atoi() turns an empty reply into 0.
    return std::atoi(control("GET", "count?path=" + encode(path), "").c_str());
}

std::string ScriptedOrigin::last_header(const std::string &path, const std::string &name)
{
    return control("GET", "header?path=" + encode(path) + "&name=" + encode(name), "");
}

int ScriptedOrigin::last_client_port(const std::string &path)
{
    return std::atoi(control("GET", "client?path=" + encode(path), "").c_str());
}

std::string ScriptedOrigin::requests(const std::string &path)
{
    return control("GET", "requests?path=" + encode(path), "");
}

void ScriptedOrigin::reset() { control("POST", "reset", ""); }

} // namespace vrltest
