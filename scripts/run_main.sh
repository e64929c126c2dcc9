#!/usr/bin/env bash
# Builds and installs the module, then runs the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/determinants.py
