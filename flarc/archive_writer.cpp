/* archive_writer.cpp - stores members and lays out flash archives. */
#include "flarc/archive_writer.h"

#include "algo/crc.h"
#include "algo/crypt.h"
#include "flarc/codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace flarc {

bool flarc_store_member(const FlarcMember &m, const uint32_t *key, FlarcStored *out, std::string *err)
{
    auto fail = [&](const std::string &why) {
        if (err)
            *err = m.name + ": " + why;
        return false;
    };
    if (m.name.empty() || m.name.size() > FLARC_NAME_MAX)
        return fail("a name needs 1 to 20 characters");
    if (m.description.size() > FLARC_DESCR_MAX)
        return fail("a description has at most 20 characters");
    if (m.data.size() > UINT32_MAX)
        return fail("too large");
    if (m.encrypted && !key)
        return fail("encryption needs a key");

    FlarcStored s;
    s.entry.plain_size = static_cast<uint32_t>(m.data.size());
    s.entry.check_value = crc_mpeg_shifted(m.data.data(), m.data.size());
    s.entry.encrypted = m.encrypted ? 1 : 0;
    s.entry.packed = m.packed ? 1 : 0;
    s.entry.name = m.name;
    s.entry.description = m.description;
    s.entry.flash_begin = m.flash_begin;
    s.entry.flash_size = m.flash_size;
    if (m.packed) {
        CodecStatus status = codec_pack(m.data, s.data);
        if (status != CodecStatus::Ok)
            return fail(codec_status_text(status));
    } else {
        s.data = m.data;
    }
    /* Only whole blocks are enciphered; a tail under 8 bytes stays clear. */
    if (m.encrypted)
        encrypt_buffer(s.data.data(), s.data.size() / 8 * 8, key);
    if (s.data.size() > UINT32_MAX)
        return fail("stored form too large");
    s.entry.stored_size = static_cast<uint32_t>(s.data.size());
    *out = std::move(s);
    return true;
}

std::vector<uint8_t> flarc_layout(const std::vector<FlarcStored> &members)
{
    std::vector<uint8_t> out(FLARC_HEADER, FLARC_HEADER + FLARC_HEADER_LEN);
    for (const auto &m : members) {
        uint8_t raw[FLARC_ENTRY_LEN];
        flarc_entry_encode(m.entry, raw);
        out.insert(out.end(), raw, raw + sizeof raw);
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    return out;
}

bool flarc_write_bytes(const char *path, const std::vector<uint8_t> &bytes, std::string *err)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        if (err)
            *err = std::string("cannot create ") + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok && err)
        *err = std::string("cannot write ") + path;
    return ok;
}

bool flarc_write_archive(const char *path, const std::vector<FlarcMember> &members,
                        const uint32_t *key, std::string *err)
{
    std::vector<FlarcStored> stored(members.size());
    for (size_t i = 0; i < members.size(); i++)
        if (!flarc_store_member(members[i], key, &stored[i], err))
            return false;
    return flarc_write_bytes(path, flarc_layout(stored), err);
}

} // namespace flarc
