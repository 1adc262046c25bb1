// Long loops of one operation, with the module loaded: where the memory goes
// and whether it levels off (figures, not timed tests). Each benchmark runs
// 50,000 calls of one operation and reads the heap in use and the RSS after
// every 10,000, above where it began (counters heap_kb_10k ... rss_kb_50k;
// grow_kb_30k_50k is the RSS growth over the last 20,000 calls). Memory the
// host keeps for later (freed records held back from reuse, see
// tarvex_api.h) carries over from one benchmark to the next: run one at a
// time (--benchmark_filter) for figures of each alone.
//  - RunString: a saved one-proc chain run on one datum;
//  - LoadObject: the same saved package loaded, the chain freed again;
//  - FromJSon: a package read from the chain's JSON text.
// BM_SoakChainItems: 300,000 items through a realm's three-proc chain, one
// Execute each, in batches of 1,000 that each end with _CollectGarbage; the
// script keeps nothing. Heap and RSS at 100,000, 200,000 and 300,000 items
// (counters heap_kb_100k ... rss_kb_300k) and the growth per item past
// 100,000 (rss_bytes_per_item_past_100k, heap_bytes_per_item_past_100k);
// 1,000,000 items, read every 100,000, with TRELK_BENCH_LARGE=1 in the
// environment.
// Argument 0: the calls come in chunks of 1,000, each chunk ending at a
// collection point, as a script's dispatch loop or _CollectGarbage gives.
// Argument 1: all calls in one chunk without a collection point: what the
// host frees only at a collection point (objects a script let go of) and what
// Lua's collector has not reached yet (its pacing counts the small script
// values, not the packages behind them) piles up meanwhile.
#include "bench_module_host.h"
#include "bench_thing.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace benchthing;

