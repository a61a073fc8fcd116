/* term_channel.h - the menu's two clients of the request channel.
 *
 * Both wait for the channel without limit (the console has nothing better
 * to do) and for an answer as long as the web server does. The document
 * fetch keeps the answer text; a value change ignores it. */
#pragma once

#include <string>

namespace terncon {

inline constexpr const char *DOC_REQUEST = "/extractor/";
inline constexpr const char *DOC_PARAMETERS_FMT = "xml=1&xmlFlags=%d&exportMask=0x%x";
inline constexpr int DOC_XMLFLAGS = 19;
inline constexpr unsigned DOC_EXPORTMASK = 0x20000000u;

enum class ChannelResult {
    answered,
    no_answer,  /* channel busy, or no answer in time (message printed) */
    no_server,  /* no request channel: the server application is not running */
    too_long,   /* the request does not fit the channel's fields */
};

/* The configuration document's answer text. */
ChannelResult fetch_document_text(std::string *answer);
/* Whether a change of name in menu_path can be sent at all (with the
 * shortest value). */
bool change_fits(const std::string &menu_path, const std::string &name);
/* Sends name=value for the menu at menu_path (the element's parent path
 * without the root, "/extractor/core/setup/ethernet/"). Only an answered
 * change was received by the server application. */
ChannelResult send_value_change(const std::string &menu_path, const std::string &name, const std::string &value);

} // namespace terncon
