#!/usr/bin/env bash
# A three-node Galera cluster on loopback with HAProxy, two agents and nginx in
# front of them, for trying several agents on one database and for the
# failover proof (tests/cluster/proof.sh). Development only; nothing listens
# beyond 127.0.0.1.
#
#   scripts/cluster.sh start DIR          install what is missing, start everything
#   scripts/cluster.sh stop DIR           stop everything, by the PIDs in DIR/*.pid
#   scripts/cluster.sh kill-node DIR N    SIGKILL database node N (1-3)
#   scripts/cluster.sh start-node DIR N   start node N again; it rejoins (IST or SST)
#   scripts/cluster.sh kill-agent DIR N   SIGKILL agent N (1-2)
#   scripts/cluster.sh start-agent DIR N  start agent N again
#
#   client -> nginx (front) -> agent 1 | agent 2 -> HAProxy -> node 1 (writer)
#                                                              node 2, 3 (backups)
#
# Ports, from ZANDREL_CLUSTER_PORT_BASE (B, default 24300): HAProxy B, node N
# SQL B+N, Galera group traffic B+10+N, IST B+20+N, SST B+30+N, agent N
# B+40+N, nginx B+50. The tests take random free ports and the dev run 8090,
# 8091 and 13306, so the default range meets neither.
#
# HAProxy sends every connection to one node: node 1 while it passes its
# check, else a backup. The sessions of a node marked down are cut, and so
# are the backup's when node 1 is up again, so that two nodes never take
# writes side by side. One writer at a time is Galera's usual set-up:
# certification conflicts between nodes then stay rare (the agent runs a role
# unit once more after one). Each node also makes every read wait until it
# has applied the writes the cluster committed before it (wsrep_sync_wait=1),
# so a read after a switch of nodes still sees the writes answered before.
#
# The data (DIR/nodeN), the database password (DIR/dbpassword) and the
# platform login's password (DIR/platform.password, user "platform") stay in
# DIR, each file mode 0600; a later start reuses them. Node 1 is stopped last,
# so a later start bootstraps the cluster from it.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
readonly repo
readonly wait_s=180 # how long a node may take to join (an SST on a busy machine)
readonly stop_wait_s=60

base="${ZANDREL_CLUSTER_PORT_BASE:-24300}"
[[ "$base" =~ ^[0-9]+$ ]] && [ "$base" -ge 1024 ] && [ "$base" -le 65000 ] || {
  echo "cluster.sh: ZANDREL_CLUSTER_PORT_BASE must be a number from 1024 to 65000" >&2
  exit 2
}
readonly haproxy_port=$base front_port=$((base + 50))
sql_port() { echo $((base + $1)); }
group_port() { echo $((base + 10 + $1)); }
ist_port() { echo $((base + 20 + $1)); }
sst_port() { echo $((base + 30 + $1)); }
agent_port() { echo $((base + 40 + $1)); }

usage() {
  echo "usage: $0 start|stop DIR | kill-node|start-node DIR N | kill-agent|start-agent DIR N" >&2
  exit 2
}

# ---- processes, by PID file

# PID of the live process recorded in $1 whose command line contains $2.
live_pid() {
  local file="$1" mark="$2" pid
  [ -f "$file" ] || return 0
  pid="$(tr -dc '0-9' <"$file")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$mark" || return 0
  echo "$pid"
}

