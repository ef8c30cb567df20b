#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs the packages, builds,
# starts the local MariaDB, PostgreSQL and mosquitto, runs every test, and
# stops the servers again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build_dir=$(bash scripts/build.sh "${PLOMB_BUILD_TYPE:-Release}" | tail -n 1)

# Servers that were already up (a developer's own) stay up afterwards.
started=()
for s in mysql pgsql mqtt; do
  if ! bash scripts/servers.sh status "$s" | grep -q " up"; then started+=("$s"); fi
done
bash scripts/servers.sh start
if [ ${#started[@]} -gt 0 ]; then
  trap 'bash "$root/scripts/servers.sh" stop "${started[@]}"' EXIT
fi

# Sanitizer builds: stack use after return and init order are checked too,
# and UBSan reports carry their stack. No suppressions are needed so far;
# third-party false positives go into tests/support/sanitizers/.
if [ "${PLOMB_BUILD_TYPE:-Release}" = Asan ]; then
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

# Real-time tests spend most of their time waiting, but every recording
# encodes video: a few more jobs than cores keeps the machine busy without
# starving the timing windows.
cores=$(nproc)
jobs="${PLOMB_TEST_JOBS:-$(( cores > 2 ? cores : 4 ))}"
status=0
(cd "$build_dir" && ctest --output-on-failure --timeout 600 -j "$jobs") || status=$?

# The lock-free and scheduling code once more under ThreadSanitizer.
if [ "${PLOMB_TSAN:-1}" != 0 ]; then
  tsan_dir=build/tsan
  cmake -S . -B "$tsan_dir" -DCMAKE_BUILD_TYPE=Tsan -DPLOMB_BUILD_BENCH=OFF >/dev/null
  if cmake --build "$tsan_dir" -j "${PLOMB_JOBS:-$(nproc)}" --target toolkit_syncmap_tests cron_tests >"$tsan_dir.log" 2>&1; then
    for t in toolkit_syncmap_tests cron_tests; do
      echo "tsan: $t"
      TSAN_OPTIONS="halt_on_error=1" "$tsan_dir/bin/$t" --gtest_brief=1 || status=1
    done
  else
    tail -n 30 "$tsan_dir.log" >&2
    status=1
  fi
fi

if [ -x fuzz/run.sh ] && [ "${PLOMB_FUZZ_SECONDS:-30}" != 0 ]; then
  bash fuzz/run.sh "${PLOMB_FUZZ_SECONDS:-30}" || status=1
fi
exit $status
