/* trmeter - stand-in for the device's transport-stream analysis tool.
 *
 * Usage: trmeter <chunk>
 *
 * The engine runs it on every stored HLS chunk and ignores its exit status.
 * This stand-in only checks that the chunk is readable MPEG-TS (a sync byte
 * 0x47 every 188 bytes, a whole number of packets) and appends one line per
 * run to the analysis log, so tests and the demo can see which chunks were
 * analysed and whether they arrived decrypted:
 *
 *     <chunk path> packets=<n> ok
 *     <chunk path> packets=<n> bad: <reason>
 *
 * Exit status 0 for a readable transport stream, 1 otherwise, 2 on usage. */
#include "testbed/testbed_paths.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace trmeter {

namespace {

constexpr size_t TS_PACKET = 188;
constexpr unsigned char TS_SYNC = 0x47;

struct Verdict {
    size_t packets = 0;
    std::string problem; /* empty: readable transport stream */
};

Verdict checkTransportStream(const std::string &path)
{
    Verdict v;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        v.problem = "cannot open";
        return v;
    }
    std::vector<char> packet(TS_PACKET);
    for (;;) {
        in.read(packet.data(), TS_PACKET);
        size_t got = static_cast<size_t>(in.gcount());
        if (got == 0)
            break;
        if (static_cast<unsigned char>(packet[0]) != TS_SYNC) {
            v.problem = "no sync byte at offset " + std::to_string(v.packets * TS_PACKET);
            return v;
        }
        if (got < TS_PACKET) {
            v.problem = "truncated packet at offset " + std::to_string(v.packets * TS_PACKET);
            return v;
        }
        v.packets++;
    }
    if (v.packets == 0)
        v.problem = "empty";
    return v;
}

void appendLog(const std::string &chunk, const Verdict &v)
{
    std::string log = vrl_path(testbed::PATH_TRMETER_LOG);
    FILE *f = std::fopen(log.c_str(), "a");
    if (!f) {
        std::perror(log.c_str());
        return;
    }
    if (v.problem.empty())
        std::fprintf(f, "%s packets=%zu ok\n", chunk.c_str(), v.packets);
    else
        std::fprintf(f, "%s packets=%zu bad: %s\n", chunk.c_str(), v.packets, v.problem.c_str());
    std::fclose(f);
}

} // namespace

} // namespace trmeter

int main(int argc, char **argv)
{
    using namespace trmeter;
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <chunk>\n", argv[0]);
        return 2;
    }
    Verdict v = checkTransportStream(argv[1]);
    appendLog(argv[1], v);
    return v.problem.empty() ? 0 : 1;
}