stop_pid() {
  local file="$1" mark="$2" what="$3" pid i
  pid="$(live_pid "$file" "$mark")"
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < stop_wait_s * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || { echo "cluster.sh: $what stopped"; return 0; }
    sleep 0.1
  done
  echo "cluster.sh: $what did not stop in ${stop_wait_s}s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

kill_pid() {
  local file="$1" mark="$2" what="$3" pid
  pid="$(live_pid "$file" "$mark")"
  [ -n "$pid" ] || { echo "cluster.sh: $what is not running" >&2; return 1; }
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$file"
  echo "cluster.sh: $what killed (pid $pid)"
}

# ---- installation

install_missing() {
  local missing=() p
  for p in galera-4 mariadb-server mariadb-client rsync haproxy nginx; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "cluster.sh: installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
}

# ---- database nodes

node_sql() {
  local dir="$1" n="$2"
  shift 2
  mariadb --no-defaults --protocol=socket --socket="$dir/node$n/mysqld.sock" -uroot "$@"
}

# "Synced" once the node takes part in the cluster with every write applied.
node_state() {
  node_sql "$1" "$2" -N -e "show status like 'wsrep_local_state_comment'" 2>/dev/null |
    awk '{print $2}'
}

start_node() {
  local dir="$1" n="$2" bootstrap="$3" pid me nd i
  nd="$dir/node$n"
  pid="$(live_pid "$dir/node$n.pid" "--datadir=$nd/data")"
  if [ -n "$pid" ]; then
    echo "cluster.sh: node $n already running (pid $pid)"
    return 0
  fi
  # As root the nodes run as "mysql": the rsync daemon of a state transfer
  # then writes as the owner of the data instead of dropping to "nobody".
  me="$(id -un)"
  [ "$(id -u)" -eq 0 ] && me=mysql
  mkdir -p "$nd/tmp"
  chown -R "$me:" "$nd"
  if [ ! -d "$nd/data/mysql" ]; then
    rm -rf "$nd/data"
    mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
      --datadir="$nd/data" --tmpdir="$nd/tmp" --user="$me" >"$nd/install.log" 2>&1 || {
      echo "cluster.sh: mariadb-install-db failed for node $n; see $nd/install.log" >&2
      return 1
    }
  fi
  local args=(--no-defaults --datadir="$nd/data" --tmpdir="$nd/tmp"
    --socket="$nd/mysqld.sock" --port="$(sql_port "$n")" --bind-address=127.0.0.1
    --user="$me" --skip-name-resolve --character-set-server=utf8mb4
    --collation-server=utf8mb4_general_ci
    --innodb-buffer-pool-size=64M --innodb-log-file-size=48M --innodb-flush-log-at-trx-commit=2
    --max-connections=200 --binlog-format=ROW --innodb-autoinc-lock-mode=2
    --default-storage-engine=InnoDB --wsrep-on=ON --wsrep-sync-wait=1
    --wsrep-provider=/usr/lib/galera/libgalera_smm.so --wsrep-cluster-name=zandrel
    --wsrep-cluster-address="gcomm://127.0.0.1:$(group_port 1),127.0.0.1:$(group_port 2),127.0.0.1:$(group_port 3)"
    --wsrep-node-name="node$n" --wsrep-node-address="127.0.0.1:$(group_port "$n")"
    --wsrep-node-incoming-address="127.0.0.1:$(sql_port "$n")"
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(group_port "$n");ist.recv_addr=127.0.0.1:$(ist_port "$n");gcache.size=64M"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(sst_port "$n")")
  if [ "$bootstrap" = yes ]; then
    args+=(--wsrep-new-cluster)
    # The node stopped last may start the cluster again.
    [ -f "$nd/data/grastate.dat" ] &&
      sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$nd/data/grastate.dat"
  elif grep -q '^seqno: *-1' "$nd/data/grastate.dat" 2>/dev/null; then
    # A node that was killed does not know its last write: recover it from
    # InnoDB first, so that it can ask for the missing writes only (IST)
    # instead of a full copy (SST), as long as the donor's gcache holds them.
    local recovered
    rm -f "$nd/recover.log"
    mariadbd "${args[@]}" --log-error="$nd/recover.log" --wsrep-recover </dev/null >/dev/null 2>&1 || true
    recovered="$(sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:[0-9-]*\).*/\1/p' \
      "$nd/recover.log" 2>/dev/null | tail -n 1)"
    if [ -n "$recovered" ]; then
      echo "cluster.sh: node $n recovered its position $recovered"
      args+=(--wsrep-start-position="$recovered")
    fi
  fi
  rm -f "$nd/mysqld.sock"
  setsid mariadbd "${args[@]}" --log-error="$nd/mysqld.log" </dev/null >>"$nd/mysqld.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/node$n.pid"
  for ((i = 0; i < wait_s * 10; i++)); do
    if [ "$(node_state "$dir" "$n")" = Synced ]; then
      echo "cluster.sh: node $n synced on 127.0.0.1:$(sql_port "$n") (pid $pid)"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "cluster.sh: node $n exited during start; last lines of $nd/mysqld.log:" >&2
      tail -n 30 "$nd/mysqld.log" >&2 || true
      return 1
    fi
    sleep 0.1
  done
  echo "cluster.sh: node $n not synced within ${wait_s}s; see $nd/mysqld.log" >&2
  return 1
}

random_text() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20; }

