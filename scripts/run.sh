#!/usr/bin/env bash
# The run command: installs what is missing, builds, and runs the agent in the foreground on
# 127.0.0.1:8080 from the staged agent directory build/agent/. Ctrl-C stops it. The agent's first
# line says where it listens (as bound) and which directories it uses, or why it cannot start.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build
exec build/agent/nvkqdxag
