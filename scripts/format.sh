#!/usr/bin/env bash
# Formats the C++ sources with clang-format-16 and the repository's
# .clang-format (the same version in CI and for developers: Debian's).
#
#   scripts/format.sh               format the files of the formatted folders
#   scripts/format.sh --check       change nothing; list the files that are
#                                   not formatted and exit 1 if there are any
#   scripts/format.sh [--check] PATH...   the same for these files or folders
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
# Every folder of C++ sources is kept formatted; scripts/test.sh checks it.
paths=("$@")
if [ ${#paths[@]} -eq 0 ]; then
  paths=(platform common programmer clhs sim tools bench tests)
fi
tool=clang-format-16
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format: $tool not found (scripts/bootstrap.sh installs it)" >&2
  exit 2
fi
mapfile -t files < <(find "${paths[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi
if [ $check = 0 ]; then
  "$tool" -i "${files[@]}"
  exit 0
fi
# One run over every file (a run per file costs a minute in process starts);
# it names each file that is not formatted in its warnings.
if report=$("$tool" --dry-run --Werror "${files[@]}" 2>&1 >/dev/null); then
  exit 0
fi
mapfile -t bad < <(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#bad[@]} -eq 0 ]; then
  printf '%s\n' "$report" >&2 # failed for another reason: show why
  exit 1
fi
for f in "${bad[@]}"; do
  echo "format: $f is not formatted"
done
exit 1