# Once per DIR, on the first node: the database, its users and tables. Galera
# carries all of it to the other nodes.
setup_database() {
  local dir="$1" pw
  [ -f "$dir/setup.done" ] && return 0
  [ -s "$dir/dbpassword" ] || (umask 077 && random_text >"$dir/dbpassword")
  pw="$(cat "$dir/dbpassword")"
  node_sql "$dir" 1 <<SQL
CREATE DATABASE IF NOT EXISTS zandrel CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE OR REPLACE USER 'zandrel'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE OR REPLACE USER 'zandrel'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON zandrel.* TO 'zandrel'@'127.0.0.1';
GRANT ALL PRIVILEGES ON zandrel.* TO 'zandrel'@'localhost';
CREATE OR REPLACE USER 'haproxy_check'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  node_sql "$dir" 1 zandrel <"$repo/db/schema.sql"
  node_sql "$dir" 1 zandrel <"$repo/db/token.sql"
  node_sql "$dir" 1 zandrel <"$repo/db/scim.sql"
  node_sql "$dir" 1 zandrel <"$repo/db/sample.sql"
  touch "$dir/setup.done"
}

# ---- HAProxy, agents, nginx

# Waits until 127.0.0.1:$1 accepts connections while process $2 lives.
wait_for_port() {
  local port="$1" pid="$2" what="$3" i
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "cluster.sh: $what does not accept connections on 127.0.0.1:$port" >&2
  return 1
}

start_haproxy() {
  local dir="$1" pid n
  pid="$(live_pid "$dir/haproxy.pid" "$dir/haproxy.cfg")"
  [ -n "$pid" ] && { echo "cluster.sh: haproxy already running (pid $pid)"; return 0; }
  {
    cat <<CFG
global
    maxconn 1000

defaults
    mode tcp
    timeout connect 2s
    timeout client 30m
    timeout server 30m

listen galera
    bind 127.0.0.1:$haproxy_port
    balance first
    option mysql-check user haproxy_check post-41
    # One writer at a time: node 1, else the first backup that is up. When a
    # node goes down its sessions are cut; when node 1 is back, the sessions
    # on the backup are cut, so no two nodes take writes side by side.
    default-server inter 1s fall 2 rise 3 on-marked-down shutdown-sessions
    server node1 127.0.0.1:$(sql_port 1) check on-marked-up shutdown-backup-sessions
CFG
    for n in 2 3; do
      echo "    server node$n 127.0.0.1:$(sql_port "$n") check backup"
    done
  } >"$dir/haproxy.cfg"
  haproxy -c -q -f "$dir/haproxy.cfg"
  setsid haproxy -db -f "$dir/haproxy.cfg" </dev/null >>"$dir/haproxy.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/haproxy.pid"
  wait_for_port "$haproxy_port" "$pid" haproxy
  echo "cluster.sh: haproxy on 127.0.0.1:$haproxy_port (pid $pid)"
}

write_agent_config() {
  local dir="$1" n="$2"
  mkdir -p "$dir/agent$n/log"
  (
    umask 077
    cat >"$dir/agent$n/zandrel.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $(agent_port "$n")
db:
  dbuser: zandrel
  dbpwd: "$(cat "$dir/dbpassword")"
  dbip: 127.0.0.1
  dbport: $haproxy_port
  dbname: zandrel
  connectTimeout: 3
  readTimeout: 10
  writeTimeout: 10
logger:
  file: $dir/agent$n/log/zandrel.log
  level: info
  duration: 2
to4a:
  url: http://127.0.0.1:$(agent_port "$n")/test
  userName: platform
  value: "$(cat "$dir/platform.password")"
auth:
  accounts:
    - userName: platform
      passwordHash: "$(cat "$dir/platform.hash")"
  tokenLifetime: 3600
  maxTokens: 10000
  tokenStore: database
YAML
  )
}

start_agent() {
  local dir="$1" n="$2" pid i bin="$repo/build/zandrel"
  pid="$(live_pid "$dir/agent$n.pid" "$dir/agent$n/zandrel.yaml")"
  [ -n "$pid" ] && { echo "cluster.sh: agent $n already running (pid $pid)"; return 0; }
  [ -x "$bin" ] || { echo "cluster.sh: $bin missing; run scripts/build.sh" >&2; return 1; }
  write_agent_config "$dir" "$n"
  : >"$dir/agent$n/out"
  setsid "$bin" -c "$dir/agent$n/zandrel.yaml" </dev/null >>"$dir/agent$n/out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/agent$n.pid"
  for ((i = 0; i < 300; i++)); do
    if grep -q "连接数据库成功" "$dir/agent$n/out"; then
      echo "cluster.sh: agent $n on 127.0.0.1:$(agent_port "$n") (pid $pid)"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "cluster.sh: agent $n did not connect; see $dir/agent$n/out" >&2
  return 1
}

