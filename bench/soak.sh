#!/usr/bin/env bash
# Soak run, on demand (never in CI): a throw-away MariaDB and the agent on
# loopback, a mixed load (account and role writes and reads, ticket lookups,
# 404s) from CLIENTS connections for SECONDS, then requests, errors and the
# agent's RSS after a warm-up and at the end.
#   bash bench/soak.sh [seconds=600] [clients=8]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
clients="${2:-8}"
bash scripts/build.sh >/dev/null
# shellcheck source=../scripts/loopback.sh
. scripts/loopback.sh

work="$(mktemp -d /tmp/zandrel-soak.XXXXXX)"
db_port="$(free_port)"
http_port="$(free_port)"
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  bash scripts/mariadb.sh stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/mariadb.sh start "$work/db" "$db_port" >/dev/null
password="soak-$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
hash="$(printf '%s' "$password" | openssl passwd -6 -stdin)"
cat >"$work/zandrel.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $http_port
$(db_section "$work/db" "$db_port")
logger:
  file: $work/log/zandrel.log
  level: info
  duration: 7
auth:
  accounts:
    - userName: soak
      passwordHash: "$hash"
YAML
mkdir -p "$work/log"
./build/zandrel -c "$work/zandrel.yaml" >"$work/stdout" 2>&1 &
agent_pid=$!
wait_until "the agent" "$agent_pid" grep -q "连接数据库成功" "$work/stdout"

rss() { awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
./build/bench/soak/zandrel_soak "$http_port" 10 "$clients" soak "$password" >/dev/null 2>&1 || true
sleep 6  # one pass of the allocator's trimmer after the warm-up
start_rss=$(rss)
set +e
result="$(./build/bench/soak/zandrel_soak "$http_port" "$seconds" "$clients" soak "$password" 2>"$work/errors")"
status=$?
set -e
sleep 6
end_rss=$(rss)
echo "soak: ${seconds}s, $clients clients: $result"
echo "soak: agent RSS after warm-up ${start_rss} kB, at the end ${end_rss} kB ($(awk -v a="$start_rss" -v b="$end_rss" 'BEGIN {printf "%+.1f%%", (b - a) * 100 / a}'))"
if [ "$status" -ne 0 ]; then
  echo "soak: unexpected replies (first ones):"
  head -5 "$work/errors"
fi
exit "$status"
