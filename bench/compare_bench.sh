#!/bin/sh
# Times the comparison engine (compareFiles, both halves written) against GNU diff on generated
# configuration-record pairs and prints wall time, ratio and peak memory of each.
# Usage: bench/compare_bench.sh [build-dir]   (default: build; needs target compare_bench)
set -eu
build=${1:-build}
bench=$build/bench/compare_bench
[ -x "$bench" ] || { echo "build the compare_bench target first: cmake --build $build --target compare_bench" >&2; exit 2; }
command -v diff >/dev/null || { echo "GNU diff is needed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for peak memory" >&2; exit 2; }

work=$(mktemp -d /tmp/compare-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/out"
"$bench" generate "$work" >/dev/null

runs=${RUNS:-3}
# The machine may be shared: CPU time (perf's task-clock, else user + system from
# /usr/bin/time) is the fair figure; the best wall time is printed beside it.
have_perf=0
if command -v perf >/dev/null && perf stat -x, -e task-clock -o /dev/null true 2>/dev/null; then
  have_perf=1
fi

# Sets cpu and wall (best of $runs runs, milliseconds, process start included for both tools)
# and mem (peak resident set of the last run, kB).
measure() {
  cpu=""
  wall=""
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    if [ "$have_perf" = 1 ]; then
      perf stat -x, -e task-clock -o "$work/stat" \
        /usr/bin/time -f "%M %U %S" -o "$work/mem" "$@" >"$work/stdout" 2>/dev/null || true
      c=$(awk -F, '/task-clock/ { printf "%d", $1 }' "$work/stat")
    else
      /usr/bin/time -f "%M %U %S" -o "$work/mem" "$@" >"$work/stdout" 2>/dev/null || true
      c=$(tail -n 1 "$work/mem" | awk '{ printf "%d", ($2 + $3) * 1000 }')
    fi
    end=$(date +%s%N)
    w=$(( (end - start) / 1000000 ))
    if [ -z "$cpu" ] || [ "$c" -lt "$cpu" ]; then cpu=$c; fi
    if [ -z "$wall" ] || [ "$w" -lt "$wall" ]; then wall=$w; fi
  done
  mem=$(tail -n 1 "$work/mem" | cut -d' ' -f1)
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }

printf '%-26s %9s %9s %6s | %9s %9s | %9s %9s %6s\n' pair cpu_ms diff_cpu ratio wall_ms \
  diff_wall peak_kB diff_kB mem_x
for left in "$work"/*.left; do
  pair=${left%.left}
  right=$pair.right
  name=$(basename "$pair")
  measure "$bench" compare "$left" "$right" "$work/out"
  e_cpu=$cpu; e_wall=$wall; e_mem=$mem
  measure diff "$left" "$right"
  printf '%-26s %9s %9s %6s | %9s %9s | %9s %9s %6s\n' "$name" "$e_cpu" "$cpu" \
    "$(ratio "$e_cpu" "$cpu")" "$e_wall" "$wall" "$e_mem" "$mem" "$(ratio "$e_mem" "$mem")"
done
