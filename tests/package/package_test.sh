#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, checks its control fields and
# contents, unpacks it into a scratch root, verifies the user unit, runs the unit's command line
# by hand and checks /health. Usage: package_test.sh BUILD_DIR FAKE_YTDLP VERSION OS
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
echo "$contents" | grep -qx './usr/bin/quilmo-rederev' || fail "no /usr/bin/quilmo-rederev in: $contents"
echo "$contents" | grep -qx './usr/lib/systemd/user/quilmo-rederev.service' || fail "no user unit in: $contents"

root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/user/quilmo-rederev.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/quilmo-rederev ] || fail "ExecStart is $exec_start"
grep -qx 'Restart=on-failure' "$unit" || fail "no Restart"
grep -qx 'WantedBy=default.target' "$unit" || fail "no WantedBy"
if command -v systemd-analyze >/dev/null; then
  # Verified with ExecStart pointing into the scratch root, where the executable is.
  sed "s|^ExecStart=.*|ExecStart=$root/usr/bin/quilmo-rederev|" "$unit" > "$work/quilmo-rederev.service"
  out=$(systemd-analyze verify "$work/quilmo-rederev.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || echo "systemd-analyze: $out"
fi

# The unit's command line, by hand, with a yt-dlp on PATH.
mkdir "$work/bin"
cp "$fake" "$work/bin/yt-dlp"
PATH="$work/bin:/usr/bin:/bin" "$root/usr/bin/quilmo-rederev" 2>"$work/log" &
pid=$!
for _ in $(seq 1 500); do
  curl -fs http://127.0.0.1:58734/health -o "$work/health" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the helper ended: $(cat "$work/log")"
  sleep 0.01
done
want="{\"ok\":true,\"platform\":\"$os\",\"service\":\"quilmo-rederev\",\"version\":\"$version\"}"
[ "$(cat "$work/health")" = "$want" ] || fail "health: $(cat "$work/health")"
grep -q "yt-dlp ready: yt-dlp" "$work/log" || fail "log: $(cat "$work/log")"
echo "package ok: $(basename "$deb")"
