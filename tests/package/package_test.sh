#!/usr/bin/env bash
# Builds the Debian package twice from a configured build tree (a per-user tool directory
# build), the second with a higher version, and checks the first's control fields, contents,
# stripped programs, manual pages and maintainer scripts. Installs it with dpkg into a scratch
# root of its own (an empty dpkg database that lists the package's dependencies as this
# machine's), upgrades it there and purges it, checking the user units' links after each step;
# runs the installed helper's command line by hand and checks /health and where its tools go.
# Needs root, as dpkg does. Usage: package_test.sh BUILD_DIR FAKE_YTDLP VERSION OS PORT TLS_PORT
# (PORT and TLS_PORT: the ports the build's helper listens on).
set -euo pipefail
build=$1 fake=$2 version=$3 os=$4 port=$5 tls_port=$6
[ "$(id -u)" -eq 0 ] || { echo "package: skipped: dpkg needs root"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

upgrade=$version+1
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null \
   && cpack -G DEB --config "$build/CPackConfig.cmake" -D CPACK_PACKAGE_VERSION="$upgrade" >/dev/null)
deb=$(ls "$work"/quilmo-rederev_"$version"_*.deb)
deb2=$(ls "$work"/quilmo-rederev_"$upgrade"_*.deb)
dpkg --compare-versions "$upgrade" gt "$version" || fail "$upgrade is not above $version"
[ "$(dpkg-deb --field "$deb" Package)" = quilmo-rederev ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "version"
dpkg-deb --field "$deb" Depends | grep -q 'libcurl4' || fail "Depends lacks libcurl4"
[ "$(dpkg-deb --field "$deb" Recommends)" = "ffmpeg" ] || fail "Recommends"
[ "$(dpkg-deb --field "$deb" Suggests)" = "yt-dlp" ] || fail "Suggests"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
units=./usr/lib/systemd/user
for f in ./usr/bin/quilmo-rederev ./usr/bin/quilmo-rederev-update $units/quilmo-rederev.service \
         $units/quilmo-rederev-update.service $units/quilmo-rederev-update.timer \
         ./usr/share/doc/quilmo-rederev/copyright ./usr/share/doc/quilmo-rederev/changelog.Debian.gz \
         ./usr/share/man/man1/quilmo-rederev.1.gz \
         ./usr/share/man/man1/quilmo-rederev-update.1.gz; do
  echo "$contents" | grep -qx "$f" || fail "no $f in: $contents"
done

root=$work/unpacked
dpkg-deb -x "$deb" "$root"
for program in quilmo-rederev quilmo-rederev-update; do
  # A stripped program has no symbol table left (its dynamic symbols aside). grep reads all
  # (no -q), so that readelf is not ended by SIGPIPE, which pipefail would count as a failure.
  ! readelf -S "$root/usr/bin/$program" | grep '\.symtab' >/dev/null || fail "$program is not stripped"
  page=$root/usr/share/man/man1/$program.1.gz
  # gzip -n: no file name or time in the header, so the package's bytes do not change with them.
  [ "$(od -An -tx1 -j3 -N1 "$page" | tr -d ' ')" = 00 ] || fail "$program.1.gz carries a name"
  out=$(zcat "$page" | groff -man -ww -z 2>&1) || fail "$program.1: $out"
  [ -z "$out" ] || fail "$program.1 warns: $out"
  zcat "$page" | grep "^\.TH ${program^^} 1 .*$version" >/dev/null || fail "$program.1 has no title with the version"
done
doc=$root/usr/share/doc/quilmo-rederev
grep -q '^License: ' "$doc/copyright" || fail "copyright names no licence"
# The project's files are under the MIT (Expat) licence; each path a paragraph names is one the
# package has, and each licence a paragraph names has its text.
[ "$(sed -n '/^Files: \*$/,/^$/p' "$doc/copyright" | paste -sd'|')" = 'Files: *|Copyright: 2026 QUILMO|License: Expat|' ] \
  || fail "copyright for the project's files: $(sed -n '/^Files: \*$/,/^$/p' "$doc/copyright")"
while read -r f; do
  [ "$f" = '*' ] || echo "$contents" | grep -qxF "./$f" || fail "copyright names $f, which the package does not have"
done < <(sed -n 's/^Files: //p' "$doc/copyright" | tr ' ' '\n')
while read -r licence; do
  awk -v want="License: $licence" 'before == "" && $0 == want { getline; if (/^ /) found = 1 } { before = $0 }
    END { exit !found }' "$doc/copyright" || fail "copyright has no text of the licence $licence"
done < <(sed -n 's/^License: //p' "$doc/copyright" | sed 's/ and /\n/g' | sort -u)
# The changelog, as Debian reads it: this version's entry, compressed without a name or time.
changelog=$doc/changelog.Debian.gz
[ "$(od -An -tx1 -j3 -N1 "$changelog" | tr -d ' ')" = 00 ] || fail "changelog.Debian.gz carries a name"
zcat "$changelog" > "$work/changelog"
[ "$(head -1 "$work/changelog")" = "quilmo-rederev ($version) stable; urgency=medium" ] || fail "changelog: $(cat "$work/changelog")"
if command -v dpkg-parsechangelog >/dev/null; then
  [ "$(dpkg-parsechangelog -l "$work/changelog" -S Source)/$(dpkg-parsechangelog -l "$work/changelog" -S Version)" \
    = "quilmo-rederev/$version" ] || fail "changelog does not parse: $(cat "$work/changelog")"
  dpkg-parsechangelog -l "$work/changelog" -S Date | grep -Eq '^[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} ' \
    || fail "changelog date: $(cat "$work/changelog")"
fi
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
  'CacheDirectoryMode=0700' 'Environment=TMPDIR=%C/quilmo-rederev' 'RestartSec=30'
# None starts in root's or a system account's user manager.
for f in "$unit" "$update_unit" "$timer"; do expect "$f" 'ConditionUser=!root' 'ConditionUser=!@system'; done
expect "$update_unit" 'Type=oneshot' 'TimeoutStartSec=30min'
expect "$timer" 'OnCalendar=daily' 'Persistent=true' 'OnActiveSec=2min' 'RandomizedDelaySec=10min' 'WantedBy=timers.target'
if command -v systemd-analyze >/dev/null; then
  # Verified with ExecStart pointing into the scratch root, where the executables are.
  mkdir "$work/units"
  for f in "$unit" "$update_unit" "$timer"; do
    sed "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$f" > "$work/units/$(basename "$f")"
  done
  out=$(cd "$work/units" && systemd-analyze verify ./*.service ./*.timer 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || echo "systemd-analyze: $out"
fi

# What the maintainer scripts ask of the users' running systemd instances, through a stand-in
# deb-systemd-invoke (deb-systemd-helper's effects are checked below, in the scratch root):
# SCRIPT ARGUMENTS | DPKG_ROOT | the invoke line, if any.
mkdir "$work/scripts" "$work/standin"
dpkg-deb -e "$deb" "$work/scripts"
for f in postinst prerm postrm; do
  [ "$(stat -c %a "$work/scripts/$f")" = 755 ] || fail "$f is not 0755"
done
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >> "$INVOKED"\n' > "$work/standin/deb-systemd-invoke"
printf '#!/bin/sh\nexit 0\n' > "$work/standin/deb-systemd-helper"
# Two users' managers running, as systemctl lists them, besides other units.
cat > "$work/standin/systemctl" <<'STANDIN'
#!/bin/sh
case "$*" in
  *list-units*) printf '%s\n' 'user@1000.service loaded active running User Manager for UID 1000' \
                  'user@1001.service loaded active running User Manager for UID 1001' \
                  'user-runtime-dir@1000.service loaded active exited User Runtime Directory /run/user/1000' ;;
  *) echo "systemctl $*" >> "$INVOKED" ;;
esac
STANDIN
chmod +x "$work/standin/deb-systemd-invoke" "$work/standin/deb-systemd-helper" "$work/standin/systemctl"
# The lines a call leaves, joined by ";".
reloaded='systemctl --quiet --user --machine 1000@ daemon-reload;systemctl --quiet --user --machine 1001@ daemon-reload'
started="$reloaded;deb-systemd-invoke --user restart quilmo-rederev.service quilmo-rederev-update.timer"
stopped='deb-systemd-invoke --user stop quilmo-rederev.service quilmo-rederev-update.timer quilmo-rederev-update.service'
while IFS='|' read -r call dpkg_root want; do
  : > "$work/invoked"
  read -r -a argv <<<"$call"
  INVOKED=$work/invoked DPKG_ROOT=$dpkg_root PATH="$work/standin:$PATH" "$work/scripts/${argv[0]}" "${argv[@]:1}" \
    || fail "$call exited $?"
  [ "$(paste -sd';' "$work/invoked")" = "$want" ] || fail "$call (DPKG_ROOT '$dpkg_root'): $(paste -sd';' "$work/invoked")"
done <<CASES
postinst configure||$started
postinst configure $version||$started
postinst configure|$work/elsewhere|
prerm remove||$stopped
prerm upgrade $upgrade||
prerm remove|$work/elsewhere|
postrm remove||
postrm purge||
CASES

# The scratch root: an empty dpkg database, with the package's dependencies entered as this
# machine has them, so that dpkg checks them; the maintainer scripts run outside a chroot with
# DPKG_ROOT set, which deb-systemd-helper honours.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: > "$root/var/lib/dpkg/available"
for dep in $(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  dpkg-query -s "$dep:$(dpkg --print-architecture)" 2>/dev/null || dpkg-query -s "$dep" \
    || fail "this machine lacks $dep"
  echo
done > "$root/var/lib/dpkg/status"
before=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print | sort)
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@" > "$work/dpkg.log" 2>&1 \
    || fail "dpkg $*: $(cat "$work/dpkg.log")"
}
state() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' quilmo-rederev 2>/dev/null || true; }
helper_link=$root/etc/systemd/user/default.target.wants/quilmo-rederev.service
timer_link=$root/etc/systemd/user/timers.target.wants/quilmo-rederev-update.timer
dpkg_root -i "$deb"
[ "$(state)" = "install ok installed $version" ] || fail "after install: $(state)"
[ "$(readlink "$helper_link")" = /usr/lib/systemd/user/quilmo-rederev.service ] || fail "helper not enabled for every user"
[ "$(readlink "$timer_link")" = /usr/lib/systemd/user/quilmo-rederev-update.timer ] || fail "timer not enabled for every user"
# The administrator turns the daily run off (as systemctl --global disable does): an upgrade
# keeps it off and the helper on.
rm "$timer_link"
dpkg_root -i "$deb2"
[ "$(state)" = "install ok installed $upgrade" ] || fail "after upgrade: $(state)"
[ -L "$helper_link" ] || fail "the upgrade took the helper's link"
[ ! -L "$timer_link" ] || fail "the upgrade enabled the timer the administrator turned off"

# The installed helper's command line, by hand, with a yt-dlp on PATH.
mkdir "$work/bin"
cp "$fake" "$work/bin/yt-dlp"
mkdir -m 700 "$work/home"
# A connection of another process that ended on one of the helper's ports holds it in TIME-WAIT
# for a minute: waited out, looking every 100 ms.
for p in "$port" "$tls_port"; do
  python3 - "$p" <<'EOF' || fail "127.0.0.1:$p stays taken"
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
  curl -fs http://127.0.0.1:$port/health -o "$work/health" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the helper ended: $(cat "$work/log")"
  sleep 0.01
done
want="{\"ok\":true,\"platform\":\"$os\",\"service\":\"quilmo-rederev\",\"version\":\"$version\"}"
[ "$(cat "$work/health")" = "$want" ] || fail "health: $(cat "$work/health")"
grep -qF "yt-dlp ready: $work/bin/yt-dlp" "$work/log" || fail "log: $(cat "$work/log")"
# The tool directory is the user's own, made private, and holds only the helper's own key
# (private) and certificate (public), with which its TLS port serves.
tools=$work/home/.local/share/quilmo-rederev
[ "$(stat -c %a "$tools")" = 700 ] || fail "tool directory not made 0700"
[ "$(ls -A "$tools")" = tls ] || fail "tool directory holds: $(ls -A "$tools")"
[ "$(cd "$tools/tls" && stat -c '%n %a' *)" = "$(printf 'localhost.crt 644\nlocalhost.key 600')" ] \
  || fail "tls holds: $(ls -l "$tools/tls")"
[ "$(curl -fs --cacert "$tools/tls/localhost.crt" https://localhost:$tls_port/health)" = "$want" ] \
  || fail "no health over TLS: $(cat "$work/log")"
kill "$pid" && wait "$pid" 2>/dev/null || true
pid=

# A purge leaves nothing of the package in the root: no programs, links, masks or records (the
# empty folders deb-systemd-helper made, /etc/systemd/user and its state's, are systemd's own).
dpkg_root --purge quilmo-rederev
[ -z "$(state)" ] || fail "after purge: $(state)"
after=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print -o -name '*quilmo*' -print | sort)
[ "$after" = "$before" ] || fail "the purge left: $(comm -13 <(echo "$before") <(echo "$after"))"
echo "package ok: $(basename "$deb"), upgraded to $upgrade, purged; installed size $(dpkg-deb --field "$deb" Installed-Size) KiB"
