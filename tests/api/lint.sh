#!/usr/bin/env bash
# Lints the API document with Redocly's recommended rules (redocly.yaml at the
# repository root) and fails on any error, any warning and any problem left
# in an ignore file. Then checks the examples of the text replies, which are
# JSON in a string, against their contentSchema (content_schema.mjs): the
# lint sees them as strings only.
#
#   tests/api/lint.sh <source dir> [document]
set -euo pipefail

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 <source dir> [document]" >&2; exit 2; }
src="$(cd "$1" && pwd)"
document="$(realpath "${2:-$src/api/openapi.yaml}")"
redocly="$src/node_modules/.bin/redocly"
if [ ! -x "$redocly" ]; then
  echo "api lint: $redocly missing: run scripts/bootstrap.sh (npm ci)" >&2
  exit 1
fi

report="$(mktemp "${TMPDIR:-/tmp}/zandrel-lint.XXXXXX")"
trap 'rm -f "$report"' EXIT
# No usage reports and no update check: the lint reaches no network.
cd "$src"
status=0
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
  "$redocly" lint --config "$src/redocly.yaml" --format=json "$document" >"$report" 2>/dev/null ||
  status=$?

lint_status=0
python3 - "$report" "$status" <<'PY' || lint_status=1
import json
import sys

path, status = sys.argv[1], int(sys.argv[2])
try:
    with open(path, encoding="utf-8") as f:
        result = json.load(f)
except ValueError:
    print(f"api lint: no report from redocly (exit status {status})")
    sys.exit(1)
for p in result["problems"]:
    where = ", ".join(l.get("pointer", "") for l in p.get("location", []))
    print(f"{p['severity']} {p['ruleId']}: {p['message']} at {where}")
totals = result["totals"]
print(f"api lint (redocly {result.get('version')}): {totals['errors']} errors, "
      f"{totals['warnings']} warnings, {totals['ignored']} ignored")
sys.exit(1 if status or any(totals.values()) else 0)
PY
node "$src/tests/api/content_schema.mjs" "$document" || lint_status=1
exit "$lint_status"
