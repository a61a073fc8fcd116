/* fuzz_flarc_archive - any bytes as a flash archive: directory, listing,
 * extraction of the first members and a small flash image. */
#include "flarc/archive.h"
#include "flarc/extract.h"
#include "flarc/flashimage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace flarc;

namespace {

constexpr int MEMBERS_TRIED = 3;

/* Keeps the tool's messages out of the fuzzer's log for one input. */
class Quiet {
public:
    Quiet() : out_(dup(1)), err_(dup(2))
    {
        fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    int out_, err_;
};

void empty_dir(const char *path)
{
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((std::string(path) + "/" + e->d_name).c_str());
        closedir(d);
    }
}

char work_dir[] = "/tmp/fuzz_flarc.XXXXXX";

void remove_work_dir()
{
    empty_dir("out");
    empty_dir("work");
    empty_dir(".");
    rmdir("out");
    rmdir("work");
    if (chdir("/") == 0)
        rmdir(work_dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* A private working directory: extraction writes into the current one.
     * Corpus paths given to the fuzzer must therefore be absolute. */
    if (!mkdtemp(work_dir) || chdir(work_dir) != 0)
        abort();
    atexit(remove_work_dir);
    mkdir("out", 0700);
    mkdir("work", 0700);
    setenv("TMPDIR", "work", 1);
    setenv("FLARC_KEY_MX40", "0123456789abcdef0011223344556677", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen("input.far", "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    {
        Quiet quiet;
        FlarcEntry entries[FLARC_MAX_ENTRIES];
        int count = 0;
        if (read_directory("input.far", entries, &count) == 0) {
            list_archive("input.far");
            for (int i = 0; i < count && i < MEMBERS_TRIED; i++)
                extract_member("input.far", entries, i, "out", 0);
            write_flash_image("input.far", "image.bin", 0, 4096, 0);
        }
    }
    empty_dir("out");
    empty_dir("work");
    return 0;
}
