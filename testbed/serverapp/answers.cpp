/* answers.cpp - what the stand-in answers to one request. */
#include <algorithm>
#include <cstdint>
#include "answers.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace serverapp {

namespace {

/* A text field of the record up to its terminator, never past the field. */
std::string field(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string bytes(const char *data, int32_t len, size_t size)
{
    if (len <= 0)
        return {};
    return std::string(data, std::min(static_cast<size_t>(len), size));
}

void put(std::string &out, const char *name, const std::string &value)
{
    out += name;
    out += "(" + std::to_string(value.size()) + ")=";
    out += value;
    out += "\n";
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct DocText {
    char *text;
    ~DocText() { std::free(text); }
};

} // namespace

std::string echo_text(const RemoteRequest &d)
{
    std::string out = "Content-type: text/plain\r\n\r\n";
    put(out, "request", field(d.request, sizeof d.request));
    put(out, "parameters", field(d.parameters, sizeof d.parameters));
    put(out, "attname", field(d.attname, sizeof d.attname));
    put(out, "attlen", std::to_string(d.attlen));
    put(out, "attachment", bytes(d.attachment, d.attlen, sizeof d.attachment));
    put(out, "reqheader", field(d.reqheader, sizeof d.reqheader));
    put(out, "contentlen", std::to_string(d.contentlen));
    put(out, "content", bytes(d.content, d.contentlen, sizeof d.content));
    put(out, "client", field(d.client, sizeof d.client));
    put(out, "inuse", std::to_string(d.inuse));
    put(out, "owner", field(d.owner, sizeof d.owner));
    return out;
}

std::string users_text(const std::vector<Account> &users)
{
    DocPtr doc(XMLDOC_New("users"));
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "users");
    for (const Account &a : users) {
        XMLNODE *u = XMLDOC_AddElement(root, "user");
        XMLDOC_SetAttribute(u, "name", a.name.c_str());
        XMLDOC_SetAttribute(u, "pw", a.pw.c_str());
    }
    DocText t{XMLDOC_GetText(doc.get(), nullptr)};
    return "Content-type: text/xml\r\n\r\n" + std::string(t.text ? t.text : "");
}

bool read_accounts(const std::string &path, std::vector<Account> *users)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        users->push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return true;
}

Answer answer_request(State &state, const RemoteRequest &data)
{
    const std::string request = field(data.request, sizeof data.request);
    const std::string parameters = field(data.parameters, sizeof data.parameters);
    Answer a;

    if (request == state.prefix + "/internal/getusers") {
        a.text = users_text(state.users);
        return a;
    }
    if (request == state.prefix + "/testbed/bytes" && starts_with(parameters, "n=")) {
        long n = std::strtol(parameters.c_str() + 2, nullptr, 10);
        const long fill = std::clamp<long>(n, 0, SHMEM_MAX_RESPONSE);
        a.text.resize(static_cast<size_t>(fill));
        for (long i = 0; i < fill; ++i)
            a.text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        a.claims = true;
        a.claimed_length = static_cast<int>(std::clamp<long>(n, INT32_MIN, SHMEM_MAX_RESPONSE));
        a.log = "bytes " + std::to_string(n);
        return a;
    }
    if (request == state.prefix + "/testbed/config" && starts_with(parameters, "broken=")) {
        state.broken_config = parameters == "broken=1";
        a.text = "Content-type: text/plain\r\n\r\nOK\n";
        a.log = parameters;
        return a;
    }
    if (request == state.prefix + "/testbed/remove" && starts_with(parameters, "path=")) {
        const std::string path = parameters.substr(5);
        XMLNODE *e = path.find_first_of("*?") == std::string::npos
                         ? XMLDOC_FindElement(state.config.get(), nullptr, path.c_str())
                         : nullptr;
        const bool removable = e && e != XMLDOC_GetRoot(state.config.get());
        if (removable)
            XMLDOC_DeleteElement(e);
        a.text = std::string("Content-type: text/plain\r\n\r\n") + (removable ? "OK\n" : "NOT FOUND\n");
        a.log = (removable ? "removed " : "not removed ") + path;
        return a;
    }
    if (request == state.prefix + "/testbed/changes" && starts_with(parameters, "answer=")) {
        state.answer_changes = parameters != "answer=0";
        a.text = "Content-type: text/plain\r\n\r\nOK\n";
        a.log = parameters;
        return a;
    }
    if (request == "/extractor/" && starts_with(parameters, "xml=1")) {
        DocText t{XMLDOC_GetText(state.config.get(), nullptr)};
        std::string doc = t.text ? t.text : "";
        if (state.broken_config)
            doc.resize(doc.size() / 2);
        a.text = "Content-type: text/xml\r\n\r\n" + doc;
        return a;
    }
    if (parameters.find('=') != std::string::npos && !request.empty() && request.back() == '/') {
        if (!state.answer_changes) {
            a.unanswered = true;
            a.log = "unanswered " + request + " " + parameters;
            return a;
        }
        std::string path;
        if (apply_change(state.config.get(), request, parameters, &path) == ChangeResult::applied) {
            a.text = "Content-type: text/plain\r\n\r\nOK\n";
            a.log = "set " + path + " = " + parameters.substr(parameters.find('=') + 1);
            return a;
        }
    }
    a.text = echo_text(data);
    return a;
}

} // namespace serverapp
