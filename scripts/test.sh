#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs CTest. Tests
# that need MariaDB start a throw-away server of their own. Then a brief run
# of every fuzz target (scripts/fuzz.sh, 20 s each).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j2
cd ..
bash scripts/fuzz.sh 20
