#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, Release, in the tree given)
# and checks it unpacked: the files and their modes, the conffile list, the
# packaged settings (logs under /var/log/zandrel, no secrets), the binaries'
# -v and -h, the maintainer scripts' syntax, and lintian without any error
# (warnings are printed, not failed).
# Usage: package_test.sh <source dir> <package tree>
set -euo pipefail
src=$1
tree=$2
fail() {
  echo "FAIL: $*"
  exit 1
}

deb=$(bash "$src/scripts/package.sh" "$tree" | tail -n 1)
[ -f "$deb" ] || fail "no package: $deb"
echo "package: $deb"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
dpkg-deb -x "$deb" "$dir/root"
dpkg-deb -e "$deb" "$dir/control"
root=$dir/root

for f in usr/bin/zandrel usr/bin/lockbox etc/zandrel/zandrel.yaml \
  lib/systemd/system/zandrel.service usr/share/zandrel/schema.sql \
  usr/share/doc/zandrel/copyright usr/share/doc/zandrel/changelog.gz; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ "$(stat -c %a "$root/etc/zandrel/zandrel.yaml")" = 640 ] || fail "settings file mode is not 0640"
[ "$(cat "$dir/control/conffiles")" = /etc/zandrel/zandrel.yaml ] ||
  fail "conffiles: $(cat "$dir/control/conffiles")"
cmp -s "$root/lib/systemd/system/zandrel.service" "$src/etc/zandrel.service" ||
  fail "the unit differs from etc/zandrel.service"

# The packaged settings: logs where the unit lets the agent write, and no
# secret of anyone's in them.
settings=$root/etc/zandrel/zandrel.yaml
grep -qE '^  file: /var/log/zandrel/[^ ]+' "$settings" || fail "logger.file is not under /var/log/zandrel"
for key in dbpwd value; do
  grep -qE "^  $key:[[:space:]]*$" "$settings" || fail "$key is not empty in the packaged settings"
done
grep -qE '^  accounts: \[\]' "$settings" || fail "auth.accounts is not empty in the packaged settings"

for binary in zandrel lockbox; do
  for option in -v -h; do
    status=0
    "$root/usr/bin/$binary" "$option" >"$dir/out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$binary $option: exit status $status: $(cat "$dir/out")"
  done
done
grep -q -- '-c' <("$root/usr/bin/zandrel" -h 2>&1) || fail "zandrel -h does not list -c"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libc6 libmariadb3 libsystemd0; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
for script in postinst prerm postrm; do
  [ -x "$dir/control/$script" ] || fail "$script is not executable"
  sh -n "$dir/control/$script" || fail "$script does not parse"
done

if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/bootstrap.sh installs it)"
fi
report=$(lintian "$deb" 2>&1 || true)
echo "$report"
if grep -q '^E:' <<<"$report"; then
  fail "lintian reported errors"
fi
echo "package checked"
