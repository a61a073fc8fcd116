/* static_files.cpp - content types, cache line, save-as, chunked sending. */
#include "webs/static_files.h"

#include "debug/print.h"
#include "webs/server.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace webs {

namespace {

struct TypeEntry {
    const char *ext;
    const char *type;
};

constexpr TypeEntry TYPES[] = {
    {".html", "text/html"},
    {".css", "text/css"},
    {".js", "application/x-javascript"},
    {".tga", "image/tga"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".pdf", "application/pdf"},
    {".hangme", ""},
    {".xml", "text/xml"},
    {".xsl", "text/xml"},
    {".swf", "application/x-shockwave-flash"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
    {".txt", "text/plain"},
    {".json", "application/json"},
    {".tgz", "application/x-gzip"},
    {".ts", "video/mp2t"},
};

constexpr const char *THUMBS_DIR = "cb//images/thumbs/";

int64_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

/* read() until n bytes or the end of the file. */
int64_t read_full(int fd, char *to, int64_t n)
{
    int64_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, to + got, static_cast<size_t>(n - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += r;
    }
    return got;
}

/* A thumbnail named .jpg may hold SVG or PNG: the first byte tells. */
const char *sniff_thumbnail(int fd)
{
    unsigned char first = 0;
    ssize_t n = ::pread(fd, &first, 1, 0);
    if (n == 1 && first == '<')
        return "image/svg+xml";
    if (n == 1 && first == 137)
        return "image/png";
    return "image/jpeg";
}

} // namespace

std::string http_date()
{
    char text[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

int open_regular(const char *path)
{
    /* Non-blocking, so a FIFO without a writer cannot hold the worker;
     * what was opened is judged, not the name. */
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

const char *content_type(const std::string &path, bool *known)
{
    *known = true;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    const char *ext = path.c_str() + dot;
    for (const TypeEntry &t : TYPES)
        if (std::strcmp(ext, t.ext) == 0)
            return t.type;
    *known = false;
    return "text/plain";
}

std::string saveas_name(const std::string &query)
{
    size_t at = query.find("saveas=");
    if (at == std::string::npos)
        return {};
    size_t i = at + 7;
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    while (i < query.size() && !alnum(query[i]))
        i++;
    size_t end = i;
    while (end < query.size() && (alnum(query[end]) || query[end] == '.'))
        end++;
    return query.substr(i, end - i);
}

void serve_file(TcpClient &cli, int fd, const std::string &path, char *reply, int *reply_len,
                int reply_size, const std::string &method, const std::string &query, bool caching)
{
    bool known = true;
    const char *type = content_type(path, &known);
    bool has_ext = type != nullptr;
    if (!has_ext) {
        type = "text/plain";
        err("Extension not found for file %s\n", path.c_str());
    } else if (!known) {
        err("Unknown extension %s\n", path.c_str());
    }
    if (path.ends_with(".jpg") && path.starts_with(THUMBS_DIR))
        type = sniff_thumbnail(fd);
    if (path.ends_with(".hangme")) {
        std::printf("Sleeping 180 sec!\n");
        std::this_thread::sleep_for(std::chrono::seconds(180));
    }

    bool no_cache = get_report_level() > 1 || path.find("/nocache/") != std::string::npos || !caching;
    std::string block = "Content-type: ";
    block += type;
    if (has_ext)
        block += no_cache ? "\r\nCache-Control: no-cache" : "\r\nCache-Control: max-age=60";
    block += "\r\n";
    /* Room for the length and date lines that end the block. */
    constexpr size_t TAIL_MAX = 16 + 20 + 2 + 37;
    if (query.find("saveas=") != std::string::npos) {
        static constexpr char DISPOSITION[] = "Content-Disposition: attachment; filename=";
        std::string name = saveas_name(query);
        /* The name is cut so the block keeps to its 200 bytes. */
        size_t room = FILE_HEADER_BLOCK - block.size() - (sizeof DISPOSITION - 1) - 4 - TAIL_MAX;
        if (name.size() > room)
            name.resize(room);
        block += DISPOSITION + name + "\r\n";
    }
    report4("File (%s) exists! mime-type(%s)\n", path.c_str(), block.c_str());

    int64_t size = file_size(fd);
    for (int tries = 0; size == 0 && tries < 3; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int again = open_regular(path.c_str());
        int64_t seen = again >= 0 ? file_size(again) : 0;
        if (seen > 0) {
            ::close(fd);
            fd = again;
            size = seen;
        } else if (again >= 0) {
            ::close(again);
        }
        std::printf("Zero size file - waiting 0.1 secs - size is now %d\n", static_cast<int>(seen));
    }

    /* The length lets a client tell a whole file from a cut one. */
    block += "Content-Length: " + std::to_string(size) + "\r\n" + http_date() + "\r\n\r\n";
    std::memcpy(reply + STATUS_OK_LEN, block.data(), block.size());
    *reply_len = STATUS_OK_LEN + static_cast<int>(block.size());
    if (method == "HEAD") {
        ::close(fd);
        return;
    }
    if (size == 0)
        err("****** Filesize is ZERO (%s)\n", path.c_str());

    int64_t left = size;
    while (reply_size - *reply_len < left) {
        int64_t want = reply_size - *reply_len;
        int64_t got = read_full(fd, reply + *reply_len, want);
        if (got != want)
            err("Mismatching bytes read for large file! %s (%d != %d)\n", path.c_str(), static_cast<int>(got),
                static_cast<int>(want));
        if (got <= 0)
            break; /* the file shrank: send what there is */
        *reply_len += static_cast<int>(got);
        report4("Sending %d bytes.....\n", *reply_len);
        if (!TCPCLI_Send(cli, reply, static_cast<size_t>(*reply_len))) {
            /* The client holds part of the file: nothing more may follow. */
            err("TCPCLI_Send fails for large file! error=%d sending=%d\n", cli.error, *reply_len);
            *reply_len = 0;
            ::close(fd);
            return;
        }
        std::printf("Part of large file sent ok! Sending:%d filesize:%d\n", *reply_len, static_cast<int>(left));
        *reply_len = 0;
        left -= got;
    }
    /* One byte more than expected tells a file that grew meanwhile; the
     * buffer has the status line's room to spare for it. */
    int64_t room = reply_size - *reply_len;
    int64_t want = std::min<int64_t>(left + 1, room + 1);
    int64_t got = read_full(fd, reply + *reply_len, want);
    if (got != left)
        err("Mismatching bytes read last time! %s (%d != %d)\n", path.c_str(), static_cast<int>(got),
            static_cast<int>(room));
    *reply_len += static_cast<int>(std::min(got, left)); /* never past the announced length */
    ::close(fd);
}

} // namespace webs
