#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while.
# Usage: fuzz/run.sh [seconds-per-target] [area...]
#   areas default to every folder under fuzz/ with a CMakeLists.txt; the
#   target of fuzz/<area>/ is fuzz_<area>. Seeds come from fuzz/<area>/corpus;
#   new inputs go to <build>/corpus/<area>, crashes to <build>/artifacts/.
# Exit status is non-zero when a target fails to build or finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
shift || true
dir="${PLOMB_FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${PLOMB_JOBS:-3}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found" >&2
  exit 1
fi

areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  for f in fuzz/*/CMakeLists.txt; do
    [ -e "$f" ] || continue
    areas+=("$(basename "$(dirname "$f")")")
  done
fi
if [ ${#areas[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DPLOMB_BUILD_FUZZ=ON -DPLOMB_BUILD_TESTS=OFF -DPLOMB_BUILD_BENCH=OFF >/dev/null

status=0
for area in "${areas[@]}"; do
  target="fuzz_$area"
  if ! cmake --build "$dir" --target "$target" -j "$jobs" >"$dir/$target.build.log" 2>&1; then
    echo "fuzz: $target failed to build (see $dir/$target.build.log)" >&2
    tail -n 30 "$dir/$target.build.log" >&2
    status=1
    continue
  fi
  work="$dir/corpus/$area"
  mkdir -p "$work" "$dir/artifacts"
  seeds=()
  [ -d "fuzz/$area/corpus" ] && seeds=("fuzz/$area/corpus")
  # fuzz/<area>/flags may add libFuzzer flags (later ones win).
  extra=()
  [ -f "fuzz/$area/flags" ] && read -r -a extra < "fuzz/$area/flags"
  echo "fuzz: running $target for ${secs}s"
  if ! "$dir/bin/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 "${extra[@]}" \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$area-" "$work" "${seeds[@]}" \
      >"$dir/$target.log" 2>&1; then
    echo "fuzz: $target found a failure (see $dir/$target.log and $dir/artifacts/)" >&2
    tail -n 40 "$dir/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$dir/$target.log" || true
  fi
done
exit $status
