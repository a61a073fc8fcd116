/* unique_file.h - the owning handle for a stdio stream.
 *
 * Every program holds the files it opens in a UniqueFile, so a stream is
 * closed on every path out of a function, early returns included. A null
 * handle (a failed fopen) is fine to drop. Code that must see the result of
 * fclose (a written file whose last buffer may fail to flush) calls
 * release() and closes the stream itself. */
#pragma once

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

using UniqueFile = std::unique_ptr<FILE, FileCloser>;
