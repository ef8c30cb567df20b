#!/usr/bin/env bash
# Starts and stops the local servers that the tests and the local run use, as
# plain processes on loopback with their data under one scratch directory:
#   MariaDB     127.0.0.1:13306  user plomb / plomb-test, database plomb_test
#   PostgreSQL  127.0.0.1:15432  user plomb / plomb-test, database plomb_test
#   mosquitto   127.0.0.1:8883   user web / plomb-test, anonymous refused
# Usage: servers.sh start|stop|status [mysql|pgsql|mqtt ...]
set -euo pipefail

SCRATCH="${PLOMB_SERVERS_DIR:-/tmp/plomb-servers}"
MYSQL_PORT="${PLOMB_TEST_MYSQL_PORT:-13306}"
PGSQL_PORT="${PLOMB_TEST_PGSQL_PORT:-15432}"
MQTT_PORT=8883
PASSWORD="${PLOMB_TEST_PASSWORD:-plomb-test}"
PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"

log() { printf '[servers] %s\n' "$*" >&2; }

wait_tcp() {  # host port seconds
  local host=$1 port=$2 secs=$3 i
  for ((i = 0; i < secs * 10; i++)); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

start_mysql() {
  local d="$SCRATCH/mysql"
  if alive "$d/mysqld.pid"; then log "mysql already running"; return; fi
  mkdir -p "$d"
  if [ ! -d "$d/data/mysql" ]; then
    mariadb-install-db --datadir="$d/data" --user=root --auth-root-authentication-method=socket \
      --skip-test-db >"$d/install.log" 2>&1
  fi
  mariadbd --no-defaults --user=root --datadir="$d/data" --socket="$SCRATCH/mysql.sock" \
    --port="$MYSQL_PORT" --bind-address=127.0.0.1 --pid-file="$d/mysqld.pid" \
    --skip-log-bin --innodb-buffer-pool-size=64M --max-connections=500 \
    --log-error="$d/error.log" >/dev/null 2>&1 &
  if ! wait_tcp 127.0.0.1 "$MYSQL_PORT" 60; then log "mysql did not start"; tail -20 "$d/error.log" >&2; exit 1; fi
  mariadb --no-defaults -uroot --socket="$SCRATCH/mysql.sock" <<SQL
CREATE USER IF NOT EXISTS 'plomb'@'%' IDENTIFIED BY '$PASSWORD';
CREATE USER IF NOT EXISTS 'plomb'@'localhost' IDENTIFIED BY '$PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO 'plomb'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'plomb'@'localhost' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS plomb_test;
CREATE DATABASE IF NOT EXISTS plomb;
FLUSH PRIVILEGES;
SQL
  log "mysql on 127.0.0.1:$MYSQL_PORT"
}

stop_mysql() {
  local d="$SCRATCH/mysql"
  if alive "$d/mysqld.pid"; then
    local pid; pid=$(cat "$d/mysqld.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

start_pgsql() {
  local d="$SCRATCH/pgsql"
  if [ -f "$d/data/postmaster.pid" ] && kill -0 "$(head -1 "$d/data/postmaster.pid")" 2>/dev/null; then
    log "pgsql already running"; return
  fi
  mkdir -p "$d"
  chmod 755 "$SCRATCH"
  chown postgres:postgres "$d"
  if [ ! -f "$d/data/PG_VERSION" ]; then
    su postgres -s /bin/sh -c "'$PG_BIN/initdb' -D '$d/data' -U postgres --auth-local=trust --auth-host=scram-sha-256 -E UTF8 >'$d/initdb.log' 2>&1"
  fi
  su postgres -s /bin/sh -c "'$PG_BIN/pg_ctl' -D '$d/data' -l '$d/server.log' -w -t 60 \
    -o \"-p $PGSQL_PORT -k $d -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off\" start" >/dev/null
  su postgres -s /bin/sh -c "psql -q -h '$d' -p $PGSQL_PORT -U postgres -d postgres" <<SQL
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'plomb') THEN
    CREATE ROLE plomb LOGIN SUPERUSER PASSWORD '$PASSWORD';
  END IF;
END \$\$;
SELECT 'CREATE DATABASE plomb_test OWNER plomb' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'plomb_test')\gexec
SELECT 'CREATE DATABASE plomb OWNER plomb' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'plomb')\gexec
SQL
  log "pgsql on 127.0.0.1:$PGSQL_PORT"
}

stop_pgsql() {
  local d="$SCRATCH/pgsql"
  if [ -f "$d/data/postmaster.pid" ]; then
    su postgres -s /bin/sh -c "'$PG_BIN/pg_ctl' -D '$d/data' -m fast -w stop" >/dev/null 2>&1 || true
  fi
}

start_mqtt() {
  local d="$SCRATCH/mosquitto"
  if alive "$d/mosquitto.pid"; then log "mqtt already running"; return; fi
  mkdir -p "$d"
  rm -f "$d/passwd"
  touch "$d/passwd"
  chmod 600 "$d/passwd"
  mosquitto_passwd -b "$d/passwd" web "$PASSWORD" 2>/dev/null
  cat >"$d/mosquitto.conf" <<CONF
user root
pid_file $d/mosquitto.pid
persistence false
log_dest file $d/mosquitto.log
listener $MQTT_PORT 127.0.0.1
allow_anonymous false
password_file $d/passwd
max_queued_messages 100000
set_tcp_nodelay true
CONF
  mosquitto -c "$d/mosquitto.conf" -d
  if ! wait_tcp 127.0.0.1 "$MQTT_PORT" 30; then log "mosquitto did not start"; tail -20 "$d/mosquitto.log" >&2; exit 1; fi
  log "mqtt on 127.0.0.1:$MQTT_PORT"
}

stop_mqtt() {
  local d="$SCRATCH/mosquitto"
  if alive "$d/mosquitto.pid"; then
    local pid; pid=$(cat "$d/mosquitto.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

cmd="${1:-start}"
shift || true
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(mysql pgsql mqtt)
mkdir -p "$SCRATCH"
for w in "${which[@]}"; do
  case "$cmd" in
    start) "start_$w" ;;
    stop) "stop_$w" ;;
    status)
      case "$w" in
        mysql) wait_tcp 127.0.0.1 "$MYSQL_PORT" 1 && echo "mysql up" || echo "mysql down" ;;
        pgsql) wait_tcp 127.0.0.1 "$PGSQL_PORT" 1 && echo "pgsql up" || echo "pgsql down" ;;
        mqtt) wait_tcp 127.0.0.1 "$MQTT_PORT" 1 && echo "mqtt up" || echo "mqtt down" ;;
      esac ;;
    *) echo "usage: $0 start|stop|status [mysql|pgsql|mqtt ...]" >&2; exit 2 ;;
  esac
done
