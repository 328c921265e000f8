#!/usr/bin/env bash
# Development run: installs what is missing, builds, starts a throw-away
# MariaDB (run/mariadb, port ZANDREL_DEV_DB_PORT or 13306) with the reference
# schema and sample data, and runs zandrel in the foreground on
# 127.0.0.1:${ZANDREL_DEV_PORT:-8090}, with its management listener (health,
# metrics, the API document) on 127.0.0.1:${ZANDREL_DEV_MANAGE_PORT:-8091}.
# Ctrl-C stops both.
#
# ZANDREL_DEV_TLS=1 serves HTTPS: a CA and a server certificate for
# 127.0.0.1 are made once under run/tls/, and the credential post goes to the
# agent's own https://127.0.0.1:PORT/test trusting that CA (verification on).
#
# On the first run a random password for the platform login "platform" is
# made and shown once; only its hash is kept (run/zandrel.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=loopback.sh
. scripts/loopback.sh
bash scripts/build.sh

run="$PWD/run"
db_port="${ZANDREL_DEV_DB_PORT:-13306}"
http_port="${ZANDREL_DEV_PORT:-8090}"
manage_port="${ZANDREL_DEV_MANAGE_PORT:-8091}"
mkdir -p "$run/log"
chmod 700 "$run"

scheme=http
tls_settings=""
ca_setting=""
if [ "${ZANDREL_DEV_TLS:-0}" = 1 ]; then
  tls="$run/tls"
  if [ ! -s "$tls/server.pem" ] || [ ! -s "$tls/server.key" ] || [ ! -s "$tls/ca.pem" ]; then
    mkdir -p "$tls"
    (
      cd "$tls"
      umask 077
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 825 \
        -subj "/CN=zandrel development CA" 2>/dev/null
      openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
        -subj "/CN=127.0.0.1" 2>/dev/null
      printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >server.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out server.pem -days 825 -extfile server.ext 2>/dev/null
      rm -f server.csr server.ext ca.srl
    )
    echo "TLS: made a development CA and server certificate in $tls"
  fi
  scheme=https
  tls_settings="  tls:
    cert: $tls/server.pem
    key: $tls/server.key"
  ca_setting="  caFile: $tls/ca.pem"
fi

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
$tls_settings
$(db_section "$run/mariadb" "$db_port")
logger:
  file: $run/log/zandrel.log
  level: debug
  duration: 7
to4a:
  url: $scheme://127.0.0.1:$http_port/test
  userName: platform
  value: "$(cat "$run/to4a.value")"
$ca_setting
auth:
  accounts:
    - userName: platform
      passwordHash: "$(cat "$run/platform.hash")"
  tokenLifetime: 3600
  maxTokens: 10000
manage:
  address: 127.0.0.1:$manage_port
YAML
)

echo "zandrel: $scheme://127.0.0.1:$http_port" \
  "(management: http://127.0.0.1:$manage_port/healthz/ready, /metrics, /openapi.yaml)"
[ "$scheme" = https ] && echo "curl needs the CA: curl --cacert $run/tls/ca.pem https://127.0.0.1:$http_port/..."
./build/zandrel -c "$run/zandrel.yaml"
