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
cat > "$bin/launchctl" <<EOF
#!/bin/sh
echo "launchctl \$*" >> "$calls"
case "\$*" in
  "load -w "*app.quilmo.rederev.plist) mkdir -p "$dir/tls" && [ -f "$cert" ] || cp "$work/cert.pem" "$cert" ;;
esac
EOF
printf '#!/bin/sh\necho /var/folders/zz/T/\n' > "$bin/getconf"
chmod +x "$bin"/*
export PATH=$bin:$PATH
sha256=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 | sed 's/^[^=]*=//')
sha1=$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha1 | sed 's/^[^=]*=//; s/://g')
trust_call="security add-trusted-cert -r trustRoot -p ssl -k $keychain $cert"

# Runs install.sh with ARGS, standard input from INPUT ("tty:TEXT" answers in a terminal);
# leaves its output in $out and the commands it called in $called.
run() {
  local input=$1; shift
  : > "$calls"
  if [[ $input == tty:* ]]; then
    out=$(printf '%s\n' "${input#tty:}" | script -qec "sh '$pkg/install.sh' $*" /dev/null | tr -d '\r')
  else
    out=$(sh "$pkg/install.sh" "$@" < "$input" 2>&1)
  fi
  called=$(grep -v '^launchctl\|^xattr\|^quilmo-rederev-update' "$calls" || true)
}

run /dev/null
for program in quilmo-rederev quilmo-rederev-update ffmpeg ffprobe; do
  [ -x "$dir/$program" ] || fail "$program not installed"
done
grep -q "<string>$dir/quilmo-rederev</string>" "$HOME/Library/LaunchAgents/app.quilmo.rederev.plist" \
  || fail "agent does not name the helper"
[ -z "$called" ] || fail "trusted without being asked: $called"
[ "$out" = "QUILMO Rederev Helper installed in $dir; logs in $HOME/Library/Logs/QUILMO Rederev" ] || fail "output: $out"
# The updater runs once, before any agent is loaded.
[ "$(grep -m1 '^quilmo-rederev-update\|^launchctl load' "$calls")" = "quilmo-rederev-update " ] \
  || fail "the updater did not run before the agents: $(cat "$calls")"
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
