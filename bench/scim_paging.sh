# shellcheck shell=bash disable=SC2154  # work, agent, scim_token, rounds: set by bench/run
# SCIM paging, sourced by bench/run once the agent runs: the database grows to
# 100,000 accounts and 10,000 roles (90,000 accounts bs-000001 .. bs-090000
# with one row each, ten to a role bs-0001 .. bs-9000, beside bench/data.sql's
# 10,000 and 1,000), loaded with INSERT ... SELECT from the Sequence engine.
# Then, in milliseconds to the reply (curl):
#   - a page of 100 users at startIndex values across the range (median, max),
#   - a walk of BENCH_SCIM_WALK (default 1,000) pages of 100 on one
#     keep-alive connection (wall time of the walk),
#   - count=0 (totalResults only),
# and the same for /Groups?excludedAttributes=members over the 10,000 roles
# (a walk of 100 pages). Uses row, meets, median and ms of bench/run, and its
# $agent, $scim_token, $work, $rounds and $db_port.

scim_get() { # path: ms to the reply; fails the run on a status other than 200
  local out
  out="$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' \
    -H "Authorization: Bearer $scim_token" "$agent/scim/v2$1")"
  [ "${out%% *}" = 200 ] || { echo "bench: SCIM GET $1 answered ${out%% *}: $(head -c 200 "$work/reply")" >&2; exit 1; }
  ms "${out#* }"
}
total_of() { sed -n 's/.*"totalResults":\([0-9]*\).*/\1/p' "$work/reply"; }
# kind pages: walks `pages` pages of 100 from startIndex 1 on one connection;
# prints the walk's wall time in seconds and the resources seen.
scim_walk() {
  local kind="$1" pages="$2" query="" i start end
  [ "$kind" = Groups ] && query="excludedAttributes=members&"
  : >"$work/walk.cfg"
  for i in $(seq 0 $((pages - 1))); do
    printf 'url = "%s/scim/v2/%s?%sstartIndex=%d&count=100"\noutput = "/dev/null"\n' \
      "$agent" "$kind" "$query" $((i * 100 + 1)) >>"$work/walk.cfg"
  done
  start="$(date +%s.%N)"
  curl -s -H "Authorization: Bearer $scim_token" -w '%{http_code} %{size_download}\n' \
    -K "$work/walk.cfg" >"$work/walk.out"
  end="$(date +%s.%N)"
  awk '$1 != 200 { bad++ } END { if (bad) { print "bench: SCIM walk: " bad " replies not 200" > "/dev/stderr"; exit 1 } }' "$work/walk.out"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", b - a }'
}

M=(mariadb --no-defaults --protocol=socket --socket="$work/db/mysqld.sock" -uroot zandrel)
"${M[@]}" <<'SQL'
INSERT INTO `group` (`name`, `description`, `create_time`)
  SELECT CONCAT('bs-', LPAD(seq, 4, '0')), 'bench paging role', '2024-01-01 00:00:00'
  FROM seq_1_to_9000;
INSERT INTO `user` (`account_id`, `name`, `real_name`, `email`, `mobile`, `employee_number`,
  `organize`, `status`, `group_name`)
  SELECT CONCAT('bs-', LPAD(seq, 6, '0')), CONCAT('name-', seq), CONCAT('Paging User ', seq),
         CONCAT('bs-', seq, '@example.com'), CONCAT('139', 10000000 + seq), CONCAT('P', seq),
         'Network Operations', 'active', CONCAT('bs-', LPAD(1 + (seq - 1) DIV 10, 4, '0'))
  FROM seq_1_to_90000;
ANALYZE TABLE `user`, `group`;
SQL
scim_get "/Users?count=0" >/dev/null
accounts="$(total_of)"
scim_get "/Groups?count=0" >/dev/null
roles="$(total_of)"
echo "bench: SCIM paging over $accounts accounts and $roles roles"
# The floor of a page and of count=0: the server's own time for the count
# that gives totalResults (every page runs it), 15 times in one session.
count_floor() { # table expression
  { echo "set profiling=1;"; for _ in $(seq 15); do echo "select $2 from \`$1\`;"; done
    echo "show profiles;"; } | "${M[@]}" -N | awk -F'\t' 'NF == 3 { printf "%.1f\n", $2 * 1000 }' | median
}

for kind in Users Groups; do
  if [ "$kind" = Users ]; then n="$accounts" query=""; else n="$roles" query="excludedAttributes=members&"; fi
  : >"$work/page" && : >"$work/zero"
  for _ in $(seq "$rounds"); do
    for frac in 0 10 25 50 75 90 99; do
      scim_get "/$kind?${query}startIndex=$((n * frac / 100 + 1))&count=100" >>"$work/page"
    done
    for _ in 1 2 3 4 5; do scim_get "/$kind?${query}count=0" >>"$work/zero"; done
  done
  grep -q '"itemsPerPage":0' "$work/reply" || { echo "bench: count=0 reply: $(head -c 200 "$work/reply")" >&2; exit 1; }
  label="SCIM /Users"
  f="$(count_floor user "count(distinct account_id)")"
  if [ "$kind" = Groups ]; then label="SCIM /Groups without members"; f="$(count_floor group "count(*)")"; fi
  a="$(median <"$work/page")"
  row "$label: page of 100, $n in all (ms)" "$a (max $(sort -g "$work/page" | tail -1))" "$f (count)" "$(ratio "$a" "$f")" "≤ 20" "$(meets "$a" "<=" 20)"
  a="$(median <"$work/zero")"
  row "$label: count=0 (ms)" "$a (max $(sort -g "$work/zero" | tail -1))" "$f (count)" "$(ratio "$a" "$f")" "≤ 10" "$(meets "$a" "<=" 10)"
  if [ "$kind" = Users ]; then pages="${BENCH_SCIM_WALK:-1000}"; else pages=$(((roles + 99) / 100)); fi
  s="$(scim_walk "$kind" "$pages")"
  if [ "$kind" = Users ] && [ "$pages" -lt 1000 ]; then
    est="$(awk -v s="$s" -v p="$pages" 'BEGIN { printf "%.0f", s * 1000 / p }')"
    row "$label: walk of $pages pages of 100 (s; 1,000 pages ≈ $est s)" "$s" "-" "-" "≤ 30" "$(meets "$est" "<=" 30)"
  else
    target=30 && [ "$kind" = Groups ] && target=3
    row "$label: walk of $pages pages of 100 (s)" "$s" "-" "-" "≤ $target" "$(meets "$s" "<=" "$target")"
  fi
done
