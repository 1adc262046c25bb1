// The outputs of one run go to the environment as a batch, and a walk over
// a proc type's targets inside it leaves its tail of leaves to be recounted
// later. What scripts and the realm can read afterwards must be what walking
// every target at once gives: each record's counts, stamp and update pass and
// the realm's sequence, after every cycle. Each scenario runs twice on fresh
// realms, once with the tail left for later and once without, and the two
// must agree record for record (in stamp order, as the IDs differ).
#include "module_test_util.h"
#include "trelk_realm_internal.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Proc types over one input type In: Make adds one output per unit of its
// input's value; Take, in a chain of its own, turns each such output into a
// Fin, so that Make's earlier outputs gain targets; Echo feeds its own input
// type until the value runs out; Link ties outputs together and changes
// counts by script while it runs.
const char *const kWorld = R"LUA(
In = QZDataBase:CreateType("defer.In")
Out = QZDataBase:CreateType("defer.Out")
Fin = QZDataBase:CreateType("defer.Fin")
Loop = QZDataBase:CreateType("defer.Loop")
for _, t in ipairs({In, Out, Fin, Loop}) do _LockGC(t) end
local function value(d) return d:GetDataBuf():_Get(0) end
local function procType(name, input, output, body)
  local P = QZProcBase:CreateSubType(name)
  _LockGC(P)
  P:InputFrom(input)
  if output ~= nil then P:OutputFrom(output) end
  P.Execute = body
  return P
end
Make = procType("defer.Make", In, Out, function(self)
  local d = self:GetInput(0)
  lastInput = d
  for i = 1, value(d) do self:AddOutputData(Out(value(d) * 1000 + i)) end
  self:AcceptInput(d)
  return 0
end)
Take = procType("defer.Take", Out, Fin, function(self)
  local d = self:GetInput(0)
  self:AddOutputData(Fin(value(d)))
  self:AcceptInput(d)
  return 0
end)
Echo = procType("defer.Echo", Loop, Loop, function(self)
  local d = self:GetInput(0)
  local n = value(d)
  if n > 1 then
    for i = 1, 3 do self:AddOutputData(Loop(n - 1 + i * 0.001)) end
  end
  self:AcceptInput(d)
  return 0
end)
Link = procType("defer.Link", In, Out, function(self, realm)
  local d = self:GetInput(0)
  local made = {}
  for i = 1, value(d) do
    made[i] = Out(value(d) * 1000 + i)
    self:AddOutputData(made[i])
  end
  -- Earlier products of the realm: counts changed and links made by script.
  local seen = realm:GetActiveObject(Out, 1.0, 9)
  for i = 1, seen:_Count() do
    local o = seen:_Get(i - 1)
    if i % 3 == 1 then
      realm:ActiveObject(2, o)
    elseif i % 3 == 2 then
      realm:LinkTargetObject(o, made[1])
    else
      realm:LinkSourceObject(made[2], o)
    end
  end
  realm:SetExtraActiveCount(Make, 3)
  -- A target of Make that is no datum and has targets of its own, last in
  -- Make's list when Make's outputs come.
  realm:UnLinkTargetObject(Make, Take)
  realm:LinkTargetObject(Make, Take)
  self:AcceptInput(d)
  return 0
end)
function realmOf(chains, activeLength)
  local r = _New(QZRealmBase)
  _LockGC(r)
  r.CreateFrameData = false
  if activeLength then r.ActiveLength = activeLength end
  local cell = _New(QZCellBase)
  for _, types in ipairs(chains) do
    local chain = _New(QZProcChainBase)
    local procs = {}
    for i, T in ipairs(types) do procs[i] = T() end
    chain:FromPara(table.unpack(procs))
    cell:AddProc(chain)
  end
  r:AddCell(cell)
  return r
end
)LUA";

struct Scenario {
    const char *Name;
    const char *Realm;  // Lua: makes `realm`
    const char *Cycles; // Lua: one chunk per cycle, separated by '|'
};