start_nginx() {
  local dir="$1" pid user_line=""
  pid="$(live_pid "$dir/nginx.pid" "$dir/nginx/nginx.conf")"
  [ -n "$pid" ] && { echo "cluster.sh: nginx already running (pid $pid)"; return 0; }
  mkdir -p "$dir/nginx/tmp"
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$dir/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $dir/nginx/nginx.run.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log $dir/nginx/access.log;
    client_body_temp_path $dir/nginx/tmp/body;
    proxy_temp_path $dir/nginx/tmp/proxy;
    fastcgi_temp_path $dir/nginx/tmp/fastcgi;
    uwsgi_temp_path $dir/nginx/tmp/uwsgi;
    scgi_temp_path $dir/nginx/tmp/scgi;
    client_max_body_size 32m;

    upstream zandrel {
        server 127.0.0.1:$(agent_port 1) max_fails=1 fail_timeout=5s;
        server 127.0.0.1:$(agent_port 2) max_fails=1 fail_timeout=5s;
        keepalive 16;
    }
    server {
        listen 127.0.0.1:$front_port;
        location / {
            proxy_pass http://zandrel;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            proxy_connect_timeout 2s;
            proxy_read_timeout 60s;
            # Another agent takes a request whose agent failed only when
            # sending it again is safe: never a POST (non_idempotent is off).
            proxy_next_upstream error timeout;
            proxy_next_upstream_tries 2;
        }
    }
}
CONF
  nginx -t -q -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
  setsid nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" </dev/null >>"$dir/nginx/out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/nginx.pid"
  wait_for_port "$front_port" "$pid" nginx
  echo "cluster.sh: nginx on 127.0.0.1:$front_port (pid $pid)"
}

cmd_start() {
  local dir="$1" n
  install_missing
  mkdir -p "$dir"
  chmod 711 "$dir" # the nodes' user passes through; the secrets below are 0600
  if [ ! -s "$dir/platform.password" ]; then
    (umask 077 && random_text >"$dir/platform.password")
  fi
  (umask 077 && openssl passwd -6 -stdin <"$dir/platform.password" >"$dir/platform.hash")
  start_node "$dir" 1 yes
  setup_database "$dir"
  start_node "$dir" 2 no
  start_node "$dir" 3 no
  start_haproxy "$dir"
  start_agent "$dir" 1
  start_agent "$dir" 2
  start_nginx "$dir"
  echo "front: http://127.0.0.1:$front_port (platform login: userName platform, password in $dir/platform.password)"
}

cmd_stop() {
  local dir="$1" n
  [ -d "$dir" ] || { echo "cluster.sh: $dir: nothing to stop"; return 0; }
  dir="$(cd "$dir" && pwd)"
  stop_pid "$dir/nginx.pid" "$dir/nginx/nginx.conf" nginx
  for n in 1 2; do stop_pid "$dir/agent$n.pid" "$dir/agent$n/zandrel.yaml" "agent $n"; done
  stop_pid "$dir/haproxy.pid" "$dir/haproxy.cfg" haproxy
  for n in 3 2 1; do stop_pid "$dir/node$n.pid" "--datadir=$dir/node$n/data" "node $n"; done
}

[ $# -ge 2 ] || usage
cmd="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
case "$cmd" in
  start) [ $# -eq 2 ] || usage; cmd_start "$dir" ;;
  stop) [ $# -eq 2 ] || usage; cmd_stop "$dir" ;;
  kill-node | start-node)
    [ $# -eq 3 ] && [[ "$3" =~ ^[123]$ ]] || usage
    if [ "$cmd" = kill-node ]; then
      kill_pid "$dir/node$3.pid" "--datadir=$dir/node$3/data" "node $3"
    else
      start_node "$dir" "$3" no
    fi
    ;;
  kill-agent | start-agent)
    [ $# -eq 3 ] && [[ "$3" =~ ^[12]$ ]] || usage
    if [ "$cmd" = kill-agent ]; then
      kill_pid "$dir/agent$3.pid" "$dir/agent$3/zandrel.yaml" "agent $3"
    else
      start_agent "$dir" "$3"
    fi
    ;;
  *) usage ;;
esac
