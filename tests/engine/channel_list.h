/* channel_list.h - writes channel lists for engine tests, with the checksum
 * the device's configuration gives them. */
#pragma once

#include "clib/xmldoc.h"
#include "engine_paths.h"
#include "testenv.h"

#include <string>
#include <utility>
#include <vector>

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct ChannelList {
    Attributes root;
    std::vector<Attributes> channels;
};

/* Saves the list at the channel list path of the current VRL_ROOT. */
inline bool writeChannelList(const ChannelList &list)
{
    std::string path = vrl_path(PATH_CHANNEL_LIST);
    vrltest::make_dirs(path.substr(0, path.rfind('/')));
    XMLDOC *d = XMLDOC_New(path.c_str());
    XMLNODE *root = XMLDOC_SetRoot(d, "channel_list");
    for (const auto &[n, v] : list.root)
        XMLDOC_SetAttribute(root, n.c_str(), v.c_str());
    for (const auto &attrs : list.channels) {
        XMLNODE *e = XMLDOC_AddElement(root, "ottChannel");
        for (const auto &[n, v] : attrs)
            XMLDOC_SetAttribute(e, n.c_str(), v.c_str());
    }
    char error[XMLDOC_ERRLEN] = "";
    bool ok = XMLDOC_Save(d, error, nullptr) == 1;
    XMLDOC_Free(d);
    return ok;
}

/* A channel element of engine 1 with a URL nothing answers on. */
inline Attributes channelAttrs(int id, const std::string &name, Attributes more = {})
{
    Attributes a = {{"engine", "1"},
                    {"id", std::to_string(id)},
                    {"name", name},
                    {"address", "http://127.0.0.1:1/" + name + ".m3u8"}};
    for (auto &kv : more) {
        bool replaced = false;
        for (auto &existing : a)
            if (existing.first == kv.first) {
                existing.second = kv.second;
                replaced = true;
            }
        if (!replaced)
            a.push_back(kv);
    }
    return a;
}
