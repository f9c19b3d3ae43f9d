#!/usr/bin/env bash
# Builds the Debian package from a configured build tree (a per-user tool directory build),
# checks its control fields and contents, unpacks it into a scratch root, verifies the user
# units, runs the helper's command line by hand and checks /health and where its tools go.
# Usage: package_test.sh BUILD_DIR FAKE_YTDLP VERSION OS
set -euo pipefail
build=$1 fake=$2 version=$3 os=$4
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$work"/quilmo-rederev_*.deb)
[ "$(dpkg-deb --field "$deb" Package)" = quilmo-rederev ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "version"
dpkg-deb --field "$deb" Depends | grep -q 'libcurl4' || fail "Depends lacks libcurl4"
[ "$(dpkg-deb --field "$deb" Recommends)" = "ffmpeg" ] || fail "Recommends"
[ "$(dpkg-deb --field "$deb" Suggests)" = "yt-dlp" ] || fail "Suggests"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
units=./usr/lib/systemd/user
for f in ./usr/bin/quilmo-rederev ./usr/bin/quilmo-rederev-update $units/quilmo-rederev.service \
         $units/quilmo-rederev-update.service $units/quilmo-rederev-update.timer; do
  echo "$contents" | grep -qx "$f" || fail "no $f in: $contents"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/user/quilmo-rederev.service
update_unit=$root/usr/lib/systemd/user/quilmo-rederev-update.service
timer=$root/usr/lib/systemd/user/quilmo-rederev-update.timer
[ "$(sed -n 's/^ExecStart=//p' "$unit")" = /usr/bin/quilmo-rederev ] || fail "helper ExecStart"
[ "$(sed -n 's/^ExecStart=//p' "$update_unit")" = /usr/bin/quilmo-rederev-update ] || fail "updater ExecStart"
# name=value lines each unit must carry
expect() {
  local file=$1; shift
  for line in "$@"; do grep -qx "$line" "$file" || fail "$(basename "$file") lacks $line"; done
}
expect "$unit" 'Restart=on-failure' 'WantedBy=default.target' 'UMask=0077' 'CacheDirectory=quilmo-rederev' \
  'CacheDirectoryMode=0700' 'Environment=TMPDIR=%C/quilmo-rederev'
expect "$update_unit" 'Type=oneshot' 'TimeoutStartSec=30min'
expect "$timer" 'OnCalendar=daily' 'Persistent=true' 'OnStartupSec=2min' 'RandomizedDelaySec=10min' 'WantedBy=timers.target'
if command -v systemd-analyze >/dev/null; then
  # Verified with ExecStart pointing into the scratch root, where the executables are.
  mkdir "$work/units"
  for f in "$unit" "$update_unit" "$timer"; do
    sed "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$f" > "$work/units/$(basename "$f")"
  done
  out=$(cd "$work/units" && systemd-analyze verify ./*.service ./*.timer 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || echo "systemd-analyze: $out"
fi

# The unit's command line, by hand, with a yt-dlp on PATH.
mkdir "$work/bin"
cp "$fake" "$work/bin/yt-dlp"
mkdir -m 700 "$work/home"
# A connection of another process that ended on one of the helper's ports holds it in TIME-WAIT
# for a minute: waited out, looking every 100 ms.
for port in 58734 58735; do
  python3 - "$port" <<'EOF' || fail "127.0.0.1:$port stays taken"
import errno, socket, sys, time
for _ in range(650):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", int(sys.argv[1])))
            sys.exit(0)
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
    time.sleep(0.1)
sys.exit(1)
EOF
done
HOME=$work/home XDG_DATA_HOME= PATH="$work/bin:/usr/bin:/bin" "$root/usr/bin/quilmo-rederev" 2>"$work/log" &
pid=$!
for _ in $(seq 1 500); do
  curl -fs http://127.0.0.1:58734/health -o "$work/health" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the helper ended: $(cat "$work/log")"
  sleep 0.01
done
want="{\"ok\":true,\"platform\":\"$os\",\"service\":\"quilmo-rederev\",\"version\":\"$version\"}"
[ "$(cat "$work/health")" = "$want" ] || fail "health: $(cat "$work/health")"
grep -q "yt-dlp ready: yt-dlp" "$work/log" || fail "log: $(cat "$work/log")"
# The tool directory is the user's own, made private, and holds only the helper's own key and
# certificate, with which its TLS port serves.
tools=$work/home/.local/share/quilmo-rederev
[ "$(stat -c %a "$tools")" = 700 ] || fail "tool directory not made 0700"
[ "$(ls -A "$tools")" = tls ] || fail "tool directory holds: $(ls -A "$tools")"
[ "$(cd "$tools/tls" && stat -c '%n %a' *)" = "$(printf 'localhost.crt 600\nlocalhost.key 600')" ] \
  || fail "tls holds: $(ls -l "$tools/tls")"
[ "$(curl -fs --cacert "$tools/tls/localhost.crt" https://localhost:58735/health)" = "$want" ] \
  || fail "no health over TLS: $(cat "$work/log")"
echo "package ok: $(basename "$deb")"
