#!/usr/bin/env bash
# Runs a SCIM check script against a live agent: a throw-away MariaDB with
# the sample data and the agent with one bearer token, on free 127.0.0.1
# ports, both stopped on exit. The script (default: scim_check.mjs, the
# checks with third-party packages) is run with node from the source dir as
#   node <script> <base URL of /scim/v2> <token file> <database socket>
#
#   tests/scim/scim_check.sh <source dir> <zandrel binary> [<script>]
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 <source dir> <zandrel binary> [<script>]" >&2; exit 2; }
src="$(cd "$1" && pwd)"
zandrel="$2"
script="${3:-tests/scim/scim_check.mjs}"
# shellcheck source=../../scripts/loopback.sh
. "$src/scripts/loopback.sh"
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
$(db_section "$work/db" "$db_port")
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
wait_until "the agent" "$agent_pid" curl -sf "http://127.0.0.1:$manage_port/healthz/ready"
(cd "$src" && timeout 120 node "$script" "http://127.0.0.1:$agent_port/scim/v2" "$work/token" "$work/db/mysqld.sock")
