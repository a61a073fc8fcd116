#include "fragment.h"

#include "algo/text.h"
#include "clib/xmldoc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace extractor {

namespace {

uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

/* NAL units of an Annex B stream (start codes of 3 or 4 bytes). */
std::vector<std::string> nalUnits(const std::string &s)
{
    std::vector<std::string> units;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    end--;
                units.push_back(s.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != std::string::npos && start < s.size())
        units.push_back(s.substr(start));
    return units;
}

struct Box {
    size_t start = 0, payload = 0, end = 0;
    char type[5] = "";
};

/* The next box in [off, limit); false at the end or on a fault (error set). */
bool nextBox(const uint8_t *d, size_t off, size_t limit, Box *b, std::string *error)
{
    if (off >= limit)
        return false;
    if (limit - off < 8) {
        *error = "truncated chunk: box header cut short";
        return false;
    }
    uint64_t size = be32(d + off);
    size_t header = 8;
    if (size == 1) {
        if (limit - off < 16) {
            *error = "truncated chunk: box header cut short";
            return false;
        }
        size = (uint64_t{be32(d + off + 8)} << 32) | be32(d + off + 12);
        header = 16;
    } else if (size == 0) {
        size = limit - off;
    }
    if (size < header) {
        *error = "garbage: bad box size";
        return false;
    }
    if (size > limit - off) {
        *error = "truncated chunk: box runs past the end";
        return false;
    }
    b->start = off;
    b->payload = off + header;
    b->end = off + static_cast<size_t>(size);
    std::memcpy(b->type, d + off + 4, 4);
    b->type[4] = '\0';
    return true;
}

bool attrText(XMLNODE *e, const char *name, std::string *out)
{
    char *v = e ? XMLDOC_GetAttributeCopy(e, name) : nullptr;
    if (!v)
        return false;
    *out = v;
    std::free(v);
    return true;
}

int attrInt(XMLNODE *e, const char *name)
{
    std::string t;
    return attrText(e, name, &t) ? std::atoi(t.c_str()) : 0;
}

} // namespace

