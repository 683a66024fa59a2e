#!/usr/bin/env bash
# The benchmark programs' command lines, run by CTest: "--help" prints the usage and runs nothing
# (no work folder made, ends at once with 0), and a benchmark stopped by SIGTERM or SIGINT while
# it works removes its work folder. A run, whole or stopped, writes nothing into HOME: its platform
# root is its work folder. Usage: help_test.sh BENCH_BIN_DIR
set -euo pipefail
bin=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp QUORVAS_BENCH_DIR=$scratch/tmp HOME=$scratch/home
unset QUORVAS_ROOT XDG_DATA_HOME
mkdir -p "$TMPDIR" "$HOME"
fail=0
for name in analytics_encode download extract ipc_roundtrip silent_install; do
  for flag in --help -h; do
    out=$scratch/out
    if ! timeout 20 "$bin/bench_$name" $flag >"$out" 2>"$scratch/err"; then
      echo "bench_$name $flag did not end with 0"; fail=1
    fi
    grep -q '^usage: bench_' "$out" || { echo "bench_$name $flag printed no usage"; fail=1; }
    [ -s "$scratch/err" ] && { echo "bench_$name $flag wrote on stderr:"; cat "$scratch/err"; fail=1; }
    if [ -n "$(ls -A "$TMPDIR")" ]; then
      echo "bench_$name $flag left files:"; ls -A "$TMPDIR"; fail=1
      rm -rf "${TMPDIR:?}"/*
    fi
  done
done
# Stopped while it works: its work folder goes with it.
for sig in TERM INT; do
  "$bin/bench_analytics_encode" 100000000 >/dev/null 2>&1 &
  pid=$!
  # Wait (at most 20 s) until it has made its work folder.
  for _ in $(seq 200); do
    [ -n "$(ls -A "$TMPDIR")" ] && break
    sleep 0.1
  done
  [ -n "$(ls -A "$TMPDIR")" ] || { echo "bench_analytics_encode made no work folder"; fail=1; }
  kill -s "$sig" "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -ne 0 ] || { echo "bench_analytics_encode ended with 0 after SIG$sig"; fail=1; }
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    echo "bench_analytics_encode left after SIG$sig:"; ls -A "$TMPDIR"; fail=1
    rm -rf "${TMPDIR:?}"/*
  fi
done
# A whole run (the smallest extraction, one round) ends 0 and leaves nothing either.
if ! timeout 60 "$bin/bench_extract" 1 1 >"$scratch/out" 2>&1; then
  echo "bench_extract 1 1 did not end with 0:"; cat "$scratch/out"; fail=1
fi
if [ -n "$(ls -A "$TMPDIR")" ]; then
  echo "bench_extract 1 1 left:"; ls -A "$TMPDIR"; fail=1
fi
if [ -n "$(ls -A "$HOME")" ]; then
  echo "the benchmarks wrote into HOME:"; find "$HOME" | head -20; fail=1
fi
exit $fail