const Scenario kScenarios[] = {
    // One producer: the earlier runs' outputs stay leaves of its type.
    {"one producer", "realm = realmOf({{Make}})",
     "realm:AddEnvData(In(30)) realm:Execute()|realm:AddEnvData(In(5)) realm:Execute()|"
     "realm:AddEnvData(In(20)) realm:AddEnvData(In(7)) realm:Execute()"},
    // A consumer in a chain of its own: the producer's earlier outputs gain
    // targets, so a later walk from its type meets them first.
    {"producer and consumer", "realm = realmOf({{Make}, {Take}})",
     "realm:AddEnvData(In(12)) realm:Execute()|realm:AddEnvData(In(9)) realm:Execute()|"
     "realm:AddEnvData(In(4)) realm:AddEnvData(In(6)) realm:Execute()"},
    // A type that takes its own outputs: a source of the new outputs is one of
    // the type's targets.
    {"a type feeding itself", "realm = realmOf({{Echo}})",
     "realm:AddEnvData(Loop(4)) realm:Execute()|realm:AddEnvData(Loop(3)) realm:Execute()"},
    // Scripts change counts and links between the batches.
    {"links by script", "realm = realmOf({{Link}, {Make}, {Take}})",
     "realm:AddEnvData(In(8)) realm:AddEnvData(In(9)) realm:Execute()|"
     "realm:AddEnvData(In(6)) realm:AddEnvData(In(7)) realm:Execute()|"
     "realm:DeactiveAll(realm.ScheduleTickCount - 1) realm:AddEnvData(In(5)) realm:AddEnvData(In(4)) "
     "realm:Execute()"},
    // The realm's hook hands the run's input back among its outputs: a source
    // of the outputs before it gains an own count in the middle of the batch.
    {"input handed back", "realm = realmOf({{Make}})\n"
                          "function realm:OnOutputDataToEnv(cell, proc, list)\n"
                          "  list:_Set(list:_Count() - 1, lastInput)\n"
                          "end",
     "realm:AddEnvData(In(9)) realm:Execute()|realm:AddEnvData(In(6)) realm:Execute()"},
    // Trimmed to a short active length while the outputs come.
    {"short active length", "realm = realmOf({{Make}, {Take}}, 10)",
     "realm:AddEnvData(In(25)) realm:Execute()|realm:AddEnvData(In(15)) realm:Execute()"},
};

typedef std::tuple<VS_ULONG, VS_INT64, VS_INT32, VS_INT32, VS_ULONG, VS_BOOL> RecordView;

class ActiveDefer : public trelktest::LoadedModule {
  protected:
    ActiveDefer() : LoadedModule("active_defer") {}
    void TearDown() override {
        g_TrelkActiveWalksAtOnce = VS_FALSE;
        LoadedModule::TearDown();
    }

    // Every record of the realm, in stamp order, and the realm's sequence.
    std::vector<RecordView> View() {
        auto *Realm = (StructOfQZRealmBase *)Named("realm");
        std::vector<RecordView> Out;
        if (Realm == nullptr)
            return Out;
        StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(Realm);
        VS_UUID Key;
        for (void *Rec = XRQ->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != nullptr;
             Rec = XRQ->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
            auto *R = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
            Out.emplace_back(R->SequenceIndex, R->ScheduleTickCount, R->ActiveCount, R->ExtraActiveCount,
                             R->ActiveCountUpdateSequence, R->IsQZData);
        }
        std::sort(Out.begin(), Out.end());
        Out.emplace_back(Realm->DataSequenceIndex, Realm->ScheduleTickCount, 0, 0, 0, VS_FALSE);
        return Out;
    }

    // The views after each cycle of the scenario.
    std::vector<std::vector<RecordView>> Views(const Scenario &S, VS_BOOL AtOnce) {
        g_TrelkActiveWalksAtOnce = AtOnce;
        Run(std::string(S.Realm) + "\n_SetName(realm, 'realm')");
        std::vector<std::vector<RecordView>> Out;
        std::string Cycles = S.Cycles;
        for (size_t At = 0; At <= Cycles.size();) {
            size_t End = Cycles.find('|', At);
            if (End == std::string::npos)
                End = Cycles.size();
            Run(Cycles.substr(At, End - At));
            Out.push_back(View());
            At = End + 1;
        }
        Run("_UnLockGC(realm) _Free(realm) realm = nil");
        return Out;
    }
};

