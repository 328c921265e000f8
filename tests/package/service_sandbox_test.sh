#!/usr/bin/env bash
# Runs the built agent confined the way etc/zandrel.service confines it and
# checks that it still starts and serves. No systemd manager runs here (it is
# not PID 1, so systemd-run cannot start the unit); the confinement is built
# from the unit's own lines instead:
#   - a mount namespace with a /proc instance of processes only (ProcSubset=pid,
#     ProtectProc=invisible, PrivateMounts=yes), mounted by root;
#   - then, as systemd orders it for a system service, a user namespace that
#     maps only root and the unprivileged user, whom the agent runs as with an
#     empty capability bounding set (PrivateUsers=yes, User=,
#     CapabilityBoundingSet=);
#   - the unit's SystemCallFilter= lines, SystemCallErrorNumber=, UMask= and
#     LimitNOFILE= (unit_filter_exec.py), with the soft descriptor limit below
#     the hard one, so that the agent's raise at start runs under the filter;
#   - NOTIFY_SOCKET, read the way systemd reads it (the sender's PID from the
#     socket's credentials).
# Under it the agent must report READY=1, answer /healthz/ready through a
# throw-away MariaDB over TCP, log in (the audit row is stored), post its
# credentials with libcurl to its own /test, serve /metrics, write its daily
# log with the unit's umask, and stop on SIGTERM with STOPPING=1 and status 0.
# Exits 77 (CTest's skip) when not root or when namespaces cannot be made.
# Usage: service_sandbox_test.sh <source dir> <built zandrel>
set -euo pipefail
src=$(cd "$1" && pwd)
binary=$2
unit=$src/etc/zandrel.service
python=/usr/bin/python3
readonly wait_s=30

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  for f in "${dir:-}/stdout" "${dir:-}/notify.log"; do
    [ -s "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, a second user)"
"$python" -c 'import seccomp' 2>/dev/null ||
  { echo "FAIL: python3-seccomp is not installed (scripts/bootstrap.sh installs it)"; exit 1; }
unshare --mount true 2>/dev/null || skip "cannot make a mount namespace"
unshare --user true 2>/dev/null || skip "cannot make a user namespace"

dir=$(mktemp -d)
launcher=
cleanup() {
  # The launcher becomes the agent: every step of the way execs the next.
  if [ -n "$launcher" ]; then
    kill -KILL "$launcher" 2>/dev/null
    wait "$launcher" 2>/dev/null || true
  fi
  [ -n "${listener:-}" ] && kill "$listener" 2>/dev/null
  bash "$src/scripts/mariadb.sh" stop "$dir/db" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 0755 "$dir"

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
api_port=$(free_port)
manage_port=$(free_port)
db_port=$(free_port)
bash "$src/scripts/mariadb.sh" start "$dir/db" "$db_port" --no-sample >/dev/null ||
  fail "the throw-away MariaDB did not start"

# The agent's files, laid out and owned as the package lays them out.
install -d -o nobody -g nogroup -m 0750 "$dir/log" "$dir/state"
install -d -m 0755 "$dir/bin"
install -m 0755 "$binary" "$dir/bin/zandrel"
install -m 0644 "$src/tests/package/unit_filter_exec.py" "$unit" "$dir/bin/"
password=$(head -c 12 /dev/urandom | base64 | tr -dc A-Za-z0-9)
hash=$(openssl passwd -6 -stdin <<<"$password")
install -m 0640 -g nogroup /dev/null "$dir/zandrel.yaml"
cat >"$dir/zandrel.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $api_port
db:
  dbuser: zandrel
  dbpwd: "$(cat "$dir/db/dbpassword")"
  dbip: 127.0.0.1
  dbport: $db_port
  dbname: zandrel
logger:
  file: $dir/log/zandrel.log
  level: info
  duration: 7
to4a:
  url: http://127.0.0.1:$api_port/test
  userName: platform
  value: credential
auth:
  accounts:
    - userName: platform
      passwordHash: "$hash"
manage:
  address: 127.0.0.1:$manage_port
YAML

# The notify socket, read like systemd: each datagram with its sender's PID.
"$python" - "$dir/notify.sock" "$dir/notify.log" <<'PY' &
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.settimeout(300)
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        data, ancillary, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(12))
        pid = next((struct.unpack("iII", d)[0] for level, kind, d in ancillary
                    if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS), 0)
        for line in data.decode(errors="replace").splitlines():
            log.write(f"{pid} {line}\n")
PY
listener=$!
for _ in $(seq 50); do [ -S "$dir/notify.sock" ] && break; sleep 0.1; done

# The user namespace maps root and nobody only, as PrivateUsers= maps root and
# the unit's user; its maps are written from here (no newuidmap needed) while
# the shell inside waits on the fifo. Inside, setpriv becomes nobody and
# empties the bounding set after the namespace is made, in systemd's order.
cat >"$dir/bin/outer.sh" <<'SH'
# As root in a new mount namespace: a /proc of processes only, then a user
# namespace for the rest.
mount -t proc -o subset=pid,hidepid=invisible proc /proc || exit 90
cd "$1/state" || exit 90
exec unshare --user -- bash "$1/bin/inner.sh" "$1"
SH
cat >"$dir/bin/inner.sh" <<'SH'
# As root of the user namespace, once its maps are written: become nobody
# with no capabilities, then the unit's filter, umask and limit, then the agent.
read -r _ <"$1/go" || exit 90
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --bounding-set=-all --inh-caps=-all \
  -- /usr/bin/python3 "$1/bin/unit_filter_exec.py" "$1/bin/zandrel.service" --nofile-soft 1024 \
  -- "$1/bin/zandrel" -c "$1/zandrel.yaml"
SH
mkfifo "$dir/go"
NOTIFY_SOCKET=$dir/notify.sock unshare --mount --propagation private -- \
  bash "$dir/bin/outer.sh" "$dir" >"$dir/stdout" 2>&1 &
launcher=$!
own_userns() { [ "$(readlink "/proc/$launcher/ns/user")" != "$(readlink /proc/self/ns/user)" ]; }
for _ in $(seq 100); do
  own_userns && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
own_userns || fail "the user namespace was not made"
nobody=$(id -u nobody)
nogroup=$(getent group nogroup | cut -d: -f3)
write_map() {  # a map takes one write only
  "$python" -c 'import os, sys; fd = os.open(sys.argv[1], os.O_WRONLY); os.write(fd, sys.argv[2].encode())' "$@"
}
write_map "/proc/$launcher/uid_map" "0 0 1
$nobody $nobody 1
" || fail "cannot write the uid map"
write_map "/proc/$launcher/gid_map" "0 0 1
$nogroup $nogroup 1
" || fail "cannot write the gid map"
echo go >"$dir/go"

for _ in $(seq $((wait_s * 10))); do
  grep -q ' READY=1$' "$dir/notify.log" 2>/dev/null && break
  kill -0 "$launcher" 2>/dev/null || fail "the agent ended before READY=1"
  sleep 0.1
done
grep -q ' READY=1$' "$dir/notify.log" || fail "no READY=1 within ${wait_s}s"
agent_pid=$(awk '/ READY=1$/ { print $1; exit }' "$dir/notify.log")
[ "$agent_pid" = "$launcher" ] && [ "$(readlink "/proc/$agent_pid/exe")" = "$dir/bin/zandrel" ] ||
  fail "READY=1 came from PID $agent_pid, not from the agent (PID $launcher)"
echo "READY=1 from the agent (PID $agent_pid)"

# The confinement is what the unit asks for.
status=/proc/$agent_pid/status
grep -qE "^Uid:\s+$nobody\s" "$status" || fail "the agent does not run as nobody"
grep -qE '^Seccomp:\s+2$' "$status" || fail "the agent has no system-call filter"
grep -qE '^NoNewPrivs:\s+1$' "$status" || fail "the agent may gain privileges"
grep -qE '^CapBnd:\s+0+$' "$status" || fail "the agent's bounding set is not empty"
grep -qE ' /proc .* - proc .*subset=pid' "/proc/$agent_pid/mountinfo" ||
  fail "the agent's /proc is not limited to processes"
[ "$(awk '{ printf "%s:%s ", $1, $3 }' "/proc/$agent_pid/uid_map")" = "0:1 $nobody:1 " ] ||
  fail "the agent's user namespace maps more than root and nobody: $(cat "/proc/$agent_pid/uid_map")"
read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$agent_pid/limits")
[ "$soft" = "$hard" ] || fail "descriptor limit not raised under the filter: soft $soft, hard $hard"
echo "confined: nobody, seccomp filter, no new privileges, empty bounding set, /proc subset=pid, own user namespace; descriptors $soft of $hard"

api=http://127.0.0.1:$api_port
manage=http://127.0.0.1:$manage_port
code=$(curl -s -o "$dir/ready" -w '%{http_code}' "$manage/healthz/ready")
[ "$code" = 200 ] || fail "/healthz/ready answered $code: $(cat "$dir/ready")"
token=$(curl -s "$api/v1/security/authentication/token" \
  -d "{\"userName\":\"platform\",\"value\":\"$password\"}" |
  sed -n 's/.*"X-Subject-Token":"\([0-9a-f-]\{36\}\)".*/\1/p')
[ -n "$token" ] || fail "the login gave no token"
curl -s -o /dev/null "$api/v1/security/authentication/check"
for _ in $(seq 50); do
  curl -s "$manage/metrics" >"$dir/metrics"
  grep -q 'zandrel_http_requests_total{.*route="/test".*} [1-9]' "$dir/metrics" && break
  sleep 0.1
done
grep -q '^zandrel_build_info' "$dir/metrics" || fail "/metrics lacks zandrel_build_info"
grep -q 'zandrel_http_requests_total{.*route="/test".*} [1-9]' "$dir/metrics" ||
  fail "the credential post did not reach /test"
if grep -qE '^(22222|33333) ' "$dir/stdout"; then fail "the credential post failed"; fi
audit=$(mariadb --no-defaults --protocol=socket --socket="$dir/db/mysqld.sock" -uroot -N zandrel \
  -e 'select count(*) from `4a_log`')
[ "$audit" -ge 1 ] || fail "no audit row stored"
echo "served: ready through MariaDB, login ($audit audit row), credential post to /test, metrics"

daily=$(readlink -f "$dir/log/zandrel.log")
[ -f "$daily" ] || fail "no daily log file behind $dir/log/zandrel.log"
grep -q 'VORN zandrel startup' "$daily" || fail "no banner in the daily log"
[ "$(stat -c '%a %U' "$daily")" = "640 nobody" ] ||
  fail "daily log is $(stat -c '%a %U' "$daily"), not 640 nobody (UMask=0027)"

kill -TERM "$agent_pid"
exit_status=0
wait "$launcher" || exit_status=$?
launcher=
[ "$exit_status" -eq 0 ] || fail "the agent ended with status $exit_status after SIGTERM"
grep -q "^$agent_pid STOPPING=1$" "$dir/notify.log" || fail "no STOPPING=1 before the stop"
echo "stopped on SIGTERM with STOPPING=1 and status 0"
echo "the agent runs under zandrel.service's confinement"
