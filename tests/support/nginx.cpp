/* nginx.cpp - a private nginx on the loopback interface for tests. */
#include "nginx.h"
#include "testenv.h"

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace vrltest {

namespace {

constexpr const char *NGINX_BIN = "/usr/sbin/nginx";
constexpr const char *OPENSSL_BIN = "/usr/bin/openssl";
constexpr const char *RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

std::string make_temp_dir()
{
    // mkdtemp() overwrites the six X's in place, so the template has to be a writable string, and
    // that same string then holds the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrlnginx.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void make_certificate(const std::string &dir)
{
    ServerProcess p;
    // The key is written without a passphrase (-nodes), so nginx can load it with nobody there to
    // type one.
    p.start({OPENSSL_BIN, "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
            ServerProcess::Output::Discard);
    // A missing openssl also ends here: the child exits with 127 when execv() fails, and wait()
    // gives -1 when there was no child.
    if (p.wait() != 0 || !file_exists(dir + "/cert.pem"))
        throw std::runtime_error("openssl could not make a certificate");
}

} // namespace

Nginx::Nginx(const std::string &root, const NginxOptions &options) : dir_(make_temp_dir())
{
    if (options.tls)
        make_certificate(dir_);
    /* A port found free may be taken before nginx binds it: try again. */
    for (int attempt = 0; attempt < 5; attempt++)
        if (try_start(root, options))
            return;
    std::string log = error_log();
    // The destructor does not run for a constructor that throws, so the directory has to be
    // removed here.
    remove_tree(dir_);
    throw std::runtime_error("nginx did not start:\n" + log);
}

Nginx::~Nginx()
{
    process_.stop();
    remove_tree(dir_);
}

bool Nginx::try_start(const std::string &root, const NginxOptions &options)
{
    port_ = free_port();
    // A port of -1 marks a listener that was not asked for; the readiness check below skips it.
    tls_port_ = options.tls ? free_port() : -1;
    rtmp_port_ = options.rtmp ? free_port() : -1;
    std::string conf = dir_ + "/nginx.conf";
    write_file(conf, config(root, options));
    if (!process_.start({NGINX_BIN, "-p", dir_ + "/", "-c", conf, "-e", error_log()}))
        return false;
    auto up = [&] {
        return port_answers(port_) && (tls_port_ < 0 || port_answers(tls_port_)) &&
               (rtmp_port_ < 0 || port_answers(rtmp_port_));
    };
    // A dead child ends the wait early. alive() is asked again because an answering port proves
    // little: if another process took the port first, up() holds while our nginx has failed to
    // bind.
    if (wait_until([&] { return up() || !process_.alive(); }, 10000) && process_.alive())
        return true;
    // A child that ran out its ten seconds must be gone before the next try rewrites the
    // configuration.
    process_.stop();
    return false;
}

std::string Nginx::config(const std::string &root, const NginxOptions &o) const
{
    const std::string d = dir_;
    std::string c;
    // nginx accepts load_module only ahead of the events and http blocks, so this has to come
    // first.
    if (o.rtmp)
        c += "load_module " + std::string(RTMP_MODULE) + ";\n";
    /* One process: no worker to switch users for, so it runs as whoever we are. */
    c += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    c += "pid " + d + "/nginx.pid;\nerror_log " + error_log() + " info;\n";
    c += "events { worker_connections 256; }\n";
    c += "http {\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  keepalive_timeout 65;\n"
         "  client_body_temp_path " + d + "/client_body;\n"
         "  proxy_temp_path " + d + "/proxy;\n"
         "  fastcgi_temp_path " + d + "/fastcgi;\n"
         "  uwsgi_temp_path " + d + "/uwsgi;\n"
         "  scgi_temp_path " + d + "/scgi;\n"
         "  default_type application/octet-stream;\n"
         "  types {\n"
         "    text/html html htm;\n"
         "    text/plain txt;\n"
         "    text/xml xml ismc;\n"
         "    application/vnd.apple.mpegurl m3u8;\n"
         "    video/mp2t ts;\n"
         "    application/dash+xml mpd;\n"
         "    video/iso.segment m4s;\n"
         "    video/mp4 mp4 m4v;\n"
         "    audio/mp4 m4a;\n"
         "    application/f4m+xml f4m;\n"
         "    video/f4f f4f;\n"
         "    video/x-flv flv;\n"
         "  }\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    if (o.tls)
        c += "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n"
             "    ssl_certificate " + d + "/cert.pem;\n"
             "    ssl_certificate_key " + d + "/key.pem;\n";
    c += "    root " + root + ";\n" + o.http_extra + "\n  }\n}\n";
    // The rtmp block stands beside http at the top level, so it is added after both http braces
    // are closed.
    if (o.rtmp)
        c += "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(rtmp_port_) +
             ";\n    application live {\n      live on;\n      " + o.rtmp_extra +
             "\n    }\n  }\n}\n";
    return c;
}

std::string Nginx::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Nginx::https_url(const std::string &path) const
{
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}

std::string Nginx::rtmp_url(const std::string &path) const
{
    return "rtmp://127.0.0.1:" + std::to_string(rtmp_port_) + path;
}

std::string Nginx::error_log() const { return dir_ + "/error.log"; }

} // namespace vrltest
