/* engine.cpp - livemon start-up, signals, privilege drop and round loop. */
#include "engine.h"

#include "channel.h"
#include "channels.h"
#include "chunks.h"
#include "engine_context.h"
#include "handlers.h"
#include "http.h"
#include "status.h"
#include "urls.h"

#include "debug/print.h"
#include "engine_paths.h"
#include "system/sig.h"
#include "system/timeutil.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <system_error>
#include <unistd.h>

namespace livemon {

namespace {

constexpr const char *ENGINE_USER = "mx30";

/* The engine's lock path as the SIGUSR2 handler sees it: set once the
 * path is formed, before the handler can need it. */
std::atomic<const char *> g_signalLockPath{nullptr};

void formLockPath(Engine &eng)
{
    std::string path = vrl_pathf(PATH_OTT_LOCK_FMT, eng.engineNo);
    setText(eng.lockPath, sizeof eng.lockPath, path.c_str());
    g_signalLockPath.store(eng.lockPath);
}

/* Async-signal-safe "Got signal %d\n". */
void writeGotSignal(int sig)
{
    char msg[32] = "Got signal ";
    size_t n = std::strlen(msg);
    char digits[12];
    int d = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && d < 11);
    while (d)
        msg[n++] = digits[--d];
    msg[n++] = '\n';
    ssize_t w = write(STDOUT_FILENO, msg, n);
    (void)w;
}

void onUserSignal(int sig)
{
    int saved = errno;
    if (get_report_level() >= 1)
        writeGotSignal(sig);
    if (sig == SIGUSR2) {
        const char *lockPath = g_signalLockPath.load();
        int fd = lockPath ? open(lockPath, O_WRONLY | O_CREAT | O_NOCTTY, 0666) : -1;
        if (fd >= 0) {
            futimens(fd, nullptr);
            close(fd);
        }
        _exit(1);
    }
    errno = saved;
}

/* Both handlers, unless whoever started us ignores SIGUSR1. */
void installUserSignals()
{
    struct sigaction old {};
    if (sigaction(SIGUSR1, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction sa {};
    sa.sa_handler = onUserSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
}

/* Whole seconds of the monotonic clock. Rounds are timed on it, never on
 * the wall clock, which the appliance sets itself and may step back. */
long roundClockSeconds()
{
    int64_t s = monotonic_secs();
    if (s < 0)
        ASSERT_FAIL("clock_gettime fails");
    return static_cast<long>(s);
}

/* One whole second of the monotonic clock, also when a signal interrupts it. */
void sleepOneSecond()
{
    struct timespec left = {1, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

ChannelType detectedType(const char *path)
{
    if (isHlsManifest(path))
        return ChannelType::Hls;
    if (isSmoothManifest(path))
        return ChannelType::Smooth;
    if (isHdsManifest(path))
        return ChannelType::Hds;
    if (isDashManifest(path))
        return ChannelType::Dash;
    return ChannelType::Unknown;
}

HandlerResult runHandler(Engine &eng, channel *ch, ChannelType type)
{
    switch (type) {
    case ChannelType::Hls:
        return processHlsChannel(eng, ch);
    case ChannelType::Smooth:
        return processSmoothChannel(eng, ch);
    case ChannelType::Hds:
        return processHdsChannel(eng, ch);
    case ChannelType::Rtmp:
        return processRtmpChannel(eng, ch);
    case ChannelType::Dash:
        return processDashChannel(eng, ch);
    default:
        return HandlerResult::Continue;
    }
}

/* Waits out the rest of the round in one-second steps; a changed channel
 * list ends the wait at once. */
void waitOutRound(Engine &eng, int elapsed)
{
    int steps = eng.sleepTime - elapsed;
    for (int i = 0; i < steps; i++) {
        eng.roundTime++;
        sleepOneSecond();
        if (reloadChannelList(eng))
            break;
    }
}

/* Integer part of a chunk duration as round time, clamped to 19 s. The
 * duration comes from a playlist, so it may be huge, infinite or NaN: it is
 * clamped in floating point before anything converts it. */
int realtimeRoundTime(float chunklength)
{
    double whole = std::trunc(static_cast<double>(chunklength));
    if (std::isnan(whole) || whole > MAX_REALTIME_ROUND_TIME) {
        int shown = std::isnan(whole) || whole >= INT_MAX ? INT_MAX : static_cast<int>(whole);
        std::fprintf(stderr, "Clamping round time down to %d! %d is too much!\n", MAX_REALTIME_ROUND_TIME, shown);
        return MAX_REALTIME_ROUND_TIME;
    }
    return whole < INT_MIN ? INT_MIN : static_cast<int>(whole);
}

void writeAllStatus(Engine &eng)
{
    for (const ChannelPtr &ch : eng.channels)
        if (ch)
            writeStatus(eng, ch.get(), STATUS_IDLE);
}

} // namespace

void PrintTo(HandlerResult result, std::ostream *os)
{
    *os << (result == HandlerResult::Continue ? "Continue" : "ListReloaded");
}

void detectChannelType(Engine &eng, int id)
{
    ASSERT(id >= 0 && id < MAX_CHANNELS);
    channel *ch = eng.channelAt(id);
    if (!ch)
        return;
    if (ch->type == ChannelType::Rtmp) {
        report2("Chantype = %d\n", static_cast<int>(ChannelType::Rtmp));
        return;
    }
    if (!ch->url)
        return; /* taken up without an address: nothing to fetch */
    std::string body = vrl_pathf(PATH_OTT_CH_MF_FMT, eng.engineNo, id);
    std::string header = vrl_pathf(PATH_OTT_CH_HTTP_FMT, eng.engineNo, id);
    FetchResult r = fetch(eng, {.url = ch->url->c_str(),
                                .timeout = MANIFEST_TIMEOUT,
                                .bodyPath = body.c_str(),
                                .headerPath = header.c_str(),
                                .maxSize = ch->maxManifestSize,
                                .effectiveUrl = &*ch->url});
    keepFetchError(r, ch);
    if (r.received()) {
        ch->type = detectedType(body.c_str());
        if (ch->type == ChannelType::Unknown)
            setChannelError(ch, OTT_ERR_FORMAT, OTT_TXT_UNKNOWN_FORMAT);
        report2("Chantype = %d\n", static_cast<int>(ch->type));
    }
    unlink(body.c_str());
}

HandlerResult processChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    report1("\n--- %s ---\n", ch->name);
    if (!ch->url) {
        /* Listed without an address: nothing to poll. */
        report1("%s\n", OTT_TXT_NO_ADDRESS);
        setChannelError(ch, OTT_ERR_TRANSFER, OTT_TXT_NO_ADDRESS);
        ch->profile_count = -1;
        return HandlerResult::Continue;
    }
    int id = ch->id;
    detectChannelType(eng, id);
    ChannelType type = ch->type;
    if (type == ChannelType::Unknown) {
        report1("Unknown type for channel\n");
        ch->profile_count = -1;
        return HandlerResult::Continue;
    }
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= CHANNEL_TYPE_COUNT) {
        report1("Channeltype wrong, this should not happen!\n");
        return HandlerResult::Continue;
    }
    HandlerResult result = runHandler(eng, ch, type);
    /* ListReloaded is followed by the take-up (runChannel), which leaves
     * every channel without profiles: nothing to post-process. */
    if (type != ChannelType::Smooth && result == HandlerResult::Continue)
        postProcessChannel(eng, ch);
    return result;
}

HandlerResult runChannel(Engine &eng, int id)
{
    channel *ch = eng.channelAt(id);
    if (!ch)
        return HandlerResult::Continue;
    HandlerResult result = processChannel(eng, ch);
    if (result != HandlerResult::ListReloaded)
        return result;
    /* The handler has let go of its record: the list is taken up now,
     * before any further request, and may free it. A DASH channel's
     * document then shows its round ended, for the record the list left
     * in the slot (a dropped channel's files are gone and stay gone). */
    bool dash = ch->type == ChannelType::Dash;
    if (reloadChannelList(eng) == 1 && dash && eng.channelAt(id))
        writeStatus(eng, eng.channelAt(id), STATUS_IDLE);
    return result;
}

void clearEngineState(Engine &eng)
{
    std::error_code ec;
    std::filesystem::remove_all(vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo), ec);
    for (int id = 0; id < MAX_CHANNELS; id++)
        dropChannelSlot(eng, id);
    std::string lock = vrl_pathf(PATH_OTT_LOCK_FMT, eng.engineNo);
    if (unlink(lock.c_str()) != 0 && errno != ENOENT)
        perror("livemon: Unable to remove stale lock file");
}

int makeStateDir(const Engine &eng)
{
    std::string dir = vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo);
    if (mkdir(dir.c_str(), 0777) == 0)
        return 0;
    int error = errno;
    struct stat st;
    /* A directory that could not be removed before is still usable. */
    if (error == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return error;
}

namespace {

/* Without its directory every work file fails round after round, with
 * messages that do not say why; the operator gets the reason once. The
 * parents are not made: a missing /var/opt/vrl is a broken installation or
 * an unmounted partition, and after the privilege drop they could not be
 * made there anyway. */
bool stateDirReady(const Engine &eng)
{
    int error = makeStateDir(eng);
    if (error == 0)
        return true;
    std::string dir = vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo);
    std::fprintf(stderr, "livemon: Unable to create state directory %s: %s\n", dir.c_str(), std::strerror(error));
    syslog(LOG_ERR, "Unable to create state directory %s: %s", dir.c_str(), std::strerror(error));
    return false;
}

} // namespace

