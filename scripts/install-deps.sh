#!/usr/bin/env bash
# Installs the Debian 12 packages the relay's build, tests and benchmarks
# need; packages already present are skipped, so running it again is cheap.
# (prometheus is here for its promtool, which checks our metrics text and
# alert rules; nginx, systemd and dpkg-dev for the tests of the deploy/ files:
# the nginx test starts its own nginx and never uses the package's service.)
set -euo pipefail

# `install-deps.sh build` installs only what building the relay needs.
packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libssl-dev libfmt-dev
)
if [[ ${1:-all} != build ]]; then
  packages+=(googletest libgtest-dev libbenchmark-dev python3 python3-websockets openssl prometheus
             clang libclang-rt-14-dev nginx systemd dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
