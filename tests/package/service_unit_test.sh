#!/usr/bin/env bash
# Checks etc/zandrel.service with `systemd-analyze verify`: the unit must
# load without an error or a warning about itself. ExecStart is pointed at the
# built binary, since /usr/bin/zandrel is only there once the package is
# installed. Exits 77 (CTest's skip) when systemd-analyze is not installed.
# Usage: service_unit_test.sh <source dir> <built zandrel>
set -euo pipefail
src=$1
binary=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
grep -q '^ExecStart=/usr/bin/zandrel -c /etc/zandrel/zandrel.yaml$' "$src/etc/zandrel.service" ||
  { echo "ExecStart is not /usr/bin/zandrel -c /etc/zandrel/zandrel.yaml"; exit 1; }
sed "s#^ExecStart=/usr/bin/zandrel #ExecStart=$binary #" "$src/etc/zandrel.service" \
  >"$dir/zandrel.service"
status=0
out=$(cd "$dir" && systemd-analyze verify ./zandrel.service 2>&1) || status=$?
echo "$out"
if [ "$status" -ne 0 ]; then
  echo "systemd-analyze verify failed (status $status)"
  exit 1
fi
# Unknown keys and bad values are only warnings, with status 0.
if grep -q 'zandrel.service' <<<"$out"; then
  echo "systemd-analyze verify reported the unit"
  exit 1
fi
echo "zandrel.service verified"
