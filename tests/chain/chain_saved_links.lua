-- Saved forms whose links lead where no walk may follow them: a next-proc
-- link that loops back through the cells and child chains it is nested in.
-- Every loader refuses them with one report naming the record, and nothing
-- is left alive. A child chain without its end marker (taken off in the
-- saved form, or by a script before the save) loads with every loader, and
-- is copied without the procs of the chain it rejoins.
local T = dofile(arg[1] .. "/../lua/trelk_testlib.lua")

local P = QZDataBase:CreateType("sl_P")
local function ptype(name, ...)
  local t = QZProcBase:CreateSubType(name)
  if select("#", ...) > 0 then t:InputFrom(...) end
  function t:Execute()
    local d = self:GetInput(0)
    if d ~= nil then self:AcceptInput(d) end
    return 0
  end
  return t
end
local Echo, A, B, C, D = ptype("sl_Echo"), ptype("sl_A", P), ptype("sl_B", P), ptype("sl_C", P), ptype("sl_D", P)
local function chainOf(...)
  local c = _New(QZProcChainBase)
  c:FromPara(...)
  return c
end
local function procList(chain) return T.items(chain:ToParaPkg()) end
local setKey, delKey = T.setKey, T.delKey
local function procRec(chainRec, i) return T.get(chainRec, "QZProcBase"):_Get(i) end

local realm = _New(QZRealmBase)
local r = QZRuleBase:CreateType("sl_R")()
_LockGC(realm)
_LockGC(r)

-- [Echo, cell [Echo, cell [Echo]]]: the inner cell's record is made to name
-- the outer cell as its next proc.
local nested = chainOf(Echo())
do
  local mid = chainOf(Echo())
  T.check(mid:Append(chainOf(Echo())), "the inner cell")
  T.check(nested:Append(mid), "the outer cell")
end
-- [a, b, c] with the child chain {d} under a, rejoining at c.
local rejoining = chainOf(A(), B(), C())
T.check(rejoining:AddChildProcChain(procList(rejoining)[1], D(), procList(rejoining)[3]), "the child chain")
_LockGC(nested)
_LockGC(rejoining)

local function outerCell(rec) return procRec(rec, 1) end
local function innerCell(rec) return procRec(T.get(outerCell(rec), "ProcChainQueue"):_Get(0), 1) end
local function childEnd(rec) return procRec(T.get(procRec(rec, 0), "QZProcChild"):_Get(0), 0) end

