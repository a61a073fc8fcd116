/* status, metrics, thumb - the dashboard's programs under the document
 * tree's bin/, one binary installed under three names.
 *
 * Run by the web server as a program under /bin (or by hand), it answers
 * by the name it was started as (SCRIPT_NAME, else its own name):
 *   status    every engine's status documents as JSON for the dashboard page
 *   metrics   the same figures in the Prometheus text exposition format
 *   thumb     a channel's newest thumbnail (query engine=<n>&channel=<m>)
 *   history   a channel's recorded figures and incidents as JSON
 *             (query engine=<n>&channel=<m>[&since=<epoch seconds, or -seconds back>])
 *   incidents the recorded incidents as CSV ([engine=<n>][&channel=<m>][&since=...])
 *   availability  the share of rounds without alarm per channel and day, as CSV
 * Its standard output is the rest of an HTTP header and the body, nothing
 * else: diagnostics go to standard error. */
#include "dashboard/dashboard_paths.h"
#include "dashboard/history.h"
#include "dashboard/json_writer.h"
#include "dashboard/prometheus_writer.h"
#include "dashboard/status_reader.h"
#include "dashboard/thumbnail.h"
#include "debug/print.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>

namespace dashboard {

namespace {

std::string baseName(const char *path)
{
    std::string s = path ? path : "";
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

/* The answer's own stream. Standard output is pointed at standard error for
 * the rest of the run, so a library message printed on the way (a document
 * that vanished between listing and opening) never lands ahead of the
 * header, where it would break the answer for the web server or a scraper. */
FILE *g_answer = stdout;

void keepStdoutForTheAnswer()
{
    std::fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    if (fd < 0)
        return;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(f);
        return;
    }
    g_answer = f;
}

int answer(const char *type, const std::string &body, const char *cache = "no-cache", const std::string &extra = "")
{
    std::fprintf(g_answer,
                 "Content-Type: %s\r\n%sCache-Control: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                 type, extra.c_str(), cache, body.size());
    bool ok = std::fwrite(body.data(), 1, body.size(), g_answer) == body.size();
    return std::fflush(g_answer) == 0 && ok ? 0 : 1;
}

std::string readFile(const std::string &path)
{
    std::string data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

int thumb()
{
    const char *query = std::getenv("QUERY_STRING");
    std::optional<ThumbnailRequest> r = parseThumbnailQuery(query ? query : "");
    std::string image = r ? readFile(findThumbnail(r->engine, r->channel)) : "";
    if (image.empty())
        return answer("text/plain", "no thumbnail\n");
    return answer(imageType(std::string_view(image).substr(0, 8)), image, "max-age=600");
}

/* The recorded history: JSON for one channel, CSV exports for any. */
int historyAnswer(const std::string &name)
{
    const char *q = std::getenv("QUERY_STRING");
    HistoryRequest r = parseHistoryQuery(q ? q : "");
    std::time_t now = std::time(nullptr);
    std::time_t from = r.since ? (*r.since < 0 ? now + *r.since : static_cast<std::time_t>(*r.since))
                               : (name == "history" ? now - 3600 : 0);
    history::Db db = history::openForReading(vrl_path(PATH_HISTORY_DB));
    if (name == "history") {
        if (!r.engine || !r.channel)
            return answer("text/plain", "history needs engine=<n>&channel=<m>\n");
        return answer("application/json", history::historyJson(db.get(), *r.engine, *r.channel, from, now));
    }
    int e = r.engine.value_or(-1), c = r.channel.value_or(-1);
    std::string body = name == "incidents" ? history::incidentsCsv(db.get(), e, c, from, now)
                                           : history::availabilityCsv(db.get(), e, c, from, now);
    return answer("text/csv; charset=utf-8", body, "no-cache",
                  "Content-Disposition: attachment; filename=\"" + name + ".csv\"\r\n");
}

} // namespace

int run(const std::string &name)
{
    if (name == "status")
        return answer("application/json", toJson(readSnapshot(std::time(nullptr))));
    if (name == "metrics")
        return answer("text/plain; version=0.0.4; charset=utf-8", toMetrics(readSnapshot(std::time(nullptr))));
    if (name == "thumb")
        return thumb();
    if (name == "history" || name == "incidents" || name == "availability")
        return historyAnswer(name);
    std::fprintf(stderr, "Usage: run as status, metrics, thumb, history, incidents or availability (by that name or as "
                         "SCRIPT_NAME)\n");
    return 2;
}

} // namespace dashboard

int main(int, char **argv)
{
    set_report_level(0);
    dashboard::keepStdoutForTheAnswer();
    const char *script = std::getenv("SCRIPT_NAME");
    std::string name = dashboard::baseName(script && *script ? script : argv[0]);
    return dashboard::run(name);
}
