// The default hand-out of a realm's env data to its cells visits only the
// cells filed under a datum's class chain (and asks the cells bound to a
// value about every datum). Which cell gets which datum, in which order, what
// stays in the realm and every report must be what asking every queued cell
// about every datum gives. Each world runs twice from the same seed on fresh
// objects, once each way, and the two traces must agree.
#include "module_test_util.h"
#include "trelk_realm_internal.h"

#include <string>

namespace {

// A world from a seed: data types in a tree (some cells want a type high up,
// some QZDataBase itself, which takes every datum), proc types whose inputs
// name a type or are bound to a value, cells with chains of them (and cell
// types with inputs of their own), and env data of every type, some of them
// copies of types and two of them types themselves. trace() lists what each queued cell holds, in queue
// order, with the stamp's sequence, what stayed in the realm and the
// reports. Every label is the object's place in the world, not its ID.
const char *const kWorld = R"LUA(
local function lcg(seed)
  local s = seed
  return function(n)
    s = (s * 1103515245 + 12345) % 2147483648
    return s % n + 1
  end
end

-- The label of the object or of the nearest labelled object up its class
-- chain: env data are copies of copies of what the world made.
function nameOf(labels, o)
  while o ~= nil do
    local l = labels[_ID(o)]
    if l then return l end
    o = _Class(o)
  end
  return "?"
end

function world(seed, cellCount)
  runs = (runs or 0) + 1
  local rnd = lcg(seed)
  local prefix = "hw" .. runs .. "."
  local labels, types, values = {}, {}, {}
  local function label(o, name) labels[_ID(o)] = name; return o end
  label(QZDataBase, "QZDataBase")
  for i = 1, 14 do
    local parent = (i <= 3 or rnd(3) == 1) and QZDataBase or types[rnd(#types)]
    types[i] = label(parent:CreateType(prefix .. "T" .. i), "T" .. i)
    _LockGC(types[i])
  end
  for i = 1, 4 do
    values[i] = label(types[rnd(#types)](i), "v" .. i)
    _LockGC(values[i])
  end
  log = {}
  local procTypes = {}
  for i = 1, 16 do
    local P = QZProcBase:CreateSubType(prefix .. "P" .. i)
    _LockGC(P)
    local pick = rnd(10)
    if i >= 15 then
      -- The types that come into the env themselves.
      P:InputFrom(types[i - 2])
    elseif pick == 1 then
      P:InputFrom(QZDataBase)
    elseif pick == 2 then
      P:InputFrom(values[rnd(#values)])
    elseif pick == 3 then
      P:InputFrom(types[rnd(#types)], types[rnd(#types)])
    elseif pick ~= 4 then
      P:InputFrom(types[rnd(#types)])
    end
    local name = "P" .. i
    function P:Execute()
      local d = self:GetInput(0)
      if d ~= nil then
        log[#log + 1] = name .. "<" .. nameOf(labels, d)
        self:AcceptInput(d)
      end
      return 0
    end
    procTypes[i] = P
  end
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  for c = 1, cellCount do
    local cell
    if rnd(8) == 1 then
      local CT = QZCellBase:CreateType(prefix .. "C" .. c)
      _LockGC(CT)
      CT:InputFrom(rnd(4) == 1 and values[rnd(#values)] or types[rnd(#types)])
      realm:AddCell(CT)
      local queued = realm:GetCell()
      cell = queued:_Get(queued:_Count() - 1)
    else
      cell = _New(QZCellBase)
      realm:AddCell(cell)
    end
    for _ = 1, rnd(3) - 1 do
      local chain = _New(QZProcChainBase)
      local procs = {}
      for k = 1, rnd(2) do procs[k] = procTypes[rnd(#procTypes)]() end
      chain:FromPara(table.unpack(procs))
      cell:AddProc(chain)
    end
    label(cell, "c" .. c)
    if rnd(10) == 1 then realm:MoveToCellLibrary(cell) end
  end
  for d = 1, 40 do
    local datum
    if rnd(8) == 1 then
      datum = types[rnd(#types)]
    else
      datum = label(types[rnd(#types)](d), "d" .. d)
    end
    realm:AddEnvData(datum)
  end
  -- Two types themselves in the env: a cell wanting one takes it by its ID.
  realm:CaptureEnvData(types[13], types[14])
  return realm, labels
end

-- Reports in the order made, or sorted when they come from runs whose order
-- in a step goes by IDs.
function trace(realm, labels, sortReports)
  local out = {}
  local cells = realm:GetCell()
  for i = 0, cells:_Count() - 1 do
    local c = cells:_Get(i)
    out[#out + 1] = (labels[_ID(c)] or "?") .. ":"
    local env = c:GetEnvDataQueue()
    for j = 0, env:_Count() - 1 do
      local x = env:_Get(j)
      out[#out + 1] = nameOf(labels, _Class(x)) .. "#" .. tostring(x.SequenceIndex)
    end
  end
  out[#out + 1] = "left:"
  local left = realm:GetEnvDataQueue()
  for j = 0, left:_Count() - 1 do
    local x = left:_Get(j)
    out[#out + 1] = nameOf(labels, x)
  end
  out[#out + 1] = "reports:"
  local e = _Errors()
  -- Type names carry the run's prefix.
  local reports = {}
  for j = 0, e:_Count() - 1 do reports[#reports + 1] = (tostring(e:_Get(j)):gsub("hw%d+%.", "")) end
  if sortReports then table.sort(reports) end
  return table.concat(out, " ") .. " " .. table.concat(reports, " ")
end

-- The hand-out alone, then two whole cycles: the bodies log what they took
-- (the first cycle's hand-out finds the data the cells gave back).
function handOut(seed, cellCount)
  _Errors()
  local realm, labels = world(seed, cellCount)
  realm:OnBeforeExecute()
  local first = trace(realm, labels)
  -- Which proc took which datum; the order of the runs in one step goes
  -- by the runners' IDs, which differ from world to world.
  local cycles = {}
  for c = 1, 2 do
    log = {}
    realm:Execute()
    table.sort(log)
    cycles[c] = table.concat(log, " ")
  end
  cycles = table.concat(cycles, " | ") .. " | " .. trace(realm, labels, true)
  _UnLockGC(realm)
  _Free(realm)
  return first .. " || " .. cycles
end
)LUA";

class HandOutIndex : public trelktest::LoadedModule {
  protected:
    HandOutIndex() : LoadedModule("handout_index") {}
    void TearDown() override {
        g_TrelkHandOutAsksEveryCell = VS_FALSE;
        LoadedModule::TearDown();
    }
    // Runs Call (which leaves its trace in the global "got") both ways and
    // compares the traces.
    void BothWays(const std::string &Call, const std::string &What) {
        g_TrelkHandOutAsksEveryCell = VS_FALSE;
        Run("got = " + Call + "\nindexed = got");
        g_TrelkHandOutAsksEveryCell = VS_TRUE;
        Run("got = " + Call + "\nasked = got");
        g_TrelkHandOutAsksEveryCell = VS_FALSE;
        Run("assert(#asked > 0, 'no trace') if indexed ~= asked then local at = 1 "
            "while indexed:sub(at, at) == asked:sub(at, at) do at = at + 1 end "
            "error('" + What + " differ at ' .. at .. ':\\nindexed: ' .. indexed:sub(math.max(1, at - 300), at + 300) .. "
            "'\\nasked:   ' .. asked:sub(math.max(1, at - 300), at + 300)) end");
    }
};

TEST_F(HandOutIndex, RandomWorldsGetWhatAskingEveryCellGives)
{
    Run(kWorld);
    // Fewer and more than 64 cells, each with several seeds.
    const int CellCounts[] = {1, 5, 30, 70, 150};
    for (int Cells : CellCounts)
        for (int Seed = 1; Seed <= 6; Seed++)
            BothWays("handOut(" + std::to_string(Seed * 7919 + Cells) + ", " + std::to_string(Cells) + ")",
                     "seed " + std::to_string(Seed) + ", " + std::to_string(Cells) + " cells");
}

// Scripts that run in the middle of the hand-out (the Equals hook of a type
// class, asked by a cell whose input is bound to a value of that type) and
// change the cells: every cell after it is then asked again.
const char *const kScripted = R"LUA(
local T = dofile(TRELK_TESTLIB)
V = QZDataBase:CreateType("hs.V")
_LockGC(V)
W = QZDataBase:CreateType("hs.W")
_LockGC(W)
hook = nil
T.scriptedTypeClass(V, function()
  if hook then
    local h = hook
    hook = nil
    h()
  end
  return false
end)
local function procOf(name, input)
  local P = QZProcBase:CreateSubType(name)
  _LockGC(P)
  P:InputFrom(input)
  P.Execute = function(self) self:AcceptInput(self:GetInput(0)) return 0 end
  return P
end
Bound = procOf("hs.Bound", V(_New(_Object)))
TakesV = procOf("hs.TakesV", V)
TakesW = procOf("hs.TakesW", W)
function scripted(action)
  _Errors()
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  local names, cells = {}, {}
  local function cellOf(P, name)
    local c = _New(QZCellBase)
    c:AddProc(P())
    names[_ID(c)] = name
    cells[name] = c
    return c
  end
  realm:AddCell(cellOf(TakesW, "w1"))
  realm:AddCell(cellOf(Bound, "bound"))
  for i = 1, 70 do realm:AddCell(cellOf(i % 2 == 0 and TakesV or TakesW, "c" .. i)) end
  local spare = cellOf(TakesV, "spare")
  _LockGC(spare)
  for i = 1, 3 do
    realm:AddEnvData(W(_New(_Object)))
    realm:AddEnvData(V(_New(_Object)))
  end
  hook = function() action(realm, cells, spare) end
  realm:OnBeforeExecute()
  local out = {}
  local queued = realm:GetCell()
  for i = 0, queued:_Count() - 1 do
    local c = queued:_Get(i)
    local env = c:GetEnvDataQueue()
    out[#out + 1] = (names[_ID(c)] or "?") .. "=" .. env:_Count()
    for j = 0, env:_Count() - 1 do out[#out + 1] = "#" .. tostring(env:_Get(j).SequenceIndex) end
  end
  out[#out + 1] = "left=" .. realm:GetEnvDataQueue():_Count()
  local e = _Errors()
  for j = 0, e:_Count() - 1 do out[#out + 1] = tostring(e:_Get(j)) end
  _UnLockGC(spare)
  _UnLockGC(realm)
  _Free(realm)
  return table.concat(out, " ")
end
)LUA";

struct ScriptedCase {
    const char *Name;
    const char *Action; // function(realm, cells, spare)
};

const ScriptedCase kScriptedCases[] = {
    {"nothing changes", "function() end"},
    {"a later cell now wants V", "function(realm, cells) cells.c3:GetProcChainQueue():_Get(0):GetFirstProc():InputFrom(V) end"},
    {"a later cell wants nothing", "function(realm, cells) cells.c4:GetProcChainQueue():_Get(0):GetFirstProc():InputFrom() end"},
    {"a cell added", "function(realm, cells, spare) realm:AddCell(spare) end"},
    {"a later cell removed", "function(realm, cells) realm:RemoveCell(cells.c10) end"},
    {"a later cell freed", "function(realm, cells) realm:RemoveCell(cells.c6) _Free(cells.c6) end"},
    {"an earlier cell moved to the end", "function(realm, cells) realm:MoveToCellLibrary(cells.w1) "
                                         "realm:MoveToCellQueue(cells.w1) end"},
    {"a report", "function(realm) realm:PrintInfo('from the hook') end"},
};

TEST_F(HandOutIndex, ScriptsDuringTheHandOutChangeWhatLaterCellsGet)
{
    Run(std::string("TRELK_TESTLIB = '") + TRELK_TESTLIB_PATH + "'");
    Run(kScripted);
    for (const ScriptedCase &C : kScriptedCases)
        BothWays(std::string("scripted(") + C.Action + ")", C.Name);
}

} // namespace
