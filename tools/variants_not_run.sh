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
# A test that ran in any record counts as run. A skipped kernel-variant test
# names its variant ("family/variant: this processor lacks ..."); another skip
# for missing features is named by its test.
not_run="$(awk -F'\t' '
  $1 == "ran" { ran[$2] = 1 }
  $1 == "skipped" && index($3, "this processor lacks ") > 0 { lacked[$2] = $3 }
  END {
    for (test in lacked) {
      if (test in ran) continue
      message = lacked[test]
      if (message ~ /^[^ :]+\/[^ :]+: this processor lacks /) {
        print substr(message, 1, index(message, ":") - 1)
      } else {
        print test
      }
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
