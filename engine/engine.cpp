/* engine.cpp - livemon start-up, signals, privilege drop and round loop. */
#include "engine.h"

#include "channel.h"
#include "channels.h"
#include "chunks.h"
#include "handlers.h"
#include "http.h"
#include "status.h"
#include "urls.h"

#include "debug/print.h"
#include "system/paths.h"
#include "system/sig.h"
#include "system/timeutil.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char *ENGINE_USER = "mx30";

/* Where SIGUSR2 leaves the lock file; formed before the handler can run. */
char g_lockPath[4096];

void formLockPath()
{
    std::string path = vrl_pathf(PATH_OTT_LOCK_FMT, engineNo);
    setText(g_lockPath, sizeof g_lockPath, path.c_str());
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
        int fd = open(g_lockPath, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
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

HandlerResult runHandler(channel *ch, ChannelType type)
{
    switch (type) {
    case ChannelType::Hls:
        return processHlsChannel(ch);
    case ChannelType::Smooth:
        return processSmoothChannel(ch);
    case ChannelType::Hds:
        return processHdsChannel(ch);
    case ChannelType::Rtmp:
        return processRtmpChannel(ch);
    case ChannelType::Dash:
        return processDashChannel(ch);
    default:
        return HandlerResult::Continue;
    }
}

/* Waits out the rest of the round in one-second steps; a changed channel
 * list ends the wait at once. */
void waitOutRound(int elapsed)
{
    int steps = sleepTime - elapsed;
    for (int i = 0; i < steps; i++) {
        roundTime++;
        sleepOneSecond();
        if (reloadChannelList())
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

void writeAllStatus()
{
    for (channel *ch : channels)
        if (ch)
            writeStatus(ch, STATUS_IDLE);
}

} // namespace

void detectChannelType(int id)
{
    ASSERT(id >= 0 && id < MAX_CHANNELS);
    channel *ch = channels[id];
    if (!ch)
        return;
    if (ch->type == ChannelType::Rtmp) {
        report2("Chantype = %d\n", static_cast<int>(ChannelType::Rtmp));
        return;
    }
    if (!ch->url)
        return; /* taken up without an address: nothing to fetch */
    std::string body = vrl_pathf(PATH_OTT_CH_MF_FMT, engineNo, id);
    std::string header = vrl_pathf(PATH_OTT_CH_HTTP_FMT, engineNo, id);
    int bodySize = 0;
    int headerSize = 0;
    int got = fetchUrl(ch->url->c_str(), MANIFEST_TIMEOUT, body.c_str(), header.c_str(), ch->alarmtxt, &ch->alarmid,
                       &bodySize, &headerSize, ch->maxManifestSize, &*ch->url, nullptr);
    if (got > 0) {
        ch->type = detectedType(body.c_str());
        if (ch->type == ChannelType::Unknown)
            setChannelError(ch, OTT_ERR_FORMAT, OTT_TXT_UNKNOWN_FORMAT);
        report2("Chantype = %d\n", static_cast<int>(ch->type));
    }
    unlink(body.c_str());
}

HandlerResult processChannel(channel *ch)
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
    detectChannelType(id);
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
    /* The handler may reload the list, which can release ch. */
    HandlerResult result = runHandler(ch, type);
    if (type != ChannelType::Smooth && channels[id])
        postProcessChannel(channels[id]);
    return result;
}

void clearEngineState()
{
    std::error_code ec;
    std::filesystem::remove_all(vrl_pathf(PATH_OTT_STATE_FMT, engineNo), ec);
    for (int id = 0; id < MAX_CHANNELS; id++)
        releaseChannelSlot(id);
    std::string lock = vrl_pathf(PATH_OTT_LOCK_FMT, engineNo);
    if (unlink(lock.c_str()) != 0 && errno != ENOENT)
        perror("livemon: Unable to remove stale lock file");
}

int makeStateDir()
{
    std::string dir = vrl_pathf(PATH_OTT_STATE_FMT, engineNo);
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
bool stateDirReady()
{
    int error = makeStateDir();
    if (error == 0)
        return true;
    std::string dir = vrl_pathf(PATH_OTT_STATE_FMT, engineNo);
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

void settleRoundTime()
{
    bool vod = false;
    if (realtimeConfigured == 1) {
        report4("We are in realtime mode in the config, lets see if we have a VOD stream here\n");
        bool anyChannel = false;
        for (channel *ch : channels) {
            if (!ch)
                continue;
            anyChannel = true;
            if (ch->profiles[0] && ch->profiles[0]->streamtype == StreamType::Vod) {
                report4("Found VOD, falling back to normal mode\n");
                realtimeActive = 0;
                vod = true;
                break;
            }
        }
        if (!vod && anyChannel)
            realtimeActive = 1;
    }
    if (!vod && inRealtimeMode()) {
        report4("We are in realtime mode, trying to find suitable roundtime\n");
        for (channel *ch : channels) {
            if (!ch || !ch->profiles[0])
                continue;
            sleepTime = realtimeRoundTime(ch->profiles[0]->chunklength);
            break;
        }
    }
    if (sleepTime < MIN_ROUND_TIME) {
        std::fprintf(stderr, "Roundtime of %d does not make sense. Setting it to %d.\n", sleepTime, MIN_ROUND_TIME);
        sleepTime = MIN_ROUND_TIME;
    }
}

void runRound()
{
    int r = roundcount++;
    report1("Round %d\n", r);
    reloadChannelList();
    long t0 = roundClockSeconds();
    for (int id = 0; id < MAX_CHANNELS; id++) {
        if (channels[id] && processChannel(channels[id]) == HandlerResult::ListReloaded)
            break;
    }
    int elapsed = static_cast<int>(roundClockSeconds() - t0);
    roundTime = elapsed;
    settleRoundTime();
    report4("Sleep time is %d current roundtime is %d\n", sleepTime, elapsed);
    if (elapsed < sleepTime)
        waitOutRound(elapsed);
    writeAllStatus();
}

int livemonMain(int argc, char **argv)
{
    sig_ignore_sigpipe();
    installUserSignals();
    formLockPath();
    device[0] = '\0';

    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("livemon version %s\nlibcurl version %s\n", LIVEMON_VERSION, curl_version());
        return 0;
    }
    set_report_level(argc > 1 ? std::atoi(argv[1]) : 3);
    engineNo = argc > 2 ? std::atoi(argv[2]) : 0;
    if (engineNo == 0) {
        std::printf("Usage: %s <report-level> <engine-no>\n", argv[0]);
        return 1;
    }
    formLockPath();

    report1("Channel: %ld - Profile: %ld\n", static_cast<long>(sizeof(channel)), static_cast<long>(sizeof(profile)));
    compileSessionIdPatterns();
    clearEngineState();
    dropPrivileges();
    if (!stateDirReady())
        return 1;
    report1("Starting livemon engine %d!\n", engineNo);
    for (;;)
        runRound();
}
