#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake pkg-config file dpkg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  nlohmann-json3-dev libboost1.81-dev libssl-dev libsqlite3-dev sqlite3 libspdlog-dev
  libgtest-dev googletest
  postgresql libpq-dev
  libsystemd-dev systemd init-system-helpers
  lintian appstream desktop-file-utils rpm man-db gzip
  clang-14 libclang-rt-14-dev llvm-14
  clang-format clang-tidy
  prometheus-cpp-dev prometheus libsimdjson-dev libjemalloc-dev
  xvfb xauth webkit2gtk-driver dbus-x11 at-spi2-core
  ca-certificates curl python3
)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser and integration tests: exact versions from the committed lockfile.
npm ci --no-audit --no-fund --loglevel=error
