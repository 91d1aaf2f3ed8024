#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, installs it
# into a scratch root with dpkg, and checks that the files land and that the
# desktop entry, the service unit and the manual pages are accepted.
# Usage: scripts/package-test.sh <build-dir>
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
scratch=$(mktemp -d /tmp/zelt-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The version the build directory was configured with (project() of
# CMakeLists.txt) names the package and starts --version's line.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$version" ]] || { echo "$build/CMakeCache.txt names no project version"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch/out/zelt_${version}_amd64.deb")
dpkg-deb -f "$deb" Depends | grep -q libpq5 || { echo "libpq5 is not a declared dependency"; exit 1; }

root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The scratch root has none of the libraries: only the files are checked.
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
  --log=/dev/null -i "$deb" >/dev/null 2>&1

for file in usr/bin/zelt usr/share/man/man8/zelt.8 usr/share/man/man5/Zelt.Ini.5 \
            usr/share/doc/zelt/examples/Zelt.Ini usr/share/doc/zelt/examples/schema.sql \
            usr/lib/systemd/system/zelt.service usr/share/applications/zelt.desktop \
            usr/share/icons/hicolor/scalable/apps/zelt.svg; do
  [[ -e "$root/$file" ]] || { echo "missing after install: /$file"; exit 1; }
done
dpkg --root="$root" -s zelt | grep -q "Status: install ok installed"
# A build from a git checkout adds the commit: "zelt <version> (git <commit>)".
printed=$("$root/usr/bin/zelt" --version)
[[ "$printed" == "zelt $version" || "$printed" == "zelt $version (git "*")" ]] ||
  { echo "zelt --version printed '$printed', not zelt $version"; exit 1; }

desktop-file-validate "$root/usr/share/applications/zelt.desktop"
# The unit names /usr/bin/zelt, which the scratch root holds elsewhere.
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/zelt|$root/usr/bin/zelt|" "$root/usr/lib/systemd/system/zelt.service" \
    >"$scratch/zelt.service"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$scratch/zelt.service"
fi
for page in usr/share/man/man8/zelt.8 usr/share/man/man5/Zelt.Ini.5; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || { echo "$page: $warnings"; exit 1; }
done
echo "package installs and checks out"
