-- The default hand-out with many cells: each datum goes to every queued cell
-- whose procs (or the first procs of its chains) take its type or a type up
-- its class chain, QZDataBase taking all, in queue order, and only to them;
-- the exclude, accept and reject marks of a datum and the realm's rules play
-- no part in it; a realm type that hands out some data itself and then calls
-- the default leaves the rest to it.
local T = dofile(arg[1] .. "/realm_testlib.lua")

local Base = QZDataBase:CreateType("hc.Base")
local Derived = Base:CreateType("hc.Derived")
local Deeper = Derived:CreateType("hc.Deeper")
local Other = QZDataBase:CreateType("hc.Other")
for _, t in ipairs({Base, Derived, Deeper, Other}) do _LockGC(t) end

local function procOf(name, ...)
  local P = QZProcBase:CreateSubType("hc.P." .. name)
  _LockGC(P)
  P:InputFrom(...)
  P.Execute = function(self) self:AcceptInput(self:GetInput(0)) return 0 end
  return P
end

-- The number of env data of each type label a cell holds, as "label=n ...".
local function holds(cell, labels)
  local counts, order = {}, {}
  local env = cell:GetEnvDataQueue()
  for i = 0, env:_Count() - 1 do
    local x = _Class(env:_Get(i))
    local label
    while x ~= nil and label == nil do
      label = labels[_ID(x)]
      x = _Class(x)
    end
    label = label or "?"
    if counts[label] == nil then order[#order + 1] = label end
    counts[label] = (counts[label] or 0) + 1
  end
  table.sort(order)
  local out = {}
  for _, l in ipairs(order) do out[#out + 1] = l .. "=" .. counts[l] end
  return table.concat(out, " ")
end

-- Seventy cells of their own types (more than a word of bits), and among
-- them cells that take Base, Derived, any datum, and a chain whose second
-- proc takes Other (only a chain's first proc counts).
do
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  local own, cells = {}, {}
  local labels = {[_ID(Base)] = "Base", [_ID(Derived)] = "Derived", [_ID(Deeper)] = "Deeper",
                  [_ID(Other)] = "Other"}
  for i = 1, 70 do
    own[i] = QZDataBase:CreateType("hc.Own" .. i)
    _LockGC(own[i])
    labels[_ID(own[i])] = "Own" .. i
    local cell = _New(QZCellBase)
    cell:AddProc(procOf("Own" .. i, own[i])())
    realm:AddCell(cell)
    cells[i] = cell
  end
  local function extra(...)
    local cell = _New(QZCellBase)
    cell:AddProc(...)
    realm:AddCell(cell)
    return cell
  end
  local takesBase = extra(procOf("TakesBase", Base)())
  local takesDerived = extra(procOf("TakesDerived", Derived)())
  local takesAny = extra(procOf("TakesAny", QZDataBase)())
  local chain = _New(QZProcChainBase)
  chain:FromPara(procOf("First", own[70])(), procOf("Second", Other)())
  local secondOther = extra(chain)
  local library = _New(QZCellBase)
  library:AddProc(procOf("InLibrary", Base)())
  realm:AddCellLibrary(library)

  for i = 1, 70, 3 do realm:AddEnvData(own[i](i)) end
  realm:AddEnvData(Base(1), Derived(2), Deeper(3), Other(4))
  -- Marks on a datum's type that the hand-out does not read.
  local marked = Deeper(5)
  marked:AddExclude(procOf("Excluded", Deeper)())
  marked:AddReject(takesBase)
  realm:AddEnvData(marked)
  realm:AddRule(_New(QZRuleBase))
  T.errors()
  realm:OnBeforeExecute()
  T.eq(#T.errors(), 0, "every datum was taken: no report")
  T.eq(realm:GetEnvDataQueue():_Count(), 0, "nothing left in the realm")
  for i = 1, 70 do
    T.eq(holds(cells[i], labels), (i % 3 == 1) and ("Own" .. i .. "=1") or "", "cell of Own" .. i)
  end
  T.eq(holds(takesBase, labels), "Base=1 Deeper=2 Derived=1", "the cell of Base takes every datum of its tree")
  T.eq(holds(takesDerived, labels), "Deeper=2 Derived=1", "the cell of Derived takes its subtree")
  local all = {"Base", "Deeper", "Deeper", "Derived", "Other"}
  for i = 1, 70, 3 do all[#all + 1] = "Own" .. i end
  table.sort(all)
  local want, seen = {}, {}
  for _, l in ipairs(all) do
    if not seen[l] then
      seen[l] = true
      want[#want + 1] = l .. "=" .. (l == "Deeper" and 2 or 1)
    end
  end
  T.eq(holds(takesAny, labels), table.concat(want, " "), "the cell of QZDataBase takes every datum")
  T.eq(holds(secondOther, labels), "Own70=1", "a chain's first proc takes its type, its second proc's Other does not")
  T.eq(holds(library, labels), "", "a library cell takes nothing")
  _Free(realm)
end

-- A realm whose own OnBeforeExecute hands the oldest datum to a cell of its
-- choosing and then calls the default, which hands out the rest.
do
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  local a, b = _New(QZCellBase), _New(QZCellBase)
  a:AddProc(procOf("PickyA", Base)())
  b:AddProc(procOf("PickyB", Base)())
  realm:AddCell(a)
  realm:AddCell(b)
  realm:AddEnvData(Base(1), Derived(2))
  local defaultHandOut = realm.OnBeforeExecute
  local got
  function realm:OnBeforeExecute()
    local env = self:GetEnvDataQueue()
    b:CaptureEnvData(self, env:_Get(0))
    defaultHandOut(self)
    got = holds(a, {[_ID(Base)] = "Base", [_ID(Derived)] = "Derived"}) .. " / " ..
          holds(b, {[_ID(Base)] = "Base", [_ID(Derived)] = "Derived"})
  end
  T.errors()
  realm:Execute()
  T.eq(got, "Derived=1 / Base=1 Derived=1", "the script's pick, then the default's hand-out of the rest")
  T.eq(#T.errors(), 0, "no report")
  _Free(realm)
end

T.finish("realm_handout_cells")
