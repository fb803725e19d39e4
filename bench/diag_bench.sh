#!/bin/sh
# The diagnostics program's memory and drive figures in one run: every memory pattern family's
# traffic per second beside memcpy, the memory test's abort time, and the surface scan's read
# rate beside dd with direct reads on the same file (or device).
# Usage: bench/diag_bench.sh [build-dir] [file-or-device]
#   default build dir: build (needs target diag_bench); without a file or device, a file of
#   SCAN_MB megabytes (default 4096) is written in a scratch directory under /var/tmp and removed
#   afterwards. MEMORY_MB (default 1024) sizes the memory region; RUNS (default 3) the repeats.
set -eu
build=${1:-build}
bench=$build/bench/diag_bench
[ -x "$bench" ] || { echo "build the diag_bench target first: cmake --build $build --target diag_bench" >&2; exit 2; }
runs=${RUNS:-3}

"$bench" memory "${MEMORY_MB:-1024}"

target=${2:-}
work=""
if [ -z "$target" ]; then
  work=$(mktemp -d /var/tmp/diag-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT INT TERM
  target=$work/surface
  # Written data, not a sparse or preallocated file, so every read reaches the disk.
  dd if=/dev/zero of="$target" bs=4M count=$(( ${SCAN_MB:-4096} / 4 )) conv=fsync status=none
fi

# From dd's summary line "<bytes> bytes (...) copied, <seconds> s, <rate>": bytes over seconds
# in MB/s (its own rate has two digits only).
dd_rate() {
  dd if="$target" of=/dev/null bs=4M iflag=direct 2>&1 | awk '/copied/ {
    printf "%.0f", $1 / $(NF-3) / 1e6 }'
}
# The scan's summary carries "<megabytes> MB read at <rate> MB/s".
scan_rate() {
  "$bench" scan "$target" 600 | sed -n 's/.* read at \([0-9]*\) MB\/s.*/\1/p'
}

best_dd=0
best_scan=0
for _ in $(seq "$runs"); do
  d=$(dd_rate)
  s=$(scan_rate)
  [ "${d:-0}" -gt "$best_dd" ] && best_dd=$d
  [ "${s:-0}" -gt "$best_scan" ] && best_scan=$s
done
echo "surface scan of $target (best of $runs):"
echo "  dd bs=4M iflag=direct  $best_dd MB/s"
echo "  surface scan           $best_scan MB/s ($(( best_dd > 0 ? best_scan * 100 / best_dd : 0 ))% of dd)"
# A short bound reads a sample spread over the whole surface.
"$bench" scan "$target" 1 | sed 's/^/  one-second bound: /'
