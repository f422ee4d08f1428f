#!/usr/bin/env bash
# Builds and runs every test suite: native x86-64, native with AddressSanitizer and
# UndefinedBehaviorSanitizer (plus a bounded fuzz run), and the aarch64 cross build
# under qemu with three CPU models so every kernel choice of the processor probe runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${KVX_BUILD_ROOT:-$ROOT/build}"
JOBS="${KVX_JOBS:-$(nproc)}"
FUZZ_SECONDS="${KVX_FUZZ_SECONDS:-60}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

failed=()
step() { echo; echo "=== $* ==="; }

configure() { # dir, extra cmake args...
  local dir="$1"; shift
  # CI builds treat warnings as errors.
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DKVX_WERROR=ON "$@" >/dev/null
}

run_ctest() { # name, dir, ctest args...
  local name="$1" dir="$2"; shift 2
  if ! ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"; then
    failed+=("$name")
  fi
}

step "native build"
configure "$OUT/native"
cmake --build "$OUT/native" -j "$JOBS"

step "aarch64 cross build"
configure "$OUT/aarch64" -DCMAKE_TOOLCHAIN_FILE="$ROOT/tools/aarch64-linux-gnu.cmake"
cmake --build "$OUT/aarch64" -j "$JOBS"

step "sanitizer build (address, undefined) with fuzz targets"
configure "$OUT/asan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKVX_SANITIZE=address,undefined -DKVX_FUZZ=ON
cmake --build "$OUT/asan" -j "$JOBS"

step "thread sanitizer build (concurrency suites)"
configure "$OUT/tsan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVX_SANITIZE=thread
cmake --build "$OUT/tsan" -j "$JOBS" --target kvx_cpu_backend_tests kvx_core_tests kvx_cpu_convolution_tests

step "native tests"
run_ctest native "$OUT/native"

step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest asan "$OUT/asan" -LE fuzz

step "thread sanitizer tests"
# The tests that share state between threads; ThreadSanitizer cannot run under qemu.
tsan_run() { # binary, filter, repeat
  if ! TSAN_OPTIONS=halt_on_error=1 "$OUT/tsan/tests/$1" --gtest_brief=1 --gtest_filter="$2" --gtest_repeat="$3"; then
    failed+=("tsan:$1")
  fi
}
tsan_run kvx_cpu_backend_tests '*' 3
# The registry tests insert process-wide kinds, so they run once.
tsan_run kvx_core_tests 'InterpreterSession.*:Session.*:RuntimeRegistry.*' 1
# The convolutions that split their work over the pool.
tsan_run kvx_cpu_convolution_tests 'ConvolutionPaths.*:Strassen*:*CardNetwork*' 1


step "fuzzing the model loader and the public interface for ${FUZZ_SECONDS}s each"
if ! "$ROOT/tools/run_fuzz.sh" "$OUT/asan" "$FUZZ_SECONDS"; then
  failed+=("fuzz")
fi

# The emulated CPU model decides which kernels the processor probe picks. Suites
# labelled "cpu-any" do not depend on it and run once, under the most capable model;
# those labelled "qemu-a53-a76" (the detector on the real network) run under the
# two phone cores only.
for cpu in max cortex-a76 cortex-a53; do
  step "aarch64 tests under qemu -cpu $cpu"
  if [ "$cpu" = max ]; then
    QEMU_CPU=$cpu run_ctest "aarch64-$cpu" "$OUT/aarch64" -LE qemu-a53-a76
  else
    QEMU_CPU=$cpu run_ctest "aarch64-$cpu" "$OUT/aarch64" -LE cpu-any
  fi
done

echo
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED runs: ${failed[*]}"
  exit 1
fi
echo "all test runs passed"
