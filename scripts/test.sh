#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs CTest. Tests
# that need MariaDB start a throw-away server of their own. After the normal
# suite, the unit and HTTP tests run again built with AddressSanitizer + UBSan
# (build-asan/, see scripts/sanitize.sh); a clean sanitized build of the whole
# suite does not fit the CI time, so the rest runs on demand with
# `bash scripts/sanitize.sh asan`. ZANDREL_TEST_ASAN=0 skips that pass. Last, a
# brief run of every fuzz target (scripts/fuzz.sh, 20 s each;
# ZANDREL_TEST_FUZZ=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 -j2)
if [ "${ZANDREL_TEST_ASAN:-1}" != 0 ]; then
  ZANDREL_SANITIZE_TARGETS="unit_tests http_tests" \
    bash scripts/sanitize.sh asan -R '^(unit_tests|http_tests)$'
fi
if [ "${ZANDREL_TEST_FUZZ:-1}" != 0 ]; then
  bash scripts/fuzz.sh 20
fi
