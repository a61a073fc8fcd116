/* doc_tree.h - a small document tree for the server tests: pages, a
 * stylesheet, a script, images, a directory with an index, a FIFO, a
 * device node, and a secret beside the tree that must never be served. */
#pragma once

#include "testenv.h"

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace webstest {

/* 1x1 images. */
inline const std::string PNG_1X1(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae" "B`\x82",
    70);
inline const std::string GIF_1X1("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;",
                                 43);
inline const std::string SVG_IMAGE =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"><rect width=\"2\" height=\"2\"/></svg>";

/* Fills workdir with "cb/..." and "secret.txt"; answers whether the device
 * node could be made (it needs root). */
inline bool make_doc_tree(const std::string &workdir)
{
    using vrltest::write_file;
    write_file(workdir + "/secret.txt", "SECRET");
    write_file(workdir + "/cb/index.html", "<html><body>home</body></html>");
    write_file(workdir + "/cb/style.css", "#probe { width: 123px; }");
    write_file(workdir + "/cb/app.js", "window.appLoaded = true;");
    write_file(workdir + "/cb/data.json", "{\"a\":1}");
    write_file(workdir + "/cb/notes.txt", "plain text");
    write_file(workdir + "/cb/img.png", PNG_1X1);
    write_file(workdir + "/cb/img.gif", GIF_1X1);
    write_file(workdir + "/cb/img.svg", SVG_IMAGE);
    write_file(workdir + "/cb/images/thumbs/t.jpg", SVG_IMAGE);
    write_file(workdir + "/cb/help/index.html", "help page");
    write_file(workdir + "/cb/save_progress.html", "update in progress");
    write_file(workdir + "/cb/bin/x", "not run");
    mkfifo((workdir + "/cb/fifo.html").c_str(), 0644);
    return mknod((workdir + "/cb/null.html").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
}

} // namespace webstest
