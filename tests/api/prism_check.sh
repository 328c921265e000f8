#!/usr/bin/env bash
# Drives every route of api/openapi.yaml through Prism's validating proxy in
# front of a running agent, and fails on any violation Prism reports.
#
#   tests/api/prism_check.sh <source dir> <zandrel binary> [document]
#
# The document is api/openapi.yaml of the source dir unless given.
#
# Starts, all on 127.0.0.1 ports picked free: a throw-away MariaDB with the
# sample data (scripts/mariadb.sh), a stand-in platform that takes the
# credential post, the agent (its credential post pointed at the stand-in) and
# `prism proxy` with the document. drive.py then sends the success and failure
# cases of each route through the proxy. Everything started here is stopped
# on exit, whatever the outcome. Bounded: each start waits at most 60 s
# (LOOPBACK_WAIT_S), the whole drive at most drive_wait_s.
set -euo pipefail

[ $# -eq 2 ] || [ $# -eq 3 ] || {
  echo "usage: $0 <source dir> <zandrel binary> [document]" >&2
  exit 2
}
src="$(cd "$1" && pwd)"
zandrel="$2"
document="${3:-$src/api/openapi.yaml}"
# shellcheck source=../../scripts/loopback.sh
. "$src/scripts/loopback.sh"
readonly drive_wait_s=120

prism="$src/node_modules/.bin/prism"
if [ ! -x "$prism" ]; then
  echo "prism_check: $prism missing: run scripts/bootstrap.sh (npm ci)" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zandrel-api.XXXXXX")"
pids=()
db_started=no
fg_pid=

# Waits up to 20 s for a process (or, given as -PGID, a process group) to end.
gone() {
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 -- "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "$1" 2>/dev/null || true
}

cleanup() {
  local status=$? pid
  if [ -n "$fg_pid" ]; then
    kill -TERM -- "-$fg_pid" 2>/dev/null || true
    wait "$fg_pid" 2>/dev/null || true
    gone "-$fg_pid"
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$db_started" = yes ]; then
    bash "$src/scripts/mariadb.sh" stop "$work/db" >/dev/null || true
    # A server stopped while starting may have no PID file yet: it is found
    # by the data directory that only it uses.
    for pid in $(pgrep -f -- "--datadir=$work/db/data" || true); do
      kill -TERM "$pid" 2>/dev/null || true
      gone "$pid"
    done
  fi
  if [ "$status" -ne 0 ]; then
    for f in agent.out prism.out platform.out; do
      [ -s "$work/$f" ] || continue
      echo "---- last lines of $f" >&2
      tail -n 30 "$work/$f" >&2
    done
  fi
  rm -rf "$work" || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command in a process group of its own and waits for it, so that a
# signal to this script ends the wait at once and the trap can end the
# command with everything it started.
run() {
  local rc=0
  setsid "$@" &
  fg_pid=$!
  wait "$fg_pid" || rc=$?
  fg_pid=
  return "$rc"
}

db_port="$(free_port)"
agent_port="$(free_port)"
manage_port="$(free_port)"
platform_port="$(free_port)"
prism_port="$(free_port)"

# Prism takes longest to start (seconds of module loading): it starts first
# and loads while the database and the agent come up; it reaches the agent
# only when a request comes. Node's own header limit (16 KiB) is raised past
# the agent's (64 KiB), so that the agent's 431 is what comes back through
# the proxy.
NODE_OPTIONS="--max-http-header-size=131072" \
  "$prism" proxy "$document" "http://127.0.0.1:$agent_port" \
  --host 127.0.0.1 --port "$prism_port" --errors false -v warn \
  >"$work/prism.out" 2>&1 &
pids+=($!)
prism_pid=$!

# The stand-in platform: answers every request 200 and records what it got.
python3 "$src/tests/api/platform.py" "$platform_port" "$work/platform.log" \
  >"$work/platform.out" 2>&1 &
pids+=($!)
platform_pid=$!

db_started=yes
run bash "$src/scripts/mariadb.sh" start "$work/db" "$db_port" >"$work/db.out"
wait_until "the stand-in platform" "$platform_pid" listening "$platform_port"

password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
hash="$(printf '%s' "$password" | openssl passwd -6 -stdin)"
(umask 077 && printf '%s' "$password" >"$work/platform.password")
(umask 077 && cat >"$work/zandrel.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $agent_port
$(db_section "$work/db" "$db_port")
logger:
  file: $work/zandrel.log
  level: info
  duration: 1
to4a:
  url: http://127.0.0.1:$platform_port/platform/credentials
  userName: agent4a
  value: api-check-value
auth:
  accounts:
    - userName: platform
      passwordHash: "$hash"
  tokenLifetime: 600
  maxTokens: 100
manage:
  address: 127.0.0.1:$manage_port
YAML
)

"$zandrel" -c "$work/zandrel.yaml" >"$work/agent.out" 2>&1 &
pids+=($!)
wait_until "the agent" "${pids[-1]}" curl -sf "http://127.0.0.1:$manage_port/healthz/ready"
wait_until "prism" "$prism_pid" listening "$prism_port"


status=0
run timeout "$drive_wait_s" python3 "$src/tests/api/drive.py" \
  --proxy "127.0.0.1:$prism_port" --agent "127.0.0.1:$agent_port" \
  --password-file "$work/platform.password" --platform-log "$work/platform.log" \
  --replies "$work/replies.json" || status=1
# The JSON inside the text replies, against the document's contentSchema.
if [ -s "$work/replies.json" ]; then
  run node "$src/tests/api/content_schema.mjs" "$document" "$work/replies.json" || status=1
else
  status=1
fi
exit "$status"
