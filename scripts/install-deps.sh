#!/usr/bin/env bash
# Installs the Debian 12 packages the suite builds and tests with.
# Idempotent: only what is missing is installed, and apt's lists are
# refreshed only when something is.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-program-options-dev libboost-log-dev libboost-filesystem-dev
  libboost-system-dev libboost-thread-dev libboost-chrono-dev
  libboost-atomic-dev libboost-date-time-dev libboost-iostreams-dev
  libboost-timer-dev libboost-random-dev libboost-dev
  libhdf5-dev hdf5-tools zlib1g-dev
  libzmq3-dev cppzmq-dev libcurl4-openssl-dev
  rapidjson-dev nlohmann-json3-dev
  libopenblas-pthread-dev libsleef-dev libminimap2-dev minimap2 samtools
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  python3-h5py python3-numpy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
