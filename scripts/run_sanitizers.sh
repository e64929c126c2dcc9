#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/asan and runs them; any report fails its test. Not part of CI: the
# instrumented build takes far longer than the plain one.
#   bash scripts/run_sanitizers.sh [jobs] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
export PATH="$PWD/.venv/bin:$PATH"

jobs=${1:-3}
shift || true
build_dir=build/asan
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B "$build_dir" -G Ninja -DVELNOR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" "${launcher[@]}"
cmake --build "$build_dir" --target velnor_tests -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"
