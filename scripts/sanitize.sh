#!/usr/bin/env bash
# Builds zandrel, lockbox and the test programs under a sanitizer and runs
# CTest there:
#   bash scripts/sanitize.sh asan [ctest args...]   # AddressSanitizer + UBSan, build-asan/
#   bash scripts/sanitize.sh tsan [ctest args...]   # ThreadSanitizer, build-tsan/
# Extra arguments go to ctest, e.g. `-R 'unit_tests|http_tests'`. With
# ZANDREL_SANITIZE_TARGETS set (e.g. "unit_tests http_tests") only those build
# targets (and what they need) are built: pair it with a matching -R.
#
# Every sanitizer report fails the run. The tests start the (sanitized) agent
# as a child and stop it with SIGTERM or SIGKILL, so a report from the agent
# would not reach the test's output: all reports are written as files into
# <build tree>/sanitizer-reports/, and the run fails, printing them, when any
# file is there after CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-}"
case "$kind" in
  asan | tsan) ;;
  *)
    echo "usage: $0 asan|tsan [ctest args...]" >&2
    exit 2
    ;;
esac
shift

bash scripts/bootstrap.sh
tree="build-$kind"
cmake --preset "$kind" >/dev/null
# shellcheck disable=SC2086 # a list of target names
cmake --build "$tree" ${ZANDREL_SANITIZE_TARGETS:+--target $ZANDREL_SANITIZE_TARGETS}

reports="$PWD/$tree/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$PWD/scripts/sanitizers"

# halt_on_error/abort_on_error: the first report ends the process, so a fault
# cannot scroll past unnoticed; log_path: one file per process (suffix .PID).
common="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="$common:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$reports/tsan"

rc=0
(cd "$tree" && ctest --output-on-failure --timeout 1200 -j2 "$@") || rc=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "===== sanitizer report: $f"
    cat "$f"
  done
  echo "sanitize.sh: ${#found[@]} sanitizer report(s) in $reports" >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "sanitize.sh: ctest failed under $kind (no sanitizer report file)" >&2
  exit "$rc"
fi
echo "sanitize.sh: $kind: ctest passed, no sanitizer reports"
