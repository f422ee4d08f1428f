#!/usr/bin/env bash
# Builds and runs every test suite: native x86-64, native with AddressSanitizer and
# UndefinedBehaviorSanitizer (plus a bounded fuzz run), and the aarch64 cross build
# under qemu with three CPU models so every kernel choice of the processor probe runs.
# The builds run one after another (each with KVX_JOBS compile jobs, so memory stays
# bounded); each build's tests start as soon as it is done, beside the next build,
# with KVX_JOBS tests at once (default for both: the processor count). The run
# ends with one line per architecture naming the kernel variants it could not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${KVX_BUILD_ROOT:-$ROOT/build}"
JOBS="${KVX_JOBS:-$(nproc)}"
if ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "KVX_JOBS must be a whole number of jobs, 1 or more (not \"$JOBS\")" >&2
  exit 2
fi
FUZZ_SECONDS="${KVX_FUZZ_SECONDS:-60}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
QEMU=(qemu-aarch64 -L /usr/aarch64-linux-gnu)

LOGS="$OUT/test-logs"
rm -rf "$LOGS"
# The test programs record what they ran and skipped (tests/main/TestMain.cpp).
RECORD_NATIVE="$LOGS/record-native"
RECORD_AARCH64="$LOGS/record-aarch64"
mkdir -p "$LOGS" "$RECORD_NATIVE" "$RECORD_AARCH64"
failed=()
pids=()
names=()
step() { echo; echo "=== $* ==="; }

configure() { # dir, extra cmake args...
  local dir="$1"; shift
  # CI builds treat warnings as errors.
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DKVX_WERROR=ON "$@" >/dev/null
}

