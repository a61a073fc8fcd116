#!/usr/bin/env bash
# Runs every benchmark once, one after the other, and prints their figures.
#   scripts/bench.sh [build-dir]
# Each benchmark can also be run alone; see the README.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)

run() {
  echo
  echo "== $*"
  "$@"
}

run "$build/bench/bench_xml"
run "$build/bench/bench_fetch"
run "$build/bench/bench_flarc_codec" 10
run "$src/bench/f4fconv_throughput.sh" "$build/f4f/f4fconv"
run "$src/bench/trmeter_throughput.sh" "$build/trmeter/trmeter"
run "$build/bench/bench_livemon_overhead" 5
run "$build/bench/bench_dashboard"
run "$build/bench/bench_extractor_cpu"
# Ten minutes of a clean moving pattern with tone: no content alarm may be raised.
run "$build/bench/bench_extractor_cpu" 600 320x180
run python3 "$src/bench/livemon_hls_bench.py" "$build"
# Scale: one engine with all its 100 channel slots taken, at a 15 s round.
run python3 "$src/bench/livemon_hls_bench.py" "$build" --channels 100 --sleep 15 --rounds 2 --per-round
run python3 "$src/bench/ternhttpd_upload_bench.py" "$build"
run "$src/bench/ternhttpd_bench.sh" "$build/webs/ternhttpd" "$build/testbed/serverapp/serverapp"
# Scale: ten engines of 100 channels each (1,000 channels), 15 s rounds, 10 minutes.
run python3 "$src/bench/ten_engines.py" "$build" --minutes "${BENCH_TEN_MINUTES:-10}" ||
  echo "ten_engines: not every round kept its time (see above)"
# The one-hour soak only when asked for: BENCH_SOAK=60 make bench.
if [ -n "${BENCH_SOAK:-}" ]; then
  run "$src/bench/soak.sh" "$BENCH_SOAK" "$build" || echo "soak: not flat (see above)"
fi
