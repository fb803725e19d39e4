#!/usr/bin/env bash
# Fails on an include that goes up a layer. The agent's layers, bottom up (README, "Layout"):
#   platform < compare < state < diag < pages < web, api < host
# A file may include headers of its own layer and of the layers below it; web/ and api/ stand
# side by side and include neither the other. The diagnostics
# program and the management library stand beside the agent on the platform layer: they may
# include platform/ and their own folder, and the diagnostics program also the names it shares
# with the agent (state/exchange_names.h). Only platform/ includes the outside libraries'
# headers. Usage: scripts/check-layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# One entry per rank; folders of one rank are separated by "|".
layers=(platform compare state diag pages "web|api" host)
rank() {
  local i
  for i in "${!layers[@]}"; do
    case "|${layers[$i]}|" in
      *"|$1|"*)
        echo "$i"
        return
        ;;
    esac
  done
  echo -1
}

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

# Headers of the outside libraries, which only the platform layer may use.
outside='^#include <(microhttpd\.h|systemd/|sodium|gnutls/|nlohmann/)'

while IFS= read -r file; do
  folder=${file%%/*}
  while IFS= read -r line; do
    target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$line")
    target_folder=${target%%/*}
    [ "$target_folder" = "$target" ] && continue  # no folder: not one of ours
    case "$folder" in
      diagprogram)
        case "$target" in
          platform/* | diagprogram/* | state/exchange_names.h) ;;
          *) fail "$file: includes $target (the diagnostics program uses only platform/)" ;;
        esac
        ;;
      mgmtlib)
        case "$target_folder" in
          platform | mgmtlib) ;;
          *) fail "$file: includes $target (the management library uses only platform/)" ;;
        esac
        ;;
      *)
        own=$(rank "$folder")
        other=$(rank "$target_folder")
        if [ "$other" -lt 0 ]; then
          fail "$file: includes $target, which belongs to no layer"
        elif [ "$other" -gt "$own" ]; then
          fail "$file: includes $target: $target_folder/ lies above $folder/"
        elif [ "$other" -eq "$own" ] && [ "$target_folder" != "$folder" ]; then
          fail "$file: includes $target: $target_folder/ stands beside $folder/"
        fi
        ;;
    esac
  done < <(grep -E '^#include "' "$file" || true)
  if [ "$folder" != platform ] && grep -qE "$outside" "$file"; then
    fail "$file: includes an outside library's header; only platform/ may"
  fi
done < <(git ls-files -- 'platform/*.[ch]*' 'compare/*.[ch]*' 'state/*.[ch]*' 'diag/*.[ch]*' \
  'pages/*.[ch]*' 'web/*.[ch]*' 'api/*.[ch]*' 'host/*.[ch]*' 'diagprogram/*.[ch]*' 'mgmtlib/*.[ch]*' |
  grep -E '\.(h|cpp)$')

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) against the layer order" >&2
  exit 1
fi
echo "check-layers: every include goes down or stays in its layer"
