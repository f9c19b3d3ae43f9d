#!/usr/bin/env bash
# Runs the macOS download's install.sh here, with stand-ins for the macOS commands it calls
# (launchctl, security, xattr, getconf) that record their arguments; the stand-in for launchctl
# plays the helper's start by putting a certificate where the helper makes its own. Checks what
# is installed, that trust is asked for only when wanted and exactly as macOS wants it, and that
# --uninstall takes it back. Usage: macos_install_test.sh PACKAGING_DIR
set -euo pipefail
packaging=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

pkg=$work/pkg bin=$work/bin calls=$work/calls
export HOME=$work/home
mkdir -p "$pkg" "$bin" "$HOME"
cp "$packaging/macos-install.sh" "$pkg/install.sh"
cp "$packaging/app.quilmo.rederev.plist.in" "$packaging/app.quilmo.rederev.update.plist.in" "$pkg/"
for program in quilmo-rederev ffmpeg ffprobe; do printf '#!/bin/sh\n' > "$pkg/$program"; done
printf '#!/bin/sh\necho "quilmo-rederev-update $*" >> "%s"\nexit ${UPDATE_STATUS:-0}\n' "$work/calls" > "$pkg/quilmo-rederev-update"
dir="$HOME/Library/Application Support/QUILMO Rederev"
cert="$dir/tls/localhost.crt"
keychain="$HOME/Library/Keychains/login.keychain-db"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

for tool in security xattr; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" > "$bin/$tool"
done
# launchctl as launchd answers it, for the agents of one login session: "print" finds a
# bootstrapped agent, running unless LOGIN_ITEM_OFF=stopped; with LOGIN_ITEM_OFF=refused (an
# agent switched off under Login Items) bootstrap fails as macOS's does. The helper's start
# makes its certificate.
launchd=$work/launchd
mkdir "$launchd"
cat > "$bin/launchctl" <<EOF
#!/bin/sh
echo "launchctl \$*" >> "$calls"
case "\$1" in
  print)
    label=\${2#gui/$(id -u)/}
    [ -f "$launchd/\$label" ] || { echo "Could not find service \"\$label\" in domain for user gui: $(id -u)" >&2; exit 113; }
    state=running
    [ "\${LOGIN_ITEM_OFF:-}" = stopped ] && state="not running"
    printf '%s = {\n\tactive count = 1\n\tstate = %s\n}\n' "\$2" "\$state" ;;
  bootstrap)
    [ "\${LOGIN_ITEM_OFF:-}" = refused ] && { echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; }
    label=\$(basename "\$3" .plist)
    touch "$launchd/\$label"
    [ "\$label" = app.quilmo.rederev ] && { mkdir -p "$dir/tls" && [ -f "$cert" ] || cp "$work/cert.pem" "$cert"; } ;;
  bootout) rm -f "$launchd/\${2#gui/$(id -u)/}" ;;
