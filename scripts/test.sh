#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs CTest. Tests
# that need MariaDB start a throw-away server of their own. After the normal
# suite, the same suite runs again under AddressSanitizer + UBSan (build-asan/,
# see scripts/sanitize.sh); ZANDREL_TEST_ASAN=0 skips that second pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 -j2)
if [ "${ZANDREL_TEST_ASAN:-1}" != 0 ]; then
  bash scripts/sanitize.sh asan
fi
