/* Headless Chromium loads a page of the document tree with its stylesheet,
 * script and images from ternhttpd; a script on the page reports what the
 * browser made of each resource and the content type it was sent with. */
#include "doc_tree.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "testenv.h"
#include "webs_process.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace webstest;

namespace {

// The report is written from the load event, when the stylesheet, the script and the images have
// been fetched or have failed; until then the element reads "pending". The XMLHttpRequests are
// synchronous, so the list is complete before it is joined and stored. An image counts as working
// when it is complete and has a natural width above 0, since a broken one is complete as well.
constexpr const char *PAGE = R"(<!DOCTYPE html>
<html><head>
<link rel="stylesheet" href="style.css">
<script src="app.js"></script>
</head><body>
<div id="probe"></div>
<img id="png" src="img.png"><img id="gif" src="img.gif"><img id="svg" src="img.svg">
<pre id="report">pending</pre>
<script>
window.addEventListener('load', function () {
  var lines = [];
  lines.push('css ' + getComputedStyle(document.getElementById('probe')).width);
  lines.push('script ' + (window.appLoaded === true));
  ['png', 'gif', 'svg'].forEach(function (id) {
    var img = document.getElementById(id);
    lines.push('image ' + id + ' ' + (img.complete && img.naturalWidth > 0));
  });
  ['page.html', 'style.css', 'app.js', 'img.png', 'img.gif', 'img.svg'].forEach(function (name) {
    var x = new XMLHttpRequest();
    x.open('GET', name, false);
    x.send();
    lines.push('type ' + name + ' ' + x.status + ' ' + x.getResponseHeader('Content-Type'));
  });
  document.getElementById('report').textContent = lines.join('\n');
});
</script>
</body></html>
)";

bool have_chromium() { return access("/usr/bin/chromium", X_OK) == 0; }

TEST(Browser, PageWithStylesheetScriptAndImages)
{
    REQUIRE_PRIVATE_IPC();
    if (!have_chromium())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    vrltest::TempRoot root;
    vrltest::TempDir work;
    make_doc_tree(work.path());
    vrltest::write_file(work.path() + "/cb/page.html", PAGE);
    vrltest::ServerApp app;
    ASSERT_TRUE(app.start());
    WebServer web;
    ASSERT_TRUE(web.start(work.path(), 0));

    vrltest::TempDir profile;
    // The browser gets a new profile directory, and timeout ends it after 90 seconds with a
    // non-zero status, so a hang fails the status check below. The virtual time budget, in
    // milliseconds, lets the page's load handler finish before the DOM is dumped.
    RunResult r = run({"timeout", "90", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                       "--no-first-run", "--disable-dev-shm-usage", "--user-data-dir=" + profile.path(),
                       "--virtual-time-budget=10000", "--dump-dom", web.url("/page.html")});
    ASSERT_EQ(r.status, 0) << r.out;
    size_t from = r.out.find("<pre id=\"report\">");
    ASSERT_NE(from, std::string::npos) << r.out;
    // The search for the closing tag starts at the opening one, so the count passed to substr is
    // the length of the report element.
    std::string report = r.out.substr(from, r.out.find("</pre>", from) - from);
    const char *expected[] = {
        "css 123px",
        "script true",
        "image png true",
        "image gif true",
        "image svg true",
        "type page.html 200 text/html",
        "type style.css 200 text/css",
        "type app.js 200 application/x-javascript",
        "type img.png 200 image/png",
        "type img.gif 200 image/gif",
        "type img.svg 200 image/svg+xml",
    };
    // These are substring matches, so a content type followed by a charset parameter would match
    // too.
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(report.find(line), std::string::npos) << report;
    }
    EXPECT_TRUE(web.alive());
}

} // namespace
