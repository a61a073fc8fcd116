/* fuzz_trmeter - one input judged as a chunk of transport stream, then its
 * second half as the continuation of its first (carried counters, PCR and
 * PTS), and every 184-byte slice fed to the section assembler as packet
 * payloads; the report is written out as JSON and as the log line. */
#include "trmeter/meter.h"
#include "trmeter/results.h"
#include "trmeter/ts.h"

using namespace trmeter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> in(data, size);
    ChunkReport whole = analyseChunk(in, nullptr);
    (void)toJson("fuzz.ts", whole);
    (void)logLine("fuzz.ts", whole);

    ChunkReport first = analyseChunk(in.first(size / 2), nullptr);
    ChunkReport next = analyseChunk(in.subspan(size / 2), &first.end);
    (void)next.readable();

    SectionAssembler sections;
    for (size_t i = 0; i < size; i += 184) {
        auto payload = in.subspan(i, std::min<size_t>(184, size - i));
        bool start = (payload[0] & 0x80) != 0;
        sections.feed(start, payload.subspan(1), [](const Section &s) {
            std::vector<PatProgram> programs;
            Pmt pmt;
            (void)sectionCrcOk(s);
            (void)parsePat(s, &programs);
            (void)parsePmt(s, &pmt);
        });
    }
    return 0;
}
