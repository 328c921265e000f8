#!/usr/bin/env bash
# Checks etc/zandrel.service offline: `systemd-analyze verify` must load it
# without an error or a warning about itself, the statuses of settings that
# cannot work must not be restarted, and `systemd-analyze security` must rate
# its overall exposure at 1.2 or less (the figure is printed), and a reload
# must check the settings (-t) before it signals. ExecStart and ExecReload
# are pointed at the built binary, since /usr/bin/zandrel is only there once
# the package is installed. Exits 77 (CTest's skip) when systemd-analyze is not
# installed.
# Usage: service_unit_test.sh <source dir> <built zandrel>
set -euo pipefail
src=$1
binary=$2
readonly max_exposure=1.2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
unit=$src/etc/zandrel.service
grep -q '^ExecStart=/usr/bin/zandrel -c /etc/zandrel/zandrel.yaml$' "$unit" ||
  fail "ExecStart is not /usr/bin/zandrel -c /etc/zandrel/zandrel.yaml"
# A reload checks the settings before the signal, in that order.
reloads=$(sed -n 's/^ExecReload=//p' "$unit")
[ "$reloads" = $'/usr/bin/zandrel -t -c /etc/zandrel/zandrel.yaml\n/bin/kill -HUP $MAINPID' ] ||
  fail "ExecReload is not the settings check followed by SIGHUP: '$reloads'"
sed -e "s#^ExecStart=/usr/bin/zandrel #ExecStart=$binary #" \
  -e "s#^ExecReload=/usr/bin/zandrel #ExecReload=$binary #" "$unit" >"$dir/zandrel.service"
status=0
out=$(cd "$dir" && systemd-analyze verify ./zandrel.service 2>&1) || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "systemd-analyze verify failed (status $status)"
# Unknown keys and bad values are only warnings, with status 0.
if grep -q 'zandrel.service' <<<"$out"; then
  fail "systemd-analyze verify reported the unit"
fi
echo "zandrel.service verified"

# The agent's statuses for settings that cannot work (a bad option or an
# unreadable file, settings that do not parse, an address it cannot listen
# on, TLS settings that cannot work): restarting cannot mend them.
prevent=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
for code in 2 3 5 6; do
  grep -qw "$code" <<<"$prevent" || fail "RestartPreventExitStatus lacks $code: '$prevent'"
done
grep -q '^Restart=on-failure$' "$unit" || fail "Restart is not on-failure"

status=0
out=$(cd "$dir" && systemd-analyze security --offline=true --no-pager ./zandrel.service 2>&1) ||
  status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze security failed (status $status): $out"
grep -E '^✗' <<<"$out" || true
figure=$(sed -n 's/.*Overall exposure level for zandrel\.service: \([0-9.]*\).*/\1/p' <<<"$out")
[ -n "$figure" ] || fail "no overall exposure figure in: $out"
echo "systemd-analyze security: overall exposure $figure (at most $max_exposure)"
awk -v f="$figure" -v m="$max_exposure" 'BEGIN { exit !(f <= m) }' ||
  fail "overall exposure $figure is above $max_exposure"
