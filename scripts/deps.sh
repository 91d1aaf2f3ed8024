#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Zelt
# need, skipping those already there. Needs root (or sudo).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  curl xvfb xauth
  openbox xdotool x11-utils xclip imagemagick desktop-file-utils python3-prometheus-client
  chromium goaccess dpkg-dev man-db systemd
)
if [[ "${1:-}" == "--test" ]]; then
  shift
  packages+=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
