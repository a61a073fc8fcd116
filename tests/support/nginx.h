/* nginx.h - a private nginx on the loopback interface for tests.
 *
 * Each Nginx writes its own configuration into a fresh directory (logs, pid
 * and temp paths all inside it), serves a given document root on a free
 * port of 127.0.0.1 and is stopped on destruction, so tests can run it in
 * parallel and as any user. Optionally it also serves HTTPS with a fresh
 * self-signed certificate, and RTMP (application "live", live on) through
 * the rtmp module. */
#pragma once

#include "server.h"

#include <string>

namespace vrltest {

struct NginxOptions {
    bool rtmp = false;       /* RTMP server: rtmp_url("/live/<stream>") */
    bool tls = false;        /* HTTPS server with a self-signed certificate */
    std::string http_extra;  /* directives added to the HTTP server block */
    std::string rtmp_extra;  /* directives added to the RTMP application "live" */
};

class Nginx {
public:
    /* Starts nginx serving root; throws std::runtime_error (with the error
     * log) when it does not come up. */
    explicit Nginx(const std::string &root, const NginxOptions &options = {});
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    int rtmp_port() const { return rtmp_port_; }
    /* "http://127.0.0.1:<port>" + path, and the same for HTTPS and RTMP. */
    std::string url(const std::string &path) const;
    std::string https_url(const std::string &path) const;
    std::string rtmp_url(const std::string &path) const;

    const std::string &dir() const { return dir_; }
    std::string error_log() const;
    bool running() { return process_.alive(); }

private:
    bool try_start(const std::string &root, const NginxOptions &options);
    std::string config(const std::string &root, const NginxOptions &options) const;

    std::string dir_;
    int port_ = -1;
    int tls_port_ = -1;
    int rtmp_port_ = -1;
    ServerProcess process_;
};

} // namespace vrltest
