#!/usr/bin/env bash
# The main job: build the engine and the card detector, then play the shipped
# camera sequences through the detector's Java interface, as an app would.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${KVX_BUILD_ROOT:-$ROOT/build}/native"
export CCACHE_BASEDIR="$ROOT"
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$OUT" --target kvx_detector_demo -j "$(nproc)"
java -Djava.library.path="$OUT" -cp "$OUT/tools/demo_classes" DetectorDemo \
  "$ROOT/data/models" "$ROOT/data/frames" "$OUT/demo/first_capture.png"
