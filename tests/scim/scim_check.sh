#!/usr/bin/env bash
# The SCIM service checked with third-party packages (scim_check.mjs) against
# a live agent: a throw-away MariaDB with the sample data and the agent with
# one bearer token, on free 127.0.0.1 ports, both stopped on exit.
#
#   tests/scim/scim_check.sh <source dir> <zandrel binary>
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <source dir> <zandrel binary>" >&2; exit 2; }
src="$(cd "$1" && pwd)"
zandrel="$2"
readonly start_wait_s=60
[ -d "$src/node_modules/scimmy" ] || { echo "scim_check: node_modules missing: run scripts/bootstrap.sh" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/zandrel-scim.XXXXXX")"
agent_pid=
db_started=no
cleanup() {
  local status=$?
  if [ -n "$agent_pid" ]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ "$db_started" = yes ]; then
    bash "$src/scripts/mariadb.sh" stop "$work/db" >/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/agent.out" ]; then
    echo "---- last lines of agent.out" >&2
    tail -n 30 "$work/agent.out" >&2
  fi
  rm -rf "$work" || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
db_port="$(free_port)"
agent_port="$(free_port)"
manage_port="$(free_port)"

db_started=yes
bash "$src/scripts/mariadb.sh" start "$work/db" "$db_port" >"$work/db.out"

token="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
(umask 077 && printf '%s' "$token" >"$work/token")
digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
(umask 077 && cat >"$work/zandrel.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $agent_port
db:
  dbuser: zandrel
  dbpwd: "$(cat "$work/db/dbpassword")"
  dbip: 127.0.0.1
  dbport: $db_port
  dbname: zandrel
logger:
  file: $work/zandrel.log
  level: info
  duration: 1
manage:
  address: 127.0.0.1:$manage_port
scim:
  bearerTokens:
    - "$digest"
YAML
)
"$zandrel" -c "$work/zandrel.yaml" >"$work/agent.out" 2>&1 &
agent_pid=$!
for ((i = 0; i < start_wait_s * 10; i++)); do
  curl -sf "http://127.0.0.1:$manage_port/healthz/ready" >/dev/null 2>&1 && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "scim_check: the agent exited during start" >&2; exit 1; }
  sleep 0.1
done
(cd "$src" && timeout 120 node tests/scim/scim_check.mjs "http://127.0.0.1:$agent_port/scim/v2" "$work/token")
