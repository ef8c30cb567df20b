#!/usr/bin/env bash
# Playlist answers while other clients download files that are not in the
# page cache: wrk on a cached playlist (50 keep-alive connections) during 16
# downloads of 64 MB files dropped from the cache just before. When reading
# the disk held an I/O thread, every playlist on that thread waited for it.
#   bench/web/cold.sh <bench_web> [<another bench_web to compare>] [seconds]
# Runs are interleaved (three of each); each run evicts the files again.
set -euo pipefail
A=${1:?path to bench_web}
B=${2:-}
SECS=${3:-8}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)"; exit 1; }

WORK=$(mktemp -d /var/tmp/plomb-coldbench.XXXXXX)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/files/s1"
printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nindex0.ts\n' > "$WORK/files/s1/index.m3u8"
for i in $(seq 0 15); do head -c $((64 * 1024 * 1024)) /dev/urandom > "$WORK/files/s1/big$i.mp4"; done
sync

evict() {  # drops the big files from the page cache
  python3 - "$WORK/files/s1" <<'PY'
import os, sys
d = sys.argv[1]
for n in os.listdir(d):
    if n.startswith("big"):
        fd = os.open(os.path.join(d, n), os.O_RDONLY)
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run() {  # label binary
  local port out start secs
  port=$(free_port)
  "$2" serve "$WORK/files" "$port" & PID=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/files/s1/index.m3u8" && break; sleep 0.1; done
  evict
  start=$(date +%s.%N)
  local pids=()
  for i in $(seq 0 15); do curl -s -o /dev/null "http://127.0.0.1:$port/files/s1/big$i.mp4" & pids+=($!); done
  out=$(wrk -t1 -c50 -d"${SECS}s" --latency "http://127.0.0.1:$port/files/s1/index.m3u8")
  wait "${pids[@]}"
  secs=$(echo "$(date +%s.%N) - $start" | bc)
  kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
  printf '%-6s playlist %10s req/s  p50 %-9s p99 %-9s max %-9s  16 cold downloads done after %.1f s\n' "$1" \
    "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(echo "$out" | awk '$1=="50%" {print $2}')" \
    "$(echo "$out" | awk '$1=="99%" {print $2}')" \
    "$(echo "$out" | awk '$1=="Latency" {print $4}')" "$secs"
}

echo "== playlist during 16 cold 64 MB downloads, wrk 50 connections ${SECS}s (cores: $(nproc))"
for _ in 1 2 3; do
  run A "$A"
  [ -n "$B" ] && run B "$B"
done
