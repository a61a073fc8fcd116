#!/usr/bin/env bash
# Configures (once) and builds the clang tree that holds the fuzz targets.
#   build_fuzzers.sh CLANGXX SOURCE_DIR TREE
set -euo pipefail
clangxx=$1 src=$2 tree=$3
clangc=${clangxx/%++/}
flags="-O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

if [ ! -f "$tree/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DVRL_FUZZ=ON -DVRL_TESTS=OFF -DVRL_BENCH=OFF >/dev/null
fi
cmake --build "$tree" -j2 --target vrl_fuzz_all
