#!/usr/bin/env bash
# Relays one synthetic 4 Mbit/s stream to N players on loopback through our
# RTMP relay and through nginx with its RTMP module, in the same run, and
# reports each server's CPU (per player) and resident memory. The measures
# run in interleaved rounds (the order of the servers alternates) and end
# with the median of each server's CPU, the ratio of the medians and the
# load average the rounds ran under.
# Usage: bench/rtmp/run.sh [seconds-per-measure] [players...]   (default 14; 1 10 100)
# PLOMB_BENCH_ROUNDS: rounds (default 3).
# PLOMB_BENCH_BIN runs a bench_rtmp already built; PLOMB_BENCH_BASELINE adds
# the relay of another bench_rtmp build ("before") to every round.
# Needs the Debian packages nginx and libnginx-mod-rtmp.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-14}"
rounds="${PLOMB_BENCH_ROUNDS:-3}"
baseline="${PLOMB_BENCH_BASELINE:-}"
shift || true
ns=("$@")
[ ${#ns[@]} -eq 0 ] && ns=(1 10 100)
dir="${PLOMB_BENCH_BUILD_DIR:-build/bench}"
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
command -v nginx >/dev/null || { echo "bench: nginx not installed" >&2; exit 1; }
[ -e "$module" ] || { echo "bench: libnginx-mod-rtmp not installed" >&2; exit 1; }

bin="${PLOMB_BENCH_BIN:-}"
if [ -z "$bin" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPLOMB_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" --target bench_rtmp -j "${PLOMB_JOBS:-3}" >/dev/null
  bin="$dir/bin/bench_rtmp"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
wait_for() {  # file pattern
  for _ in $(seq 1 500); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "bench: timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}

ours_port="$(free_port)"
"$bin" serve "$ours_port" >"$work/ours.out" 2>&1 &
ours=$!
pids+=("$ours")
wait_for "$work/ours.out" listening

if [ -n "$baseline" ]; then
  before_port="$(free_port)"
  "$baseline" serve "$before_port" >"$work/before.out" 2>&1 &
  before=$!
  pids+=("$before")
  wait_for "$work/before.out" listening
fi

nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
load_module $module;
events { worker_connections 4096; }
rtmp {
  server {
    listen 127.0.0.1:$nginx_port;
    application desktop { live on; }
  }
}
CONF
nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
ngx=$!
pids+=("$ngx")
sleep 0.5

hz="$(getconf CLK_TCK)"
measure() {  # label pid port players
  local out="$work/drive-$1-$4.out"
  "$bin" drive "$3" desktop bench "$4" "$secs" >"$out" 2>&1 &
  local drv=$!
  wait_for "$out" '^ready' || return 1
  # nginx starts a new player at the next key frame (every 2 s here), so the
  # window opens only once every player of both servers gets the stream.
  sleep 3
  local c0 t0 c1 t1 rss
  c0="$(cpu_ticks "$2")"; t0="$(date +%s.%N)"
  sleep "$((secs - 4))"
  c1="$(cpu_ticks "$2")"; t1="$(date +%s.%N)"; rss="$(rss_kib "$2")"
  wait "$drv"
  local ready recv_min pubd
  ready="$(awk '/^ready/{print $2}' "$out")"
  read -r pubd recv_min < <(awk '/^published_bytes/{print $2, $10}' "$out")
  awk -v l="$1" -v n="$4" -v r="$ready" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
      -v rss="$rss" -v pubd="$pubd" -v rmin="$recv_min" -v la="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    cpu = (c1 - c0) / hz / (t1 - t0) * 100;
    printf "%-6s players=%-4d ready=%-4d cpu=%6.2f%%  cpu/player=%6.3f%%  rss=%7.1f MiB  slowest player got %5.1f%% of all published bytes  load %s\n",
      l, n, r, cpu, cpu / n, rss / 1024, (pubd > 0 ? rmin / pubd * 100 : 0), la }' | tee -a "$work/results"
}

echo "4 Mbit/s, ${secs}s per measure (CPU over ${secs}s minus 3 s warm-up and 1 s tail), ${rounds} interleaved rounds, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  for n in "${ns[@]}"; do
    # The first server of a round alternates, so neither always meets the
    # other's after-effects.
    if [ $((r % 2)) -eq 1 ]; then order=(plomb nginx); else order=(nginx plomb); fi
    [ -n "$baseline" ] && order+=(before)
    for who in "${order[@]}"; do
      case "$who" in
        plomb) measure plomb "$ours" "$ours_port" "$n" ;;
        nginx) measure nginx "$ngx" "$nginx_port" "$n" ;;
        before) measure before "$before" "$before_port" "$n" ;;
      esac
    done
  done
done
echo
echo "side by side (median of ${rounds} rounds; load average $(cut -d' ' -f1-3 /proc/loadavg) after):"
for n in "${ns[@]}"; do
  awk -v n="$n" '$2 == "players=" n {
      for (i = 1; i <= NF; i++) if ($i ~ /^cpu=/) { v = $i; sub(/^cpu=/, "", v); if (v == "") v = $(i + 1); sub(/%$/, "", v) }
      k = $1; c[k, ++cnt[k]] = v + 0; la = $NF + 0
      if (!(k in lo) || la < lo[k]) lo[k] = la
      if (!(k in hi) || la > hi[k]) hi[k] = la
    }
    function median(k,   i, j, t, a, m) {
      m = cnt[k]; for (i = 1; i <= m; i++) a[i] = c[k, i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    function runs(k,   i, s) { for (i = 1; i <= cnt[k]; i++) s = s (i > 1 ? ", " : "") c[k, i]; return s }
    function ratios(k,   i, s) {
      for (i = 1; i <= cnt[k] && i <= cnt["nginx"]; i++) s = s (i > 1 ? ", " : "") sprintf("%.2f", c["nginx", i] > 0 ? c[k, i] / c["nginx", i] : 0)
      return s
    }
    END {
      if (!cnt["plomb"] || !cnt["nginx"]) exit
      mp = median("plomb"); mn = median("nginx")
      l0 = lo["plomb"] < lo["nginx"] ? lo["plomb"] : lo["nginx"]
      l1 = hi["plomb"] > hi["nginx"] ? hi["plomb"] : hi["nginx"]
      printf "  players=%-4d plomb cpu %.2f%% (%s)  nginx cpu %.2f%% (%s)  plomb/nginx %.2fx (rounds %s)  load %s-%s\n",
        n, mp, runs("plomb"), mn, runs("nginx"), (mn > 0 ? mp / mn : 0), ratios("plomb"), l0, l1
      if (cnt["before"]) { mb = median("before"); printf "  players=%-4d before cpu %.2f%% (%s)  before/nginx %.2fx (rounds %s)  plomb/before %.2fx\n", n, mb, runs("before"), (mn > 0 ? mb / mn : 0), ratios("before"), (mb > 0 ? mp / mb : 0) }
    }' "$work/results"
done
