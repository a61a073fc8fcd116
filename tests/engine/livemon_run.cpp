/* livemon_run.cpp - running the real livemon program in end-to-end tests. */
#include "livemon_run.h"
#include "testenv.h"

#include "clib/xmldoc.h"
#include "engine/engine_paths.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vrltest {

namespace {

std::string childText(XMLNODE *e, const char *name)
{
    char buf[1024] = "";
    XMLNODE *child = XMLDOC_FindElement(nullptr, e, name);
    if (child)
        XMLDOC_GetElementText(child, buf, sizeof buf);
    return buf;
}

long num(XMLNODE *e, const char *name) { return std::strtol(childText(e, name).c_str(), nullptr, 10); }
double real(XMLNODE *e, const char *name) { return std::strtod(childText(e, name).c_str(), nullptr); }

ProfileStatus readProfile(XMLNODE *p)
{
    ProfileStatus s;
    s.name = childText(p, "name");
    s.bitrate = num(p, "bitrate");
    s.alarmid = num(p, "alarmid");
    s.alarmtxt = childText(p, "alarmtxt");
    s.url = childText(p, "url");
    s.actual_bitrate = num(p, "actual_bitrate");
    s.size = num(p, "size");
    s.streamtype = num(p, "streamtype");
    s.mediatype = num(p, "mediatype");
    s.targetlength = real(p, "targetlength");
    s.chunklength = real(p, "chunklength");
    s.dlbitrate = num(p, "dlbitrate");
    s.fetchtime = real(p, "fetchtime");
    s.manifestSize = num(p, "manifestSize");
    s.headroom = num(p, "headroom");
    s.encryption = num(p, "encryption");
    s.sequence = std::strtoll(childText(p, "sequence").c_str(), nullptr, 10);
    s.sequence_age = num(p, "sequence_age");
    s.active = childText(p, "active") == "true";
    return s;
}

std::string builtPath(const std::string &rel) { return binary_dir() + "/" + rel; }

} // namespace

ChannelStatus readStatus(int engine, int channel)
{
    ChannelStatus s;
    std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, engine, channel);
    if (access(path.c_str(), R_OK) != 0)
        return s;
    XMLDOC *doc = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    if (XMLDOC_Open(doc, nullptr, error)) {
        XMLNODE *root = XMLDOC_GetRoot(doc);
        s.read = true;
        s.profile_count = num(root, "profile_count");
        s.roundcount = num(root, "roundcount");
        s.active = childText(root, "active") == "true";
        s.name = childText(root, "name");
        s.url = childText(root, "url");
        s.type = childText(root, "type");
        s.alarmid = num(root, "alarmid");
        s.alarmtxt = childText(root, "alarmtxt");
        s.roundTime = num(root, "roundTime");
        s.manifestSize = num(root, "manifestSize");
        s.encryption = num(root, "encryption");
        s.progress = num(root, "progress");
        PLIST *profiles = PLIST_New(10);
        XMLDOC_FindElements(doc, nullptr, "/stream/profiles/profile", profiles);
        for (int i = 0; i < PLIST_Num(profiles); i++)
            s.profiles.push_back(readProfile(static_cast<XMLNODE *>(PLIST_Get(profiles, i))));
        PLIST_Free(profiles, 0);
    }
    XMLDOC_Free(doc);
    return s;
}

void writeChannelList(const Attributes &root, const std::vector<Attributes> &channels, int engine)
{
    std::string path = vrl_path(PATH_CHANNEL_LIST);
    make_dirs(path.substr(0, path.rfind('/')));
    XMLDOC *doc = XMLDOC_New(path.c_str());
    XMLNODE *list = XMLDOC_SetRoot(doc, "channel_list");
    for (const auto &[name, value] : root)
        XMLDOC_SetAttribute(list, name.c_str(), value.c_str());
    for (const Attributes &ch : channels) {
        XMLNODE *e = XMLDOC_AddElement(list, "ottChannel");
        XMLDOC_SetAttribute(e, "engine", std::to_string(engine).c_str());
        for (const auto &[name, value] : ch)
            XMLDOC_SetAttribute(e, name.c_str(), value.c_str());
    }
    char error[XMLDOC_ERRLEN] = "";
    XMLDOC_Save(doc, error, nullptr);
    XMLDOC_Free(doc);
}

void installStandIns()
{
    make_dirs(vrl_path(PATH_VAR_DIR)); /* the device has it; the engine makes only its own directory */
    std::string bin = vrl_path(PATH_TRMETER);
    make_dirs(bin.substr(0, bin.rfind('/')));
    symlink(builtPath("trmeter/trmeter").c_str(), bin.c_str());
    std::string f4fconv = builtPath("f4f/f4fconv");
    if (file_exists(f4fconv))
        symlink(f4fconv.c_str(), vrl_path(PATH_F4FCONV).c_str());
}

std::string stateFile(int engine, const std::string &name)
{
    return vrl_pathf(PATH_OTT_STATE_FMT, engine) + "/" + name;
}

Livemon::Livemon(int engine, int report_level) : engine_(engine), level_(report_level)
{
    log_ = vrl_root() + "/livemon-" + std::to_string(engine) + ".log";
}

bool Livemon::start()
{
    /* The engine's output goes to a file so a failing test can show it. */
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    bool ok = process_.start({builtPath("engine/livemon"), std::to_string(level_), std::to_string(engine_)});
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    close(fd);
    return ok;
}

void Livemon::stop() { process_.stop(); }

std::string Livemon::log() const { return read_file(log_); }

bool Livemon::waitRounds(int channel, int rounds, int timeout_ms)
{
    return wait_until(
        [&] {
            ChannelStatus s = readStatus(engine_, channel);
            return s.read && (s.roundcount > rounds || (s.roundcount == rounds && !s.active));
        },
        timeout_ms);
}

Extractor::Extractor(int engine, std::string log_path) : engine_(engine), log_(std::move(log_path)) {}

bool Extractor::start()
{
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    bool ok = process_.start({builtPath("extractor/extractor"), "--interval", "100", std::to_string(engine_)});
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    return ok;
}

std::string Extractor::log() const { return read_file(log_); }

} // namespace vrltest