const char *kSetup = R"LUA(
Number = QZDataBase:CreateType("soakNumber")
_LockGC(Number)
Half = QZDataBase:CreateType("soakHalf")
_LockGC(Half)
Halve = QZProcBase:CreateSubType("soakHalve")
_LockGC(Halve)
Halve:InputFrom(Number)
Halve:OutputFrom(Half)
function Halve:Execute()
  local n = self:GetInput(0)
  self:AddOutputData(Half(n:GetDataBuf():_Get(0) // 2))
  self:AcceptInput(n)
  return 0
end
realm = _New(QZRealmBase)
_LockGC(realm)
local chain = _New(QZProcChainBase)
chain:FromPara(Halve())
saved = _Pkg()
realm:SaveObject(saved, chain)
_Free(chain)
text = saved:_ToJSon()
ops = {
  function(i) realm:RunString(Number(i), nil, text) end,
  function(i)
    local l = realm:LoadObject(saved)
    for k = 0, l:_Count() - 1 do _Free(l:_Get(k)) end
  end,
  function(i) _Pkg():_FromJSon(text) end,
}
Num3 = QZDataBase:CreateType("soakNum3") _LockGC(Num3)
Mid3 = QZDataBase:CreateType("soakMid3") _LockGC(Mid3)
Out3 = QZDataBase:CreateType("soakOut3") _LockGC(Out3)
End3 = QZDataBase:CreateType("soakEnd3") _LockGC(End3)
local function step3(name, In, Out)
  local P = QZProcBase:CreateSubType(name)
  _LockGC(P)
  P:InputFrom(In)
  P:OutputFrom(Out)
  function P:Execute()
    local d = self:GetInput(0)
    local out = Out(d:GetDataBuf():_Get(0) + 1)
    self:AddOutputData(out)
    self:AcceptInput(d)
    last3 = out
    return 0
  end
  return P
end
realm3 = _New(QZRealmBase)
_LockGC(realm3)
realm3.CreateFrameData = false
local cell3 = _New(QZCellBase)
local chain3 = _New(QZProcChainBase)
chain3:FromPara(step3("soakS1", Num3, Mid3)(), step3("soakS2", Mid3, Out3)(), step3("soakS3", Out3, End3)())
cell3:AddProc(chain3)
realm3:AddCell(cell3)
function items3(from, to)
  for i = from, to do
    realm3:AddEnvData(Num3(i))
    realm3:Execute()
    realm3:RemoveEnvData(last3)
    last3 = nil
  end
  _CollectGarbage()
end
function calls(op, from, to)
  local f = ops[op]
  for i = from, to do f(i) end
end
)LUA";

using Host = ChunkHost<kSetup>;

Host &host() { return theHost<Host>(); }

const char *kOpNames[] = {"RunString", "LoadObject", "FromJSon"};

// Heap and RSS above the start, in KiB, at each mark.
double g_heap0, g_rss0;
double g_heap[5], g_rss[5];

int readMark(lua_State *L) {
    int m = (int)lua_tointeger(L, 1);
    if (m >= 0 && m < 5) {
        g_heap[m] = (double(heapInUse()) - g_heap0) / 1024;
        g_rss[m] = (double(rssBytes()) - g_rss0) / 1024;
    }
    return 0;
}

void Soak(benchmark::State &state, int op) {
    Host &h = host();
    if (!h.ok) {
        state.SkipWithError(h.err.c_str());
        return;
    }
    const bool chunked = state.range(0) == 0;
    const int every = 10000, chunk = 1000;
    const std::string opText = std::to_string(op + 1);
    lua_register(tvh::script::LuaEngine::instance()->mainState(), "readMark", readMark);
    for (auto _ : state) {
        tvh::collectGarbage();
        malloc_trim(0);
        g_heap0 = double(heapInUse());
        g_rss0 = double(rssBytes());
        if (chunked) {
            for (int done = 0; done < 5 * every; done += chunk) {
                h.run("calls(" + opText + ", " + std::to_string(done + 1) + ", " + std::to_string(done + chunk) + ")");
                if ((done + chunk) % every == 0)
                    h.run("readMark(" + std::to_string((done + chunk) / every - 1) + ")");
            }
        } else {
            h.run("for m = 0, 4 do calls(" + opText + ", m * " + std::to_string(every) + " + 1, (m + 1) * " +
                  std::to_string(every) + ") readMark(m) end");
        }
        tvh::collectGarbage();
    }
    state.SetLabel(std::string(kOpNames[op]) + (chunked ? ", a collection point every 1,000 calls" : ", one chunk"));
    const char *names[] = {"10k", "20k", "30k", "40k", "50k"};
    for (int m = 0; m < 5; m++) {
        state.counters[std::string("heap_kb_") + names[m]] = g_heap[m];
        state.counters[std::string("rss_kb_") + names[m]] = g_rss[m];
    }
    state.counters["grow_kb_30k_50k"] = g_rss[4] - g_rss[2];
}

void BM_SoakChainItems(benchmark::State &state) {
    Host &h = host();
    if (!h.ok) {
        state.SkipWithError(h.err.c_str());
        return;
    }
    const char *large = std::getenv("TRELK_BENCH_LARGE");
    const int batch = 1000, every = 100000;
    const int marks = large != nullptr && *large != '\0' && *large != '0' ? 10 : 3;
    double heap[10] = {}, rss[10] = {};
    for (auto _ : state) {
        tvh::collectGarbage();
        malloc_trim(0);
        const double heap0 = double(heapInUse()), rss0 = double(rssBytes());
        for (int done = 0; done < marks * every; done += batch) {
            if (!h.run("items3(" + std::to_string(done + 1) + ", " + std::to_string(done + batch) + ")")) {
                state.SkipWithError(h.err.c_str());
                return;
            }
            if ((done + batch) % every == 0) {
                heap[(done + batch) / every - 1] = (double(heapInUse()) - heap0) / 1024;
                rss[(done + batch) / every - 1] = (double(rssBytes()) - rss0) / 1024;
            }
        }
    }
    state.SetLabel(std::string(marks == 3 ? "" : "1,000,000 items, ") +
                   "three procs, batches of 1,000 each ending with _CollectGarbage");
    for (int m = 0; m < marks; m++) {
        const std::string name = std::to_string((m + 1) * (every / 1000)) + "k";
        state.counters["heap_kb_" + name] = heap[m];
        state.counters["rss_kb_" + name] = rss[m];
    }
    const double past = double(marks - 1) * every;
    state.counters["rss_bytes_per_item_past_100k"] = (rss[marks - 1] - rss[0]) * 1024 / past;
    state.counters["heap_bytes_per_item_past_100k"] = (heap[marks - 1] - heap[0]) * 1024 / past;
    state.counters["live"] = double(tvh::stats().LiveObjects);
}
BENCHMARK(BM_SoakChainItems)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SoakRunString(benchmark::State &state) { Soak(state, 0); }
void BM_SoakLoadObject(benchmark::State &state) { Soak(state, 1); }
void BM_SoakFromJSon(benchmark::State &state) { Soak(state, 2); }
BENCHMARK(BM_SoakRunString)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoakLoadObject)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoakFromJSon)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return runBenchmarks<Host>(argc, argv); }
