#!/usr/bin/env bash
# CPU time an item of one benchmark case in two builds, measured in turns
# (old, new, old, new, ...) so that both see the same machine load, and the
# ratio new/old of each pair and of the medians.
#
#   bench/paired_cpu.sh OLD_BINARY NEW_BINARY [CASE] [ROUNDS]
#
# CASE is a Google Benchmark filter (default ^BM_BatchItem$); ROUNDS the
# number of pairs (default 7). Each binary finds its own module (the path
# is built into it), so OLD_BINARY may come from an older build folder. A
# case that counts items (SetItemsProcessed) is reported per item, any other
# per iteration.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 OLD_BINARY NEW_BINARY [CASE] [ROUNDS]" >&2
    exit 2
fi
old=$1
new=$2
filter=${3:-^BM_BatchItem\$}
rounds=${4:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cpu_us BINARY: CPU microseconds an item (or an iteration) of the case.
cpu_us() {
    "$1" --benchmark_filter="$filter" --benchmark_format=json --benchmark_min_time=1 \
        >"$work/out.json" 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
    python3 - "$work/out.json" <<'PY'
import json, sys
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
if not runs:
    sys.exit("the filter matched no case")
b = runs[0]
if b.get("error_occurred"):
    sys.exit(b.get("error_message", "the case failed"))
if b.get("items_per_second"):
    print(f"{1e6 / b['items_per_second']:.3f}")
else:
    print(f"{b['cpu_time'] * scale[b['time_unit']]:.3f}")
PY
}

printf '%-6s %12s %12s %8s\n' round "old us" "new us" ratio
olds=()
news=()
for r in $(seq 1 "$rounds"); do
    o=$(cpu_us "$old")
    n=$(cpu_us "$new")
    olds+=("$o")
    news+=("$n")
    printf '%-6s %12s %12s %8.3f\n' "$r" "$o" "$n" "$(python3 -c "print($n / $o)")"
done
python3 - "${olds[*]}" "${news[*]}" <<'PY'
import statistics, sys
old = [float(x) for x in sys.argv[1].split()]
new = [float(x) for x in sys.argv[2].split()]
mo, mn = statistics.median(old), statistics.median(new)
ratios = sorted(n / o for o, n in zip(old, new))
print(f"{'median':<6} {mo:>12.3f} {mn:>12.3f} {mn / mo:>8.3f}"
      f"   (pair ratios {ratios[0]:.3f} .. {ratios[-1]:.3f})")
PY
