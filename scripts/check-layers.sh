#!/usr/bin/env bash
# Reads the layer table of README.md (the section "Layers") and every
# #include "folder/..." under src/, and fails, naming the file and line, on
# an include of a folder that the including folder's row does not allow
# (a layer above its own, or one beside it), on a folder under src/ that
# the table does not name, and on a row whose folder does not exist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

declare -A allowed  # folder -> " a b c " (the folders it may include, itself included)
while IFS='|' read -r _ layer folder _ may _; do
  [[ $folder == *src/* ]] || continue
  folder=$(sed -E 's/[` ]//g; s#^src/##; s#/$##' <<<"$folder")
  [[ $folder =~ ^[a-z]+$ ]] || continue
  may=$(tr ',—-' '   ' <<<"$may")
  allowed[$folder]=" $folder $(echo $may) "
done < <(sed -n '/^### Layers/,/^#/p' README.md | grep '^| [a-z]')

failed=0
if ((${#allowed[@]} == 0)); then
  echo "README.md: no layer table under '### Layers'" >&2
  exit 1
fi
for folder in "${!allowed[@]}"; do
  [[ -d src/$folder ]] || { echo "README.md: the layer table names src/$folder/, which does not exist"; failed=1; }
done
for dir in src/*/; do
  folder=$(basename "$dir")
  [[ -n ${allowed[$folder]:-} ]] || { echo "src/$folder/: not in the layer table of README.md"; failed=1; }
done

while IFS=: read -r file line text; do
  folder=$(cut -d/ -f2 <<<"$file")
  target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
  [[ -d src/$target ]] || continue  # the tests' own helpers (support/...)
  [[ -n ${allowed[$folder]:-} ]] || continue  # reported above
  if [[ ${allowed[$folder]} != *" $target "* ]]; then
    echo "$file:$line: $folder may not include $target: ${text}"
    failed=1
  fi
done < <(grep -rn --include='*.h' --include='*.cc' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' src)

if ((failed)); then
  echo "Layers: includes must only look down the table in README.md (section Layers)." >&2
  exit 1
fi
echo "Layers: every include under src/ looks down the table."
