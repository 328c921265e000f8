#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, Release, in the tree given)
# and checks it unpacked: the files and their modes, the conffile list, the
# packaged settings (logs under /var/log/zandrel, no secrets), the binaries'
# -v and -h, the manual pages (groff quiet, every option of zandrel -h
# described), the hardening of both binaries as readelf shows it, the
# maintainer scripts' syntax, and lintian: every tag is listed, and any
# error or warning but the settings file's 0640, or any hardening tag, fails.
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
  lib/systemd/system/zandrel.service usr/share/zandrel/schema.sql usr/share/zandrel/token.sql \
  usr/share/zandrel/scim.sql \
  usr/share/man/man8/zandrel.8.gz usr/share/man/man1/lockbox.1.gz \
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
for sql in token.sql scim.sql; do
  cmp -s "$root/usr/share/zandrel/$sql" "$src/db/$sql" || fail "$sql differs from db/$sql"
done

# Manual pages: what lintian runs for its groff-message check, which must say
# nothing, and each option that zandrel -h lists has its entry under OPTIONS.
for page in man8/zandrel.8.gz man1/lockbox.1.gz; do
  messages=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/$page" 2>&1 >/dev/null) ||
    fail "man could not format $page: $messages"
  [ -z "$messages" ] || fail "groff messages for $page: $messages"
done
options=$("$root/usr/bin/zandrel" -h 2>&1 | sed -n 's/^  -\([A-Za-z]\+\).*/\1/p')
[ -n "$options" ] || fail "no options found in zandrel -h"
man_options=$(zcat "$root/usr/share/man/man8/zandrel.8.gz" |
  sed -n '/^\.SH OPTIONS/,/^\.SH /{s/^\.BI\? \\-\([A-Za-z]\+\).*/\1/p}')
for option in $options; do
  grep -qx "$option" <<<"$man_options" || fail "zandrel(8) does not describe -$option"
done
echo "manual pages: zandrel(8) describes $(tr '\n' ' ' <<<"$options")"

# Hardening as the loader sees it: full RELRO (GNU_RELRO and BIND_NOW), a
# position-independent executable, the stack protector and fortified calls.
for binary in zandrel lockbox; do
  file=$root/usr/bin/$binary
  dynamic=$(readelf -dW "$file")
  flags=$(sed -nE 's/.*\((FLAGS|FLAGS_1)\) +(Flags: )?(.*)/\1: \3;/p' <<<"$dynamic" | tr '\n' ' ')
  echo "readelf $binary: $flags"
  grep -qE '\(FLAGS\).*\bBIND_NOW\b' <<<"$dynamic" || fail "$binary: no BIND_NOW"
  grep -qE '\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$binary: FLAGS_1 lacks NOW"
  grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$binary: FLAGS_1 lacks PIE"
  readelf -lW "$file" | grep -q GNU_RELRO || fail "$binary: no GNU_RELRO segment"
  symbols=$(readelf --dyn-syms -W "$file")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$binary: no stack protector"
  grep -qE '__[a-z_]+_chk\b' <<<"$(grep -v __stack_chk <<<"$symbols")" ||
    fail "$binary: no fortified function"
done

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
# Every tag down to the informational ones (the hardening tags are among
# those). The one expected warning: the settings file is 0640, not 0644, since
# it holds the database password.
status=0
report=$(lintian --display-info "$deb" 2>&1) || status=$?
# 1 is lintian's word for errors found, judged below; above that it failed.
[ "$status" -le 1 ] || fail "lintian failed (status $status): $report"
echo "lintian tags:"
echo "${report:-(none)}"
if grep -q ' hardening-' <<<"$report"; then
  fail "lintian reported a hardening tag"
fi
expected='^W: zandrel: non-standard-file-perm 0640 != 0644 \[etc/zandrel/zandrel.yaml\]$'
unexpected=$(grep -E '^[EW]:' <<<"$report" | grep -vE "$expected" || true)
[ -z "$unexpected" ] || fail "lintian reported: $unexpected"
echo "package checked"
