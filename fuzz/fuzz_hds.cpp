/* fuzz_hds.cpp - libFuzzer target for the F4M manifest reader and the
 * fragment choice.
 *
 * The input is a channel manifest. Every description it yields is stored in
 * a channel's profile as the handler would, its inline bootstrap decoded
 * and used to choose a fragment, first live-style and then on demand for a
 * few rounds. The input bytes are also offered as a bootstrap box of their
 * own, so the choice sees boxes that did not come through Base64. */
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base64.h"
#include "channel.h"
#include "debug/print.h"
#include "hds.h"

#include <utility>

using namespace livemon;

namespace {

void choose(const std::vector<uint8_t> &box, const char *url)
{
    profile p{};
    for (int round = 0; round < 3; round++) {
        setString(&p.url, url);
        chooseHdsFragment(box.data(), box.size(), &p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The manifest reader prints some findings on standard output, Mini-XML
     * its syntax errors on standard error. */
    static bool quiet = (set_report_level(0), std::freopen("/dev/null", "w", stdout),
                         mxmlSetErrorCallback([](const char *) {}), true);
    (void)quiet;
    choose(std::vector<uint8_t>(data, data + size), "http://o/s");

    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f)
        return 0;
    F4mDocument doc;
    doc.load(f);
    std::fclose(f);
    mxml_node_t *root = doc.manifest();
    if (!root)
        return 0;
    readHdsMediaList(root, "http://origin/live/manifest.f4m", [](profile *d) {
        profile p{};
        setString(&p.url, d->url.c_str());
        setString(&p.bootstrapUrl, d->bootstrapUrl.c_str());
        p.bootstrapB64 = std::move(d->bootstrapB64);
        d->bootstrapB64.reset();
        if (p.bootstrapB64)
            choose(base64Decode(p.bootstrapB64->c_str()), p.url.c_str());
        if (d->metadataB64)
            base64Decode(d->metadataB64->c_str());
    });
    return 0;
}
