#!/usr/bin/env bash
# Each layer of src/ includes only its own headers and those of the layers below it:
# api -> media -> http -> sys -> base -> port. Usage: layering_test.sh SRC_DIR
set -euo pipefail
src=$1
below=(port base sys http media api)
status=0
for i in "${!below[@]}"; do
  layer=${below[$i]}
  allowed=" ${below[*]:0:$((i + 1))} "
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
    if [[ "$allowed" != *" $included "* ]]; then
      echo "FAIL: ${file#"$src"/} includes from $included/, above $layer/" >&2
      status=1
    fi
  done < <(grep -H '^#include "[^"]*/' "$src/$layer"/*.?pp || true)
done
[ "$status" -eq 0 ] && echo "layering ok"
exit "$status"