-- Each case: the chain, how its record is damaged, the report (nil: the
-- record's ObjectID names the proc, read after the damage).
local cases = {
  {"a cell that leads back to the cell holding it", nested,
   function(rec) setKey(innerCell(rec), "QZProcNext", T.get(outerCell(rec), "ObjectID")) end,
   function(rec) return "Load object failed, QZProcNext of QZProc [" .. T.get(innerCell(rec), "ObjectID") ..
                        ":QZCellBase] loops back into a chain it is nested in" end},
  {"a cell that leads back by position", nested,
   function(rec) setKey(innerCell(rec), "QZProcNext", "00000000-0000-0000-0000-000000000001") end,
   function(rec) return "Load object failed, QZProcNext of QZProc [" .. T.get(innerCell(rec), "ObjectID") ..
                        ":QZCellBase] loops back into a chain it is nested in" end},
  {"a child chain that rejoins at its own proc", rejoining,
   function(rec) setKey(childEnd(rec), "QZProcNext", T.get(procRec(rec, 0), "ObjectID")) end,
   function(rec) return "Load object failed, QZProcNext of QZProc [" .. T.get(childEnd(rec), "ObjectID") ..
                        ":sl_D] loops back into a chain it is nested in" end},
}

-- The loaders, each given a form holding the damaged chain record (and the
-- input of a run): the objects they answer and the reports that follow the
-- loader's own.
local loaders = {
  {"LoadObject", "saved", function(pkg) return realm:LoadObject(pkg) end, {}},
  {"a lenient LoadObject", "saved", function(pkg) return realm:LoadObject(pkg, true) end, {}},
  {"RunString", "saved", function(pkg, input) return realm:RunString(input, nil, pkg:_ToJSon()) end,
   {"call RunString failed, no procs can be restore from input string"}},
  {"RunStringEx", "saved", function(pkg, input) return realm:RunStringEx(input, nil, pkg) end,
   {"call RunStringEx failed, no procs can be restore from input ParaPkg"}},
  {"a value list", "list", function(pkg) return r:LoadFromJSonPkg(pkg) end, {}},
}

local function formOf(kind, chain)
  if kind == "saved" then
    local pkg = _Pkg()
    T.check(realm:SaveObject(pkg, chain), "the chain is saved")
    return pkg, T.get(pkg, "ObjectList"):_Get(0)
  end
  local pkg = r:SaveToJSonPkg(_Pkg(chain))
  return pkg, T.get(T.get(pkg, "Value"):_Get(0), "Value")
end

for _, case in ipairs(cases) do
  local what, chain, damage, report = case[1], case[2], case[3], case[4]
  for _, loader in ipairs(loaders) do
    local before = T.counts()
    local pkg, rec = formOf(loader[2], chain)
    damage(rec)
    local expected = {report(rec)}
    for _, more in ipairs(loader[4]) do expected[#expected + 1] = more end
    local got = T.expect_errors(function() return loader[3](pkg) end, expected, what .. ", " .. loader[1])
    T.check(got == nil or got:_Count() == 0, what .. ", " .. loader[1] .. ": nothing is answered")
    got, pkg, rec = nil, nil, nil
    T.balanced(before, what .. ", " .. loader[1])
  end
end

-- Forms that load: the same chains undamaged, and the rejoining chain with
-- its child chain's end marker gone, from the saved form (its rejoin link
-- kept) or taken off by a script before the module saved it (the save then
-- runs on into the chain it rejoined, as the order leads). Each loader
-- takes them without a report; a loaded chain copies, runs and leaves
-- nothing behind.
local kidEnd = procList(_Children(procList(rejoining)[1], "QZProcChild"):_Get(0))[1]
local function unmarked(rec) delKey(childEnd(rec), "ChildEndMarker") end
-- Each form: what, the chain, the damage, whether the marker is off while
-- it is saved, and what the loaded child chain holds: its own procs, and
-- whether its walk rejoins the loaded chain's third proc (nil: the form is
-- undamaged, and the copy is compared with the saved chain).
local forms = {
  {"an undamaged form of nested cells", nested},
  {"an undamaged rejoining form", rejoining},
  {"a saved child chain without its end marker", rejoining, unmarked, false, {1, true}},
  {"a child chain saved after a script took its end marker off", rejoining, nil, true, {2, false}},
}
for _, form in ipairs(forms) do
  local what, chain, damage, markerOff, shape = form[1], form[2], form[3], form[4], form[5]
  for _, loader in ipairs(loaders) do
    local before = T.counts()
    kidEnd.ChildEndMarker = not markerOff
    local pkg, rec = formOf(loader[2], chain)
    kidEnd.ChildEndMarker = true
    if damage then damage(rec) end
    T.errors()
    local loaded = loader[3](pkg, P(1))
    -- A run may give notices of its procs; a load, none.
    for _, text in ipairs(T.errors()) do
      T.check(not text:find("failed"), what .. ", " .. loader[1] .. ": no failure, got {" .. text .. "}")
    end
    if loader[1]:find("RunString") then
      loaded = nil -- a run's outputs (these procs make none)
    elseif T.check(loaded ~= nil and loaded:_Count() == 1, what .. ", " .. loader[1] .. ": the chain loads") then
      local got = loaded:_Get(0)
      if shape then
        local kid = _Children(procList(got)[1], "QZProcChild"):_Get(0)
        local walk = procList(kid)
        T.eq(_Children(kid, "QZProcBase"):_Count(), shape[1], what .. ", " .. loader[1] .. ": its child chain's procs")
        T.eq(walk[#walk] == procList(got)[3], shape[2], what .. ", " .. loader[1] .. ": the child chain rejoins")
        T.eq(walk[#walk].ChildEndMarker, false, what .. ", " .. loader[1] .. ": no end marker")
      end
      local copy = _New(got)
      T.check(copy:Equals(shape and got or chain), what .. ", " .. loader[1] .. ": its copy equals the chain")
      _Free(copy)
      realm:RunProcEx(P(1), nil, got)
      _Free(got)
    end
    loaded, pkg, rec = nil, nil, nil
    _Errors()
    T.balanced(before, what .. ", " .. loader[1] .. ": loaded, copied and run")
  end
end

-- A script takes the end marker off: each copy takes the child chain's own
-- proc only and rejoins the copy of the chain's c, and nothing is left.
kidEnd.ChildEndMarker = false
do
  local before = T.counts()
  for _ = 1, 10 do
    local copy = _New(rejoining)
    local copied = procList(copy)
    T.eq(#copied, 3, "the copy holds the chain's three procs")
    local kid = _Children(copied[1], "QZProcChild"):_Get(0)
    T.eq(_Children(kid, "QZProcBase"):_Count(), 1, "its child chain holds one proc")
    _Free(copy)
  end
  for _ = 1, 3 do realm:RunProcEx(P(1), nil, rejoining) end
  _Errors()
  T.balanced(before, "copies of a child chain without its end marker")
end
kidEnd.ChildEndMarker = true

_UnLockGC(nested)
_UnLockGC(rejoining)
T.finish("chain_saved_links")
