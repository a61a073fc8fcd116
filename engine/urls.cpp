/* urls.cpp - the engine's URL rules and session-id normalisation. */
#include "urls.h"

#include "channel.h"
#include "debug/print.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex.h>
#include <vector>

namespace livemon {

namespace {

/* Session ids as the streaming servers put them into URLs, tried in this
 * order: a query parameter, a path element, a chunk-list suffix, and an id
 * parameter after other parameters. */
const char *const sessionIdPatterns[] = {
    "\\?wowzasessionid=[0-9]+",
    "WowzaSessions\\([0-9]+\\)",
    "_w[0-9]+",
    "&id=[0-9a-zA-z%+]+",
};
static_assert(sizeof sessionIdPatterns / sizeof sessionIdPatterns[0] == SessionIdPatterns::COUNT);

std::string capped(std::string s)
{
    if (s.size() > URL_MAX_LEN)
        s.resize(URL_MAX_LEN);
    return s;
}

} // namespace

std::string urlBaseDir(const char *url)
{
    std::string s = url ? url : "";
    size_t cut = s.find('?');
    if (cut != std::string::npos)
        s.resize(cut);
    cut = s.find('#');
    if (cut != std::string::npos)
        s.resize(cut);
    cut = s.rfind('/');
    if (cut != std::string::npos)
        s.resize(cut);
    return capped(s);
}

std::string urlDirWithSlash(const char *url)
{
    std::string s = url ? url : "";
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

std::string hdsManifestBase(const char *url)
{
    if (!url)
        return std::string();
    const char *slash = std::strrchr(url, '/');
    return slash ? std::string(url, slash) : std::string(url);
}

std::string urlSchemeAndHost(const std::string &url)
{
    size_t from = url.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    size_t slash = url.find('/', from);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string urlBeforeThirdSlash(const std::string &url)
{
    size_t slash = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < 3; i++) {
        slash = url.find('/', from);
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string urlScheme(const char *url)
{
    const char *end = std::strstr(url, "://");
    return end ? std::string(url, end) : std::string(url);
}

std::string resolveUrl(const char *base, const char *reference)
{
    std::string b = base ? base : "";
    std::string ref = reference ? reference : "";
    if (ref.find("://") != std::string::npos)
        return capped(ref);
    if (ref.empty() || ref[0] != '/')
        return capped(b + "/" + ref);
    return capped(urlBeforeThirdSlash(b) + ref);
}

std::string smoothUrlTemplate(const std::string &baseDir, const char *url)
{
    if (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0)
        return url;
    if (url[0] == '/')
        return urlSchemeAndHost(baseDir) + url;
    return baseDir + "/" + url;
}

std::string dashBaseUrl(const char *baseText, const char *channelUrl)
{
    if (!baseText)
        return urlDirWithSlash(channelUrl);
    if (std::strstr(baseText, "://"))
        return baseText;
    if (baseText[0] == '/')
        return urlSchemeAndHost(channelUrl ? channelUrl : "") + baseText;
    return urlDirWithSlash(channelUrl) + baseText;
}

std::string dashSegmentUrl(const std::string &base, const std::string &reference)
{
    if (reference.find("://") != std::string::npos)
        return reference;
    if (!reference.empty() && reference[0] == '/')
        return urlSchemeAndHost(base) + reference;
    return base + reference;
}

std::string dashListSegmentUrl(const std::string &base, const char *media)
{
    return media ? base + media : base;
}

std::string hdsApplyBaseUrl(const std::string &base, const char *baseUrlText)
{
    std::string out;
    if (std::strstr(baseUrlText, "://"))
        out.assign(baseUrlText, strnlen(baseUrlText, URL_MAX_LEN));
    else if (baseUrlText[0] == '/')
        out = urlSchemeAndHost(base) + baseUrlText;
    else
        out = base + "/" + baseUrlText;
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

std::string hdsMediaUrl(const std::string &base, const char *reference)
{
    if (std::strncmp(reference, "http", 4) == 0)
        return reference;
    return base + "/" + reference;
}

std::string hdsFragmentUrl(const std::string &mediaUrl, uint32_t segment, uint32_t fragment)
{
    return mediaUrl + "Seg" + std::to_string(segment) + "-Frag" + std::to_string(fragment);
}

std::optional<std::string> smoothChunkFromTemplate(const std::string &tpl, int bitrate, int64_t startTime)
{
    static const std::string BITRATE = "{bitrate}";
    static const std::string START = "{start time}";
    static const std::string CUSTOM = "{CustomAttributes}";
    std::string url;
    for (size_t at = 0; at < tpl.size();) {
        if (tpl.compare(at, BITRATE.size(), BITRATE) == 0) {
            url += std::to_string(bitrate);
            at += BITRATE.size();
        } else if (tpl.compare(at, START.size(), START) == 0) {
            url += std::to_string(static_cast<long long>(startTime));
            at += START.size();
        } else if (tpl.compare(at, CUSTOM.size(), CUSTOM) == 0) {
            return std::nullopt;
        } else {
            url += tpl[at++];
        }
    }
    return url;
}

UrlParts splitUrl(const char *url)
{
    UrlParts parts{false, "", "", "", ""};
    if (!url)
        return parts;
    /* No conversion can take more than the whole URL. */
    size_t n = std::strlen(url) + 1;
    std::vector<char> host(n), port(n), rest(n);
    struct Form {
        const char *withPort;     /* host, port, rest */
        const char *withPortOnly; /* host, port */
        const char *withPath;     /* host, rest */
        const char *hostOnly;     /* host */
        const char *defaultPort;
    };
    static const Form forms[] = {
        {"http://%[^:/]:%[^/]/%s", "http://%[^:/]:%[^/]", "http://%[^/]/%s", "http://%[^/]", "80"},
        {"https://%[^:/]:%[^/]/%s", "https://%[^:/]:%[^/]", "https://%[^/]/%s", "https://%[^/]", "443"},
    };
    for (const Form &f : forms) {
        rest[0] = '\0';
        bool found = false;
        if (std::sscanf(url, f.withPort, host.data(), port.data(), rest.data()) == 3 ||
            std::sscanf(url, f.withPortOnly, host.data(), port.data()) == 2) {
            found = true;
        } else if (std::sscanf(url, f.withPath, host.data(), rest.data()) == 2 ||
                   std::sscanf(url, f.hostOnly, host.data()) == 1) {
            std::snprintf(port.data(), n, "%s", f.defaultPort);
            found = true;
        }
        if (!found)
            continue;
        parts.valid = true;
        parts.host = host.data();
        parts.port = port.data();
        parts.path = std::string("/") + rest.data();
        parts.file = parts.path.substr(parts.path.rfind('/') + 1);
        return parts;
    }
    report1("Invalid URL: %s\n", url);
    return parts;
}

void trimRight(char *text)
{
    if (!text)
        return;
    size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])))
        n--;
    text[n] = '\0';
}

SessionIdPatterns::~SessionIdPatterns()
{
    for (int i = 0; i < COUNT; i++)
        if (compiled[i])
            regfree(&regex[i]);
}

void compileSessionIdPatterns(SessionIdPatterns &patterns)
{
    report4("Compiling regular expressions for session id matching:\n");
    for (int i = 0; i < SessionIdPatterns::COUNT; i++) {
        if (patterns.compiled[i]) {
            regfree(&patterns.regex[i]);
            patterns.compiled[i] = false;
        }
        report4(" '%s': ", sessionIdPatterns[i]);
        int rc = regcomp(&patterns.regex[i], sessionIdPatterns[i], REG_EXTENDED);
        if (rc == 0) {
            patterns.compiled[i] = true;
            report4("OK\n");
        } else {
            char msg[256];
            regerror(rc, &patterns.regex[i], msg, sizeof msg);
            report4("%s\n", msg);
        }
    }
}

void removeSessionId(const SessionIdPatterns &patterns, std::string *field)
{
    ASSERT(field != nullptr);
    for (int i = 0; i < SessionIdPatterns::COUNT; i++) {
        regmatch_t m;
        if (!patterns.compiled[i] || regexec(&patterns.regex[i], field->c_str(), 1, &m, 0) != 0)
            continue;
        std::string url(*field);
        url.erase(static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
        report4("Old URL: %s\n", field->c_str());
        report4("New URL: %s\n", url.c_str());
        setString(field, url.c_str(), STR_URL);
        return;
    }
    report4("No match found\n");
}

} // namespace livemon
