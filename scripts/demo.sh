#!/usr/bin/env bash
# The live monitoring demo: synthetic live HLS, Smooth Streaming, HDS and DASH
# channels (ffmpeg) served by nginx on loopback, one livemon engine
# monitoring them with thumbnails on, the thumbnail extractor with its content checks, a
# live table of the status documents, and ternhttpd serving the dashboard
# page with its status and metrics programs.
# Everything runs under a private VRL_ROOT and stops on Ctrl-C or SIGTERM.
#
#   scripts/demo.sh [build-dir]      (make demo builds first)
#   DEMO_SECONDS=60 scripts/demo.sh  stop by itself after 60 s (also in the background)
#   DEMO_RTMP=1 scripts/demo.sh      also an RTMP channel (rounds take 10 s more)
#   DEMO_KEEP=1 scripts/demo.sh      keep the VRL_ROOT directory afterwards
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
engine=1
livemon=$build/engine/livemon
for bin in "$livemon" "$build/extractor/extractor" "$build/trmeter/trmeter" \
           "$build/testbed/ottstatus/ottstatus" "$build/webs/ternhttpd" "$build/testbed/serverapp/serverapp" \
           "$build/dashboard/cb/bin/status" "$build/dashboard/recorder"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; run 'make demo'" >&2; exit 1; }
done
for tool in ffmpeg nginx; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

export VRL_ROOT
VRL_ROOT=$(mktemp -d /tmp/vrl-demo.XXXXXX)
www=$VRL_ROOT/srv/www
logs=$VRL_ROOT/logs
mkdir -p "$www/live" "$www/secure" "$www/smooth" "$www/dash" "$logs" "$VRL_ROOT/run/vrl" "$VRL_ROOT/opt/vrl/bin" \
         "$VRL_ROOT/var/opt/vrl" "$VRL_ROOT/tmp" "$VRL_ROOT/nginx"
ln -s "$build/trmeter/trmeter" "$VRL_ROOT/opt/vrl/bin/trmeter"
[ -x "$build/f4f/f4fconv" ] && ln -s "$build/f4f/f4fconv" "$VRL_ROOT/opt/vrl/bin/f4fconv"

pids=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: files kept in $VRL_ROOT"
  else
    rm -rf "$VRL_ROOT"
  fi
}
trap cleanup INT TERM EXIT

# The test pattern goes black for 10 s at 1:00 and the tone silent for 10 s
# at 1:30 of every two minutes, so the extractor's black and silent alarms
# come and go (black after 2 s, silence after 5 s with the default settings).
pattern="testsrc2=size=320x180:rate=25,drawbox=c=black:t=fill:enable='between(mod(t,120),60,70)'"
tone="sine=frequency=440:sample_rate=48000,volume=0:enable='between(mod(t,120),90,100)'"

# A live HLS channel: test pattern and tone, three variants, 2 s segments,
# a sliding playlist of 6. Small pictures and the fastest preset keep the
# encoder cheap. The second channel is the same, encrypted with AES-128.
# Runs in the background only: the subshell becomes ffmpeg, so its pid is the encoder.
hls_encoder() {
  local dir=$1; shift
  exec ffmpeg -hide_banner -nostdin -loglevel warning \
    -re -f lavfi -i "$pattern" -re -f lavfi -i "$tone" \
    -map 0:v -map 1:a -map 0:v -map 1:a -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 \
    -filter:v:0 scale=160:90 -b:v:0 150k -maxrate:v:0 150k -bufsize:v:0 150k \
    -filter:v:1 scale=256:144 -b:v:1 300k -maxrate:v:1 300k -bufsize:v:1 300k \
    -filter:v:2 scale=320:180 -b:v:2 600k -maxrate:v:2 600k -bufsize:v:2 600k \
    -c:a aac -b:a 48k -ac 1 \
    -f hls -hls_time 2 -hls_list_size 6 -hls_flags independent_segments+delete_segments "$@" \
    -master_pl_name master.m3u8 -var_stream_map "v:0,a:0 v:1,a:1 v:2,a:2" \
    -hls_segment_filename "$dir/stream_%v_%05d.ts" "$dir/stream_%v.m3u8" \
    >>"$logs/ffmpeg-$(basename "$dir").log" 2>&1
}
hls_encoder "$www/live" & pids+=($!)
head -c 16 /dev/urandom >"$www/secure/enc.key"
printf 'enc.key\n%s\n' "$www/secure/enc.key" >"$VRL_ROOT/keyinfo.txt"
hls_encoder "$www/secure" -hls_key_info_file "$VRL_ROOT/keyinfo.txt" & pids+=($!)
# Channel 6: the first channel's smallest variant again, two chunks in every
# ten with packets dropped, so trmeter's badge and counters move.
python3 "$src/testbed/origin/faulty_hls.py" "$www/live" stream_0.m3u8 "$www/faulty" 10 \
  >>"$logs/faulty_hls.log" 2>&1 & pids+=($!)

