/* mkflarc - builds a flash archive from files, for trying out flarc.
 *
 *   mkflarc [-k40|-k10|-k30] <archive> <file>[,option...] ...
 *
 * Options per file: name=<member name> (default: the file's base name),
 * descr=<text>, pack, encrypt, at=<flash address>, area=<flash size>;
 * numbers are hexadecimal with 0x, else decimal. Encryption takes the
 * model's key from the same settings as flarc. */
#include "flarc/archive_writer.h"
#include "flarc/extract.h"
#include "flarc/keys.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace mkflarc {

/* Archives in flarc's own format, by flarc's own writer. */
using namespace flarc;

namespace {

int usage()
{
    fprintf(stderr, "usage: mkflarc [-k40|-k10|-k30] <archive> <file>[,name=N][,descr=D][,pack]"
                    "[,encrypt][,at=ADDR][,area=SIZE] ...\n");
    return 2;
}

bool read_all(const std::string &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

/* "<file>,opt,opt=value" -> a member; false with a message on bad input. */
bool parse_member(const std::string &spec, FlarcMember *m)
{
    std::istringstream parts(spec);
    std::string file, opt;
    std::getline(parts, file, ',');
    if (!read_all(file, &m->data)) {
        fprintf(stderr, "mkflarc: cannot read %s\n", file.c_str());
        return false;
    }
    m->name = file.substr(file.find_last_of('/') + 1);
    while (std::getline(parts, opt, ',')) {
        std::string key = opt.substr(0, opt.find('='));
        std::string value = opt.find('=') == std::string::npos ? "" : opt.substr(opt.find('=') + 1);
        if (key == "name")
            m->name = value;
        else if (key == "descr")
            m->description = value;
        else if (key == "pack")
            m->packed = true;
        else if (key == "encrypt")
            m->encrypted = true;
        else if (key == "at")
            m->flash_begin = static_cast<uint32_t>(parse_number(value.c_str()));
        else if (key == "area")
            m->flash_size = static_cast<uint32_t>(parse_number(value.c_str()));
        else {
            fprintf(stderr, "mkflarc: unknown option %s\n", opt.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

} // namespace mkflarc

int main(int argc, char **argv)
{
    using namespace mkflarc;
    int arg = 1, keytype = FLARC_KEY_MX40;
    if (std::optional<int> option = arg < argc ? flarc_key_option(argv[arg]) : std::nullopt) {
        keytype = *option;
        arg++;
    }
    if (argc - arg < 2)
        return usage();
    const char *archive = argv[arg++];

    std::vector<FlarcMember> members;
    bool needs_key = false;
    for (; arg < argc; arg++) {
        FlarcMember m;
        if (!parse_member(argv[arg], &m))
            return 1;
        needs_key = needs_key || m.encrypted;
        members.push_back(std::move(m));
    }
    uint32_t key[4];
    std::string err;
    if (needs_key && !flarc_load_key(keytype, key, &err)) {
        fprintf(stderr, "mkflarc: %s\n", err.c_str());
        return 1;
    }
    if (!flarc_write_archive(archive, members, needs_key ? key : nullptr, &err)) {
        fprintf(stderr, "mkflarc: %s\n", err.c_str());
        return 1;
    }
    printf("%s: %zu members\n", archive, members.size());
    return 0;
}
