#!/usr/bin/env bash
# Instructions per operation of Google Benchmark cases, counted by callgrind
# (exact and independent of machine load, unlike the timings).
#
#   bench/instructions.sh [--cache] BINARY CASE:MARKER [CASE:MARKER ...]
#
# CASE is a benchmark function name such as BM_LuafuncViaHost, and may carry
# its argument (BM_RealmItem/100). MARKER is a function called once per
# operation (plainSum, slotTrampoline, runItem...): only what runs inside it
# is counted, leaving out the case's setup, and the instructions are divided
# by the number of its calls, so the benchmark's own trial runs cancel out.
# CASE:MARKER:SPAN counts what runs inside the function SPAN instead, for a
# marker called beside the work rather than around it (batchItem, counted
# over runBatch).
#
# --cache adds callgrind's cache model with a fixed configuration (32 KiB
# 8-way first-level instruction and data caches, a 1 MiB 16-way last level,
# 64-byte lines) and prints the first-level instruction cache misses per
# operation beside the instructions: the same figures on any machine.
#
# TRELK_BENCH_MIN_TIME (seconds under callgrind, default 0.05) lets a case
# whose first measured operations cost more run long enough to amortise them.
set -euo pipefail
cache=()
if [ "${1:-}" = "--cache" ]; then
    cache=(--cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=1048576,16,64)
    shift
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [--cache] BINARY CASE:MARKER [CASE:MARKER ...]" >&2
    exit 2
fi
bin=$1
shift
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ${#cache[@]} -gt 0 ]; then
    printf '%-30s %-22s %14s %10s %9s %11s\n' case marker instructions operations "per op" "L1i miss/op"
else
    printf '%-30s %-22s %14s %10s %9s\n' case marker instructions operations "per op"
fi
for arg in "$@"; do
    name=${arg%%:*}
    marker=${arg#*:}
    span=$marker
    if [ "$marker" != "${marker#*:}" ]; then
        span=${marker#*:}
        marker=${marker%%:*}
    fi
    if [ "$marker" = "$arg" ] || [ -z "$marker" ] || [ -z "$span" ]; then
        echo "$arg: give the marker function as CASE:MARKER" >&2
        exit 2
    fi
    valgrind --tool=callgrind ${cache[@]+"${cache[@]}"} --callgrind-out-file="$work/cg.out" --collect-atstart=no \
        --toggle-collect="*${span}(*" "$bin" --benchmark_filter="^${name}(/.*)?\$" \
        --benchmark_min_time="${TRELK_BENCH_MIN_TIME:-0.05}" >"$work/out.txt" 2>"$work/err.txt" || {
        cat "$work/err.txt" >&2
        exit 1
    }
    python3 "$here/callgrind_per_op.py" "$work/cg.out" "$name" "$marker"
done
