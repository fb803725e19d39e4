#!/usr/bin/env bash
# Installs the Debian packages the build, the agent and the tests need; does nothing when all are
# present, so it is safe to repeat. Usage: scripts/install-deps.sh [run|test|bench]
set -euo pipefail
purpose=${1:-test}
packages=(build-essential cmake ninja-build pkg-config libmicrohttpd-dev libsystemd-dev libsodium-dev
  libgnutls28-dev nlohmann-json3-dev)
# The diagnostics program at run time: device names (pci.ids, usb.ids) and drive health (smartctl).
packages+=(hwdata smartmontools)
if [ "$purpose" = test ]; then
  packages+=(googletest libgtest-dev libgmock-dev clang-14 clang-format-14 libclang-rt-14-dev curl diffutils git)
  # The package test (cpack -G DEB, dpkg-deb, dpkg-shlibdeps) and the manual pages' check.
  packages+=(dpkg-dev file groff-base)
  # The browser tests: Debian's chromium, and a Japanese font so that their screenshots are legible.
  packages+=(chromium fonts-ipafont-gothic)
  # node and npm may come from elsewhere: the Debian packages only when they are not on PATH.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
# The benchmarks (bench/): the load generator and the web server they compare against.
if [ "$purpose" = bench ]; then
  packages+=(wrk nginx-light curl python3)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The scrape test runs Debian's prometheus, unpacked from its package rather than installed:
# installing it would also start and enable a Prometheus server of the machine's own.
prometheus_root=/var/cache/nvkqdx-tests/prometheus
if [ "$purpose" = test ] && ! command -v prometheus >/dev/null 2>&1 &&
  ! [ -x "$prometheus_root/usr/bin/prometheus" ]; then
  download=$(mktemp -d)
  if (cd "$download" && { apt-get download prometheus >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get download prometheus >/dev/null; }; }); then
    mkdir -p "$prometheus_root"
    dpkg-deb -x "$download"/prometheus_*.deb "$prometheus_root"
  else
    echo "install-deps: Debian's prometheus package cannot be fetched here; the scrape test will be skipped" >&2
  fi
  rm -rf "$download"
fi
