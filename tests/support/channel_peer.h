/* channel_peer.h - in-process peers of the request channel for tests.
 *
 * DeadPeer creates the channel's semaphores and segment (offset 0) like
 * the server application but never answers, so begin counts pile up.
 * ScriptedPeer answers one request from a thread with a test's own
 * script, for protocol cases the stand-in does not produce. */
#pragma once

#include "system/remotereq.h"

#include <functional>
#include <thread>

struct SharedMem;

namespace vrltest {

class DeadPeer {
public:
    DeadPeer();
    ~DeadPeer();
    DeadPeer(const DeadPeer &) = delete;
    DeadPeer &operator=(const DeadPeer &) = delete;
    RemoteRequest &record() { return *data_; }

private:
    SharedMem *shm_;
    RemoteRequest *data_;
};

/* Waits (up to 10 s) for one begin on a DeadPeer's channel, runs script on
 * the record, then gives done unless the script answers false. */
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<bool(RemoteRequest &)> script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;
    /* Waits for the script to have run. */
    void join();

private:
    std::thread thread_;
};

} // namespace vrltest