bool hexBytes(const std::string &hex, std::string *out)
{
    if (hex.size() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    *out = std::move(bytes);
    return true;
}

bool avcConfigFromAnnexB(const std::string &annexB, std::string *avcC, std::string *error)
{
    std::vector<std::string> sps, pps;
    for (const std::string &nal : nalUnits(annexB)) {
        if (nal.empty())
            continue;
        int type = nal[0] & 0x1f;
        if (type == 7 && nal.size() >= 4 && nal.size() <= 0xffff)
            sps.push_back(nal);
        else if (type == 8 && nal.size() <= 0xffff)
            pps.push_back(nal);
    }
    if (sps.empty() || pps.empty()) {
        *error = "no SPS and PPS in CodecPrivateData";
        return false;
    }
    if (sps.size() > 31)
        sps.resize(31);
    if (pps.size() > 255)
        pps.resize(255);
    std::string c;
    c.push_back(1);            /* configurationVersion */
    c.push_back(sps[0][1]);    /* profile */
    c.push_back(sps[0][2]);    /* compatibility */
    c.push_back(sps[0][3]);    /* level */
    c.push_back(static_cast<char>(0xff)); /* 4-byte NAL lengths */
    c.push_back(static_cast<char>(0xe0 | sps.size()));
    auto put = [&](const std::string &nal) {
        c.push_back(static_cast<char>(nal.size() >> 8));
        c.push_back(static_cast<char>(nal.size() & 0xff));
        c += nal;
    };
    for (const std::string &s : sps)
        put(s);
    c.push_back(static_cast<char>(pps.size()));
    for (const std::string &p : pps)
        put(p);
    *avcC = std::move(c);
    return true;
}

bool smoothLevel(const std::string &manifest, int index, SmoothLevel *out, std::string *error)
{
    XMLDOC *doc = XMLDOC_New("manifest");
    char why[XMLDOC_ERRLEN] = "";
    bool ok = false;
    if (!XMLDOC_Open(doc, manifest.c_str(), why)) {
        *error = std::string("unreadable manifest: ") + why;
    } else {
        PLIST *levels = PLIST_New(10);
        XMLDOC_FindElements(doc, nullptr, "/SmoothStreamingMedia/StreamIndex/QualityLevel", levels);
        if (index < 0 || index >= PLIST_Num(levels)) {
            *error = "no quality level " + std::to_string(index) + " in the manifest";
        } else {
            XMLNODE *level = static_cast<XMLNODE *>(PLIST_Get(levels, index));
            XMLNODE *stream = XMLDOC_GetParent(level);
            XMLNODE *media = stream ? XMLDOC_GetParent(stream) : nullptr;
            SmoothLevel l;
            attrText(stream, "Type", &l.type);
            attrText(level, "FourCC", &l.fourcc);
            l.width = attrInt(level, "MaxWidth") ? attrInt(level, "MaxWidth") : attrInt(level, "Width");
            l.height = attrInt(level, "MaxHeight") ? attrInt(level, "MaxHeight") : attrInt(level, "Height");
            l.sampling_rate = attrInt(level, "SamplingRate");
            l.channels = attrInt(level, "Channels");
            std::string scale;
            if (attrText(media, "TimeScale", &scale) && std::atoll(scale.c_str()) > 0)
                l.timescale = std::atoll(scale.c_str());
            std::string hex;
            attrText(level, "CodecPrivateData", &hex);
            if (hex.empty())
                *error = "no CodecPrivateData for quality level " + std::to_string(index);
            else if (!hexBytes(hex, &l.codec_private))
                *error = "CodecPrivateData is not hex";
            else {
                *out = std::move(l);
                ok = true;
            }
        }
        PLIST_Free(levels, 0);
    }
    XMLDOC_Free(doc);
    return ok;
}

bool fragmentSamples(const uint8_t *d, size_t n, std::vector<Sample> *samples, std::string *error)
{
    samples->clear();
    Box moof, mdat, b;
    bool haveMoof = false, haveMdat = false;
    size_t off = 0;
    error->clear();
    while (nextBox(d, off, n, &b, error)) {
        if (!haveMoof && std::strcmp(b.type, "moof") == 0) {
            moof = b;
            haveMoof = true;
        } else if (haveMoof && !haveMdat && std::strcmp(b.type, "mdat") == 0) {
            mdat = b;
            haveMdat = true;
        }
        off = b.end;
    }
    if (!error->empty())
        return false;
    if (!haveMoof || !haveMdat) {
        *error = haveMoof ? "truncated chunk: no mdat after the moof" : "garbage: no moof box";
        return false;
    }
    /* first traf: tfhd defaults, then its truns */
    Box traf;
    bool haveTraf = false;
    for (off = moof.payload; nextBox(d, off, moof.end, &b, error); off = b.end)
        if (std::strcmp(b.type, "traf") == 0) {
            traf = b;
            haveTraf = true;
            break;
        }
    if (!haveTraf) {
        if (error->empty())
            *error = "garbage: no traf in the moof";
        return false;
    }
    uint64_t base = moof.start;
    uint32_t defDuration = 0, defSize = 0, defFlags = 0;
    size_t dataEnd = mdat.payload; /* where the next trun without an offset goes on */
    bool any = false;
    for (off = traf.payload; nextBox(d, off, traf.end, &b, error); off = b.end) {
        const uint8_t *p = d + b.payload;
        size_t len = b.end - b.payload;
        if (std::strcmp(b.type, "tfhd") == 0) {
            if (len < 8) {
                *error = "garbage: short tfhd";
                return false;
            }
            uint32_t flags = be32(p) & 0xffffff;
            size_t q = 8;
            auto take = [&](size_t bytes, uint64_t *v) {
                if (len < q + bytes)
                    return false;
                *v = bytes == 8 ? (uint64_t{be32(p + q)} << 32) | be32(p + q + 4) : be32(p + q);
                q += bytes;
                return true;
            };
            uint64_t v = 0;
            if ((flags & 0x1) && take(8, &v))
                base = v;
            if ((flags & 0x2) && !take(4, &v)) {
                *error = "garbage: short tfhd";
                return false;
            }
            if ((flags & 0x8) && take(4, &v))
                defDuration = static_cast<uint32_t>(v);
            if ((flags & 0x10) && take(4, &v))
                defSize = static_cast<uint32_t>(v);
            if ((flags & 0x20) && take(4, &v))
                defFlags = static_cast<uint32_t>(v);
        } else if (std::strcmp(b.type, "trun") == 0) {
            if (len < 8) {
                *error = "garbage: short trun";
                return false;
            }
            uint32_t flags = be32(p) & 0xffffff;
            uint32_t count = be32(p + 4);
            size_t q = 8;
            size_t pos = dataEnd;
            if (flags & 0x1) {
                if (len < q + 4) {
                    *error = "garbage: short trun";
                    return false;
                }
                int32_t rel = static_cast<int32_t>(be32(p + q));
                q += 4;
                int64_t at = static_cast<int64_t>(base) + rel;
                if (at < 0 || static_cast<uint64_t>(at) > n) {
                    *error = "garbage: trun data offset outside the fragment";
                    return false;
                }
                pos = static_cast<size_t>(at);
            }
            uint32_t firstFlags = defFlags;
            bool hasFirst = false;
            if (flags & 0x4) {
                if (len < q + 4) {
                    *error = "garbage: short trun";
                    return false;
                }
                firstFlags = be32(p + q);
                hasFirst = true;
                q += 4;
            }
            size_t per = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
            if (per > 0 && count > (len - q) / per) {
                *error = "garbage: trun sample table runs past its box";
                return false;
            }
            if (per == 0 && count > n) {
                *error = "garbage: trun sample count";
                return false;
            }
            for (uint32_t i = 0; i < count; i++) {
                Sample s;
                s.duration = defDuration;
                s.size = defSize;
                uint32_t sf = (i == 0 && hasFirst) ? firstFlags : defFlags;
                if (flags & 0x100) {
                    s.duration = be32(p + q);
                    q += 4;
                }
                if (flags & 0x200) {
                    s.size = be32(p + q);
                    q += 4;
                }
                if (flags & 0x400) {
                    sf = be32(p + q);
                    q += 4;
                }
                if (flags & 0x800)
                    q += 4;
                s.key = !(sf & 0x10000); /* sample_is_non_sync_sample */
                s.offset = pos;
                if (s.size > n - pos) {
                    *error = "truncated chunk: samples run past the end";
                    return false;
                }
                pos += s.size;
                samples->push_back(s);
            }
            dataEnd = pos;
            any = true;
        }
    }
    if (!error->empty())
        return false;
    if (!any) {
        *error = "garbage: no trun in the traf";
        return false;
    }
    return true;
}

} // namespace extractor
