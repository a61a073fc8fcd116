#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
# Idempotent: a second run installs nothing.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config libgtest-dev libbenchmark-dev
  libcurl4-openssl-dev libmxml-dev libssl-dev
  libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libavutil-dev
  clang libclang-rt-14-dev
  ffmpeg nginx libnginx-mod-rtmp libxml2-utils curl tmux wrk
  python3 python3-requests python3-matplotlib openssl chromium prometheus prometheus-alertmanager libsqlite3-dev
  zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
