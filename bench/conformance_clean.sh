#!/usr/bin/env bash
# conformance_clean.sh - no false conformance alarms on clean live streams.
#
# ffmpeg writes a live HLS channel (two variants) and a live DASH channel
# (video and audio Representations, SegmentTimeline), 2 s segments; the
# scripted origin (testbed/origin/origin.py) re-serves them on loopback:
# the HLS master and media playlists and the MPD through its relay without
# a fault, and the same MPD once more as the files ffmpeg wrote. One
# livemon engine polls the three channels every 2 s for MINUTES minutes.
# Clean means no conformance rule raised in the whole run and no round
# judged a violation. At these small bit rates the transport stream's own
# overhead takes ffmpeg's segments 20-30 % above the BANDWIDTH it declares
# (a real excess, not a false alarm), so the list allows a 50 % margin.
#
# Usage: bench/conformance_clean.sh [MINUTES (30)] [BUILD_DIR (build)]
# Prints one result line and exits 0 when clean, 1 otherwise. Everything
# runs under a private VRL_ROOT that is removed afterwards (kept on failure).
set -u

MINUTES=${1:-30}
BUILD=${2:-build}
TOP=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$TOP/$BUILD ;; esac
LIVEMON=$BUILD/engine/livemon
[ -x "$LIVEMON" ] || { echo "conformance_clean: no $LIVEMON (build the livemon target)" >&2; exit 2; }

ROOT=$(mktemp -d /tmp/conformance-clean.XXXXXX)
mkdir -p "$ROOT/www/hls" "$ROOT/www/dash" "$ROOT/var/opt/vrl" "$ROOT/run/vrl"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT

SRC=(-hide_banner -nostdin -loglevel warning
     -re -f lavfi -i testsrc2=size=256x144:rate=25 -re -f lavfi -i sine=frequency=440:sample_rate=48000)
X264=(-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0)

ffmpeg "${SRC[@]}" -map 0:v -map 1:a -map 0:v -map 1:a "${X264[@]}" \
    -filter:v:0 scale=160:90 -b:v:0 100k -maxrate:v:0 100k -bufsize:v:0 100k \
    -filter:v:1 scale=256:144 -b:v:1 200k -maxrate:v:1 200k -bufsize:v:1 200k \
    -c:a aac -b:a 48k -ac 1 -f hls -hls_time 2 -hls_list_size 6 \
    -hls_flags independent_segments+delete_segments -master_pl_name master.m3u8 \
    -var_stream_map "v:0,a:0 v:1,a:1" -hls_segment_filename "$ROOT/www/hls/stream_%v_%05d.ts" \
    "$ROOT/www/hls/stream_%v.m3u8" >"$ROOT/ffmpeg-hls.log" 2>&1 &
PIDS+=($!)
ffmpeg "${SRC[@]}" -map 0:v -map 1:a "${X264[@]}" -b:v 150k -c:a aac -b:a 48k -ac 1 \
    -f dash -seg_duration 2 -window_size 6 -extra_window_size 6 "$ROOT/www/dash/manifest.mpd" \
    >"$ROOT/ffmpeg-dash.log" 2>&1 &
PIDS+=($!)

coproc ORIGIN { exec python3 "$TOP/testbed/origin/origin.py" --port 0; }
PIDS+=($ORIGIN_PID)
read -r -t 10 _ _ PORT <&"${ORIGIN[0]}" || { echo "conformance_clean: origin did not start" >&2; exit 2; }
BASE=http://127.0.0.1:$PORT
route() { curl -s -o /dev/null -X POST --data "$2" "$BASE/_origin/route?path=$1"; }
route /hls/%2A "{\"files\": \"$ROOT/www/hls\"}"
route /hls/master.m3u8 "{\"relay\": \"$ROOT/www/hls/master.m3u8\"}"
route /hls/stream_0.m3u8 "{\"relay\": \"$ROOT/www/hls/stream_0.m3u8\"}"
route /hls/stream_1.m3u8 "{\"relay\": \"$ROOT/www/hls/stream_1.m3u8\"}"
route /dash/%2A "{\"files\": \"$ROOT/www/dash\"}"
route /dash/relay.mpd "{\"relay\": \"$ROOT/www/dash/manifest.mpd\"}"

for _ in $(seq 100); do
    [ -s "$ROOT/www/hls/master.m3u8" ] && [ -s "$ROOT/www/dash/manifest.mpd" ] && break
    sleep 0.2
done
sleep 6 # a few segments in every window

cat >"$ROOT/run/vrl/ottlist.xml" <<LIST
<?xml version="1.0" encoding="UTF-8"?>
<channel_list sleep="2" conformanceBitrateMargin="50">
<ottChannel engine="1" id="0" name="HLS relayed" address="$BASE/hls/master.m3u8"/>
<ottChannel engine="1" id="1" name="DASH relayed" address="$BASE/dash/relay.mpd"/>
<ottChannel engine="1" id="2" name="DASH files" address="$BASE/dash/manifest.mpd"/>
</channel_list>
LIST
VRL_ROOT=$ROOT "$LIVEMON" 2 1 >"$ROOT/livemon.log" 2>&1 &
PIDS+=($!)
sleep $((MINUTES * 60))

# Rounds judged and violating rounds from the documents, raises from the log.
RESULT=$(python3 - "$ROOT" <<'PY'
import re, sys, glob, os
import xml.etree.ElementTree as ET
root = sys.argv[1]
state = os.path.join(root, "var/opt/vrl/ott1")
rounds = 0
status = os.path.join(state, "ott0.xml")
if os.path.exists(status):
    m = re.search(r"roundcount[^0-9]*(\d+)", open(status).read())
    rounds = int(m.group(1)) if m else 0
judged = violating = 0
alarms = []
for ch in range(3):
    path = os.path.join(state, "analysis_%d_conformance.xml" % ch)
    if not os.path.exists(path):
        continue
    for c in ET.parse(path).getroot().iter("check"):
        judged += 1
        violating += int(c.get("total", "0"))
        if c.get("state") == "alarm":
            alarms.append("%d:%s" % (ch, c.get("name")))
log = open(os.path.join(root, "livemon.log"), errors="replace").read()
raises = len(re.findall(r"^Conformance \S+ raised", log, re.M))
docs = len(glob.glob(os.path.join(state, "analysis_*_conformance.xml")))
print(rounds, docs, judged, violating, raises, ",".join(alarms) or "-")
PY
)
read -r ROUNDS DOCS CHECKS VIOLATING RAISES ALARMS <<<"$RESULT"
VERDICT=FAIL
[ "$DOCS" = 3 ] && [ "$ROUNDS" -gt 0 ] && [ "$RAISES" = 0 ] && [ "$VIOLATING" = 0 ] && VERDICT=PASS
echo "conformance_clean: $MINUTES min, $ROUNDS rounds judged on 3 channels (HLS, DASH relayed, DASH files)," \
     "$CHECKS rule states, $VIOLATING violating rounds, $RAISES raises, alarms now: $ALARMS: $VERDICT"
if [ $VERDICT = PASS ]; then
    rm -rf "$ROOT"
    exit 0
fi
grep -E '^Conformance' "$ROOT/livemon.log" | head -20
echo "kept: $ROOT"
exit 1
