#!/usr/bin/env bash
# Runs the end-to-end browser tests: the agent's pages in Debian's chromium, driven by
# playwright-core under node's test runner. Usage: scripts/browser-tests.sh [BUILD_DIR]
# (default build/; the agent, NVKDIAG.EXE and the stand-in must be built there).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build}")
suite=tests/browser

# Installs the pinned packages only when they are missing or older than the lock file.
stamp=$suite/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ "$suite/package-lock.json" -nt "$stamp" ]; then
  echo "== npm ci ($suite)"
  (cd "$suite" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

echo "== browser tests (chromium, $build_dir)"
# playwright-core never downloads a browser; the tests launch /usr/bin/chromium themselves.
cd "$suite"
# One file at a time (each starts its own agents and browser); plain flags that node 18 knows too.
status=0
for file in ./*.test.js; do
  NVKQ_BUILD_DIR=$build_dir PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
    node --test --test-reporter=spec "$file" || status=1
done
exit $status
