/* urls.h - every URL rule of the engine: base directories, scheme and host,
 * references made absolute, splitting for error texts, line trimming, and
 * session-id normalisation.
 *
 * Each streaming format makes the references of its manifests absolute by
 * a rule of its own, older than RFC 3986 resolution and kept because the
 * URLs it gives are the ones requested and shown in the status documents:
 * dot segments stay in the text, a "//host" reference is joined as a path,
 * the test for an absolute reference is textual. libcurl's URL API resolves
 * by RFC 3986 (and lower-cases schemes, encodes spaces, refuses malformed
 * ports), so it gives other results for references manifests do carry and
 * is used for none of these rules; tests/engine/test_urls.cpp shows each
 * rule beside libcurl's answer where they part.
 *
 * Some servers put a changing session id into every URL they announce;
 * removing it lets the profile rounds recognise a profile again from one
 * manifest to the next. The compiled patterns belong
 * to the engine (engine_context.h). */
#pragma once

#include <cstdint>
#include <optional>
#include <regex.h>
#include <string>

namespace livemon {

/* Longest URL the helpers produce (characters, terminator excluded). */
inline constexpr size_t URL_MAX_LEN = 1023;

/* ---- cuts ---- */

/* url cut at its first "?", then at its first "#", then at its last "/"
 * (removed too); at most URL_MAX_LEN characters. HLS and Smooth bases.
 * http://h/live/index.m3u8?token=1#a -> http://h/live */
std::string urlBaseDir(const char *url);

/* url up to and with its last "/"; empty when it has none. DASH base.
 * http://h/a/m.mpd?x=/y -> http://h/a/m.mpd?x=/ */
std::string urlDirWithSlash(const char *url);

/* url cut at its last "/" (removed); the whole url when it has none, empty
 * for none. HDS base. */
std::string hdsManifestBase(const char *url);

/* Scheme and host: everything before the first "/" that follows "://", or
 * the first "/" at all when there is no "://"; the whole text when there is
 * no such "/". http://h:8080/a -> http://h:8080, h/a -> h */
std::string urlSchemeAndHost(const std::string &url);

/* Everything before the third "/"; the whole text when it has fewer.
 * http://h:8080/a -> http://h:8080, //h/a -> //h, h/a/b -> h/a/b */
std::string urlBeforeThirdSlash(const std::string &url);

/* The text before the first "://", or the whole url when it has none. */
std::string urlScheme(const char *url);

/* ---- references made absolute, one rule per format ---- */

/* HLS: reference made absolute against base (a directory without its
 * trailing "/"): unchanged when it holds "://"; base + "/" + reference when
 * it does not start with "/"; else appended to base cut before its third
 * "/" (urlBeforeThirdSlash). At most URL_MAX_LEN characters. */
std::string resolveUrl(const char *base, const char *reference);

/* Smooth: a stream's Url template made absolute against the manifest's
 * urlBaseDir: unchanged when it starts with "http://" or "https://";
 * appended to urlSchemeAndHost of baseDir when it starts with "/"; else
 * baseDir + "/" + url. */
std::string smoothUrlTemplate(const std::string &baseDir, const char *url);

/* DASH: the base URL of a chunk from the BaseURL text in force (nullptr:
 * none) and the MPD's URL: urlDirWithSlash of channelUrl without a text;
 * the text when it holds "://"; urlSchemeAndHost of channelUrl + text when
 * it starts with "/"; else urlDirWithSlash of channelUrl + text. */
std::string dashBaseUrl(const char *baseText, const char *channelUrl);

/* DASH: a template segment or initialisation address against the base URL
 * of dashBaseUrl: unchanged when it holds "://"; urlSchemeAndHost of base +
 * reference when it starts with "/"; else base + reference. */
std::string dashSegmentUrl(const std::string &base, const std::string &reference);

/* DASH: a SegmentURL's media appended to the base URL of dashBaseUrl,
 * whatever it holds; the base alone without media (nullptr). */
std::string dashListSegmentUrl(const std::string &base, const char *media);

/* HDS: the base after a baseURL text: the text (at most URL_MAX_LEN
 * characters) when it holds "://"; urlSchemeAndHost of base + text when it
 * starts with "/"; else base + "/" + text. One trailing "/" of the result
 * removed. */
std::string hdsApplyBaseUrl(const std::string &base, const char *baseUrlText);

/* HDS: a url or href attribute made absolute: unchanged when it begins with
 * "http", else base + "/" + reference. */
std::string hdsMediaUrl(const std::string &base, const char *reference);

/* HDS: the address of one fragment, mediaUrl + "Seg<segment>-Frag<fragment>"
 * in decimal. */
std::string hdsFragmentUrl(const std::string &mediaUrl, uint32_t segment, uint32_t fragment);

/* ---- templates filled in ---- */

/* Smooth: a chunk URL from a stream's Url template (made absolute by
 * smoothUrlTemplate), every "{bitrate}" and "{start time}" replaced by the
 * decimal number; none when the template holds "{CustomAttributes}". */
std::optional<std::string> smoothChunkFromTemplate(const std::string &tpl, int bitrate, int64_t startTime);

/* ---- splitting ---- */

/* Parts of an http:// or https:// URL, for the texts of status errors. */
struct UrlParts {
    bool valid;        /* the URL had one of the recognised forms */
    std::string host;
    std::string port;  /* "80" / "443" when the URL names none */
    std::string path;  /* "/" plus the rest */
    std::string file;  /* path after its last "/"; empty when not valid */
};
/* Tries the scanf forms "http://%[^:/]:%[^/]/%s" (host, port, rest), the
 * same without "/%s", "http://%[^/]/%s" and "http://%[^/]" (port "80"),
 * then the four with "https://" (port "443"); so the rest ends at white
 * space and holds query and fragment. None matches: reports
 * "Invalid URL: %s\n" at level 1. */
UrlParts splitUrl(const char *url);

/* ---- lines and session ids ---- */

/* Removes white space at the end of text, in place. */
void trimRight(char *text);

/* The compiled session-id patterns of an engine (engine_context.h). */
struct SessionIdPatterns {
    static constexpr int COUNT = 4;
    regex_t regex[COUNT];
    bool compiled[COUNT] = {};

    SessionIdPatterns() = default;
    SessionIdPatterns(const SessionIdPatterns &) = delete;
    SessionIdPatterns &operator=(const SessionIdPatterns &) = delete;
    ~SessionIdPatterns();
};

/* Compiles the session-id patterns; called once at start-up. Until then,
 * and for a pattern that does not compile, nothing matches. */
void compileSessionIdPatterns(SessionIdPatterns &patterns);

/* Removes the first session id found in the URL text *field (patterns
 * tried in order, first match only) and replaces the text through setString. */
void removeSessionId(const SessionIdPatterns &patterns, std::string *field);

} // namespace livemon
