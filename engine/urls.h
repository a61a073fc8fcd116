/* urls.h - URL helpers of the engine: base directories, reference
 * resolution, line trimming, and session-id normalisation.
 *
 * The manifest parsers resolve the references of a manifest against the
 * manifest's own directory. Some servers put a changing session id into
 * every URL they announce; removing it lets the profile rounds recognise a
 * profile again from one manifest to the next. */
#pragma once

#include <string>

/* Longest URL the helpers produce (characters, terminator excluded). */
inline constexpr size_t URL_MAX_LEN = 1023;

/* url cut at its first "?", then at its first "#", then at its last "/"
 * (removed too). http://h/live/index.m3u8?token=1#a -> http://h/live */
std::string urlBaseDir(const char *url);

/* reference made absolute against base: unchanged when it holds "://";
 * base + "/" + reference when relative; appended to scheme and host of base
 * (base cut before its third "/") when it starts with "/". */
std::string resolveUrl(const char *base, const char *reference);

/* Removes white space at the end of text, in place. */
void trimRight(char *text);

/* Compiles the session-id patterns; called once at start-up. Until then,
 * and for a pattern that does not compile, nothing matches. */
void compileSessionIdPatterns();

/* Removes the first session id found in the URL text *field (patterns
 * tried in order, first match only) and replaces the text through setString. */
void removeSessionId(std::string *field);
