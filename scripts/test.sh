#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs the packages, builds,
# starts the local MariaDB, PostgreSQL and mosquitto, runs every test, and
# stops the servers again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build_dir=$(bash scripts/build.sh "${PLOMB_BUILD_TYPE:-Release}" | tail -n 1)

bash scripts/servers.sh start
trap 'bash "$root/scripts/servers.sh" stop' EXIT

jobs="${PLOMB_TEST_JOBS:-$(( $(nproc) * 2 ))}"
status=0
(cd "$build_dir" && ctest --output-on-failure --timeout 600 -j "$jobs") || status=$?

if [ -x fuzz/run.sh ] && [ "${PLOMB_FUZZ_SECONDS:-30}" != 0 ]; then
  bash fuzz/run.sh "${PLOMB_FUZZ_SECONDS:-30}" || status=1
fi
exit $status
