#!/usr/bin/env bash
# Bounded fuzz run of the model loader, seeded with the test fixtures.
set -euo pipefail
BUILD="$1"
SECONDS_BUDGET="${2:-60}"
CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
"$BUILD/tests/fuzz/kvx_fuzz_seeds" "$CORPUS"
"$BUILD/tests/fuzz/kvx_fuzz_model_loader" -max_total_time="$SECONDS_BUDGET" -timeout=20 -rss_limit_mb=4096 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD/" "$CORPUS" 2>&1 | tail -n 25
