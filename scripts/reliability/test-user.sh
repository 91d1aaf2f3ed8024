#!/usr/bin/env bash
# Creates the unprivileged user zelt-test that the reliability tests run a
# limited zelt as (process limits count per user, so it must be a user
# nothing else runs as). Does nothing when it exists. As root it needs
# nothing more than a fresh Debian (useradd is in the essential package
# passwd); otherwise it asks sudo.
#
# The user must be able to reach build/zelt: a checkout inside a directory
# closed to others (under /root, say) makes those tests skip themselves.
set -euo pipefail
user=zelt-test
id "$user" >/dev/null 2>&1 && exit 0
# /usr/sbin is missing from the PATH of some non-login root shells.
useradd=$(PATH=$PATH:/usr/sbin:/sbin command -v useradd) || {
  echo "$0: useradd not found (package passwd)" >&2
  exit 1
}
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" "$useradd" --system --no-create-home --shell /usr/sbin/nologin "$user"
