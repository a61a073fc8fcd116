#!/usr/bin/env bash
# trmeter beside cat and ffprobe -show_packets on one 100 MB transport stream.
#   trmeter_throughput.sh TRMETER [RUNS]
# ffmpeg makes the stream (720p H.264 at a constant 40 Mbit/s with AAC,
# 20 s: about 100 MB, one program as an HLS chunk has it; a PCR every 20 ms,
# so the stream raises no indicator); every command
# reads it from the page cache. trmeter runs as `trmeter --json`, which
# judges the file alone and writes nothing but its answer. Prints the median
# times and throughputs, and trmeter's throughput over cat's beside its goal
# (0.5: the analysis must stay far below an engine's round time).
set -euo pipefail
trmeter=$(realpath "$1")
runs=${2:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/trmeterbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -hide_banner -loglevel error \
  -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 20 \
  -c:v libx264 -preset ultrafast -b:v 40M -minrate 40M -maxrate 40M -bufsize 8M -x264-params nal-hrd=cbr \
  -g 50 -c:a aac -b:a 128k -f mpegts -pcr_period 20 "$work/stream.ts"
ts=$work/stream.ts
bytes=$(stat -c %s "$ts")
cat "$ts" > /dev/null

median_us() {
  local n=$1 times=() t0 t1; shift
  for ((i = 0; i < n; i++)); do
    t0=$(date +%s%N)
    "$@"
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((n + 1) / 2))p"
}
run_trmeter() { "$trmeter" --json "$ts" > "$work/out.json"; }
run_cat() { cat "$ts" > /dev/null; }
run_ffprobe() { ffprobe -v error -show_packets "$ts" > /dev/null; }

run_trmeter
packets=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["packets"], sum(v for k, v in d.items() if k[0].isupper()))' "$work/out.json")
trm_us=$(median_us "$runs" run_trmeter)
cat_us=$(median_us "$runs" run_cat)
probe_us=$(median_us 3 run_ffprobe)
load=$(cut -d' ' -f1-3 /proc/loadavg)

awk -v b="$bytes" -v p="$packets" -v t="$trm_us" -v c="$cat_us" -v f="$probe_us" -v r="$runs" -v l="$load" 'BEGIN {
  split(p, pk, " ")
  printf "stream: %.1f MB, %d packets, %d indicator events; median of %d runs (ffprobe 3); load average %s\n", b / 1e6, pk[1], pk[2], r, l
  printf "trmeter:               %8.1f ms  %7.1f MB/s\n", t / 1000, b / t
  printf "cat:                   %8.1f ms  %7.1f MB/s\n", c / 1000, b / c
  printf "ffprobe -show_packets: %8.1f ms  %7.1f MB/s\n", f / 1000, b / f
  printf "trmeter/cat throughput: %.2f  goal 0.50  %s\n", c / t, (c / t >= 0.5 ? "met" : "not met")
}'