TEST_F(ActiveDefer, RecordsEndAsAWholeWalkLeavesThem)
{
    Run(kWorld);
    for (const Scenario &S : kScenarios) {
        std::vector<std::vector<RecordView>> Later = Views(S, VS_FALSE);
        std::vector<std::vector<RecordView>> AtOnce = Views(S, VS_TRUE);
        ASSERT_EQ(Later.size(), AtOnce.size()) << S.Name;
        for (size_t Cycle = 0; Cycle < Later.size(); Cycle++) {
            EXPECT_GT(Later[Cycle].size(), 1u) << S.Name << ", cycle " << Cycle + 1 << ": no records";
            ASSERT_EQ(Later[Cycle].size(), AtOnce[Cycle].size()) << S.Name << ", cycle " << Cycle + 1;
            for (size_t i = 0; i < Later[Cycle].size(); i++) {
                const RecordView &A = Later[Cycle][i], &B = AtOnce[Cycle][i];
                EXPECT_EQ(A, B) << S.Name << ", cycle " << Cycle + 1 << ", record " << i << ": seq "
                                << std::get<0>(A) << "/" << std::get<0>(B) << " tick " << std::get<1>(A) << "/"
                                << std::get<1>(B) << " count " << std::get<2>(A) << "/" << std::get<2>(B)
                                << " own " << std::get<3>(A) << "/" << std::get<3>(B) << " pass "
                                << std::get<4>(A) << "/" << std::get<4>(B);
            }
        }
    }
    // Notices of data left in a realm come; a failed body must not.
    for (const tvh::ErrorReport &E : tvh::errors(true))
        EXPECT_EQ(E.text.find("info["), std::string::npos) << E.text;
}


