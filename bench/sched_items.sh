#!/usr/bin/env bash
# Instructions and first-level instruction cache misses an item (callgrind's
# cache model, fixed configuration: see instructions.sh --cache), in one run:
# plain Lua and the oneTBB flow graph doing the three bodies, the three-proc
# item through a realm in batches of 1,000, and the same batches with 1, 100
# and 1,000 cells in the realm.
#
#   bench/sched_items.sh [BINARY]    (default build/bench/trelk_bench_sched)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bench/trelk_bench_sched}
cases=(BM_RawLuaItem:rawItem:rawItem)
if "$bin" --benchmark_list_tests | grep -qx BM_FlowGraphItem; then
    cases+=(BM_FlowGraphItem:graphItem:graphItem)
fi
cases+=(BM_BatchItem:batchItem:runBatch BM_CellsItem/1:batchItem:runBatch BM_CellsItem/100:batchItem:runBatch
        BM_CellsItem/1000:batchItem:runBatch)
exec "$here/instructions.sh" --cache "$bin" "${cases[@]}"
