#!/usr/bin/env bash
# Installs what building and testing need (Debian packages, Python packages).
# Safe to run again: only missing pieces are installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

debian_major=$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo 0)
if [ "$debian_major" = "12" ]; then
  boost_pkg=libboost1.81-dev   # Debian 12's libboost-dev is 1.74, without the flat maps
else
  boost_pkg=libboost-dev
fi
debs=(build-essential "$boost_pkg" libeigen3-dev libgtest-dev)

missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check \
  "pybind11>=3.0" "scikit-build-core>=0.10" "cmake>=3.20" ninja "numpy>=1.24" \
  pytest scipy pyscf
