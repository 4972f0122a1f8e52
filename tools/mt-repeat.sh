#!/usr/bin/env bash
# Runs one test program N iterations in K copies at once, each copy with its own temporary folder,
# and reports which copies failed and where. Flaky threaded tests show up this way long before CI
# meets them.
#
#   tools/mt-repeat.sh [-n N] [-k K] [-t SECONDS] [-l LOGDIR] PROGRAM [gtest arguments...]
#
# Each copy runs `PROGRAM --gtest_repeat=N --gtest_break_on_failure`, so it stops at its first
# failure; its output stays in LOGDIR/<program>.<copy>.log. With -t a copy still running after
# SECONDS is ended there and counts the iterations it passed so far. Runs under `nice -n 10` so
# that the machine's other work is not starved. Exit status 0 only if no copy failed.
set -u

n=1000
k=4
limit=0
logdir=""
while getopts "n:k:t:l:" opt; do
  case $opt in
    n) n=$OPTARG ;;
    k) k=$OPTARG ;;
    t) limit=$OPTARG ;;
    l) logdir=$OPTARG ;;
    *) echo "usage: $0 [-n N] [-k K] [-t SECONDS] [-l LOGDIR] PROGRAM [gtest arguments...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 [-n N] [-k K] [-t SECONDS] [-l LOGDIR] PROGRAM [gtest arguments...]" >&2
  exit 2
fi
prog=$1
shift
name=$(basename "$prog")
[ -n "$logdir" ] || logdir=$(mktemp -d "${TMPDIR:-/tmp}/mt-repeat-$name.XXXXXX")
mkdir -p "$logdir"

pids=()
dirs=()
start=$(date +%s)
for ((c = 1; c <= k; ++c)); do
  d=$(mktemp -d "${TMPDIR:-/tmp}/mt-repeat-tmp.XXXXXX")
  dirs+=("$d")
  TMPDIR=$d timeout --signal=TERM --kill-after=30 "$limit" nice -n 10 "$prog" --gtest_repeat="$n" --gtest_break_on_failure "$@" \
    >"$logdir/$name.$c.log" 2>&1 &
  pids+=($!)
done

failed=0
for ((c = 1; c <= k; ++c)); do
  wait "${pids[c - 1]}"
  rc=$?
  log="$logdir/$name.$c.log"
  passed=$(grep -c '^\[  PASSED  \] ' "$log")
  if [ "$rc" -eq 0 ]; then
    echo "$name copy $c: passed $passed iterations"
  elif [ "$rc" -eq 124 ] && ! grep -q -E '^\[  FAILED  \]|Sanitizer' "$log"; then
    echo "$name copy $c: passed $passed iterations, ended at the time limit"
  else
    failed=1
    echo "$name copy $c: FAILED (exit $rc) after $passed passing iterations; log $log"
    grep -m 5 -A 6 -E 'Failure$|ThreadSanitizer|terminate called|Sanitizer' "$log" | sed 's/^/    /'
  fi
  rm -rf "${dirs[c - 1]}"
done
echo "$name: $k x $n iterations in $(($(date +%s) - start)) s; logs in $logdir"
exit $failed
