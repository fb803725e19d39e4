#!/usr/bin/env bash
# Runs the libFuzzer targets: `short` briefly for every change (about a minute in all), `long
# [seconds]` for a deeper search (default 600 s a target). Fails when any target finds a crash.
#
# Builds with clang-14 in build-fuzz/. Seeds come from fuzz/corpus/<target>/ and are never
# written; inputs found on the way go to build-fuzz/fuzz-work/<target>/, crashes to
# build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-short}
case "$mode" in
  short) seconds=8 ;;
  long) seconds=${2:-600} ;;
  *) echo "usage: $0 short | long [seconds]" >&2; exit 2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "$0: seconds must be a number" >&2; exit 2; }

build=build-fuzz
if [[ ! -f $build/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B $build -G Ninja -DNVKQ_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build $build -j2 --target nvkq_fuzz_targets

mkdir -p $build/fuzz-artifacts $build/fuzz-logs
# The targets' scratch files, in memory when possible; removed at the end even after a crash.
shm=/dev/shm
[[ -w $shm ]] || shm=${TMPDIR:-/tmp}
NVKQ_FUZZ_TMP=$(mktemp -d "$shm/nvkq-fuzz-run-XXXXXX")
export NVKQ_FUZZ_TMP
trap 'rm -rf "$NVKQ_FUZZ_TMP"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
printf '%-20s %12s %8s %8s  %s\n' target executions exec/s corpus result
while read -r target; do
  [[ -n "$target" ]] || continue
  work=$build/fuzz-work/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$work"
  seeds=fuzz/corpus/$target
  [[ -d $seeds ]] || seeds=
  # A fixed seed keeps the short run repeatable; the long run explores afresh each time.
  extra=()
  [[ $mode == short ]] && extra+=(-seed=1)
  status=0
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len=4096 -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$build/fuzz-artifacts/$target-" "$work" $seeds >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [[ $status -eq 0 ]]; then
    result=ok
  else
    result="CRASH (see $log)"
    failed+=("$target")
  fi
  printf '%-20s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${speed:-?}" "$corpus" "$result"
done <$build/fuzz/targets.txt

if ((${#failed[@]})); then
  echo "crashes in: ${failed[*]}; inputs in $build/fuzz-artifacts/" >&2
  exit 1
fi