# A live Smooth Streaming channel and a live DASH channel (ffmpeg's default
# DASH output: segment templates with a timeline, sliding window), from the
# same kind of source with 2 s chunks.
xml_encoder() {
  local log=$1; shift
  exec ffmpeg -hide_banner -nostdin -loglevel warning \
    -re -f lavfi -i "$pattern" -re -f lavfi -i "$tone" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -b:v 300k \
    -c:a aac -b:a 48k -ac 1 "$@" >>"$logs/$log" 2>&1
}
xml_encoder ffmpeg-smooth.log -f smoothstreaming -window_size 6 -min_frag_duration 2000000 "$www/smooth" & pids+=($!)
# A live HDS channel, same source, 2 s fragments in a window of 6.
mkdir -p "$www/hds"
xml_encoder ffmpeg-hds.log -f hds -window_size 6 -min_frag_duration 2000000 "$www/hds" & pids+=($!)
xml_encoder ffmpeg-dash.log -f dash -seg_duration 2 -window_size 6 "$www/dash/live.mpd" & pids+=($!)

# nginx on a free loopback port (and RTMP when asked for), as one process
# running as the caller, so it reads the private directory.
pick_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(pick_port)
rtmp_port=$(pick_port)
{
  [ "${DEMO_RTMP:-0}" = 1 ] && echo "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;"
  cat <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $VRL_ROOT/nginx/nginx.pid;
error_log $logs/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $VRL_ROOT/nginx/body;
  proxy_temp_path $VRL_ROOT/nginx/proxy;
  fastcgi_temp_path $VRL_ROOT/nginx/fastcgi;
  uwsgi_temp_path $VRL_ROOT/nginx/uwsgi;
  scgi_temp_path $VRL_ROOT/nginx/scgi;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  server {
    listen 127.0.0.1:$http_port;
    root $www;
    location ~ \.m3u8\$ { add_header Cache-Control no-cache; }
  }
}
NGINX
  if [ "${DEMO_RTMP:-0}" = 1 ]; then
    cat <<NGINX
rtmp {
  server {
    listen 127.0.0.1:$rtmp_port;
    application live { live on; record off; idle_streams off; }
  }
}
NGINX
  fi
} >"$VRL_ROOT/nginx/nginx.conf"
nginx -p "$VRL_ROOT/nginx" -c "$VRL_ROOT/nginx/nginx.conf" -e "$logs/nginx-error.log" & pids+=($!)

if [ "${DEMO_RTMP:-0}" = 1 ]; then
  ffmpeg -hide_banner -nostdin -loglevel warning \
    -re -f lavfi -i testsrc2=size=320x180:rate=25 -re -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -g 50 -b:v 400k -maxrate 400k -bufsize 400k \
    -c:a aac -b:a 64k -ac 1 -f flv "rtmp://127.0.0.1:$rtmp_port/live/demo" >>"$logs/ffmpeg-rtmp.log" 2>&1 &
  pids+=($!)
fi

# The channel list the device's configuration would write.
rtmp_channel=""
if [ "${DEMO_RTMP:-0}" = 1 ]; then
  rtmp_channel="<ottChannel engine=\"$engine\" id=\"2\" name=\"RTMP feed\" address=\"rtmp://127.0.0.1:$rtmp_port/live/demo\" rtmpLive=\"true\" thumb=\"true\"/>"
