#!/usr/bin/env bash
# The repair of an outdated yt-dlp, on loopback: for each round a new helper whose one-file fake
# yt-dlp fails as an outdated one does; from the failing job's answer to the repaired build in
# place (GET /api/tools says "succeeded") and to the next job's answer, the median of the rounds.
# Then the outcome table's own cost (bench/diagnose) and what a failing job takes whose output
# the table reads. The release host and the upload receiver are nginx on 127.0.0.1:28737-28738;
# the release's list is signed with the tests' release key. Usage: repair.sh BUILD_DIR [ROUNDS].
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
port=${QUILMO_BENCH_PORT:-58734}  # the port the build's helper listens on
rounds=${2:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -d "$work/gpg" ]; then
    agent=$(gpg-connect-agent --homedir "$work/gpg" 'GETINFO pid' /bye 2>/dev/null | awk '/^D / {print $2}')
    [ -n "$agent" ] && kill -TERM "$agent" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s%N; }

# The release: yt-dlp's directory build, whose program mends what failed as outdated, and the
# one-file program of a real one's size (35 MB: the fake yt-dlp, then comment lines the shell
# never reads), for the helper's first download.
mkdir -p "$work/release/files" "$work/gpg" "$work/nginx"
chmod 755 "$work"  # nginx's workers read the release as another user
chmod 700 "$work/gpg"
cat > "$work/yt-dlp_linux" <<PROGRAM
#!/bin/sh
for a; do shift; set -- "\$@" "\$(printf '%s' "\$a" | sed 's/says=outdated,exit=1/mp3=4096/g')"; done
exec '$PWD/tests/fixtures/fake-yt-dlp' "\$@"
PROGRAM
rel=$work/release/files
{ printf '#!/bin/sh\nexec %s "$@"\n' "'$PWD/tests/fixtures/fake-yt-dlp'"; head -c 35000000 /dev/zero | tr '\0' '#'; } > "$rel/yt-dlp_linux"
python3 - "$work/yt-dlp_linux" "$rel/yt-dlp_linux.zip" <<'PY'
import sys, zipfile
info = zipfile.ZipInfo("yt-dlp_linux")
info.external_attr = 0o100755 << 16
info.create_system = 3
with zipfile.ZipFile(sys.argv[2], "w") as z:
    z.writestr(info, open(sys.argv[1], "rb").read())
PY
(cd "$rel" && sha256sum yt-dlp_linux.zip yt-dlp_linux > SHA2-256SUMS)
gpg --homedir "$work/gpg" --batch --quiet --import tests/fixtures/release-test-key.secret.asc
gpg --homedir "$work/gpg" --batch --quiet --pinentry-mode loopback --passphrase '' \
  --output "$rel/SHA2-256SUMS.sig" --detach-sign "$rel/SHA2-256SUMS"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:28737;
    root $work/release;
    # GitHub's layout: the latest release's address, the release's own, then a content host
    # whose address names the file only in a query parameter.
    location /yt-dlp/yt-dlp/releases/latest/download/ {
      rewrite ^/yt-dlp/yt-dlp/releases/latest/download/(.*)\$ /yt-dlp/yt-dlp/releases/download/2026.08.19/\$1 redirect;
    }
    location /yt-dlp/yt-dlp/releases/download/2026.08.19/ {
      rewrite ^/yt-dlp/yt-dlp/releases/download/2026.08.19/(.*)\$ /github-production-release-asset/307260205/5e1f1a2b-7c3d-4e5f-8a9b-0c1d2e3f4a5b?sp=r&sr=b&rscd=attachment%3B+filename%3D\$1&sig=x? redirect;
    }
    location /github-production-release-asset/ {
      if (\$arg_rscd ~ "filename%3D(?<asset>[^&]+)\$") { rewrite ^ /files/\$asset break; }
      return 404;
    }
  }
  server {
    listen 127.0.0.1:28738;
    location = /upload { client_max_body_size 0; return 200 "stored\n"; }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 500); do curl -fsL -o /dev/null http://127.0.0.1:28737/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS && break; sleep 0.01; done

