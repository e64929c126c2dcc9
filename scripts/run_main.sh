#!/usr/bin/env bash
# Installs what the build needs, builds and installs the module into .venv, then
# runs the iterative workflow on the bundled molecule (data/h2o_631g_fc.npz).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
export PATH="$PWD/.venv/bin:$PATH"

python -m pip install -q --disable-pip-version-check --no-build-isolation .
python scripts/main_job.py "$@"
