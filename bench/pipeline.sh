#!/usr/bin/env bash
# A job's audio with the MP3 made while it downloads, beside yt-dlp's post-processor and the
# download and the encode alone, with Debian's yt-dlp and ffmpeg: a 10-minute and a 60-minute
# Opus/WebM track (pink noise, libopus 144 kb/s constant: 11 MB for 10 minutes, as a real track)
# served by nginx at 1 MB/s and at 5 MB/s (limit_rate from the first byte), the MP3 posted to an
# nginx on loopback that reads it whole. Usage: pipeline.sh BUILD_DIR [ROUNDS] (3).
# nginx listens on 127.0.0.1:27741-27743; everything stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
rounds=${2:-3}
work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/media" "$work/nginx" "$work/tmp"
chmod 755 "$work" "$work/media"  # nginx's workers read the media
mkdir -m 1777 "$work/nginx/body"
for minutes in 10 60; do
  seconds=$((minutes * 60))
  noise="anoisesrc=d=$seconds:c=pink:r=48000:a=0.2"
  ffmpeg -v error -filter_complex "$noise:seed=1[l];$noise:seed=2[r];[l][r]amerge=inputs=2" \
    -c:a libopus -b:a 144k -vbr off "$work/media/track-$minutes.webm"
done
ls -l "$work/media" | awk 'NR > 1 {printf "%s: %.1f MB\n", $NF, $5 / 1e6}'

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  types { audio/webm webm; }
  client_body_temp_path $work/nginx/body;
  limit_rate_after 0;
  server { listen 127.0.0.1:27741; root $work/media; limit_rate 1000000; }
  server { listen 127.0.0.1:27742; root $work/media; limit_rate 5000000; }
  server {
    listen 127.0.0.1:27743;
    location = /upload { client_max_body_size 0; return 200 "stored\n"; }
    location = /upload-whole {
      client_max_body_size 0;
      client_body_buffer_size 1m;
      proxy_pass http://127.0.0.1:27743/upload;
    }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
nginx_pid=$!
for i in $(seq 1 500); do
  curl -fs -o /dev/null -r 0-0 http://127.0.0.1:27742/track-10.webm && break
  sleep 0.01
done

nproc_line="$(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
echo "$nproc_line; yt-dlp $(/usr/bin/yt-dlp --version), $(ffmpeg -version | head -1 | cut -d' ' -f1-3), $(/usr/sbin/nginx -v 2>&1 | cut -d' ' -f3)"
TMPDIR="$work/tmp" PATH=/usr/bin:/bin "$build/bench/pipeline" "$rounds" /usr/bin/yt-dlp http://127.0.0.1:27743/upload-whole \
  "10 min, 1 MB/s=http://127.0.0.1:27741/track-10.webm" "10 min, 5 MB/s=http://127.0.0.1:27742/track-10.webm" \
  "60 min, 1 MB/s=http://127.0.0.1:27741/track-60.webm" "60 min, 5 MB/s=http://127.0.0.1:27742/track-60.webm" \
  2>"$work/rounds.log" || { cat "$work/rounds.log"; exit 1; }
grep ' round ' "$work/rounds.log"
