#!/usr/bin/env bash
# Side by side on loopback: our directory server (bench_web serve) and nginx
# serving the same directory. wrk with 1000 keep-alive connections on a
# playlist and on a 2 MB segment; then the peak memory of each server while
# 50 clients download a 600 MB MP4. Each path is run three times, the two
# servers interleaved; the end gives the medians, their ratio and the load
# average before and after. With perf at hand, one more run of each server
# counts its system calls and context switches per request.
#   bench/web/compare.sh <path to bench_web> [seconds per wrk run]
# PLOMB_WEB_ROUNDS (default 3) sets the rounds; PLOMB_WEB_PATHS="playlist"
# or "segment" runs one path only; PLOMB_WEB_MEMORY=0 skips the downloads;
# PLOMB_WEB_DIR (default /tmp) is the folder the served files are made in,
# so that a tmpfs (/dev/shm) and a disk-backed folder can be compared.
set -euo pipefail
BENCH=${1:?path to bench_web}
SECS=${2:-10}
ROUNDS=${PLOMB_WEB_ROUNDS:-3}
WHICH=${PLOMB_WEB_PATHS:-playlist segment}
MEMORY=${PLOMB_WEB_MEMORY:-1}
PARENT=${PLOMB_WEB_DIR:-/tmp}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d "$PARENT/plomb-webbench.XXXXXX")
FS=$(stat -f -c %T "$WORK")
OURS_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root/files/s1" "$WORK/nginx"
chmod 755 "$WORK"  # nginx workers run as another user
for i in $(seq 0 5); do echo "#EXTINF:2.000000,"; echo "index$i.ts"; done |
  { printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n'; cat; } > "$WORK/root/files/s1/index.m3u8"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$WORK/root/files/s1/index0.ts"
[ "$MEMORY" = 1 ] && head -c $((600 * 1024 * 1024)) /dev/zero > "$WORK/root/files/s1/index.mp4"
chmod -R a+rX "$WORK/root"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
OURS_PORT=$(free_port); NGINX_PORT=$(free_port)

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; video/mp4 mp4; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/root;
    location ~ \.m3u8\$ { add_header Cache-Control "no-cache, no-store, must-revalidate"; }
  }
}
CONF

"$BENCH" serve "$WORK/root/files" "$OURS_PORT" & OURS_PID=$!
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" & NGINX_PID=$!
for port in "$OURS_PORT" "$NGINX_PORT"; do
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/files/s1/index.m3u8" && break; sleep 0.1; done
done

rss_kib() {  # summed resident memory of a process and its children
  local total=0
  for p in $1 $(pgrep -P "$1" || true); do
    total=$(( total + $(awk '/VmRSS/ {print $2}' /proc/$p/status 2>/dev/null || echo 0) ))
  done
  echo $total
}

# One wrk run; prints a line and sets RPS and P99 (ms). A request that wrk
# counts as timed out (no answer within its 2 s) counts against the server
# that kept it waiting: it is taken off that server's completed requests
# before the rate is computed.
run_wrk() {  # name port path
  local out
  out=$(wrk -t2 -c1000 -d"${SECS}s" --latency "http://127.0.0.1:$2$3")
  local done secs timeouts p99 errs
  done=$(echo "$out" | awk '/requests in/ {print $1}')
  secs=$(echo "$out" | awk '/requests in/ {sub(/s,?$/, "", $4); print $4}')
  timeouts=$(echo "$out" | awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i == "timeout") print $(i+1)+0}')
  timeouts=${timeouts:-0}
  RPS=$(echo "($done - $timeouts) / $secs" | bc -l | xargs printf '%.0f')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  P99=$(echo "$p99" | awk '/us$/ {sub(/us$/, ""); print $1 / 1000; next} /ms$/ {sub(/ms$/, ""); print $1 + 0; next} /s$/ {sub(/s$/, ""); print $1 * 1000}')
  errs=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
  printf '%-8s %-26s %10s req/s  p99 %-10s timeouts %-5s %s\n' "$1" "$3" "$RPS" "$p99" "$timeouts" "$errs"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One wrk run under perf stat, attached to the server's processes (nginx's
