#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs
# each for a while on a scratch copy of its seed corpus (fuzz/corpus/<target>
# itself is never written). Fails when any target reports a crash, a leak or
# a timeout; prints each target's executions and coverage.
#
#   scripts/fuzz.sh [seconds] [target...]    (default: 20 s, every target)
#   FUZZ_RUNS=10000000 scripts/fuzz.sh 0 [target...]
#                                            (a number of executions instead
#                                            of a time; 0 s means no time limit)
#   FUZZ_TIMEOUT=3600 ...                    (seconds one input may take before
#                                            it counts as a hang; default 10.
#                                            Long runs raise it: a machine that
#                                            is paused or starved makes a
#                                            healthy input look hung)
#
# Findings land in build-fuzz/fuzz-runs/<target>/ (crash-*, leak-*,
# timeout-* and the full log). Targets run one after another.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
all=(json_login json_ticket json_user json_role http_request h1_parser router config lockbox_line
  scim_filter scim_patch scim_bulk)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
case "$seconds" in '' | *[!0-9]*) echo "fuzz: seconds must be a whole number" >&2; exit 2 ;; esac
runs=${FUZZ_RUNS:--1}
case "$runs" in -1) ;; '' | *[!0-9]*) echo "fuzz: FUZZ_RUNS must be a whole number" >&2; exit 2 ;; esac
timeout=${FUZZ_TIMEOUT:-10}
case "$timeout" in '' | *[!0-9]* | 0) echo "fuzz: FUZZ_TIMEOUT must be a positive whole number" >&2; exit 2 ;; esac

# The agent's code needs std::source_location, which clang has from 15 on.
cxx=
for c in clang++-16 clang++-15 clang++; do
  if command -v "$c" >/dev/null &&
     [ "$("$c" -dumpversion | cut -d. -f1)" -ge 15 ] 2>/dev/null; then
    cxx=$c
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: needs clang 15 or later with libFuzzer (scripts/bootstrap.sh installs clang-16)" >&2
  exit 2
fi

bash scripts/bootstrap.sh
cmake --preset fuzz -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
out=build-fuzz/fuzz-runs
failed=()
printf '%-14s %12s %9s %7s %7s  %s\n' target execs exec/s cov ft result
for t in "${targets[@]}"; do
  dir=$out/$t
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp -r "fuzz/corpus/$t/." "$dir/corpus/"
  log=$dir/log
  # Inputs long enough to pass the 64 KiB header limit and the 8 KiB bound on
  # chunk extensions and trailers (and the 65,534-byte field value).
  max_len=()
  [ "$t" = http_request ] && max_len=(-max_len=131072)
  [ "$t" = h1_parser ] && max_len=(-max_len=131072)
  # yaml-cpp's parse time grows with the text, and the settings reader's paths
  # are reached by short texts: 1 KiB inputs run several times faster.
  [ "$t" = config ] && max_len=(-max_len=1024)
  # yaml-cpp's recursive parser gives nearly every new input allocation stacks
  # ASan has not seen, and ASan keeps each one: with full stacks the process
  # grows by about 0.8 MB per 1,000 inputs. Once it passes half the RSS limit
  # libFuzzer purges the allocator every second, which cut the rate from about
  # 3,800 to 650 exec/s. Four frames per allocation stack and a higher limit
  # keep a 10-million run below that line. A crash's own stack stays whole.
  rss_limit=2048
  asan=$ASAN_OPTIONS
  [ "$t" = config ] && rss_limit=8192 && asan=malloc_context_size=4:$ASAN_OPTIONS
  rc=0
  ASAN_OPTIONS=$asan "build-fuzz/fuzz/fuzz_$t" "$dir/corpus" -max_total_time="$seconds" -runs="$runs" \
    -rss_limit_mb="$rss_limit" -timeout="$timeout" -print_final_stats=1 "${max_len[@]}" \
    -artifact_prefix="$dir/" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  status_line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status_line")
  result=ok
  if [ "$rc" -ne 0 ] || grep -qE '^==[0-9]+== ?ERROR|runtime error:|ALARM: working on the last Unit' "$log"; then
    result="FAILED (exit $rc; see $log)"
    failed+=("$t")
  fi
  printf '%-14s %12s %9s %7s %7s  %s\n' "$t" "${execs:--}" "${speed:--}" "${cov:--}" "${ft:--}" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- $t"
    grep -E -A25 'ERROR|runtime error:|ALARM|deadly signal|broken rule' "$out/$t/log" | head -60
    ls "$out/$t" | grep -E '^(crash|leak|timeout|oom)-' || true
  done
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