void dropPrivileges()
{
    errno = 0;
    struct passwd *pw = getpwnam(ENGINE_USER);
    if (!pw) {
        syslog(LOG_ERR, "Unable to drop privileges. Unable to find user %s: %m", ENGINE_USER);
        return;
    }
    uid_t uid = pw->pw_uid;
    errno = 0;
    struct group *gr = getgrnam(ENGINE_USER);
    if (!gr) {
        syslog(LOG_ERR, "Unable to drop group privileges. Unable to find group %s: %m", ENGINE_USER);
    } else {
        gid_t gid = gr->gr_gid;
        /* Root's supplementary groups must not survive the switch. */
        if (geteuid() == 0)
            setgroups(1, &gid);
        if (setgid(gid) != 0)
            syslog(LOG_ERR, "Unable to switch to group %s: %m", ENGINE_USER);
    }
    if (setuid(uid) != 0)
        syslog(LOG_ERR, "Unable to switch to user %s: %m", ENGINE_USER);
}

void settleRoundTime(Engine &eng)
{
    bool vod = false;
    if (eng.realtimeConfigured == 1) {
        report4("We are in realtime mode in the config, lets see if we have a VOD stream here\n");
        bool anyChannel = false;
        for (const ChannelPtr &ch : eng.channels) {
            if (!ch)
                continue;
            anyChannel = true;
            if (ch->profiles[0] && ch->profiles[0]->streamtype == StreamType::Vod) {
                report4("Found VOD, falling back to normal mode\n");
                eng.realtimeActive = 0;
                vod = true;
                break;
            }
        }
        if (!vod && anyChannel)
            eng.realtimeActive = 1;
    }
    if (!vod && eng.inRealtimeMode()) {
        report4("We are in realtime mode, trying to find suitable roundtime\n");
        for (const ChannelPtr &ch : eng.channels) {
            if (!ch || !ch->profiles[0])
                continue;
            eng.sleepTime = realtimeRoundTime(ch->profiles[0]->chunklength);
            break;
        }
    }
    if (eng.sleepTime < MIN_ROUND_TIME) {
        std::fprintf(stderr, "Roundtime of %d does not make sense. Setting it to %d.\n", eng.sleepTime,
                     MIN_ROUND_TIME);
        eng.sleepTime = MIN_ROUND_TIME;
    }
}

