#!/usr/bin/env bash
# The main job: build the engine and the card detector, then play the shipped
# camera sequences through the detector's Java interface, as an app would.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${KVX_BUILD_ROOT:-$ROOT/build}/native"
# Compile jobs, as for tools/run_tests.sh: KVX_JOBS, or the processor count.
JOBS="${KVX_JOBS:-$(nproc)}"
if ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "KVX_JOBS must be a whole number of jobs, 1 or more (not \"$JOBS\")" >&2
  exit 2
fi
export CCACHE_BASEDIR="$ROOT"
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$OUT" --target kvx_detector_demo -j "$JOBS"
java -Djava.library.path="$OUT" -cp "$OUT/tools/demo_classes" DetectorDemo \
  "$ROOT/data/models" "$ROOT/data/frames" "$OUT/demo/first_capture.png"