# workers included); sets PER_REQ to the system calls and context switches
# per completed request. perf's own cost makes this run's rate meaningless.
count_per_request() {  # pid port path
  PER_REQ=""
  command -v perf >/dev/null || return 0
  local pids out stat done
  pids=$(echo "$1" $(pgrep -P "$1" || true) | tr ' ' ',')
  stat=$(mktemp "$WORK/perf.XXXXXX")
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$pids" -o "$stat" & local perf_pid=$!
  sleep 0.5  # attached before the first request
  out=$(wrk -t2 -c1000 -d"${SECS}s" "http://127.0.0.1:$2$3")
  kill -INT $perf_pid; wait $perf_pid 2>/dev/null || true
  done=$(echo "$out" | awk '/requests in/ {print $1}')
  local calls switches
  calls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$stat")
  switches=$(awk -F, '/context-switches/ {print $1}' "$stat")
  [ -n "$calls" ] && [ -n "$switches" ] && [ "${done:-0}" -gt 0 ] || return 0
  PER_REQ=$(printf '%.1f system calls, %.2f context switches' "$(echo "$calls / $done" | bc -l)" "$(echo "$switches / $done" | bc -l)")
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
SUMMARY=()
echo "== wrk: 2 threads, 1000 keep-alive connections, ${SECS}s each, $ROUNDS interleaved rounds, files on $FS ($PARENT) (cores: $(nproc), load average: $LOAD_BEFORE)"
for which in $WHICH; do
  case $which in
    playlist) path=/files/s1/index.m3u8 ;;
    segment) path=/files/s1/index0.ts ;;
    *) echo "unknown path $which"; exit 1 ;;
  esac
  ours=(); theirs=(); ours_p99=(); theirs_p99=()
  # A short run each first: a fresh process's first thousand connections
  # (its memory, the kernel's socket caches) are not what is measured.
  for port in "$OURS_PORT" "$NGINX_PORT"; do wrk -t2 -c1000 -d1s "http://127.0.0.1:$port$path" >/dev/null; done
  for round in $(seq "$ROUNDS"); do
    # Who goes first changes from round to round.
    if [ $((round % 2)) = 1 ]; then order="plomb nginx"; else order="nginx plomb"; fi
    for who in $order; do
      if [ $who = plomb ]; then
        run_wrk plomb "$OURS_PORT" "$path"; ours+=("$RPS"); ours_p99+=("$P99")
      else
        run_wrk nginx "$NGINX_PORT" "$path"; theirs+=("$RPS"); theirs_p99+=("$P99")
      fi
    done
  done
  mo=$(median "${ours[@]}"); mt=$(median "${theirs[@]}")
  SUMMARY+=("$(printf '  %-8s %-22s plomb %7s req/s vs nginx %7s req/s  rate %.2fx  p99 %s ms vs %s ms  (%s and %s rounds)' \
    "$which" "$path" "$mo" "$mt" "$(echo "$mo / $mt" | bc -l)" "$(median "${ours_p99[@]}")" "$(median "${theirs_p99[@]}")" \
    "$ROUNDS" "$ROUNDS")")
  for who in plomb nginx; do
    if [ $who = plomb ]; then count_per_request "$OURS_PID" "$OURS_PORT" "$path"; else count_per_request "$NGINX_PID" "$NGINX_PORT" "$path"; fi
    [ -n "$PER_REQ" ] && SUMMARY+=("$(printf '  %-8s %-22s %-5s per request: %s' "$which" "$path" "$who" "$PER_REQ")")
  done
done
echo
echo "side by side, files on $FS (median of the rounds; load average $LOAD_BEFORE before, $(cut -d' ' -f1-3 /proc/loadavg) after):"
printf '%s\n' "${SUMMARY[@]}"
[ "$MEMORY" = 1 ] || exit 0

echo "== memory: 50 clients downloading a 600 MB MP4"
for who in plomb nginx; do
  if [ $who = plomb ]; then port=$OURS_PORT; pid=$OURS_PID; else port=$NGINX_PORT; pid=$NGINX_PID; fi
  idle=$(rss_kib "$pid"); peak=$idle
  pids=()
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/files/s1/index.mp4" & pids+=($!); done
  start=$(date +%s.%N)
  while kill -0 "${pids[@]}" 2>/dev/null; do
    now=$(rss_kib "$pid"); [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
    alive=0; for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done; [ $alive = 0 ] && break
  done
  wait "${pids[@]}" 2>/dev/null || true
  secs=$(echo "$(date +%s.%N) - $start" | bc)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  printf '%-8s idle %7d KiB  sampled peak %7d KiB  above idle %7d KiB  main process high-water %7d KiB  (%.1f s for 50 x 600 MB)\n' \
    "$who" "$idle" "$peak" $((peak - idle)) "$hwm" "$secs"
done