fi
cat >"$VRL_ROOT/run/vrl/ottlist.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<channel_list sleep="4">
<ottChannel engine="$engine" id="0" name="Test pattern" address="http://127.0.0.1:$http_port/live/master.m3u8" thumb="true" etr="true"/>
<ottChannel engine="$engine" id="1" name="Test pattern AES-128" address="http://127.0.0.1:$http_port/secure/master.m3u8" thumb="true" etr="true"/>
<ottChannel engine="$engine" id="6" name="Test pattern, faulty chunks" address="http://127.0.0.1:$http_port/faulty/master.m3u8" etr="true"/>
<ottChannel engine="$engine" id="3" name="Smooth test pattern" address="http://127.0.0.1:$http_port/smooth/Manifest"/>
<ottChannel engine="$engine" id="4" name="HDS test pattern" address="http://127.0.0.1:$http_port/hds/index.f4m" thumb="true"/>
<ottChannel engine="$engine" id="5" name="DASH test pattern" address="http://127.0.0.1:$http_port/dash/live.mpd" thumb="true"/>
$rtmp_channel
</channel_list>
XML

echo "demo: VRL_ROOT=$VRL_ROOT, waiting for the first segments..."
for _ in $(seq 1 100); do
  [ -f "$www/live/stream_2.m3u8" ] && [ -f "$www/secure/stream_2.m3u8" ] && \
    [ -f "$www/smooth/Manifest" ] && [ -f "$www/dash/live.mpd" ] && [ -f "$www/hds/index.f4m" ] && break
  sleep 0.2
done

"$livemon" 2 "$engine" >"$logs/livemon.log" 2>&1 & pids+=($!)
# The history recorder beside the engine: alarms, figures and availability
# in $VRL_ROOT/var/opt/vrl/history.db, read by bin/history and the CSV exports.
"$build/dashboard/recorder" >"$logs/recorder.log" 2>&1 & pids+=($!)

# The dashboard: ternhttpd over a document tree with the page and the
# status, metrics and thumb programs in bin/. ternhttpd asks the device's
# server application for its user accounts, so the stand-in runs beside it,
# both in a private IPC namespace (the request channel has fixed keys).
web_port=$(pick_port)
mkdir -p "$VRL_ROOT/web"
cp -a "$build/dashboard/cb" "$VRL_ROOT/web/"
web_server='
  serverapp=$1 ternhttpd=$2 port=$3 dir=$4 logs=$5
  "$serverapp" >"$logs/serverapp.log" 2>&1 & app=$!
  for _ in $(seq 1 50); do grep -q ready "$logs/serverapp.log" 2>/dev/null && break; sleep 0.1; done
  cd "$dir"
  "$ternhttpd" 1 127.0.0.1 "$port" >"$logs/ternhttpd.log" 2>&1 & web=$!
  trap "kill \$web \$app 2>/dev/null; wait" TERM INT
  wait $web'
namespace=()
if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
  namespace=(unshare --ipc)
elif unshare --user --map-root-user --ipc true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --ipc)
else
  echo "demo: no private IPC namespace here; the request channel's keys are shared with this machine" >&2
fi
"${namespace[@]}" bash -c "$web_server" web-server "$build/testbed/serverapp/serverapp" "$build/webs/ternhttpd" \
  "$web_port" "$VRL_ROOT/web" "$logs" & pids+=($!)
dashboard="http://127.0.0.1:$web_port/index.html"
echo "demo: dashboard at $dashboard (metrics: http://127.0.0.1:$web_port/bin/metrics)"
"$build/extractor/extractor" "$engine" >"$logs/extractor.log" 2>&1 & pids+=($!)

# SIGTERM, not SIGINT: started in the background by a script, the demo has
# SIGINT ignored and cannot trap it. The timer takes its sleep along when
# it is stopped first.
if [ -n "${DEMO_SECONDS:-}" ]; then
  ( sleep "$DEMO_SECONDS" & timer=$!
    trap 'kill "$timer" 2>/dev/null; exit 0' TERM
    wait "$timer" && kill -TERM $$ ) & pids+=($!)
fi
"$build/testbed/ottstatus/ottstatus" --watch --note "dashboard: $dashboard" "$engine" &
watcher=$!
pids+=("$watcher")
wait "$watcher" || true
