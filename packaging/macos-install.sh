#!/bin/sh
# Installs the QUILMO Rederev Helper for the current user, without sudo: the helper and its
# updater into ~/Library/Application Support/QUILMO Rederev (also the tool directory, where the
# helper keeps yt-dlp and deno), their launchd agents into ~/Library/LaunchAgents, loaded at
# once and at every login, logs in ~/Library/Logs/QUILMO Rederev. Run it again to update; run
# it with --uninstall to unload the agents and remove the programs (the tools stay).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir="$HOME/Library/Application Support/QUILMO Rederev"
logs="$HOME/Library/Logs/QUILMO Rederev"
agents="$HOME/Library/LaunchAgents"
umask 077

for agent in app.quilmo.rederev app.quilmo.rederev.update; do
  [ -f "$agents/$agent.plist" ] && launchctl unload "$agents/$agent.plist" 2>/dev/null || true
done
if [ "${1:-}" = --uninstall ]; then
  rm -f "$agents/app.quilmo.rederev.plist" "$agents/app.quilmo.rederev.update.plist" \
        "$dir/quilmo-rederev" "$dir/quilmo-rederev-update"
  echo "QUILMO Rederev Helper removed; its tools stay in $dir"
  exit 0
fi

mkdir -p "$dir" "$logs" "$agents"
for program in quilmo-rederev quilmo-rederev-update; do
  cp "$here/$program" "$dir/$program.new"
  chmod 755 "$dir/$program.new"
  # A download that is not notarized carries the quarantine mark, and Gatekeeper would refuse
  # to start it from launchd without asking anyone: the user has chosen to install it.
  xattr -d com.apple.quarantine "$dir/$program.new" 2>/dev/null || true
  mv -f "$dir/$program.new" "$dir/$program"
done

# The text for sed's replacement side: "\", "|" and "&" taken literally.
literal() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }
tmp=$(getconf DARWIN_USER_TEMP_DIR)
for agent in app.quilmo.rederev app.quilmo.rederev.update; do
  sed -e "s|@QUILMO_INSTALLED_BIN@|$(literal "$dir/quilmo-rederev")|" \
      -e "s|@QUILMO_INSTALLED_UPDATE_BIN@|$(literal "$dir/quilmo-rederev-update")|" \
      -e "s|@QUILMO_LOG_DIR@|$(literal "$logs")|" \
      -e "s|@QUILMO_TMPDIR@|$(literal "${tmp%/}")|" \
      "$here/$agent.plist.in" > "$agents/$agent.plist"
  chmod 644 "$agents/$agent.plist"
  launchctl load -w "$agents/$agent.plist"
done
echo "QUILMO Rederev Helper installed in $dir; logs in $logs"
