#!/bin/sh
# Installs the QUILMO Rederev Helper for the current user, without sudo: the helper, its updater,
# and the download's ffmpeg and ffprobe into ~/Library/Application Support/QUILMO Rederev (also the
# tool directory, where the helper keeps yt-dlp and deno, and tls/, where it makes its own key and
# certificate), their launchd agents into ~/Library/LaunchAgents, started at once in the user's
# login session (launchctl bootstrap gui/UID) and at every login, logs in
# ~/Library/Logs/QUILMO Rederev. Run it again to update: the running helper is restarted on the
# new build. Then it checks that the helper runs, and says how to allow it where macOS keeps it
# from running (Login Items, "Allow in the Background"). The helper's yt-dlp finds ffmpeg and
# ffprobe there first: they are built for what it asks of them.
#
#   sh install.sh              installs; in a terminal, asks whether to trust the certificate
#   sh install.sh --trust      installs, then trusts the helper's certificate for Safari
#   sh install.sh --uninstall  stops the agents, removes them and the programs (ffmpeg and
#                              ffprobe too), the certificate and its trust (yt-dlp and deno stay)
#
# Trusting adds the helper's certificate (made on this Mac, for localhost only, not an authority)
# to the login keychain, trusted for SSL only: Safari can then reach the helper's HTTPS port.
# macOS asks for the user's password to change that trust.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir="$HOME/Library/Application Support/QUILMO Rederev"
logs="$HOME/Library/Logs/QUILMO Rederev"
agents="$HOME/Library/LaunchAgents"
cert="$dir/tls/localhost.crt"
trusted="$dir/tls/trusted"  # SHA-1 of each certificate this script trusted, for --uninstall
keychain="$HOME/Library/Keychains/login.keychain-db"
domain="gui/$(id -u)"  # the user's login session, where launchd runs their agents
helper=app.quilmo.rederev
umask 077

case "${1:-}" in
  ""|--trust|--uninstall) ;;
  *) echo "usage: sh install.sh [--trust | --uninstall]" >&2; exit 2 ;;
esac

fingerprint() { openssl x509 -in "$cert" -noout -fingerprint "-$1" | sed 's/^[^=]*=//'; }

# The helper makes its certificate as it starts, just after its agent is loaded.
trust() {
  tries=0
  while [ ! -s "$cert" ] && [ "$tries" -lt 60 ]; do sleep 0.5; tries=$((tries + 1)); done
  if [ ! -s "$cert" ]; then
    echo "The helper has made no certificate yet ($cert); see $logs/quilmo-rederev.log" >&2
    return 1
  fi
  echo "Trusting the helper's certificate for SSL in your login keychain; macOS asks for your password."
  security add-trusted-cert -r trustRoot -p ssl -k "$keychain" "$cert"
  sha1=$(fingerprint sha1 | tr -d :)
  grep -qx "$sha1" "$trusted" 2>/dev/null || echo "$sha1" >> "$trusted"
  echo "Trusted for Safari: $cert, SHA-256 fingerprint $(fingerprint sha256)"
}

loaded() { launchctl print "$domain/$1" >/dev/null 2>&1; }

# Takes an agent out of the session. launchd may still be ending its process when bootout
# returns, and refuses a new bootstrap of the label until it is gone: waited for, a few seconds
# at most.
unload() {
  loaded "$1" || return 0
  launchctl bootout "$domain/$1" 2>/dev/null || true
  tries=0
  while loaded "$1" && [ "$tries" -lt 10 ]; do sleep 0.5; tries=$((tries + 1)); done
}

# The helper runs: launchd reports a process for it. It starts within moments of its bootstrap
# (or restart); a few seconds are waited for it, looking every half second.
running() {
  tries=0
  while [ "$tries" -lt 10 ]; do
    launchctl print "$domain/$helper" 2>/dev/null | grep -q '^[[:space:]]*state = running$' && return 0
    sleep 0.5
    tries=$((tries + 1))
  done
  return 1
}

