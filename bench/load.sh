#!/usr/bin/env bash
# Load benchmark: a private agent on 127.0.0.1 under 128 connections held for 60 s (or the
# seconds given), on the main page, a picture and the comparison frames. Prints requests per
# second, p99 latency, errors, and the agent's resident memory after a warm-up and after the
# run. Fails when there was an error, the agent died, or memory grew by 2 MB or more.
#
#   bench/load.sh [seconds]          environment: AGENT_DIR (default build/agent),
#                                    CONNECTIONS (128), WARMUP (seconds, default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-60}
connections=${CONNECTIONS:-128}
warmup=${WARMUP:-10}
staged=${AGENT_DIR:-build/agent}
growthLimitKb=2048
for number in "$duration" "$connections" "$warmup"; do
  [[ "$number" =~ ^[0-9]+$ ]] || { echo "$0: not a number: $number" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "$0: wrk is missing (apt-get install wrk)" >&2; exit 2; }
[[ -x $staged/nvkqdxag ]] || { echo "$0: no agent at $staged/nvkqdxag (build first)" >&2; exit 2; }

scratch=$(mktemp -d /tmp/nvkq-load-XXXXXX)
agentPid=
cleanup() {
  if [[ -n $agentPid ]] && kill -0 "$agentPid" 2>/dev/null; then
    kill -TERM "$agentPid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$agentPid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$agentPid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# A copy of the staged agent, so its directory (the executable's) is private to this run.
agentDir=$scratch/agent
cp -a "$staged" "$agentDir"
mkdir -p "$scratch/root"
# The agent starts only beside a diagnostics program; a stand-in that does nothing serves
# when the real one has not been built (no run is started under this load).
if [[ ! -e $agentDir/NVKDIAG.EXE ]]; then
  printf '#!/bin/sh\nexit 0\n' >"$agentDir/NVKDIAG.EXE"
  chmod +x "$agentDir/NVKDIAG.EXE"
fi

# A catalog and two configuration records that differ, so that the comparison frames have
# sections and changed rows to show.
crlf() { sed 's/$/\r/'; }
crlf >"$agentDir/NV_REM.INI" <<'INI'
[Diagnostics]
QDXFrontEndVersion=5.1
[Disk]
Title=Hard Disk
Description=Primary drive
NumberOfTests=2
1Media=0
1Keyword=Read
1Description=Read Test
2Media=0
2Keyword=ZDP Test Short
2Description=Drive Self Test
[Memory]
Title=System Memory
Description=Installed memory
NumberOfTests=1
1Media=0
1Keyword=Walk
1Description=Walking Ones
INI
separator=______________________________________________
record() {  # record <memory> <bios> <disk>
  cat <<LOG
System Summary
$separator
Computer Name: LOADTEST
Operating System: Linux
Memory: $1
Processor: x86-64, 2 cores

BIOS
$separator
Vendor: Example Firmware
Version: $2
Date: 01/02/2026

Disk Drives
$separator
Drive 0: $3
Drive 0 Interface: SATA
Drive 1: DVD-ROM
LOG
  for i in $(seq 1 40); do echo "Device $i: Controller $((i * 7 % 13))"; done
}
record "8192 MB" "1.0.4" "512 GB SSD" | crlf >"$agentDir/BASE.LOG"
record "16384 MB" "1.0.7" "1 TB SSD" | crlf >"$agentDir/NOW.LOG"

# Not as a systemd service, whatever the caller's environment says. All of wrk's connections
# come from one address: the cap per address is raised above them.
env -u NOTIFY_SOCKET -u INVOCATION_ID NVKQDX_SYSTEM_ROOT="$scratch/root" \
  NVKQDX_LISTEN=127.0.0.1:0 NVKQDX_MAX_CONNECTIONS_PER_ADDRESS=256 "$agentDir/nvkqdxag" \
  </dev/null >"$scratch/agent.out" 2>"$scratch/agent.err" &
agentPid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*nvkqdxag: listening on http://127\.0\.0\.1:\([0-9][0-9]*\)/.*|\1|p' \
    "$scratch/agent.err" | head -1)
  [[ -n $port ]] && break
  kill -0 "$agentPid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "$0: the agent did not start listening:" >&2
  cat "$scratch/agent.err" >&2
  exit 1
fi
base=http://127.0.0.1:$port

