#!/usr/bin/env bash
# Gives every fuzz target a short libFuzzer run (default 20 s each) when clang
# and libFuzzer are available; otherwise says so and succeeds. Builds with the
# "fuzz" preset into build-fuzz/. A finding fails the script and leaves the
# crashing input in build-fuzz/fuzz-findings/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${QVR_FUZZ_SECONDS:-20}}
build=$top/build-fuzz
corpus=$top/tests
# Every reader gets its own run (target:seed folder below tests/): ".eep"
# reads Intel HEX into a buffer sized by the file instead of by its addresses,
# and the plain raw reader differs from ".rmp" in its header.
packet=programmer/packet/fuzz/corpus
targets=(packet:$packet/packet define:$packet/define hex:$packet/hex eep:$packet/hex rom:$packet/rom
         jed:$packet/jed txt:$packet/txt rmp:$packet/rmp raw:$packet/rmp)
targets+=(devices:tools/qvr-packet/fuzz/corpus/devices)  # qvr-packet's device descriptions
targets+=(param_text:clhs/api/fuzz/corpus/param)  # the library's parameter texts
targets+=(defect_list:clhs/acquisition/fuzz/corpus/defects)  # the correction's defect lists

# clang 16: older clang cannot compile some of our C++20 (lambdas that
# capture structured bindings).
if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "fuzz: clang++-16 not found, fuzzing skipped"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <cstdint>\n#include <cstddef>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' >"$probe/p.cpp"
if ! clang++-16 -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz: clang++ cannot link libFuzzer (libclang-rt-16-dev missing?), fuzzing skipped"
  exit 0
fi

cmake --preset fuzz -S "$top" >/dev/null
names=()
for t in "${targets[@]}"; do names+=("fuzz_${t%%:*}"); done
cmake --build "$build" --parallel 2 --target "${names[@]}"

findings=$build/fuzz-findings
mkdir -p "$findings"
status=0
for t in "${targets[@]}"; do
  name=${t%%:*}
  seeds=$corpus/${t##*:}
  work=$build/fuzz-corpus/$name
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to the work folder; the seed folder in git is only read.
  if ! (cd "$build" && ASAN_OPTIONS=detect_leaks=1 "$build/bin/fuzz/fuzz_$name" -max_total_time="$seconds" \
        -rss_limit_mb=2048 -max_len=16384 -artifact_prefix="$findings/$name-" -print_final_stats=1 \
        "$work" "$seeds" >"$build/fuzz-$name.log" 2>&1); then
    echo "fuzz: $name FAILED, see $build/fuzz-$name.log and $findings"
    tail -30 "$build/fuzz-$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$build/fuzz-$name.log" | sed "s/^/fuzz: $name /" || true
  fi
done
exit $status
