/* loopback_script.h - a Python server of this folder (page_server.py,
 * webhook_receiver.py) as a child process on a free loopback port, stopped
 * with its owner. The script writes its port to the file named by its
 * argument after the script's own; the port is read from there. */
#pragma once

#include "server.h"
#include "testenv.h"

#include <string>
#include <vector>

namespace dashtest {

class LoopbackScript {
public:
    /* script: a file name in tests/dashboard; args: before and after the port file. */
    bool start(const std::string &script, const std::vector<std::string> &before,
               const std::vector<std::string> &after = {})
    {
        const std::string portFile = dir_.path() + "/port";
        std::vector<std::string> argv = {"/usr/bin/python3", vrltest::source_dir() + "/tests/dashboard/" + script};
        argv.insert(argv.end(), before.begin(), before.end());
        argv.push_back(portFile);
        argv.insert(argv.end(), after.begin(), after.end());
        if (!process_.start(argv, vrltest::ServerProcess::Output::Discard))
            return false;
        if (!vrltest::wait_until([&] { return vrltest::file_exists(portFile); }, 20 * 1000))
            return false;
        port_ = std::stoi(vrltest::read_file(portFile));
        return true;
    }
    int port() const { return port_; }
    std::string url(const std::string &target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

private:
    vrltest::TempDir dir_;
    vrltest::ServerProcess process_;
    int port_ = 0;
};

} // namespace dashtest
