#!/usr/bin/env bash
# Runs one fuzz target for a few seconds over its seeds.
#   run_fuzzer.sh BINARY SEEDS WORKDIR SECONDS
# New inputs go to WORKDIR/corpus, crash reproducers to WORKDIR/artifacts;
# the seed folder in the source tree is only read.
set -euo pipefail
bin=$1 seeds=$2 work=$3 secs=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$seeds"
