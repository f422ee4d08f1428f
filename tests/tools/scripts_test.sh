#!/usr/bin/env bash
# The build scripts' job knob, on a dry run: cmake, ctest, java and qemu are
# stand-ins that print how they were called, so no build runs.
#   tests/tools/scripts_test.sh SOURCE_TREE SCRATCH_FOLDER
set -uo pipefail
ROOT="$1"
SCRATCH="$2"
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/bin"
for tool in cmake ctest java qemu-aarch64; do
  printf '#!/bin/sh\necho "stub: %s $*"\n' "$tool" >"$SCRATCH/bin/$tool"
  chmod +x "$SCRATCH/bin/$tool"
done
failures=0
check() { # what, condition...
  local what="$1"; shift
  if ! "$@"; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
dry_run() { # script, KVX_JOBS value or "unset"; prints its output, returns its status
  local script="$1" jobs="$2"
  if [ "$jobs" = unset ]; then
    env -u KVX_JOBS PATH="$SCRATCH/bin:$PATH" KVX_BUILD_ROOT="$SCRATCH/out" KVX_FUZZ_SECONDS=1 \
      bash "$ROOT/tools/$script" 2>&1
  else
    env KVX_JOBS="$jobs" PATH="$SCRATCH/bin:$PATH" KVX_BUILD_ROOT="$SCRATCH/out" KVX_FUZZ_SECONDS=1 \
      bash "$ROOT/tools/$script" 2>&1
  fi
}
# Every compile and test command of the output asks for `jobs` jobs.
every_call_has_jobs() { # output, jobs
  local calls
  calls="$(grep -E '^stub: (cmake --build|ctest)' <<<"$1")"
  [ -n "$calls" ] && ! grep -vE -- "-j $2( |\$)" <<<"$calls" >/dev/null
}

for script in demo.sh run_tests.sh; do
  out="$(dry_run "$script" 3)"
  check "$script honours KVX_JOBS=3" every_call_has_jobs "$out" 3
  out="$(dry_run "$script" unset)"
  check "$script defaults to the processor count" every_call_has_jobs "$out" "$(nproc)"
  for bad in 0 -2 abc 4x; do
    out="$(dry_run "$script" "$bad")"
    status=$?
    check "$script refuses KVX_JOBS=$bad" [ "$status" -eq 2 ]
    check "$script names the bad value $bad" grep -qF "KVX_JOBS must be a whole number of jobs, 1 or more (not \"$bad\")" <<<"$out"
    check "$script starts nothing with KVX_JOBS=$bad" bash -c '! grep -q "^stub:" <<<"$1"' _ "$out"
  done
done

# The test command's last lines: one per architecture on the variants not run,
# then the verdict (the stand-ins fail the runs that need real programs).
ends_as_expected() {
  local lines
  mapfile -t lines < <(dry_run run_tests.sh 2 | tail -n 3)
  [[ "${lines[0]-}" == "x86-64: "* && "${lines[1]-}" == "aarch64 (qemu "* && "${lines[2]-}" == "FAILED runs: "* ]]
}
check "run_tests.sh ends with the variant lines and the verdict" ends_as_expected

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "scripts: every check passed"
