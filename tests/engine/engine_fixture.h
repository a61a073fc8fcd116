/* engine_fixture.h - a private engine for in-process engine tests.
 *
 * Each test gets its own VRL_ROOT with the state directory of engine 1 and
 * its own Engine `eng` (empty channel table, default values, no session-id
 * patterns); the engine releases its channels when the test ends. */
#pragma once

#include "channel.h"
#include "engine_context.h"
#include "testenv.h"

#include "debug/print.h"
#include "engine_paths.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace livemon;

class EngineTest : public ::testing::Test {
protected:
    vrltest::TempRoot root;
    Engine eng;

    void SetUp() override
    {
        eng.engineNo = 1;
        vrltest::make_dirs(stateDir());
    }

    void TearDown() override { set_report_level(2); }

    std::string stateDir() const { return vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo); }

    /* A taken-up channel in slot id, with no profiles yet. */
    channel *addChannel(int id, const char *name = "chan")
    {
        eng.channels[id] = makeChannel(id, name);
        channel *ch = eng.channels[id].get();
        ch->chosenChunk = -1;
        setString(&ch->url, "http://127.0.0.1:1/index.m3u8");
        return ch;
    }

    /* A stored profile in slot with a chunk list first..last (urls cNNN.ts). */
    static profile *addProfile(channel *ch, int slot, int64_t first, int64_t last, int capacity = 10)
    {
        ch->profiles[slot] = std::make_unique<profile>();
        profile *p = ch->profiles[slot].get();
        p->inUse = 1;
        p->channel_id = ch->id;
        p->profilenr = slot;
        p->mediatype = MediaType::Variant;
        p->chunklist = std::make_unique<ChunkList>(capacity);
        for (int64_t s = first; s <= last; s++)
            chunkListAdd(p->chunklist.get(), chunkUrl(s).c_str(), s);
        return p;
    }

    static std::string chunkUrl(int64_t s) { return "http://127.0.0.1:1/c" + std::to_string(s) + ".ts"; }

    /* The chunk URLs named by "Fetching chunk: " reports of captured output;
     * a report may follow a message that ends without a line feed. */
    static std::vector<std::string> fetchedChunks(const std::string &output)
    {
        std::vector<std::string> urls;
        std::istringstream in(output);
        std::string line;
        const std::string tag = "Fetching chunk: ";
        while (std::getline(in, line)) {
            size_t at = line.find(tag);
            if (at != std::string::npos)
                urls.push_back(line.substr(at + tag.size()));
        }
        return urls;
    }
};
