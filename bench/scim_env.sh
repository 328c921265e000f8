# shellcheck shell=bash
# What the SCIM benchmarks share: a throw-away MariaDB on 127.0.0.1 in a
# fresh work directory, and an agent built in $build that uses it with the
# bearer token "bench-token". Source it with $src and $build set; it sets
# $work, $db_port, $agent_port, $token and mysql_cmd, and at exit stops the
# agent and the database by PID and removes $work.
work=$(mktemp -d /tmp/zandrel-scim-bench.XXXXXX)
# shellcheck source=../scripts/loopback.sh
. "$src/scripts/loopback.sh"
db_port=$(free_port); agent_port=$(free_port)
cleanup() {
  if [ -n "${agent_pid:-}" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  bash "$src/scripts/mariadb.sh" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash $src/scripts/mariadb.sh start "$work/db" "$db_port" --no-sample >/dev/null
token=bench-token
mysql_cmd=(mariadb --socket="$work/db/mysqld.sock" -uzandrel -p"$(cat $work/db/dbpassword)" zandrel)

# start_agent [line...]: starts the agent (its PID in agent_pid), with the
# lines given added to its http: section, and waits until it listens.
start_agent() {
  local digest extra=""
  digest=$(printf '%s' $token | sha256sum | cut -d' ' -f1)
  for line in "$@"; do extra+="  $line"$'\n'; done
  cat > $work/z.yaml <<YAML
http:
  ipv4: 127.0.0.1
  port: $agent_port
${extra}$(db_section "$work/db" "$db_port")
logger:
  file: $work/z.log
  level: info
  access: false
scim:
  bearerTokens: ["$digest"]
YAML
  "$build/zandrel" -c $work/z.yaml > $work/agent.out 2>&1 & agent_pid=$!
  wait_until "the agent" "$agent_pid" listening "$agent_port"
}
