#!/usr/bin/env bash
# Development run: installs what is missing, builds, starts a throw-away
# MariaDB (run/mariadb, port ZANDREL_DEV_DB_PORT or 13306) with the reference
# schema and sample data, and runs zandrel in the foreground on
# 127.0.0.1:${ZANDREL_DEV_PORT:-8090}. Ctrl-C stops both.
#
# On the first run a random password for the platform login "platform" is
# made and shown once; only its hash is kept (run/zandrel.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

run="$PWD/run"
db_port="${ZANDREL_DEV_DB_PORT:-13306}"
http_port="${ZANDREL_DEV_PORT:-8090}"
mkdir -p "$run/log"
chmod 700 "$run"

random_text() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20; }

bash scripts/mariadb.sh start "$run/mariadb" "$db_port"
trap 'bash scripts/mariadb.sh stop "$run/mariadb"' EXIT

if [ ! -s "$run/platform.hash" ]; then
  password="$(random_text)"
  (umask 077; printf '%s' "$password" | openssl passwd -6 -stdin >"$run/platform.hash")
  echo "platform login (shown once, only its hash is kept): userName=platform password=$password"
  unset password
fi
[ -s "$run/to4a.value" ] || (umask 077; random_text >"$run/to4a.value")

(umask 077; cat >"$run/zandrel.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $http_port
db:
  dbuser: zandrel
  dbpwd: "$(cat "$run/mariadb/dbpassword")"
  dbip: 127.0.0.1
  dbport: $db_port
  dbname: zandrel
logger:
  file: $run/log/zandrel.log
  level: debug
  duration: 7
to4a:
  url: http://127.0.0.1:$http_port/test
  userName: platform
  value: "$(cat "$run/to4a.value")"
auth:
  accounts:
    - userName: platform
      passwordHash: "$(cat "$run/platform.hash")"
  tokenLifetime: 3600
  maxTokens: 10000
YAML
)

./build/zandrel -c "$run/zandrel.yaml"
