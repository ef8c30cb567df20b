#!/usr/bin/env bash
# Sets up a fresh machine and runs plomb in the foreground on local defaults:
# installs the packages, builds, starts a local MariaDB and mosquitto on
# loopback, writes .local/config/config.yaml (debug on) and starts the daemon.
# Ctrl-C stops it (the servers keep running; `scripts/servers.sh stop` ends them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
build_dir=$(bash scripts/build.sh Release | tail -n 1)
bash scripts/servers.sh start mysql mqtt

local_dir="$root/.local"
mkdir -p "$local_dir/config" "$local_dir/records" "$local_dir/tmp"
config="$local_dir/config/config.yaml"
if [ ! -f "$config" ]; then
  cat >"$config" <<YAML
log: debug
debug: true
record_path: $local_dir/records
tmp_path: $local_dir/tmp
save_tmp: false
rtmp:
  port: 1935
mqtt:
  broker: 127.0.0.1
  password: ${PLOMB_TEST_PASSWORD:-plomb-test}
mysql:
  type: mysql
  host: 127.0.0.1
  port: ${PLOMB_TEST_MYSQL_PORT:-13306}
  username: plomb
  password: ${PLOMB_TEST_PASSWORD:-plomb-test}
  database: plomb
  maxOpenConn: 20
  autoMigrate: true
YAML
fi
exec "$build_dir/bin/plomb" --config "$local_dir/config" --log debug
