#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs CTest. Tests
# that need MariaDB start a throw-away server of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j2
