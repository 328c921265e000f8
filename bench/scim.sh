#!/usr/bin/env bash
# The SCIM service's figures on a throw-away MariaDB (2,000 accounts in one
# role "big", 1,000 roles of 5 accounts each) and the agent built in build/:
#   - PATCH adding and removing one member of "big" (100 requests, curl),
#   - GET /Groups?excludedAttributes=members over the 1,001 roles (30),
#   - GET /Users?filter=userName eq "..." (30) and the plan of its statement.
# Prints the median, 90th percentile and maximum of each. Everything runs on
# 127.0.0.1; the agent and the database are stopped by PID at the end.
#
#   bash bench/scim.sh [build dir]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
# shellcheck source=scim_env.sh
. "$src/bench/scim_env.sh"
python3 - > $work/data.sql <<'PY'
rows = ",".join(f"('b{i:05d}','big')" for i in range(2000))
print(f"insert into `user`(account_id,group_name) values {rows};")
print("insert into `group`(name) values ('big');")
print("insert into `group`(name) values " + ",".join(f"('r{i:04d}')" for i in range(1000)) + ";")
rows = ",".join(f"('m{i:05d}','r{i%1000:04d}')" for i in range(5000))
print(f"insert into `user`(account_id,group_name) values {rows};")
print("insert into `user`(account_id) values ('extra');")
PY
"${mysql_cmd[@]}" < $work/data.sql
start_agent
H=(-H "Authorization: Bearer $token" -H "Content-Type: application/scim+json")
add='{"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"add","path":"members","value":[{"value":"extra"}]}]}'
rem='{"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"remove","path":"members[value eq \"extra\"]"}]}'
: > $work/patch.txt
for i in $(seq 50); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X PATCH "${H[@]}" "http://127.0.0.1:$agent_port/scim/v2/Groups/big" -d "$add" >> $work/patch.txt
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X PATCH "${H[@]}" "http://127.0.0.1:$agent_port/scim/v2/Groups/big" -d "$rem" >> $work/patch.txt
done
echo "members of big now: $("${mysql_cmd[@]}" -N -e "select count(distinct account_id) from user where group_name='big'")"
: > $work/list.txt
for i in $(seq 30); do
  curl -s -o $work/list.json -w '%{http_code} %{time_total}\n' "${H[@]}" "http://127.0.0.1:$agent_port/scim/v2/Groups?excludedAttributes=members" >> $work/list.txt
done
python3 -c "import json;d=json.load(open('$work/list.json'));print('groups listed',d['totalResults'],len(d['Resources']))"
: > $work/one.txt
for i in $(seq 30); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "${H[@]}" "http://127.0.0.1:$agent_port/scim/v2/Users?filter=userName%20eq%20%22b01000%22" >> $work/one.txt
done
med() { awk '{print $1}' "$1" | sort | uniq -c | tr '\n' ' '; awk '{print $2*1000}' "$1" | sort -n | awk '{a[NR]=$1} END {printf " n=%d median=%.2fms p90=%.2fms max=%.2fms\n", NR, a[int((NR+1)/2)], a[int(NR*0.9)], a[NR]}'; }
echo -n "PATCH add/remove one member of 2000: "; med $work/patch.txt
echo -n "GET /Groups?excludedAttributes=members over 1001 roles: "; med $work/list.txt
echo -n "GET /Users?filter=userName eq: "; med $work/one.txt
"${mysql_cmd[@]}" -e "explain select id from \`user\` where account_id in (select account_id from \`user\` where (account_id is not null and account_id = 'b01000'))"
