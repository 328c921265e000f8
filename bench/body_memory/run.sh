#!/usr/bin/env bash
# Peak RSS and CPU time of reading account bodies of several sizes, each in a
# fresh process, as a Markdown table:
#   bash bench/body_memory/run.sh [build-dir] [MiB ...]
# Defaults: build/ and 1 4 16 32 MiB. BODY_MEMORY_KINDS picks the element
# kinds (default "real named ids empty"); BODY_MEMORY_VMEM_KIB, when set, caps the
# address space of each case (ulimit -v), for running the unbounded reader.
set -euo pipefail
build="${1:-build}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 4 16 32)
bin="$build/bench/body_memory/zandrel_body_memory"
[ -x "$bin" ] || { echo "build $bin first: cmake --build $build --target zandrel_body_memory" >&2; exit 1; }
echo "| elements | body (MiB) | count | read | peak RSS over the body (MiB) | per body byte | counted / budget (MiB) | CPU (s) | error |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in ${BODY_MEMORY_KINDS:-real named ids empty}; do
  for mib in "${sizes[@]}"; do
    line="$( (if [ -n "${BODY_MEMORY_VMEM_KIB:-}" ]; then ulimit -v "$BODY_MEMORY_VMEM_KIB"; fi
              "$bin" "$kind" "$mib") 2>&1 || true)"
    get() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    err="$(sed -n 's/.* err="\(.*\)"$/\1/p' <<<"$line")"
    case "$line" in kind=*) ;; *) err="no result: ${line:0:80}" ;; esac
    counted="$(get counted_MiB)"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$kind" "$mib" "$(get elements)" \
      "$( [ "$(get ok)" = 1 ] && echo yes || echo no)" "$(get growth_MiB)" \
      "$(get growth_per_body_byte)" "${counted:+$counted / $(get budget_MiB)}" "$(get cpu_s)" "$err"
  done
done
