/* fuzz_f4f_convert - a whole fragment conversion as f4fconv does it, to a
 * memory stream. The first input byte gives the metadata length, the
 * metadata follows, the rest is the fragment. A moof box, when present,
 * goes through the movie fragment parser too. */
#include "f4f/box.h"
#include "f4f/convert.h"
#include "f4f/moof.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace f4f;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The box search and tag loop trace every step on standard output. */
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t metaLength = std::min<size_t>(data[0], size - 1);
    const uint8_t *metadata = data + 1;
    std::vector<uint8_t> fragment(data + 1 + metaLength, data + size);

    long moof = FindTopHeader(fragment.data(), fragment.size(), "moof");
    if (moof >= 0) {
        MovieFragment m{};
        if (ParseMovieFragment(fragment.data() + moof, fragment.size() - size_t(moof), &m) > long(fragment.size()))
            std::abort();
    }
    long mdat = FindTopHeader(fragment.data(), fragment.size(), "mdat");
    if (mdat < 0)
        return 0;

    char *buffer = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&buffer, &length);
    WriteFlvFile(fragment.data() + mdat, fragment.size() - size_t(mdat), metadata, metaLength, out);
    std::fclose(out);
    std::free(buffer);
    return 0;
}
