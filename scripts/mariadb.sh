#!/usr/bin/env bash
# A throw-away MariaDB server for development and tests, without systemd.
#
#   scripts/mariadb.sh start <dir> <port> [--no-sample]
#   scripts/mariadb.sh stop <dir>
#
# start: on first use of <dir>, initialises a data directory in <dir>/data,
# starts mariadbd on 127.0.0.1:<port> and the socket <dir>/mysqld.sock, waits
# until a real login works, then creates the database `zandrel`, the user
# `zandrel` (@127.0.0.1 and @localhost), loads db/schema.sql, db/token.sql
# (the shared token table), db/scim.sql (the SCIM service's externalIds) and,
# unless --no-sample is given, db/sample.sql. The password is taken from
# ZANDREL_DB_PASSWORD, or made at random when that is unset; either way it is
# stored in <dir>/dbpassword (mode 0600) and never printed. A later start of
# the same <dir> reuses its data and password as they stand. A start while the server of
# <dir> is already running reports so and succeeds.
#
# stop: ends the server whose PID is in <dir>/mysqld.pid and waits for it to
# exit. Stopping a server that is not running succeeds.
#
# Works as root: the server runs as the calling user (--user).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
readonly repo
readonly start_wait_s=60   # how long start waits for the first login
readonly stop_wait_s=60    # how long stop waits before SIGKILL

usage() {
  echo "usage: $0 start <dir> <port> [--no-sample] | stop <dir>" >&2
  exit 2
}

# PID of the running server of <dir>, or nothing.
running_pid() {
  local dir="$1" pid
  [ -f "$dir/mysqld.pid" ] || return 0
  pid="$(tr -dc '0-9' <"$dir/mysqld.pid")"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  # A recycled PID that belongs to something else is not our server.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--datadir=$dir/data" || return 0
  echo "$pid"
}

root_sql() {
  local dir="$1"
  shift
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot "$@"
}

# SQL string literal body: backslashes and single quotes doubled/escaped.
sql_quote() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e "s/'/''/g"
}

make_password() {
  local pw
  pw="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
  printf '%s' "$pw"
}

wait_for_login() {
  local dir="$1" pid="$2" i
  for ((i = 0; i < start_wait_s * 10; i++)); do
    if root_sql "$dir" -e 'select 1' >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "mariadb.sh: server exited during start; last lines of $dir/mysqld.log:" >&2
      tail -n 20 "$dir/mysqld.log" >&2 || true
      return 1
    fi
    sleep 0.1
  done
  echo "mariadb.sh: no login within ${start_wait_s}s; see $dir/mysqld.log" >&2
  return 1
}

setup_database() {
  local dir="$1" load_sample="$2" pw quoted
  if [ -n "${ZANDREL_DB_PASSWORD:-}" ]; then
    pw="$ZANDREL_DB_PASSWORD"
  else
    pw="$(make_password)"
  fi
  (umask 077 && printf '%s' "$pw" >"$dir/dbpassword")
  chmod 0600 "$dir/dbpassword"
  quoted="$(sql_quote "$pw")"
  # Fed on standard input so the password never shows in a process list.
  root_sql "$dir" <<SQL
DROP DATABASE IF EXISTS zandrel;
CREATE DATABASE zandrel CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE OR REPLACE USER 'zandrel'@'127.0.0.1' IDENTIFIED BY '$quoted';
CREATE OR REPLACE USER 'zandrel'@'localhost' IDENTIFIED BY '$quoted';
GRANT ALL PRIVILEGES ON zandrel.* TO 'zandrel'@'127.0.0.1';
GRANT ALL PRIVILEGES ON zandrel.* TO 'zandrel'@'localhost';
FLUSH PRIVILEGES;
SQL
  root_sql "$dir" zandrel <"$repo/db/schema.sql"
  root_sql "$dir" zandrel <"$repo/db/token.sql"
  root_sql "$dir" zandrel <"$repo/db/scim.sql"
  if [ "$load_sample" = yes ]; then
    root_sql "$dir" zandrel <"$repo/db/sample.sql"
  fi
  touch "$dir/setup.done"
}

cmd_start() {
  local dir="$1" port="$2" load_sample="$3" pid me
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  pid="$(running_pid "$dir")"
  if [ -n "$pid" ]; then
    echo "mariadb.sh: server of $dir already running (pid $pid)"
    return 0
  fi
  me="$(id -un)"
  # Each server keeps its temporary files in a directory of its own: servers
  # set up at the same time must not meet in a shared /tmp.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"
    if ! mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
        --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$me" >"$dir/install.log" 2>&1; then
      echo "mariadb.sh: mariadb-install-db failed; see $dir/install.log" >&2
      return 1
    fi
  fi
  rm -f "$dir/mysqld.sock" "$dir/mysqld.pid"
  # setsid: the server must not share the caller's process group or terminal.
  setsid mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" \
    --user="$me" --skip-name-resolve --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci --log-error="$dir/mysqld.log" \
    </dev/null >>"$dir/mysqld.log" 2>&1 &
  pid=$!
  wait_for_login "$dir" "$pid" || return 1
  # Set up once per <dir>; a start that failed half-way sets up anew.
  if [ ! -f "$dir/setup.done" ]; then
    setup_database "$dir" "$load_sample"
  fi
  echo "mariadb.sh: server of $dir running on 127.0.0.1:$port (pid $pid)"
}

cmd_stop() {
  local dir="$1" pid i
  [ -d "$dir" ] || { echo "mariadb.sh: $dir: no server"; return 0; }
  dir="$(cd "$dir" && pwd)"
  pid="$(running_pid "$dir")"
  if [ -z "$pid" ]; then
    echo "mariadb.sh: server of $dir not running"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < stop_wait_s * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || { echo "mariadb.sh: server of $dir stopped"; return 0; }
    sleep 0.1
  done
  echo "mariadb.sh: server of $dir did not stop in ${stop_wait_s}s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

[ $# -ge 2 ] || usage
case "$1" in
  start)
    [ $# -ge 3 ] || usage
    sample=yes
    if [ $# -ge 4 ]; then
      [ "$4" = --no-sample ] || usage
      sample=no
    fi
    [[ "$3" =~ ^[0-9]+$ ]] || usage
    cmd_start "$2" "$3" "$sample"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    cmd_stop "$2"
    ;;
  *) usage ;;
esac
