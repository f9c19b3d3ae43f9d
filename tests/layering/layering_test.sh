#!/usr/bin/env bash
# Each folder of src/ includes only its own headers and those of the folders below it:
#   api -> http -> tls -> sys -> base -> port
#   api -> jobs -> tools -> fetch -> sys
#          jobs -> ytdlp -> sys
# Every file of a folder counts, in its subfolders too. Every #include counts, however indented:
# "…" names a header beside the including file or, with a folder, one of src/ (a folder that is
# not in the drawing fails); <…> counts where it names a header of src/ (<sys/socket.h> is the
# system's, <sys/log.hpp> the project's).
# Usage: layering_test.sh SRC_DIR
set -euo pipefail
src=$(realpath "$1")
declare -A below=([port]="" [base]="port" [sys]="base" [tls]="sys" [fetch]="sys" [http]="tls"
                  [tools]="fetch" [ytdlp]="sys" [jobs]="tools ytdlp" [api]="http jobs")
# reach LAYER: the layer and every layer below it, each once.
reach() {
  local seen=" $1 " next layer
  next=${below[$1]}
  while [ -n "$next" ]; do
    set -- $next
    next=
    for layer; do
      [[ "$seen" == *" $layer "* ]] && continue
      seen+="$layer "
      next+=" ${below[$layer]}"
    done
  done
  echo "$seen"
}
# target FILE INCLUDE: the included header's path under src/, or nothing where it is not the
# project's.
target() {
  local file=$1 form=${2:0:1} path=${2:1:${#2}-2} here
  here=$(dirname "$file")
  if [ "$form" = '"' ] && [ -e "$here/$path" ]; then
    realpath -m --relative-to="$src" "$here/$path"
  elif [ "$form" = '"' ] || [ -e "$src/$path" ]; then
    echo "$path"
  fi
}
status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  [ -n "${below[$layer]+set}" ] || { echo "FAIL: src/$layer/ is not in the drawing" >&2; status=1; continue; }
  allowed=$(reach "$layer")
  while IFS= read -r -d '' file; do
    while IFS= read -r include; do
      path=$(target "$file" "$include")
      [[ "$path" == */* ]] || continue
      included=${path%%/*}
      if [[ "$allowed" != *" $included "* ]]; then
        echo "FAIL: ${file#"$src"/} includes from $included/, not below $layer/" >&2
        status=1
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*("[^"]*"|<[^>]*>).*/\1/p' "$file")
  done < <(find "$dir" -type f -print0 | sort -z)
done
[ "$status" -eq 0 ] && echo "layering ok"
exit "$status"
