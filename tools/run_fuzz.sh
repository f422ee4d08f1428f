#!/usr/bin/env bash
# Bounded fuzz runs, seeded with the test fixtures: the model loader, then the whole
# public interface (sessions, copies, resizes, runs) with allocations past a limit
# failing as null and a memory limit per run. Kept findings seed the second run; its
# per-run time limit is generous because a model may ask for large, legitimate work.
# A fixed seed keeps CI runs alike; pass a larger budget for a longer search.
set -euo pipefail
BUILD="$1"
SECONDS_BUDGET="${2:-60}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
"$BUILD/tests/fuzz/kvx_fuzz_seeds" "$CORPUS"
"$BUILD/tests/fuzz/kvx_fuzz_model_loader" -seed=1 -max_total_time="$SECONDS_BUDGET" -timeout=20 -rss_limit_mb=4096 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD/" "$CORPUS" 2>&1 | tail -n 25

API_CORPUS="$BUILD/fuzz-corpus-api"
mkdir -p "$API_CORPUS"
"$BUILD/tests/fuzz/kvx_fuzz_seeds" "$API_CORPUS"
ASAN_OPTIONS="${ASAN_OPTIONS:-}:allocator_may_return_null=1:max_allocation_size_mb=256" \
  "$BUILD/tests/fuzz/kvx_fuzz_public_api" -seed=1 -max_total_time="$SECONDS_BUDGET" -timeout=120 -rss_limit_mb=3072 \
  -malloc_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD/api-" \
  "$API_CORPUS" "$ROOT/tests/fuzz/findings" 2>&1 | tail -n 25
