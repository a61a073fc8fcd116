/* answers.h - what the stand-in answers to one request.
 *
 * Every answer starts with its own header lines and a blank line, since the
 * web server sends it right after its status line, except the sized answers
 * (exactly the bytes asked for). Requests, under the dynamic prefix:
 *   <prefix>/internal/getusers       the user-accounts document
 *   /extractor/ with "xml=1..."      the configuration document
 *   <menu path> with "name=value"    a value change of an existing property
 *   <prefix>/testbed/bytes, "n=N"    N bytes ('a' to 'z' repeating); an N of
 *                                    the field size or more, or below 0,
 *                                    only claims it
 *   <prefix>/testbed/config,         "broken=1": the configuration document is
 *     "broken=0|1"                   answered cut short (not well-formed)
 *   <prefix>/testbed/remove,         removes that element (not the root) from
 *     "path=/tern/..."               the configuration tree
 *   <prefix>/testbed/changes,        "answer=0": value changes are taken but
 *     "answer=0|1"                   neither applied nor answered
 *                                    ("unanswered <path> = <value>")
 *   anything else                    the echo: every field received */
#pragma once

#include "config_doc.h"
#include "system/remotereq.h"

#include <string>
#include <vector>

namespace serverapp {

struct Account {
    std::string name;
    std::string pw;
};

struct State {
    std::string prefix = "/extractor";
    std::vector<Account> users;
    DocPtr config;
    bool broken_config = false;
    bool answer_changes = true;
};

struct Answer {
    std::string text;
    bool claims = false;     /* report claimed_length instead of text's size */
    int claimed_length = 0;
    std::string log;         /* a line for the stand-in's output, or empty */
    bool unanswered = false; /* leave the client waiting */
};

Answer answer_request(State &state, const RemoteRequest &data);

/* The echo text: "name(len)=value\n" for request, parameters, attname,
 * attlen, attachment, reqheader, contentlen, content, client, inuse and
 * owner, after a plain-text header. Binary fields are given raw. */
std::string echo_text(const RemoteRequest &data);

/* The user-accounts document with its header lines. */
std::string users_text(const std::vector<Account> &users);

/* "name:password" lines; blank lines and lines starting with '#' skipped. */
bool read_accounts(const std::string &path, std::vector<Account> *users);

} // namespace serverapp