# Said when launchd does not run the helper. On macOS 13 and later the user can keep an agent
# from running under Login Items; launchd then refuses it or leaves it stopped.
not_running() {
  cat >&2 <<EOF
The helper's agent is installed but not running, so pages cannot reach it.
macOS may have switched it off: open System Settings > General > Login Items, and under
"Allow in the Background" turn on quilmo-rederev, then run this script again.
The helper's log: $logs/quilmo-rederev.log
EOF
  exit 1
}

if [ "${1:-}" = --uninstall ]; then
  for agent in $helper $helper.update; do unload "$agent"; done
  if [ -f "$trusted" ]; then
    while read -r sha1; do
      security delete-certificate -Z "$sha1" -t "$keychain" >/dev/null 2>&1 || true
    done < "$trusted"
  fi
  rm -rf "$dir/tls"
  rm -f "$agents/app.quilmo.rederev.plist" "$agents/app.quilmo.rederev.update.plist" \
        "$dir/quilmo-rederev" "$dir/quilmo-rederev-update" "$dir/ffmpeg" "$dir/ffprobe"
  echo "QUILMO Rederev Helper removed, with its certificate and the trust in it; yt-dlp and deno stay in $dir"
  exit 0
fi

mkdir -p "$dir" "$logs" "$agents"
for program in quilmo-rederev quilmo-rederev-update ffmpeg ffprobe; do
  cp "$here/$program" "$dir/$program.new"
  chmod 755 "$dir/$program.new"
  # A download that is not notarized carries the quarantine mark, and Gatekeeper would refuse
  # to start it from launchd without asking anyone: the user has chosen to install it.
  xattr -d com.apple.quarantine "$dir/$program.new" 2>/dev/null || true
  mv -f "$dir/$program.new" "$dir/$program"
done

# The tools before the helper starts: its first job then finds yt-dlp's directory build, which
# starts in a fraction of the time of the one-file program it would download itself. Offline,
# the helper's own download and the daily updater see to them later.
"$dir/quilmo-rederev-update" || echo "yt-dlp and deno are not all installed yet; the helper and its daily updater try again"

# The text for sed's replacement side: "\", "|" and "&" taken literally.
literal() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }
tmp=$(getconf DARWIN_USER_TEMP_DIR)
# An agent already running with the same definition stays (the helper restarted on the new
# build); one whose definition changed is taken out and bootstrapped again; "enable" lifts a
# "launchctl disable" left from before, as the agent is wanted now.
for agent in $helper $helper.update; do
  plist=$agents/$agent.plist
  sed -e "s|@QUILMO_INSTALLED_BIN@|$(literal "$dir/quilmo-rederev")|" \
      -e "s|@QUILMO_INSTALLED_UPDATE_BIN@|$(literal "$dir/quilmo-rederev-update")|" \
      -e "s|@QUILMO_LOG_DIR@|$(literal "$logs")|" \
      -e "s|@QUILMO_TMPDIR@|$(literal "${tmp%/}")|" \
      "$here/$agent.plist.in" > "$plist.new"
  chmod 644 "$plist.new"
  if loaded "$agent" && cmp -s "$plist.new" "$plist"; then
    rm -f "$plist.new"
    if [ "$agent" = $helper ]; then launchctl kickstart -k "$domain/$agent" || not_running; fi
    continue
  fi
  unload "$agent"
  mv -f "$plist.new" "$plist"
  launchctl enable "$domain/$agent"
  launchctl bootstrap "$domain" "$plist" || not_running
done
running || not_running
echo "QUILMO Rederev Helper installed in $dir; logs in $logs"

if [ "${1:-}" = --trust ]; then
  trust
elif [ -t 0 ] && [ -t 1 ]; then
  printf '%s' "Let Safari reach the helper? This trusts its own certificate (for localhost only) for SSL in your login keychain; macOS asks for your password. [y/N] "
  read -r answer || answer=
  case "$answer" in
    [yY]|[yY][eE][sS]) trust ;;
    *) echo "Not trusted; Safari cannot reach the helper until you run: sh \"$here/install.sh\" --trust" ;;
  esac
fi