job() { printf '{"youtubeUrl":"%s","uploadUrl":"http://127.0.0.1:28738/upload","uploadToken":"t","jobId":"%s"}' "$1" "$2"; }
post() { curl -s -o "$work/answer" -w '%{http_code}' -X POST http://127.0.0.1:$port/api/download-and-upload -d "$1"; }
outdated='fake:says=outdated,exit=1|says=outdated,exit=1'

# The helper's first download through that layout: from its start, with no yt-dlp anywhere, to
# the downloaded, verified and proven program in place ("yt-dlp ready"), and the first run's own
# share of it; the median of the rounds.
first=() proofs=()
for round in $(seq 1 "$rounds"); do
  dir=$work/first-$round
  mkdir -p "$dir/tmp"
  ln -s "$PWD/$build/bench/quilmo-rederev-bench" "$dir/quilmo-rederev"
  t0=$(now)
  TMPDIR="$dir/tmp" PATH=/nonexistent "$dir/quilmo-rederev" 2>"$dir/helper.log" &
  helper=$!; pids+=("$helper")
  for _ in $(seq 1 3000); do grep -q 'yt-dlp ready:\|not available' "$dir/helper.log" && break; sleep 0.001; done
  t1=$(now)
  grep -q 'yt-dlp ready:' "$dir/helper.log" || { cat "$dir/helper.log"; exit 1; }
  first+=($(( (t1 - t0) / 1000 )))
  proofs+=($(sed -n 's/.*yt-dlp answered --version in \([0-9]*\) ms.*/\1/p' "$dir/helper.log")000)
  kill -TERM "$helper"; wait "$helper" 2>/dev/null || true
done

repaired=() succeeded=() repairProofs=()
for round in $(seq 1 "$rounds"); do
  dir=$work/round-$round
  mkdir -p "$dir/tmp"
  ln -s "$PWD/$build/bench/quilmo-rederev-bench" "$dir/quilmo-rederev"
  ln -s "$PWD/$build/bench/quilmo-rederev-bench-update" "$dir/quilmo-rederev-update"
  cp tests/fixtures/fake-yt-dlp "$dir/yt-dlp"
  TMPDIR="$dir/tmp" PATH=/usr/bin:/bin "$dir/quilmo-rederev" 2>"$dir/helper.log" &
  helper=$!; pids+=("$helper")
  for _ in $(seq 1 500); do curl -fs -o /dev/null http://127.0.0.1:$port/health && break; sleep 0.01; done
  [ "$(post "$(job "$outdated" r)")" = 500 ] || { cat "$dir/helper.log"; exit 1; }
  t0=$(now)
  state=running
  for _ in $(seq 1 3000); do
    state=$(curl -s http://127.0.0.1:$port/api/tools | sed -n 's/.*"repair":{[^}]*"state":"\([a-z]*\)".*/\1/p')
    [ "$state" = running ] || break
    sleep 0.001
  done
  t1=$(now)
  [ "$state" = succeeded ] || { echo "repair $state"; cat "$dir/helper.log"; exit 1; }
  [ "$(post "$(job "$outdated" r)")" = 200 ] || { cat "$dir/helper.log"; exit 1; }
  t2=$(now)
  repaired+=($(( (t1 - t0) / 1000 ))) succeeded+=($(( (t2 - t0) / 1000 )))
  repairProofs+=($(sed -n 's/.*repair: .*yt-dlp answered --version in \([0-9]*\) ms.*/\1/p' "$dir/helper.log")000)
  kill -TERM "$helper"; wait "$helper" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)] / 1000}'; }
echo "first download on loopback through GitHub's layout (35 MB one-file program, $rounds rounds, median):" \
  "$(median "${first[@]}") ms from the helper's start to yt-dlp ready, of which its first run (--version) $(median "${proofs[@]}") ms"
echo "repair on loopback ($rounds rounds, median): repaired build in place $(median "${repaired[@]}") ms after the" \
  "failing job's answer, the next job's success $(median "${succeeded[@]}") ms after it; the new build's first run" \
  "$(median "${repairProofs[@]}") ms of it"

# A failing job whose output the table reads: a sign of an outdated tool (a repair is refused:
# one ran in the last 10 minutes) against one with no sign (the whole table walked).
dir=$work/round-1
TMPDIR="$dir/tmp" PATH=/usr/bin:/bin "$dir/quilmo-rederev" 2>"$dir/helper.log" &
helper=$!; pids+=("$helper")
for _ in $(seq 1 500); do curl -fs -o /dev/null http://127.0.0.1:$port/health && break; sleep 0.01; done
cp tests/fixtures/fake-yt-dlp "$dir/yt-dlp.fake" && mv -f "$dir/yt-dlp.fake" "$dir/yt-dlp"
post "$(job "$outdated" warm)" >/dev/null  # the one repair of this helper
for _ in $(seq 1 3000); do curl -s http://127.0.0.1:$port/api/tools | grep -q '"state":"running"' || break; sleep 0.001; done
cp tests/fixtures/fake-yt-dlp "$dir/yt-dlp.fake" && mv -f "$dir/yt-dlp.fake" "$dir/yt-dlp"
for kind in outdated none; do
  plan=$outdated
  [ $kind = none ] && plan='fake:exit=1|exit=2'
  times=()
  for _ in $(seq 1 30); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' -X POST http://127.0.0.1:$port/api/download-and-upload -d "$(job "$plan" f)")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v k="$kind" '{a[NR]=$1} END {printf "failing job, %s: median %.1f ms (%d jobs)\n", (k == "none" ? "no known sign" : "outdated, no repair started"), a[int(NR/2)+1]*1000, NR}'
done
"$build/bench/diagnose" --benchmark_min_time=0.2 2>/dev/null | grep -E '^diagnose'
