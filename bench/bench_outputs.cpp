// One proc run that adds many outputs (figures, not timed tests). A realm
// with one cell (no declared outputs) of one proc; per iteration one datum
// goes in, the proc's body adds N outputs of its declared type, each with a
// value of its own, and the realm's Execute places them in the proc's output,
// sends them to the cell's environment (each one recorded as an active
// object of the realm) and back to the realm. The realm is emptied
// (ClearEnvData, DeactiveAll) outside the measured time, so every iteration
// meets the same state.
//  - BM_RunOutputs/N: N = 1,000, 2,000 and 4,000 outputs; from 1,000 to 4,000
//    the time should grow about fourfold, not sixteenfold;
//  - BM_AddOutputs/N: the body's loop alone on a proc outside any realm, the
//    output declared anew after each (the output placement without the
//    realm's step and its active records).
#include "bench_module_host.h"
#include "bench_thing.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace benchthing;

const char *kSetup = R"LUA(
In = QZDataBase:CreateType("outbench.In")
_LockGC(In)
Out = QZDataBase:CreateType("outbench.Out")
_LockGC(Out)
count = 0
function producer(name)
  local P = QZProcBase:CreateSubType(name)
  _LockGC(P)
  P:InputFrom(In)
  P:OutputFrom(Out)
  function P:Execute()
    local d = self:GetInput(0)
    for i = 1, count do self:AddOutputData(Out(i)) end
    self:AcceptInput(d)
    return 0
  end
  return P
end
local function realmOf(P)
  local r = _New(QZRealmBase)
  _LockGC(r)
  r.CreateFrameData = false
  local cell = _New(QZCellBase)
  local chain = _New(QZProcChainBase)
  chain:FromPara(P())
  cell:AddProc(chain)
  r:AddCell(cell)
  return r
end
realm = realmOf(producer("outbench.Producer"))
alone = producer("outbench.Alone")()
_LockGC(alone)
function runOnce(which, n)
  if which == 2 then
    for i = 1, n do alone:AddOutputData(Out(i)) end
    return
  end
  count = n
  realm:AddEnvData(In(1))
  realm:Execute()
end
function reset(which)
  if which == 2 then
    alone:OutputFrom(Out)
  else
    realm:ClearEnvData()
    realm:DeactiveAll(0)
  end
  _CollectGarbage()
end
)LUA";

using Host = ChunkHost<kSetup>;

Host &host() { return theHost<Host>(); }

void Outputs(benchmark::State &state, int which) {
    Host &h = host();
    if (!h.ok) {
        state.SkipWithError(h.err.c_str());
        return;
    }
    const std::string n = std::to_string(state.range(0)), w = std::to_string(which);
    for (auto _ : state) {
        if (!h.run("runOnce(" + w + ", " + n + ")")) {
            state.SkipWithError(h.err.c_str());
            break;
        }
        state.PauseTiming();
        h.run("reset(" + w + ")");
        tvh::errors(true);
        state.ResumeTiming();
    }
    state.counters["outputs"] = double(state.range(0));
}

void BM_RunOutputs(benchmark::State &state) { Outputs(state, 1); }
void BM_AddOutputs(benchmark::State &state) { Outputs(state, 2); }
BENCHMARK(BM_RunOutputs)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOutputs)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks<Host>(argc, argv); }