paths=("/QDX?LANG=EN" "/QDX/OK.GIF" "/QDX/CRMain.htm" "/QDX/CRMenu.htm")
echo "agent pid $agentPid on $base"
for path in "${paths[@]}"; do
  curl -s -o /dev/null -m 10 -w "  %{http_code} %{size_download} bytes  $path\n" "$base$path" || echo "  failed  $path"
done

# wrk rotates through the paths and counts every status outside 2xx (its own count takes 3xx
# as success).
luaPaths=$(printf '"%s",' "${paths[@]}")
cat >"$scratch/load.lua" <<LUA
local paths = { ${luaPaths%,} }
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) counter = 0; bad = 0 end
function request()
  counter = counter + 1
  return wrk.format("GET", paths[(counter % #paths) + 1])
end
function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local bad = 0
  for _, thread in ipairs(threads) do bad = bad + thread:get("bad") end
  local e = summary.errors
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("rps %.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50_ms %.2f\n", latency:percentile(50) / 1000))
  io.write(string.format("p99_ms %.2f\n", latency:percentile(99) / 1000))
  io.write(string.format("non2xx %d\n", bad))
  io.write(string.format("socket_errors %d\n", e.connect + e.read + e.write + e.timeout))
end
LUA

rssKb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$agentPid/status" 2>/dev/null; }
threadsOf() { sed -n 's/^Threads:[[:space:]]*//p' "/proc/$agentPid/status" 2>/dev/null; }
runWrk() {  # runWrk <seconds> <output>
  wrk -t2 -c"$connections" -d"$1"s --timeout 10s -s "$scratch/load.lua" "$base" >"$2" 2>&1 || true
}
field() { sed -n "s/^$1 //p" "$2" | tail -1; }
# The server runs a thread per connection: memory is compared once the connection threads of
# a run have ended (back to the idle count seen before any load, at most 30 s).
sleep 1
idleThreads=$(threadsOf)
settle() {
  local now
  for _ in $(seq 60); do
    now=$(threadsOf)
    [[ -z $now ]] && return  # the agent is gone; the report says so
    ((now <= idleThreads)) && return
    sleep 0.5
  done
  echo "   (still $(threadsOf) threads, $idleThreads when idle)"
}

echo "== warm-up: $connections connections, ${warmup} s"
runWrk "$warmup" "$scratch/warmup.txt"
settle
rssBefore=$(rssKb)
echo "   $(field rps "$scratch/warmup.txt") requests/s; VmRSS ${rssBefore:-?} kB, $(threadsOf) threads"

echo "== load: $connections connections, ${duration} s"
runWrk "$duration" "$scratch/load.txt"
settle
rssAfter=$(rssKb)
alive=yes
kill -0 "$agentPid" 2>/dev/null || alive=no

requests=$(field requests "$scratch/load.txt")
non2xx=$(field non2xx "$scratch/load.txt")
socketErrors=$(field socket_errors "$scratch/load.txt")
printf '   requests        %s\n' "${requests:-?}"
printf '   requests/s      %s\n' "$(field rps "$scratch/load.txt")"
printf '   latency p50     %s ms\n' "$(field p50_ms "$scratch/load.txt")"
printf '   latency p99     %s ms\n' "$(field p99_ms "$scratch/load.txt")"
printf '   non-2xx         %s\n' "${non2xx:-?}"
printf '   socket errors   %s\n' "${socketErrors:-?}"
printf '   VmRSS before    %s kB\n' "${rssBefore:-?}"
printf '   VmRSS after     %s kB (%s threads)\n' "${rssAfter:-?}" "$(threadsOf)"
printf '   agent alive     %s\n' "$alive"

failures=()
[[ $alive == yes ]] || failures+=("the agent died")
[[ -n $requests && $requests -gt 0 ]] || failures+=("no request completed: $(tail -3 "$scratch/load.txt")")
[[ ${non2xx:-1} -eq 0 ]] || failures+=("$non2xx responses outside 2xx")
[[ ${socketErrors:-1} -eq 0 ]] || failures+=("$socketErrors socket errors")
if [[ -n $rssBefore && -n $rssAfter ]]; then
  growth=$((rssAfter - rssBefore))
  printf '   VmRSS growth    %s kB (limit %s kB)\n' "$growth" "$growthLimitKb"
  ((growth < growthLimitKb)) || failures+=("memory grew by $growth kB")
fi
if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}" >&2
  echo "agent's log:" >&2
  tail -20 "$scratch/agent.err" >&2
  exit 1
fi
echo "ok"
