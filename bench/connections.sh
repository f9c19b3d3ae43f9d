#!/usr/bin/env bash
# What a connection costs, for the helpers given and Debian's nginx (one worker) in one run:
# resident memory per idle connection (4,000 plain, 2,000 TLS, each with one request answered,
# each figure on a fresh server), and over TLS /health at 1 and 16 keep-alive connections and
# new connections a second (a handshake and one request each), the median of three 5-second
# wrk rounds, the servers taking turns (server on core 0, wrk on core 1).
#   bench/connections.sh BENCH_BUILD [HELPER ...]
# BENCH_BUILD holds bench/tls_idle; each HELPER is a quilmo-rederev built with the ports
# 28744 and 28745 (scripts/bench's), the first by default BENCH_BUILD's own; HELPER:N holds N
# idle TLS connections instead of 2,000 (for a build whose TLS cap is lower). Loopback only; it
# stops what it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
helpers=("$@")
[ ${#helpers[@]} -gt 0 ] || helpers=("$build/quilmo-rederev")
port=28744 tls_port=28745
rounds=${BENCH_ROUNDS:-3} duration=${BENCH_SECONDS:-5}
work=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || { kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  [ ! -f "$work/nginx/nginx.pid" ] || kill -TERM "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
server_cpu=() client_cpu=()
if [ "$(nproc)" -ge 2 ]; then server_cpu=(taskset -c 0) client_cpu=(taskset -c 1); fi
ulimit -n 16384

mkdir "$work/tmp" "$work/tls" "$work/nginx"
cp tests/fixtures/fake-yt-dlp "$work/yt-dlp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls/localhost.key" \
  -out "$work/tls/localhost.crt" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

wait_for() {  # URL: until it answers, 5 s at most
  for _ in $(seq 1 500); do curl -fsk "$1" >/dev/null 2>&1 && return 0; sleep 0.01; done
  return 1
}
start_helper() {  # BINARY: a fresh helper, its pid in $server
  stop_server
  ln -sf "$(realpath "$1")" "$work/quilmo-rederev"
  TMPDIR="$work/tmp" "${server_cpu[@]}" "$work/quilmo-rederev" 2>"$work/helper.log" &
  server=$!
  wait_for "https://127.0.0.1:$tls_port/health"
}
health=
start_nginx() {
  stop_server
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/tls/localhost.crt;
    ssl_certificate_key $work/tls/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /health {
      default_type application/json;
      add_header Access-Control-Allow-Methods "GET, POST, OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type, Authorization";
      return 200 '$health\n';
    }
  }
}
CONF
  "${server_cpu[@]}" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
  server=$!
  wait_for "https://127.0.0.1:$tls_port/health"
}
stop_server() {
  [ -n "$server" ] || return 0
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}
# The process that holds the connections: nginx's worker, or the helper.
holder() {
  if [ -f "$work/nginx/nginx.pid" ] && kill -0 "$(cat "$work/nginx/nginx.pid")" 2>/dev/null; then
    pgrep -P "$(cat "$work/nginx/nginx.pid")" | head -1
  else echo "$server"; fi
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

idle_plain() {  # N -> KiB per idle plain connection
  local pid base fds=() fd
  pid=$(holder); base=$(rss_kib "$pid")
  for _ in $(seq 1 "$1"); do
    exec {fd}<>/dev/tcp/127.0.0.1/$port
    printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
    read -r -t 5 _ <&"$fd"
    fds+=("$fd")
  done
  echo "$(rss_kib "$pid") $base $1" | awk '{printf "%.2f", ($1 - $2) / $3}'
  for fd in "${fds[@]}"; do exec {fd}>&-; done
}
idle_tls() {  # N -> KiB per idle TLS connection
  local pid base count kib
  pid=$(holder); base=$(rss_kib "$pid")
  coproc held { "$build/bench/tls_idle" "$tls_port" "$1" 120; }
  read -r -t 120 _ count <&"${held[0]}" || true
  kib=$(echo "$(rss_kib "$pid") $base $1" | awk '{printf "%.2f", ($1 - $2) / $3}')
  kill "$held_PID" 2>/dev/null || true
  wait "$held_PID" 2>/dev/null || true
  [ "$count" = "$1" ] && echo "$kib" || echo "($count of $1 open)"
}
rate() {  # CONNS [wrk options] -> req/s
  local conns=$1
  shift
  "${client_cpu[@]}" wrk -t1 -c"$conns" -d"${duration}s" "$@" "https://127.0.0.1:$tls_port/health" 2>/dev/null |
    awk '/Requests\/sec/ {printf "%.0f", $2}'
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

start_helper "${helpers[0]%%:*}"
health=$(curl -fs "http://127.0.0.1:$port/health")
names=(nginx) starts=(start_nginx) tls_idle=(2000)
for i in "${!helpers[@]}"; do
  names+=("helper$((i + 1))") starts+=("start_helper ${helpers[$i]%%:*}") tls_idle+=("$(awk -F: '{print ($2 ? $2 : 2000)}' <<<"${helpers[$i]}")")
  echo "helper$((i + 1)): ${helpers[$i]%%:*}"
done

printf '%-8s %16s %16s\n' server "KiB/plain idle" "KiB/TLS idle"
for i in "${!names[@]}"; do
  ${starts[$i]}; p=$(idle_plain 4000)
  ${starts[$i]}; t=$(idle_tls "${tls_idle[$i]}")
  printf '%-8s %16s %16s\n' "${names[$i]}" "$p (4000)" "$t (${tls_idle[$i]})"
done

declare -A runs
for r in $(seq 1 "$rounds"); do
  for i in "${!names[@]}"; do
    ${starts[$i]}
    runs[$i,1]+="$(rate 1) " runs[$i,16]+="$(rate 16) " runs[$i,new]+="$(rate 16 -H 'Connection: close') "
  done
done
stop_server
printf '%-8s %14s %14s %16s\n' server "TLS 1 conn/s" "TLS 16 conns/s" "new TLS conns/s"
for i in "${!names[@]}"; do
  printf '%-8s %14s %14s %16s\n' "${names[$i]}" "$(tr ' ' '\n' <<<"${runs[$i,1]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${runs[$i,16]}" | grep . | median)" "$(tr ' ' '\n' <<<"${runs[$i,new]}" | grep . | median)"
done
