#!/usr/bin/env bash
# Installs what is missing, builds, and runs the proxy on port 3128 with the
# file cache, in the current directory (SaveData is created here). Extra
# arguments go to zelt, e.g. --headless.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/build.sh"
exec "$here/build/zelt" "$@"
