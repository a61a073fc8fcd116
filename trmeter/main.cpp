/* trmeter - judges one stored HLS chunk by the first and second priority
 * indicators of ETSI TR 101 290.
 *
 * Usage: trmeter <chunk>
 *        trmeter --json <chunk>
 *
 * The engine runs the first form on every stored chunk of a channel with
 * etr set and ignores the exit status. For the engine's own work files
 * (ott<N>/ott_ch_<id>_<profile>.ts) the judgement goes into the channel's
 * analysis document (source "transport"), continuing from the previous
 * chunk of the profile when the sequence numbers follow on; every run
 * appends one line to the log. --json prints the chunk's figures, judged
 * alone, and touches nothing.
 *
 * Exit status 0 for a readable transport stream, 1 otherwise, 2 on usage. */
#include "trmeter/meter.h"
#include "trmeter/results.h"
#include "trmeter/trmeter_paths.h"

#include "engine/engine_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trmeter {

namespace {

/* The chunk's bytes, mapped rather than copied: the analysis reads each
 * byte once, and a copy would cost more than the analysis itself. */
class Chunk {
public:
    bool open(const std::string &path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st{};
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok && st.st_size > 0) {
            void *p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p == MAP_FAILED) {
                ok = false;
            } else {
                data_ = static_cast<const uint8_t *>(p);
                size_ = size_t(st.st_size);
            }
        }
        int saved = errno;
        close(fd);
        errno = saved;
        return ok;
    }
    ~Chunk()
    {
        if (data_)
            munmap(const_cast<uint8_t *>(data_), size_);
    }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

void appendLog(const std::string &line)
{
    std::string log = vrl_path(PATH_TRMETER_LOG);
    FILE *f = std::fopen(log.c_str(), "a");
    if (!f) {
        std::fprintf(stderr, "trmeter: %s: %s\n", log.c_str(), std::strerror(errno));
        return;
    }
    std::fputs(line.c_str(), f);
    std::fclose(f);
}

/* Judges an engine work file as the next chunk of its profile and records it. */
ChunkReport judgeInPlace(const ChunkId &id, std::span<const uint8_t> data)
{
    std::optional<long long> sequence = statusSequence(id);
    std::string state_path = vrl_pathf(PATH_TRMETER_STATE_FMT, id.engine, id.channel, id.profile);
    ProfileState state = readState(state_path);
    Continuation c = continuationOf(state, sequence);
    ChunkReport r = analyseChunk(data, c.sequel == Sequel::Next ? &state.carry : nullptr);

    std::string doc_path = vrl_pathf(PATH_OTT_ANALYSIS_FMT, id.engine, id.channel, SOURCE_NAME);
    std::string error;
    analysis::Document doc;
    if (auto old = analysis::read(doc_path, &error))
        doc = std::move(*old);
    doc.engine = id.engine;
    doc.channel = id.channel;
    record(doc, id.profile, sequence.value_or(0), r, c, state, std::time(nullptr));
    if (!analysis::write(doc_path, doc, &error))
        std::fprintf(stderr, "trmeter: %s\n", error.c_str());
    if (!writeState(state_path, state, &error))
        std::fprintf(stderr, "trmeter: %s\n", error.c_str());
    return r;
}

} // namespace

} // namespace trmeter

int main(int argc, char **argv)
{
    using namespace trmeter;
    bool json = argc == 3 && std::strcmp(argv[1], "--json") == 0;
    if ((argc != 2 && !json) || (argc == 2 && std::strncmp(argv[1], "--", 2) == 0)) {
        std::fprintf(stderr, "Usage: %s [--json] <chunk>\n", argv[0]);
        return 2;
    }
    std::string chunk = argv[argc - 1];
    Chunk file;
    if (!file.open(chunk)) {
        if (json) {
            std::fprintf(stderr, "trmeter: %s: %s\n", chunk.c_str(), std::strerror(errno));
            return 1;
        }
        appendLog(chunk + " packets=0 bad: cannot open\n");
        return 1;
    }
    std::span<const uint8_t> data = file.bytes();
    if (json) {
        ChunkReport r = analyseChunk(data, nullptr);
        std::fputs(toJson(chunk, r).c_str(), stdout);
        return r.readable() ? 0 : 1;
    }
    std::optional<ChunkId> id = chunkIdOf(chunk);
    ChunkReport r = id ? judgeInPlace(*id, data) : analyseChunk(data, nullptr);
    appendLog(logLine(chunk, r));
    return r.readable() ? 0 : 1;
}
