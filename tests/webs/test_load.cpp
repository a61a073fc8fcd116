/* ternhttpd under concurrent load: many clients at once for static files
 * and dynamic requests, more connections than workers. Every reply must be
 * whole and right; a ThreadSanitizer build of the server must report
 * nothing (its reports go to files that must not appear). */
#include "doc_tree.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "testenv.h"
#include "webs_process.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace webstest;

namespace {

std::vector<std::string> sanitizer_reports(const std::string &dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("san.", 0) == 0)
                found.push_back(vrltest::read_file(dir + "/" + name));
        }
        closedir(d);
    }
    return found;
}

TEST(Load, ConcurrentClientsGetWholeReplies)
{
    REQUIRE_PRIVATE_IPC();
    vrltest::TempRoot root;
    vrltest::TempDir work;
    make_doc_tree(work.path());
    std::string big;
    for (int i = 0; big.size() < 5000000; i++)
        big += std::to_string(i) + ",";
    vrltest::write_file(work.path() + "/cb/big.txt", big);
    vrltest::TempDir reports;
    std::string log = reports.path() + "/san";
    vrltest::ServerApp app;
    ASSERT_TRUE(app.start());
    WebServer web;
    ASSERT_TRUE(web.start(work.path(), 0, {"TSAN_OPTIONS=log_path=" + log, "ASAN_OPTIONS=log_path=" + log}));

    struct Batch {
        const char *name;
        std::string request;
        int parallel;
        std::string body; /* what follows the header */
        std::string prefix; /* of every reply */
    } batches[] = {
        {"static", "GET /help HTTP/1.0\r\n\r\n", 24, "help page", "HTTP/1.0 200 OK\r\n"},
        {"large static", "GET /big.txt HTTP/1.0\r\n\r\n", 6, big, "HTTP/1.0 200 OK\r\n"},
        {"dynamic", "GET /extractor/load?x=1 HTTP/1.0\r\n\r\n", 12, "", "HTTP/1.0 200 OK\r\nAccept-Charset: utf-8\n"},
        {"not found", "GET /none.html HTTP/1.0\r\n\r\n", 12, "", "HTTP/1.0 404 Not Found\r\n"},
    };
    /* The batches run at the same time, from separate clients. */
    std::vector<RawResult> results(std::size(batches));
    std::vector<std::thread> clients;
    for (size_t b = 0; b < std::size(batches); b++)
        clients.emplace_back([&, b] {
            results[b] = raw_request(web.port(), batches[b].request, {"--timeout", "60"}, batches[b].parallel);
        });
    for (auto &c : clients)
        c.join();

    for (size_t b = 0; b < std::size(batches); b++) {
        const Batch &batch = batches[b];
        SCOPED_TRACE(batch.name);
        ASSERT_EQ(results[b].replies.size(), static_cast<size_t>(batch.parallel));
        for (int i = 0; i < batch.parallel; i++) {
            const std::string &reply = results[b].replies[static_cast<size_t>(i)];
            EXPECT_EQ(results[b].states[static_cast<size_t>(i)], "closed");
            EXPECT_EQ(reply.rfind(batch.prefix, 0), 0u) << reply.substr(0, 200);
            if (!batch.body.empty()) {
                size_t at = reply.find("\r\n\r\n");
                EXPECT_TRUE(at != std::string::npos && reply.compare(at + 4, std::string::npos, batch.body) == 0)
                    << batch.name << " reply " << i << " differs";
            }
            if (std::string(batch.name) == "dynamic") {
                EXPECT_NE(reply.find("request(15)=/extractor/load\n"), std::string::npos) << reply.substr(0, 300);
            }
        }
    }
    EXPECT_TRUE(web.alive());
    web.stop();
    for (const std::string &report : sanitizer_reports(reports.path()))
        ADD_FAILURE() << report;
}

} // namespace
