#!/usr/bin/env bash
# Start-up of yt-dlp per run, as its one-file build makes it (the whole bundle unpacked into a new
# temporary folder on every run, as PyInstaller's one-file loader does, then removed) against its
# directory build (the same bundle unpacked once). The bundle here is Debian's yt-dlp Python
# code run by Debian's python3, unpacked with tar; the real builds carry Python itself too.
# Usage: ytdlp_startup.sh [RUNS]; prints the median of RUNS runs (10) of `yt-dlp --version` each.
set -euo pipefail
runs=${1:-10}
source_dir=$(/usr/bin/python3 -c 'import os, yt_dlp; print(os.path.dirname(yt_dlp.__file__))')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build=$work/yt-dlp-build
mkdir -p "$build/_internal"
cp -a "$source_dir" "$build/_internal/yt_dlp"  # with its compiled files, still valid
cat > "$build/yt-dlp_linux" <<'PROGRAM'
#!/bin/sh
here=$(dirname "$(readlink -f "$0")")
PYTHONPATH="$here/_internal" exec /usr/bin/python3 -m yt_dlp "$@"
PROGRAM
chmod 755 "$build/yt-dlp_linux"
ln -s yt-dlp-build/yt-dlp_linux "$work/yt-dlp"
tar -C "$build" -czf "$work/bundle.tar.gz" .
cat > "$work/yt-dlp-onefile" <<PROGRAM
#!/bin/sh
t=\$(mktemp -d)
trap 'rm -rf "\$t"' EXIT
tar -xzf "$work/bundle.tar.gz" -C "\$t"
"\$t/yt-dlp_linux" "\$@"
PROGRAM
chmod 755 "$work/yt-dlp-onefile"

# median_ms PROGRAM: the median wall time of `PROGRAM --version` over $runs runs, in ms.
median_ms() {
  for _ in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$1" --version >/dev/null
    echo $(( ($(date +%s%N) - start) / 1000 ))
  done | sort -n | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)] / 1000}'
}
"$work/yt-dlp" --version >/dev/null  # the page cache warmed for both
files=$(find "$build" -type f | wc -l)
size=$(du -sm "$build" | cut -f1)
echo "yt-dlp start-up, median of $runs runs of --version (bundle of $size MB in $files files):" \
  "one-file $(median_ms "$work/yt-dlp-onefile") ms, directory build $(median_ms "$work/yt-dlp") ms"
