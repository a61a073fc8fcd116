#!/usr/bin/env bash
# f4fconv beside cat on one large real HDS fragment, in one run.
#   f4fconv_throughput.sh F4FCONV [RUNS]
# ffmpeg makes a single-fragment HDS presentation (720p H.264 at 12 Mbit/s
# with AAC, 20 s: about 26 MB); both commands read it from the page cache
# and write into the same directory. Prints the median times, throughputs
# and the throughput ratio f4fconv / cat beside its goal.
set -euo pipefail
f4fconv=$(realpath "$1")
runs=${2:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/f4fbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -hide_banner -loglevel error \
  -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 20 \
  -c:v libx264 -preset ultrafast -b:v 12M -minrate 12M -maxrate 12M -bufsize 2M -g 50 \
  -c:a aac -b:a 128k -f hds -min_frag_duration 60000000 "$work/hds/"
fragment=$work/hds/stream0Seg1-Frag1
sed -n 's/.*<metadata>\(.*\)<\/metadata>.*/\1/p' "$work/hds/index.f4m" | base64 -d > "$work/meta"
bytes=$(stat -c %s "$fragment")
cat "$fragment" > /dev/null

# Median wall time in microseconds of RUNS runs of the command.
median_us() {
  local times=() t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@"
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}
run_f4fconv() { "$f4fconv" "$fragment" "$work/meta" "$work/out.flv" > /dev/null; }
run_cat() { cat "$fragment" > "$work/out.cat"; }

tags=$("$f4fconv" "$fragment" "$work/meta" "$work/out.flv" | grep -c '^\*\* packet type')

# The two timed in turn, so both see the same load.
f4f_times=() cat_times=()
for ((k = 0; k < 3; k++)); do
  f4f_times+=($(median_us run_f4fconv))
  cat_times+=($(median_us run_cat))
done
f4f_us=$(printf '%s\n' "${f4f_times[@]}" | sort -n | sed -n 2p)
cat_us=$(printf '%s\n' "${cat_times[@]}" | sort -n | sed -n 2p)
load=$(cut -d' ' -f1-3 /proc/loadavg)

awk -v b="$bytes" -v t="$tags" -v f="$f4f_us" -v c="$cat_us" -v r="$runs" -v l="$load" 'BEGIN {
  printf "fragment: %.1f MB, %d tags; median of 3 x %d runs; load average %s\n", b / 1e6, t, r, l
  printf "f4fconv: %8.1f ms  %7.1f MB/s\n", f / 1000, b / f
  printf "cat:     %8.1f ms  %7.1f MB/s\n", c / 1000, b / c
  printf "f4fconv/cat throughput: %.2f  goal 0.80  %s\n", c / f, (c / f >= 0.8 ? "met" : "not met")
}'
