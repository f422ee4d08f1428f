#!/usr/bin/env bash
# The main job: build the engine and run the demo against a freshly written model.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${KVX_BUILD_ROOT:-$ROOT/build}/native"
export CCACHE_BASEDIR="$ROOT"
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$OUT" --target kvx_demo -j "$(nproc)"
cd "$OUT" && ./tools/kvx_demo "$OUT/demo.kvx"