esac
exit 0
EOF
# The script's waits for launchd, at once.
printf '#!/bin/sh\nexit 0\n' > "$bin/sleep"
printf '#!/bin/sh\necho /var/folders/zz/T/\n' > "$bin/getconf"
chmod +x "$bin"/*
export PATH=$bin:$PATH
sha256=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 | sed 's/^[^=]*=//')
sha1=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha1 | sed 's/^[^=]*=//; s/://g')
trust_call="security add-trusted-cert -r trustRoot -p ssl -k $keychain $cert"

# Runs install.sh with ARGS, standard input from INPUT ("tty:TEXT" answers in a terminal);
# leaves its output in $out, its exit status in $status (not in a terminal), the commands it
# called in $called and what it asked of launchd (print aside) in $launched.
run() {
  local input=$1; shift
  : > "$calls"
  if [[ $input == tty:* ]]; then
    out=$(printf '%s\n' "${input#tty:}" | script -qec "sh '$pkg/install.sh' $*" /dev/null | tr -d '\r')
  else
    status=0
    out=$(sh "$pkg/install.sh" "$@" < "$input" 2>&1) || status=$?
  fi
  called=$(grep -v '^launchctl\|^xattr\|^quilmo-rederev-update' "$calls" || true)
  launched=$(grep '^launchctl' "$calls" | grep -v '^launchctl print' || true)
}
gui=gui/$(id -u)
agents=$HOME/Library/LaunchAgents

run /dev/null
for program in quilmo-rederev quilmo-rederev-update ffmpeg ffprobe; do
  [ -x "$dir/$program" ] || fail "$program not installed"
done
grep -q "<string>$dir/quilmo-rederev</string>" "$HOME/Library/LaunchAgents/app.quilmo.rederev.plist" \
  || fail "agent does not name the helper"
[ -z "$called" ] || fail "trusted without being asked: $called"
[ "$out" = "QUILMO Rederev Helper installed in $dir; logs in $HOME/Library/Logs/QUILMO Rederev" ] || fail "output: $out"
# The updater runs once, before any agent is loaded.
[ "$(grep -m1 '^quilmo-rederev-update\|^launchctl bootstrap' "$calls")" = "quilmo-rederev-update " ] \
  || fail "the updater did not run before the agents: $(cat "$calls")"

# What is asked of launchd: on the first install, on an update of the programs alone (the helper
# restarted on the new build), and on one that changes an agent's definition.
fresh="launchctl enable $gui/app.quilmo.rederev
launchctl bootstrap $gui $agents/app.quilmo.rederev.plist
launchctl enable $gui/app.quilmo.rederev.update
launchctl bootstrap $gui $agents/app.quilmo.rederev.update.plist"
[ "$launched" = "$fresh" ] || fail "first install asked launchd: $launched"
run /dev/null
[ "$launched" = "launchctl kickstart -k $gui/app.quilmo.rederev" ] || fail "update asked launchd: $launched"
echo '<!-- an older definition -->' >> "$agents/app.quilmo.rederev.update.plist"
run /dev/null
[ "$launched" = "launchctl kickstart -k $gui/app.quilmo.rederev
launchctl bootout $gui/app.quilmo.rederev.update
launchctl enable $gui/app.quilmo.rederev.update
launchctl bootstrap $gui $agents/app.quilmo.rederev.update.plist" ] || fail "changed agent: launchd was asked: $launched"

# Where the user switched the agent off under Login Items, launchd refuses it or leaves it
# stopped; the script says so and how to allow it, and fails.
off="The helper's agent is installed but not running, so pages cannot reach it.
macOS may have switched it off: open System Settings > General > Login Items, and under
\"Allow in the Background\" turn on quilmo-rederev, then run this script again.
The helper's log: $HOME/Library/Logs/QUILMO Rederev/quilmo-rederev.log"
for how in refused stopped; do
  rm -f "$launchd"/*
  export LOGIN_ITEM_OFF=$how
  run /dev/null
  unset LOGIN_ITEM_OFF
  want=$off
  [ "$how" = refused ] && want="Bootstrap failed: 5: Input/output error
$off"
  [ "$status" = 1 ] || fail "$how: exit status $status"
  [ "$out" = "$want" ] || fail "$how: output: $out"
done
run /dev/null
[ "$status" = 0 ] || fail "allowed again: exit status $status: $out"
export UPDATE_STATUS=1
run /dev/null
unset UPDATE_STATUS
[ "$out" = "yt-dlp and deno are not all installed yet; the helper and its daily updater try again
QUILMO Rederev Helper installed in $dir; logs in $HOME/Library/Logs/QUILMO Rederev" ] || fail "offline output: $out"

run tty:n
[ -z "$called" ] || fail "trusted after no: $called"
[[ $out == *"[y/N] Not trusted; Safari cannot reach the helper until you run: sh \"$pkg/install.sh\" --trust" ]] \
  || fail "after no: $out"

for how in tty:y /dev/null; do
  if [ "$how" = tty:y ]; then run "$how"; else run "$how" --trust; fi
  [ "$called" = "$trust_call" ] || fail "$how: called $called"
  [[ $out == *"macOS asks for your password."*"Trusted for Safari: $cert, SHA-256 fingerprint $sha256" ]] \
    || fail "$how: output: $out"
done
[ "$(cat "$dir/tls/trusted")" = "$sha1" ] || fail "trusted list: $(cat "$dir/tls/trusted")"

echo tool > "$dir/yt-dlp"
run /dev/null --uninstall
[ "$called" = "security delete-certificate -Z $sha1 -t $keychain" ] || fail "uninstall called $called"
for left in tls quilmo-rederev quilmo-rederev-update ffmpeg ffprobe; do
  [ ! -e "$dir/$left" ] || fail "uninstall left $left: $(ls -R "$HOME/Library")"
done
[ ! -e "$HOME/Library/LaunchAgents/app.quilmo.rederev.plist" ] || fail "uninstall left the agent"
[ -f "$dir/yt-dlp" ] || fail "uninstall removed the tools"
[ "$out" = "QUILMO Rederev Helper removed, with its certificate and the trust in it; yt-dlp and deno stay in $dir" ] \
  || fail "uninstall output: $out"

if sh "$pkg/install.sh" --trust-me 2>/dev/null; then fail "an unknown option was taken"; fi
echo "macos install ok"
