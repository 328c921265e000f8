#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages that building, running and
# testing zandrel and lockbox need. Idempotent: quiet when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libmariadb-dev libyaml-cpp-dev libcurl4-openssl-dev
  libssl-dev libcrypt-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format
  clang-16 libclang-rt-16-dev
  mariadb-server mariadb-client openssl curl ca-certificates
  dpkg-dev fakeroot lintian systemd
  python3-seccomp  # the service unit's system-call filter in tests/package
  # promtool, which lints the /metrics output in the agent tests (19 MB
  # download, 94 MB installed with --no-install-recommends; the package's
  # server is not used)
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
