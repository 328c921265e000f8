#!/usr/bin/env bash
# The agent's memory with 10,000 connections that each sent three small
# pieces of a request header and no more (from 40 loopback addresses,
# 127.0.0.2 onwards, 250 each: under the per-address cap of 256):
#
#   bash bench/partial_header.sh [build dir] [connections] [addresses]
#
# Starts a throw-away MariaDB and the agent built in the build dir (default
# build/) with http.maxConnections above the count and a header timeout long
# enough to measure, raises the descriptor limit, and prints the agent's RSS
# before and while the connections are held, per connection, and whether a
# request from 127.0.0.1 is still answered. Everything runs on 127.0.0.1
# (and 127.0.0.2-41); every process started is stopped by PID at the end.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
count="${2:-10000}"
addresses="${3:-40}"
holder="$build/bench/idle/zandrel_partial_header"
[ -x "$holder" ] || { echo "build $holder first: cmake --build $build --target zandrel zandrel_partial_header" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((count + 400)) ] || { echo "the descriptor limit $(ulimit -n) is too low for $count connections" >&2; exit 1; }
work=$(mktemp -d /tmp/zandrel-partial-bench.XXXXXX)
# shellcheck source=../scripts/loopback.sh
. "$src/scripts/loopback.sh"
db_port=$(free_port); agent_port=$(free_port)
agent_pid= holder_pid=
cleanup() {
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; fi
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  bash "$src/scripts/mariadb.sh" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bash "$src/scripts/mariadb.sh" start "$work/db" "$db_port" --no-sample >/dev/null
cat > "$work/z.yaml" <<YAML
http:
  ipv4: 127.0.0.1
  port: $agent_port
  headerTimeout: 300
  maxConnections: $((count + 100))
$(db_section "$work/db" "$db_port")
logger:
  file: $work/z.log
  level: info
  access: false
YAML
"$build/zandrel" -c "$work/z.yaml" > "$work/agent.out" 2>&1 & agent_pid=$!
wait_until "the agent" "$agent_pid" listening "$agent_port"
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$agent_pid/status"; }
for _ in $(seq 20); do curl -s -o /dev/null "http://127.0.0.1:$agent_port/bench-404"; done
rss_before="$(rss_mb)"
"$holder" "$agent_port" "$count" "$addresses" 600 > "$work/holder.out" & holder_pid=$!
wait_until "the holder" "$holder_pid" grep -q unanswered= "$work/holder.out"
fds() { find "/proc/$agent_pid/fd" -mindepth 1 | wc -l; }
for _ in $(seq 100); do [ "$(fds)" -ge "$count" ] && break; sleep 0.1; done
# Settled: the same RSS two seconds apart (at most two minutes; a loaded
# machine reads the pieces slowly).
rss_held="$(rss_mb)"
for _ in $(seq 60); do
  sleep 2
  now="$(rss_mb)"
  [ "$now" = "$rss_held" ] && break
  rss_held="$now"
done
status="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$agent_port/bench-404" || true)"
held="$(tr '\n' ' ' < "$work/holder.out")"
per_kib="$(awk -v a="$rss_before" -v b="$rss_held" -v n="$count" 'BEGIN { printf "%.1f", (b - a) * 1024 / n }')"
echo "connections: $held(from $addresses addresses); the agent's descriptors: $(fds)"
echo "agent RSS before: $rss_before MB; while held: $rss_held MB; per connection: $per_kib KiB"
echo "a request beside them: $status"