# A failed configure or build ends the whole run (set -e), and with it the test
# steps already started (their process groups).
stop_started() {
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop_started EXIT
build() { # dir, cmake --build args...
  local dir="$1"; shift
  cmake --build "$dir" -j "$JOBS" "$@"
}

# Test steps run in the background, each in its own process group with its output
# in its own log; a step's failed runs are lines of its .failed file.
start() { # name, function, args...
  local name="$1"; shift
  echo "--- started: $name (log: $LOGS/$name.log)"
  set -m
  ( "$@" ) >"$LOGS/$name.log" 2>&1 &
  set +m
  pids+=("$!")
  names+=("$name")
}
fail() { echo "$1" >>"$LOGS/failed-runs"; }

run_ctest() { # name, dir, ctest args...
  local name="$1" dir="$2"; shift 2
  if ! ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"; then
    fail "$name"
  fi
}

native_tests() {
  step "native tests"
  KVX_TEST_RECORD="$RECORD_NATIVE" run_ctest native "$OUT/native"
}

sanitizer_tests() {
  step "sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest asan "$OUT/asan" -LE fuzz
}

fuzzing() {
  step "fuzzing the model loader and the public interface for ${FUZZ_SECONDS}s each"
  if ! "$ROOT/tools/run_fuzz.sh" "$OUT/asan" "$FUZZ_SECONDS"; then
    fail fuzz
  fi
}

thread_sanitizer_tests() {
  step "thread sanitizer tests"
  # The tests that share state between threads; ThreadSanitizer cannot run under qemu.
  # The bound only ends a hang: the runs take a few minutes.
  tsan_run() { # binary, filter, repeat
    if ! TSAN_OPTIONS=halt_on_error=1 timeout --kill-after=30 1500 "$OUT/tsan/tests/$1" --gtest_brief=1 \
      --gtest_filter="$2" --gtest_repeat="$3"; then
      fail "tsan:$1"
    fi
  }
  tsan_run kvx_cpu_backend_tests '*' 3
  # The registry tests insert process-wide kinds, so they run once.
  tsan_run kvx_core_tests 'InterpreterSession.*:Session.*:RuntimeRegistry.*' 1
  # The convolutions that split their work over the pool.
  tsan_run kvx_cpu_convolution_tests 'ConvolutionPaths.*:Strassen*:*CardNetwork*' 1
  # The detector's lock, its delegate slot and its JNI layer beside camera threads.
  tsan_run kvx_detector_tests 'JniBridge.*:DelegateSlot.*:FairLock.*' 2
}

# The kernels each family chooses under an emulated CPU model, one line for the
# float families or the 8-bit ones; a model the tool cannot report counts as distinct.
kernel_choice() { # cpu, float|int8
  QEMU_CPU="$1" "${QEMU[@]}" "$OUT/aarch64/tools/kvx_kernel_choice" "$2" 2>/dev/null || echo "unknown on $1"
}

# The emulated CPU model decides which kernels the processor probe picks. Suites
# labelled "cpu-any" do not depend on it and run once, under the most capable model.
# The card network on the camera sequences (labels card-float, card-int8) runs
# under the first model of each distinct float choice, and of each distinct pair
# of float and 8-bit choices.
aarch64_tests() {
  local cpu float int8 exclude
  local -A float_seen=() pair_seen=()
  local -A card_float=() card_int8=()
  step "kernel choices of the emulated CPU models"
  for cpu in cortex-a76 cortex-a53 max; do
    float="$(kernel_choice "$cpu" float)"
    int8="$(kernel_choice "$cpu" int8)"
    echo "$cpu: $float; $int8"
    if [ -z "${float_seen[$float]+set}" ]; then
      float_seen[$float]="$cpu"
      card_float[$cpu]=1
    fi
    if [ -z "${pair_seen[$float $int8]+set}" ]; then
      pair_seen[$float $int8]="$cpu"
      card_int8[$cpu]=1
    fi
  done
  for cpu in max cortex-a76 cortex-a53; do
    exclude=()
    [ "$cpu" = max ] || exclude+=(cpu-any)
    [ -n "${card_float[$cpu]+set}" ] || exclude+=(card-float)
    [ -n "${card_int8[$cpu]+set}" ] || exclude+=(card-int8)
    step "aarch64 tests under qemu -cpu $cpu${exclude[*]:+ (without ${exclude[*]})}"
    if [ "${#exclude[@]}" -gt 0 ]; then
      QEMU_CPU=$cpu KVX_TEST_RECORD="$RECORD_AARCH64" run_ctest "aarch64-$cpu" "$OUT/aarch64" \
        -LE "^($(IFS='|'; echo "${exclude[*]}"))\$"
    else
      QEMU_CPU=$cpu KVX_TEST_RECORD="$RECORD_AARCH64" run_ctest "aarch64-$cpu" "$OUT/aarch64"
    fi
  done
}

step "native build"
configure "$OUT/native"
build "$OUT/native"
start native-tests native_tests

step "aarch64 cross build"
configure "$OUT/aarch64" -DCMAKE_TOOLCHAIN_FILE="$ROOT/tools/aarch64-linux-gnu.cmake"
build "$OUT/aarch64"
start aarch64-tests aarch64_tests

step "sanitizer build (address, undefined) with fuzz targets"
configure "$OUT/asan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKVX_SANITIZE=address,undefined -DKVX_FUZZ=ON
build "$OUT/asan"
start sanitizer-tests sanitizer_tests

step "thread sanitizer build (concurrency suites)"
configure "$OUT/tsan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVX_SANITIZE=thread
build "$OUT/tsan" --target kvx_cpu_backend_tests kvx_core_tests kvx_cpu_convolution_tests kvx_detector_tests
start thread-sanitizer-tests thread_sanitizer_tests
# Started once no build competes with it: its per-input time limits assume a quieter machine.
start fuzzing fuzzing

# Each step's output, in the order the steps started, once it is done.
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    fail "${names[$i]} (the step itself)"
  fi
  echo
  echo "##### ${names[$i]} #####"
  cat "$LOGS/${names[$i]}.log"
done
# All waited for: nothing is left to stop (and their ids may be reused).
pids=()

if [ -s "$LOGS/failed-runs" ]; then
  mapfile -t failed <"$LOGS/failed-runs"
fi
echo
# What the green lines below do not show: the variants whose tests skipped in
# every run of their architecture (here, and under all three emulated models).
"$ROOT/tools/variants_not_run.sh" "x86-64" "$RECORD_NATIVE"
"$ROOT/tools/variants_not_run.sh" "aarch64 (qemu -cpu cortex-a76, cortex-a53, max)" "$RECORD_AARCH64"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED runs: ${failed[*]}"
  exit 1
fi
echo "all test runs passed"