// Random graphs of data and plain objects built by script, then batches of
// activations made here as a run's outputs make them: a root that is no datum
// activated with 0, then a new datum with that root (and at times other
// objects) as sources; now and then an object of the graph activated again
// or given new sources in between. The roots' targets are leaves, data that
// others count, plain objects with targets of their own, in any order.
const char *const kGraphs = R"LUA(
G = QZDataBase:CreateType("defer.G")
_LockGC(G)
local seed = 0
local function rand(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end
function graph(s)
  seed = s
  realm = _New(QZRealmBase)
  _LockGC(realm)
  _SetName(realm, "realm")
  pool, fresh = {}, {}
  for i = 1, 16 do
    pool[i] = i <= 10 and G(i) or _New(_Object)
    _LockGC(pool[i])
  end
  roots = {_New(_Object), _New(_Object)}
  for _, r in ipairs(roots) do _LockGC(r) realm:ActiveObject(1 + rand(3), r) end
  for i = 1, 40 do
    fresh[i] = G(100 + i)
    _LockGC(fresh[i])
  end
  local function pick() return pool[rand(#pool)] end
  for _ = 1, 30 do
    local k = rand(10)
    if k <= 3 then
      realm:ActiveObject(rand(5), pick(), pick(), roots[rand(2)])
    elseif k <= 5 then
      realm:LinkTargetObject(roots[rand(2)], pick())
    elseif k <= 7 then
      realm:LinkTargetObject(pick(), pick())
    elseif k <= 8 then
      realm:LinkSourceObject(pick(), pick())
    else
      realm:SetExtraActiveCount(pick(), rand(4))
    end
  end
  return rand(1000000)
end
function drop()
  _UnLockGC(realm) _Free(realm) realm = nil
  for _, o in ipairs(pool) do _UnLockGC(o) end
  for _, o in ipairs(fresh) do _UnLockGC(o) end
  for _, o in ipairs(roots) do _UnLockGC(o) end
  _CollectGarbage()
end
)LUA";

class ActiveDeferGraphs : public ActiveDefer {};

TEST_F(ActiveDeferGraphs, BatchesOverRandomGraphsEndAsWholeWalksLeaveThem)
{
    Run(kGraphs);
    for (int Seed = 1; Seed <= 60; Seed++) {
        std::vector<RecordView> Views[2];
        for (int Way = 0; Way < 2; Way++) {
            g_TrelkActiveWalksAtOnce = Way == 1 ? VS_TRUE : VS_FALSE;
            Run("graph(" + std::to_string(Seed) + ")\n"
                "for i, o in ipairs(pool) do _SetName(o, 'pool' .. i) end\n"
                "for i, o in ipairs(fresh) do _SetName(o, 'fresh' .. i) end\n"
                "for i, o in ipairs(roots) do _SetName(o, 'root' .. i) end");
            auto *Realm = (StructOfQZRealmBase *)Named("realm");
            ASSERT_NE(Realm, nullptr);
            unsigned Rand = (unsigned)Seed * 7919u;
            auto rand = [&Rand](unsigned N) {
                Rand = Rand * 1103515245u + 12345u;
                return (Rand >> 8) % N;
            };
            auto named = [this](const std::string &Name) { return XRQ->GetObjectEx(nullptr, Name.c_str()); };
            // Three batches, each of some outputs.
            int Fresh = 1;
            for (int Batch = 0; Batch < 3; Batch++) {
                QZRealmBase_ActiveBatch_Internal(Realm, VS_TRUE);
                for (int Out = 0, Outs = 2 + (int)rand(10); Out < Outs && Fresh <= 40; Out++) {
                    void *Root = named("root" + std::to_string(rand(5) == 0 ? 2 : 1));
                    QZRealmBase_ActiveData_Internal(Realm, Root, nullptr, 0);
                    VS_PARAPKGPTR Sources = Trelk_GetParaPkgInterface(__LINE__);
                    Sources->InsertObject(0, Root);
                    if (rand(3) == 0)
                        Sources->InsertObject(1, named("pool" + std::to_string(1 + rand(16))));
                    QZRealmBase_ActiveData_Internal(Realm, named("fresh" + std::to_string(Fresh++)), Sources, 1);
                    Sources->Release();
                    unsigned Extra = rand(8);
                    if (Extra == 0) {
                        // An object of the graph counts more.
                        QZRealmBase_ActiveData_Internal(Realm, named("pool" + std::to_string(1 + rand(16))), nullptr,
                                                        1 + (VS_INT32)rand(3));
                    } else if (Extra == 1 && Fresh > 2) {
                        // An earlier output gains a source.
                        VS_PARAPKGPTR More = Trelk_GetParaPkgInterface(__LINE__);
                        More->InsertObject(0, named("pool" + std::to_string(1 + rand(16))));
                        QZRealmBase_ActiveData_Internal(Realm, named("fresh" + std::to_string(1 + rand(Fresh - 2))),
                                                        More, 0);
                        More->Release();
                    } else if (Extra == 2 && Fresh > 2) {
                        // An earlier output becomes a source of a plain object.
                        VS_PARAPKGPTR More = Trelk_GetParaPkgInterface(__LINE__);
                        More->InsertObject(0, named("fresh" + std::to_string(1 + rand(Fresh - 2))));
                        QZRealmBase_ActiveData_Internal(Realm, named("pool" + std::to_string(11 + rand(6))), More, 0);
                        More->Release();
                    }
                }
                QZRealmBase_ActiveBatch_Internal(Realm, VS_FALSE);
            }
            Views[Way] = View();
            Run("drop()");
        }
        ASSERT_EQ(Views[0].size(), Views[1].size()) << "seed " << Seed;
        for (size_t i = 0; i < Views[0].size(); i++)
            ASSERT_EQ(Views[0][i], Views[1][i]) << "seed " << Seed << ", record " << i << ": seq "
                                                << std::get<0>(Views[0][i]) << "/" << std::get<0>(Views[1][i])
                                                << " count " << std::get<2>(Views[0][i]) << "/"
                                                << std::get<2>(Views[1][i]);
    }
}

} // namespace
