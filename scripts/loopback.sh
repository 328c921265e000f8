# shellcheck shell=bash
# What the scripts share that run a throw-away MariaDB (scripts/mariadb.sh)
# and the agent on 127.0.0.1: the tests against a live agent, the benchmarks
# and the development run. Source it; it only defines functions.

# A free 127.0.0.1 port, picked by the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True when something accepts connections on 127.0.0.1:<port>.
listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# wait_until <what> <pid> <command...>
# Runs the command every 0.1 s until it succeeds. Fails, saying why, when
# process <pid> ends first or after LOOPBACK_WAIT_S seconds (default 60).
wait_until() {
  local what="$1" pid="$2" i
  shift 2
  for ((i = 0; i < ${LOOPBACK_WAIT_S:-60} * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$(basename "$0"): $what exited during start" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): $what did not answer within ${LOOPBACK_WAIT_S:-60}s" >&2
  return 1
}

# db_section <dir> <port>
# The db: section of an agent's configuration for the server that
# scripts/mariadb.sh started in <dir> on <port>.
db_section() {
  cat <<YAML
db:
  dbuser: zandrel
  dbpwd: "$(cat "$1/dbpassword")"
  dbip: 127.0.0.1
  dbport: $2
  dbname: zandrel
YAML
}
