#!/usr/bin/env bash
# A soak: the demo's whole set-up (engine, extractor, trmeter, ternhttpd with
# the dashboard programs, the recorder, the ffmpeg/nginx origin) runs for the
# given minutes under its own VRL_ROOT; every minute each program's RSS, open
# descriptors and threads, the state directory and the history database are
# sampled. Writes soak.csv, soak.md and soak.png into the output directory and
# exits non-zero unless every series stayed flat after the warm-up, nothing
# restarted and no assertion was recorded.
#
#   bench/soak.sh [minutes] [build-dir]     (default 60 minutes, build/)
#   SOAK_OUT=dir bench/soak.sh 3            results elsewhere than docs/
#   SOAK_INTERVAL=20 bench/soak.sh 3        sample more often than once a minute
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
build=$(cd "${2:-$src/build}" && pwd)
out=${SOAK_OUT:-$src/docs}
interval=${SOAK_INTERVAL:-60}

log=$(mktemp /tmp/vrl-soak.XXXXXX.log)
# The demo stops by itself a little after the sampling ends, should this
# script be killed; it is stopped right after the report otherwise.
DEMO_KEEP=1 DEMO_SECONDS=$(( minutes * 60 + 120 )) "$src/scripts/demo.sh" "$build" >"$log" 2>&1 &
demo=$!
stop_demo() {
  trap - INT TERM EXIT
  kill -TERM "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
  if [ -n "${root:-}" ] && [ -d "$root" ] && [ "${SOAK_KEEP:-0}" != 1 ]; then rm -rf "$root"; fi
  rm -f "$log"
}
trap stop_demo INT TERM EXIT

root="" port=""
for _ in $(seq 1 300); do
  root=$(sed -n 's/^demo: VRL_ROOT=\([^,]*\),.*/\1/p' "$log")
  port=$(sed -n 's|^demo: dashboard at http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$log")
  [ -n "$root" ] && [ -n "$port" ] && break
  kill -0 "$demo" 2>/dev/null || { echo "soak: the demo did not start:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.2
done
[ -n "$root" ] && [ -n "$port" ] || { echo "soak: the demo did not start in time" >&2; cat "$log" >&2; exit 1; }
echo "soak: demo under $root, dashboard port $port, $minutes minutes, results into $out"
# Let the engine's first round and the first segments settle before the first sample.
sleep 20
# Debian's interpreter, which has the plot's python3-matplotlib even where
# another python3 comes first on the PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
rc=0
"$py" "$src/bench/soak.py" --root "$root" --minutes "$minutes" --web-port "$port" --out "$out" \
  --interval "$interval" || rc=$?
if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: files kept in $root"; fi
exit "$rc"
