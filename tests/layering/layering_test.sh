#!/usr/bin/env bash
# Each folder of src/ includes only its own headers and those of the folders below it:
#   api -> http -> tls -> sys -> base -> port
#   api -> jobs -> tools -> fetch -> sys
# An #include however indented counts, and one of a folder that is not in the drawing fails.
# Usage: layering_test.sh SRC_DIR
set -euo pipefail
src=$1
declare -A below=([port]="" [base]="port" [sys]="base" [tls]="sys" [fetch]="sys" [http]="tls"
                  [tools]="fetch" [jobs]="tools" [api]="http jobs")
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
status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  [ -n "${below[$layer]+set}" ] || { echo "FAIL: src/$layer/ is not in the drawing" >&2; status=1; continue; }
  allowed=$(reach "$layer")
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$line")
    if [[ "$allowed" != *" $included "* ]]; then
      echo "FAIL: ${file#"$src"/} includes from $included/, not below $layer/" >&2
      status=1
    fi
  done < <(grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$dir"*.?pp || true)
done
[ "$status" -eq 0 ] && echo "layering ok"
exit "$status"
