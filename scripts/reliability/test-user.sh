#!/usr/bin/env bash
# Creates the unprivileged user zelt-test that the reliability tests run a
# limited zelt as (process limits count per user, so it must be a user
# nothing else runs as). Does nothing when it exists. Needs root or sudo.
set -euo pipefail
user=zelt-test
id "$user" >/dev/null 2>&1 && exit 0
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
