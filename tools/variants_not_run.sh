#!/usr/bin/env bash
# One line naming the kernel variants that no run of one architecture could
# exercise: the tests skipped because the processor lacks a variant's features
# in every run that selected them, as the test programs recorded them
# (KVX_TEST_RECORD, tests/main/TestMain.cpp).
#   tools/variants_not_run.sh LABEL RECORD_FOLDER...
set -euo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: $0 LABEL RECORD_FOLDER..." >&2
  exit 2
fi
label="$1"; shift
records=()
for folder in "$@"; do
  for file in "$folder"/*.txt; do
    [ -f "$file" ] && records+=("$file")
  done
done
if [ "${#records[@]}" -eq 0 ]; then
  echo "$label: no test recorded what it ran"
  exit 0
fi
# Records hold "ran\tName\tparameter" and "skipped\tName\tparameter\tmessage". A
# skipped kernel-variant test names its variant ("family/variant: this processor
# lacks ..."), which counts as run when any test with that parameter ran; another
# skip for missing features is named by its test, run when that test ran.
not_run="$(awk -F'\t' '
  $1 == "ran" { ran[$2] = 1; if ($3 != "") ran[$3] = 1 }
  $1 == "skipped" && index($4, "this processor lacks ") > 0 {
    if ($4 ~ /^[^ :]+\/[^ :]+: this processor lacks /) {
      lacked[$2] = substr($4, 1, index($4, ":") - 1)
    } else {
      lacked[$2] = $2
    }
  }
  END {
    for (test in lacked) {
      if (!(lacked[test] in ran)) print lacked[test]
    }
  }' "${records[@]}")"
if [ -z "$not_run" ]; then
  echo "$label: every kernel variant ran"
  exit 0
fi
tests="$(printf '%s\n' "$not_run" | wc -l)"
plural=s
[ "$tests" -eq 1 ] && plural=
variants="$(printf '%s\n' "$not_run" | sort -u | paste -sd, - | sed 's/,/, /g')"
echo "$label: kernel variants not run, the processor lacks their features: $variants ($tests test$plural skipped)"
