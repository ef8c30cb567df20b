#!/usr/bin/env bash
# Configures and builds plomb. Usage: build.sh [build-type] [build-dir]
# Build types: Release (default), Debug, Asan, Tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Release}"
dir="${2:-build/$(echo "$type" | tr '[:upper:]' '[:lower:]')}"
jobs="${PLOMB_JOBS:-$(nproc)}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" ${PLOMB_CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j "$jobs"
echo "$dir"
