#!/usr/bin/env bash
# The test command: installs what is missing, checks the layer order and the formatting, builds,
# and runs every test: the suite, the browser tests, the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the parallel-request tests under ThreadSanitizer, and a short run
# of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

echo "== layers and formatting"
scripts/check-layers.sh
scripts/check-format.sh

echo "== build and test"
cmake -S . -B build -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== end to end in a browser"
scripts/browser-tests.sh build

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug -DNVKQ_SANITIZE=address >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer: the server, the dispatcher and the comparison frames under parallel requests"
cmake -S . -B build-tsan -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVKQ_SANITIZE=thread >/dev/null
cmake --build build-tsan --target platform_tests web_tests compare_tests nvkqdxag nvkq_standin
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'platform|web|compare' \
    -R 'HttpServerTest|Parallel|Concurren|FromSeveralThreads'

echo "== libFuzzer: every fuzz target briefly"
scripts/fuzz.sh short
