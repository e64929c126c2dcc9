#!/usr/bin/env bash
# Installs what building and testing need: Debian packages through apt-get, and
# the Python packages into a virtual environment in the checkout (.venv), made
# with the first python3 on PATH. Safe to run again: only missing pieces are
# installed. Other scripts then run .venv/bin/python.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "[setup] no python3 on PATH: install CPython 3.11 (Debian: apt-get install python3)" >&2
  exit 1
fi
base_prefix=$("$python" -c 'import sys; print(sys.base_prefix)')

debian_major=$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo 0)
if [ "$debian_major" = "12" ]; then
  boost_pkg=libboost1.81-dev   # Debian 12's libboost-dev is 1.74, without the flat maps
else
  boost_pkg=libboost-dev
fi
debs=(build-essential "$boost_pkg" libeigen3-dev libgtest-dev)
# Debian's own interpreter makes virtual environments and compiles extensions
# only with these two.
if [ "$base_prefix" = "/usr" ]; then debs+=(python3-venv python3-dev); fi

missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The environment is made anew when it is missing, broken, or was made with
# another interpreter than the first python3 on PATH.
venv=.venv
venv_base=$("$venv/bin/python" -c 'import sys; print(sys.base_prefix)' 2>/dev/null || true)
if [ "$venv_base" != "$base_prefix" ]; then
  [ -e "$venv" ] && echo "[setup] remaking $venv for $python"
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi

"$venv/bin/python" -m pip install -q --disable-pip-version-check \
  "pybind11>=3.0" "scikit-build-core>=0.10" "cmake>=3.20" ninja "numpy>=1.24" \
  pytest scipy pyscf

# MPI for the runs across processes (the keyword comm) and their tests:
# mpi4py and an MPI from PyPI, inside the environment; a cluster's own MPI
# serves as well (install mpi4py against it instead). The build does not need
# either.
"$venv/bin/python" -m pip install -q --disable-pip-version-check mpi4py mpich
for f in "$venv/bin/mpiexec" "$venv/include/mpi.h" "$venv/lib/libmpi.so"; do
  [ -e "$f" ] || echo "[setup] warning: $f is missing; the MPI tests will be skipped" >&2
done
