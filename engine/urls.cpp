/* urls.cpp - URL helpers and session-id normalisation. */
#include "urls.h"

#include "channel.h"
#include "debug/print.h"

#include <cctype>
#include <cstring>
#include <regex.h>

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
constexpr int SESSION_PATTERN_COUNT = sizeof sessionIdPatterns / sizeof sessionIdPatterns[0];

struct SessionPattern {
    regex_t regex;
    bool compiled = false;
};
SessionPattern sessionPatterns[SESSION_PATTERN_COUNT];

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

std::string resolveUrl(const char *base, const char *reference)
{
    std::string b = base ? base : "";
    std::string ref = reference ? reference : "";
    if (ref.find("://") != std::string::npos)
        return capped(ref);
    if (ref.empty() || ref[0] != '/')
        return capped(b + "/" + ref);
    /* Scheme and host: everything before the third "/". */
    size_t slash = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < 3; i++) {
        slash = b.find('/', from);
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    if (slash != std::string::npos)
        b.resize(slash);
    return capped(b + ref);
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

void compileSessionIdPatterns()
{
    report4("Compiling regular expressions for session id matching:\n");
    for (int i = 0; i < SESSION_PATTERN_COUNT; i++) {
        SessionPattern &p = sessionPatterns[i];
        if (p.compiled) {
            regfree(&p.regex);
            p.compiled = false;
        }
        report4(" '%s': ", sessionIdPatterns[i]);
        int rc = regcomp(&p.regex, sessionIdPatterns[i], REG_EXTENDED);
        if (rc == 0) {
            p.compiled = true;
            report4("OK\n");
        } else {
            char msg[256];
            regerror(rc, &p.regex, msg, sizeof msg);
            report4("%s\n", msg);
        }
    }
}

void removeSessionId(std::string *field)
{
    ASSERT(field != nullptr);
    for (const SessionPattern &p : sessionPatterns) {
        regmatch_t m;
        if (!p.compiled || regexec(&p.regex, field->c_str(), 1, &m, 0) != 0)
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
