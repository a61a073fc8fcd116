/* main.cpp - flarc: list, validate and extract flash archives, write flash
 * images. Exit status 0 on success, 255 (-1) on failure. */
#include "flarc/archive.h"
#include "flarc/extract.h"
#include "flarc/flashimage.h"
#include "flarc/keys.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace flarc {

namespace {

constexpr int FAILURE = -1;

int usage()
{
    static const char *const lines[] = {
        "\tflarc -e <ar> --all [-p <path>] [-kkey]    : Extract all files",
        "\tflarc -e <ar> -f <file> [-p <path>] [-kkey]: Extract <file>",
        "\tflarc -l <ar>                              : List files in archive",
        "\tflarc -v <ar>                              : Returns 0 iff archive seems valid",
        "\tflarc -b <ar> <fstart> <fsize> <file> [-kkey]: Writes binary flash image to <file>",
        "",
        "\tFLAGS:  -e:encrypt  -z:zip  -d:add description   -p:save to folder instead of cwd",
        "\t        -kkey:use <key> for -a, -e and -b, where <key> is one of",
        "\t        40 (MX40), 10 (MX10) or 30 (MX30)",
        "\tPARAMS: <fbeg>:where to save file in flash   <fsz>:available flash for file",
        "\tPARAMS: <fstart>:start of flash address  <fsize>:size of flash in bytes",
        "\tIf <ar> contains wildcards, then first archive that matches is used",
        "Returns 0 on success otherwise -1",
        "",
    };
    for (const char *line : lines)
        printf("%s\n", line);
    return FAILURE;
}

int status(int result)
{
    return result == 0 ? 0 : FAILURE;
}

/* -e <ar> then, in any order: -f <name>, --all, -p <dir>, a key option.
 * Later options override earlier ones; other words are skipped. */
int extract_command(int argc, char **argv)
{
    bool chosen = false, all = false;
    std::string member, outdir;
    int keytype = 0;
    for (int i = 3; i < argc; i++) {
        if (std::optional<int> key = flarc_key_option(argv[i])) {
            keytype = *key;
        } else if (!strcmp(argv[i], "--all")) {
            chosen = all = true;
        } else if (!strcmp(argv[i], "-f") && i + 1 < argc) {
            chosen = true;
            all = false;
            member = argv[++i];
        } else if (!strcmp(argv[i], "-p") && i + 1 < argc) {
            outdir = argv[++i];
        }
    }
    if (!chosen || (!all && member.empty()))
        return usage();
    std::string archive = resolve_archive(argv[2]);
    return status(extract_members(archive.c_str(), all ? "" : member.c_str(), outdir.c_str(), keytype));
}

/* -b <ar> <start> <size> <file> [key option] */
int image_command(int argc, char **argv)
{
    int keytype = 0;
    if (argc == 7)
        keytype = flarc_key_option(argv[6]).value_or(FLARC_KEY_MX40);
    std::string archive = resolve_archive(argv[2]);
    uint32_t start = static_cast<uint32_t>(parse_number(argv[3]));
    uint32_t size = static_cast<uint32_t>(parse_number(argv[4]));
    return status(write_flash_image(archive.c_str(), argv[5], start, size, keytype));
}

} // namespace

} // namespace flarc

int main(int argc, char **argv)
{
    using namespace flarc;
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "-l" && argc == 3)
        return status(list_archive(resolve_archive(argv[2]).c_str()));
    if (cmd == "-v" && argc == 3)
        return status(validate_archive(resolve_archive(argv[2]).c_str()));
    if (cmd == "-e")
        return extract_command(argc, argv);
    if (cmd == "-b" && (argc == 6 || argc == 7))
        return image_command(argc, argv);
    return usage();
}
