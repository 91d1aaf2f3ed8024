#!/usr/bin/env bash
# Checks that every *.cc and *.h under src/ tests/ bench/ fuzz/ is formatted
# as .clang-format says (clang-format 14 on Debian 12), changing nothing.
# Names each file that is not and fails; -v also prints clang-format's
# findings, line by line. To format a file: clang-format -i <file>.
#
#   scripts/check-format.sh [-v]
set -euo pipefail
cd "$(dirname "$0")/.."
verbose=0
[[ "${1:-}" == "-v" ]] && verbose=1

clang_format=$(command -v clang-format || command -v clang-format-14 || true)
if [[ -z "$clang_format" ]]; then
  echo "check-format.sh: clang-format not found (scripts/deps.sh --test installs it)" >&2
  exit 2
fi

unformatted=()
while IFS= read -r -d '' file; do
  if ((verbose)); then
    "$clang_format" --dry-run --Werror "$file" || unformatted+=("$file")
  else
    "$clang_format" --dry-run --Werror "$file" 2>/dev/null || unformatted+=("$file")
  fi
done < <(find src tests bench fuzz -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z)

if ((${#unformatted[@]})); then
  printf '%s\n' "${unformatted[@]}"
  echo "check-format.sh: ${#unformatted[@]} file(s) differ from what clang-format would write" >&2
  exit 1
fi
echo "check-format.sh: every source file is formatted"
