#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian packages only.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build ccache
  clang libclang-rt-14-dev
  libflatbuffers-dev flatbuffers-compiler
  nlohmann-json3-dev
  googletest
  g++-aarch64-linux-gnu qemu-user
  openjdk-17-jdk-headless
)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
flatc --version
