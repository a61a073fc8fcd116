#!/usr/bin/env bash
# The main job, run on a local embedded default.
set -euo pipefail
echo "livemon is not built yet: the demo will start a live HLS test channel,"
echo "serve it with nginx on loopback and monitor it with one livemon engine."
