#!/usr/bin/env bash
# Runs every benchmark program of build/bin/bench (JSON output into
# build/bench-results/), then compares the figures named in bench/goals.txt
# with their goals and prints one table: program, benchmark, counter,
# measured, goal, met or not. Exits 1 when a goal is not met or a figure is
# missing, 0 otherwise.
#
#   ./scripts/bench.sh                 build first (scripts/build.sh), then all
#   QVR_BENCH_NO_BUILD=1 ...          use the existing build
#   ./scripts/bench.sh packet_bench    only these programs (and their goals)
#   QVR_BENCH_MIN_TIME=0.5            --benchmark_min_time of each run (seconds)
#
# bench/goals.txt, one goal a line ('#' starts a comment):
#   <program> <benchmark name regex> <counter> <= or >= <value> <free text>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QVR_BUILD_DIR:-$top/build}
if [ "${QVR_BENCH_NO_BUILD:-0}" != 1 ]; then
  "$top/scripts/build.sh" >/dev/null
fi
bin=$build/bin/bench
out=$build/bench-results
mkdir -p "$out"

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for p in "$bin"/*; do
    # Helper programs of the benchmarks are not benchmarks themselves.
    case "$(basename "$p")" in bench_helper_*) continue ;; esac
    [ -x "$p" ] && [ -f "$p" ] && programs+=("$(basename "$p")")
  done
fi

status=0
for p in "${programs[@]}"; do
  echo "bench: $p" >&2
  if ! "$bin/$p" --benchmark_format=json --benchmark_out="$out/$p.json" \
       --benchmark_min_time="${QVR_BENCH_MIN_TIME:-0.5}" >/dev/null 2>"$out/$p.err"; then
    echo "bench: $p failed, see $out/$p.err" >&2
    status=1
  fi
done

python3 - "$top/bench/goals.txt" "$out" "${programs[@]}" <<'PY' || status=1
import json, os, re, sys

goals_path, out, programs = sys.argv[1], sys.argv[2], set(sys.argv[3:])
rows, failed = [], False
for number, line in enumerate(open(goals_path, encoding="utf-8"), 1):
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    parts = line.split(None, 5)
    if len(parts) < 5 or parts[3] not in ("<=", ">="):
        print(f"{goals_path}:{number}: not '<program> <regex> <counter> <op> <value> <text>'")
        failed = True
        continue
    program, pattern, counter, op, value = parts[:5]
    if program not in programs:
        continue
    goal = float(value)
    try:
        results = json.load(open(os.path.join(out, program + ".json")))["benchmarks"]
    except (OSError, ValueError, KeyError):
        results = []
    matched = [b for b in results if re.search(pattern, b.get("name", "")) and counter in b]
    if not matched:
        rows.append((program, pattern, counter, "missing", f"{op} {value}", "NOT MET"))
        failed = True
        continue
    for b in matched:
        measured = float(b[counter])
        met = measured <= goal if op == "<=" else measured >= goal
        failed |= not met
        rows.append((program, b["name"], counter, f"{measured:.3g}", f"{op} {value}",
                     "yes" if met else "NOT MET"))

head = ("program", "benchmark", "counter", "measured", "goal", "met")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
sys.exit(1 if failed else 0)
PY
exit $status
