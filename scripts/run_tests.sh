#!/usr/bin/env bash
# Builds and installs the module with the C++ tests into .venv, then runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
export PATH="$PWD/.venv/bin:$PATH"

build_dir=build/release
python -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir="$build_dir" \
  --config-settings=cmake.define.VELNOR_BUILD_TESTS=ON .

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
python -m pytest -q tests "$@"
