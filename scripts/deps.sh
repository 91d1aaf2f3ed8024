#!/usr/bin/env bash
# Installs the Debian 12 packages Zelt needs, skipping those already there.
# Needs root (or sudo).
#
#   scripts/deps.sh                    building and running (scripts/run.sh)
#   scripts/deps.sh --test [pkg ...]   also what the tests run, and any extra
#                                      packages named after it (scripts/test.sh)
set -euo pipefail

# The build compiles the test programs and benchmarks beside the proxy,
# so GoogleTest and Google Benchmark are build dependencies, and so are the
# JSON library and libcrypto (Base64) that the tests' browser driver uses.
packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libpq-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev
)
if [[ "${1:-}" == "--test" ]]; then
  shift
  # What the tests start or read, beside the programs they build:
  #   postgresql                    the private server of the SQL cache tests
  #   xvfb xauth openbox xdotool x11-utils xclip imagemagick
  #                                 the window's end-to-end tests (a display,
  #                                 a window manager, input, xprop, screenshots)
  #   chromium                      the admin pages in a real browser
  #   curl python3-prometheus-client goaccess
  #                                 clients of the pages, /metrics, the access log
  #   dpkg-dev file man-db systemd desktop-file-utils
  #                                 the Debian package test (dpkg-shlibdeps,
  #                                 file, man --warnings, systemd-analyze)
  #   faketime                      the long run's clock jump
  #   clang clang-format            the thread-safety build, the format check
  packages+=(
    postgresql
    xvfb xauth openbox xdotool x11-utils xclip imagemagick
    chromium
    curl python3-prometheus-client goaccess
    dpkg-dev file man-db systemd desktop-file-utils
    faketime
    clang clang-format
    "$@"
  )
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
