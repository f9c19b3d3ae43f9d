#!/usr/bin/env bash
# The layering test run on throw-away trees: each case is one file with one line in a tree of
# base/, sys/ and api/ that is otherwise clean, and the test's exact answer.
# Usage: layering_catches_test.sh LAYERING_TEST
set -euo pipefail
layering=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ok='layering ok'
# FILE | LINE | ANSWER
cases=(
  'base/a.cpp|#include "sys/log.hpp"|FAIL: base/a.cpp includes from sys/, not below base/'
  'base/a.cpp|#include <sys/log.hpp>|FAIL: base/a.cpp includes from sys/, not below base/'
  'base/a.cpp|  #  include   <api/json.hpp>  // indented|FAIL: base/a.cpp includes from api/, not below base/'
  'base/a.cpp|#include "../sys/log.hpp"|FAIL: base/a.cpp includes from sys/, not below base/'
  'base/deep/er/a.hpp|#include "sys/log.hpp"|FAIL: base/deep/er/a.hpp includes from sys/, not below base/'
  'base/a.txt|#include <api/json.hpp>|FAIL: base/a.txt includes from api/, not below base/'
  'base/a.cpp|#include "nowhere/x.hpp"|FAIL: base/a.cpp includes from nowhere/, not below base/'
  'extra/a.cpp|#include "base/status.hpp"|FAIL: src/extra/ is not in the drawing'
  'sys/a.cpp|#include <sys/socket.h>|'"$ok"
  'sys/a.cpp|#include "base/status.hpp"|'"$ok"
  'base/a.cpp|#include "status.hpp"|'"$ok"
  'base/deep/a.cpp|#include "../status.hpp"|'"$ok"
  'api/a.cpp|#include <sys/log.hpp>|'"$ok"
  'base/a.cpp|#include <string>|'"$ok"
  'base/a.cpp|// #include "sys/log.hpp"|'"$ok"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$c"
  tree=$work/src
  rm -rf "$tree"
  mkdir -p "$tree/base" "$tree/sys" "$tree/api"
  printf '#pragma once\n' >"$tree/base/status.hpp"
  printf '#include "base/status.hpp"\n' >"$tree/sys/log.hpp"
  printf '#include "sys/log.hpp"\n' >"$tree/api/json.hpp"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$line" >>"$tree/$file"
  got=$("$layering" "$tree" 2>&1 || true)
  if [ "$got" != "$want" ]; then
    printf 'FAIL: %s with "%s": got "%s", want "%s"\n' "$file" "$line" "$got" "$want" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "every case caught"
exit "$failed"
