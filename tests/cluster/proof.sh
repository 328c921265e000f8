#!/usr/bin/env bash
# The failover proof, on demand (it takes a few minutes; CI does not run it):
#
#   bash tests/cluster/proof.sh [DIR]     (DIR defaults to run/cluster)
#
# Builds the agent and the load program (build/, configured as in README),
# starts the cluster of scripts/cluster.sh in DIR, and runs a bounded mixed
# load through nginx (ZANDREL_PROOF_SECONDS, 90; ZANDREL_PROOF_CLIENTS, 4)
# while, on a fixed timeline, the database node that HAProxy writes to is
# killed with SIGKILL and started again (it rejoins by IST, or SST), then
# agent 1 is killed with SIGKILL and started again. The load program then
# prints requests, failures by kind and the longest pause, checks the tokens
# of the first logins on both agents, and checks every node. The cluster is
# stopped afterwards unless ZANDREL_PROOF_KEEP=1. Exit status: the program's.
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$repo"
dir="${1:-$repo/run/cluster}"
seconds="${ZANDREL_PROOF_SECONDS:-90}"
clients="${ZANDREL_PROOF_CLIENTS:-4}"
base="${ZANDREL_CLUSTER_PORT_BASE:-24300}"

nice -n 19 cmake --build build --target zandrel zandrel_proof >/dev/null

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
if [ "${ZANDREL_PROOF_KEEP:-0}" != 1 ]; then
  trap 'bash scripts/cluster.sh stop "$dir"' EXIT
fi
bash scripts/cluster.sh start "$dir"

ZANDREL_PROOF_PASSWORD="$(cat "$dir/platform.password")"
ZANDREL_PROOF_DB_PASSWORD="$(cat "$dir/dbpassword")"
export ZANDREL_PROOF_PASSWORD ZANDREL_PROOF_DB_PASSWORD

start=$(date +%s)
at() { # waits until $1 seconds after the load started, then says what happens
  local now
  now=$(date +%s)
  [ $((start + $1)) -le "$now" ] || sleep $((start + $1 - now))
  echo "proof: t=$(($(date +%s) - start))s: $2"
}

build/tests/cluster/zandrel_proof "$((base + 50))" "$((base + 41))" "$((base + 42))" \
  "$((base + 1))" "$((base + 2))" "$((base + 3))" "$seconds" "$clients" &
load=$!

at $((seconds * 15 / 100)) "SIGKILL to node 1 (the writer)"
bash scripts/cluster.sh kill-node "$dir" 1
at $((seconds * 35 / 100)) "node 1 starts again"
bash scripts/cluster.sh start-node "$dir" 1
at $((seconds * 60 / 100)) "SIGKILL to agent 1"
bash scripts/cluster.sh kill-agent "$dir" 1
at $((seconds * 66 / 100)) "agent 1 starts again"
bash scripts/cluster.sh start-agent "$dir" 1

status=0
wait "$load" || status=$?
echo "proof: load program ended with status $status after $(($(date +%s) - start))s"
exit "$status"