void runRound(Engine &eng)
{
    int r = eng.roundcount++;
    report1("Round %d\n", r);
    reloadChannelList(eng);
    long t0 = roundClockSeconds();
    for (int id = 0; id < MAX_CHANNELS; id++)
        if (runChannel(eng, id) == HandlerResult::ListReloaded)
            break;
    int elapsed = static_cast<int>(roundClockSeconds() - t0);
    eng.roundTime = elapsed;
    settleRoundTime(eng);
    report4("Sleep time is %d current roundtime is %d\n", eng.sleepTime, elapsed);
    if (elapsed < eng.sleepTime)
        waitOutRound(eng, elapsed);
    writeAllStatus(eng);
}

int livemonMain(int argc, char **argv)
{
    Engine eng;
    /* The handler must not see the path once eng is gone. */
    struct LockPathGuard {
        ~LockPathGuard() { g_signalLockPath.store(nullptr); }
    } lockPathGuard;
    sig_ignore_sigpipe();
    installUserSignals();
    formLockPath(eng);

    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("livemon version %s\nlibcurl version %s\n", LIVEMON_VERSION, curl_version());
        return 0;
    }
    set_report_level(argc > 1 ? std::atoi(argv[1]) : 3);
    eng.engineNo = argc > 2 ? std::atoi(argv[2]) : 0;
    if (eng.engineNo == 0) {
        std::printf("Usage: %s <report-level> <engine-no>\n", argv[0]);
        return 1;
    }
    formLockPath(eng);

    report1("Channel: %ld - Profile: %ld\n", static_cast<long>(sizeof(channel)), static_cast<long>(sizeof(profile)));
    compileSessionIdPatterns(eng.sessionIds);
    clearEngineState(eng);
    dropPrivileges();
    if (!stateDirReady(eng))
        return 1;
    report1("Starting livemon engine %d!\n", eng.engineNo);
    for (;;)
        runRound(eng);
}

} // namespace livemon
