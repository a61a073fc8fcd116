#include "external.h"
#include "testenv.h"

#include <gtest/gtest.h>

using namespace livemon;

namespace {

TEST(RunExternal, PassesArgumentsVerbatimAndReportsHowItEnded)
{
    vrltest::TempDir dir;
    std::string out = dir.path() + "/out";
    /* A file name that a shell would run as a second command stays one argument. */
    std::string odd = dir.path() + "/a b;touch " + dir.path() + "/pwned";
    vrltest::write_file(odd, "x");

    EXPECT_EQ(runExternal({"/bin/cp", odd, out}), 0);
    EXPECT_EQ(vrltest::read_file(out), "x");
    EXPECT_FALSE(vrltest::file_exists(dir.path() + "/pwned"));

    struct Case {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
        {{dir.path() + "/no-such-program"}, 127},
        {{"trmeter"}, 127}, /* no PATH search: a bare name is not found */
    };
    for (const Case &c : cases)
        EXPECT_EQ(runExternal(c.argv), c.status) << c.argv[0];
}

} // namespace
