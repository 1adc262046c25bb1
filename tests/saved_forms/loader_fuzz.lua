-- Loader robustness: seeded random mutations of value lists, JSON packages,
-- data records and rule records (as packages and as JSON text) are fed to the
-- readers. Every call must end with a result or a clear refusal (nil), never
-- a crash, and nothing may be left behind once the results are dropped.
-- Saved procs and chains (child chains that rejoin, cells nested in cells)
-- go through every loader with their next-proc links and end markers
-- mutated too, and whatever loads is copied, run, saved and loaded again.
-- The seed is the second argument.
local T = dofile(arg[1] .. "/../lua/trelk_testlib.lua")
local F = dofile(arg[1] .. "/../lua/trelk_fuzzlib.lua")

math.randomseed(tonumber(arg[2] or "") or 20261210)
local ROUNDS = 400
local PROC_ROUNDS = 300

local R = QZRuleBase:CreateType("fz.R")
local r = R()
local P = QZDataBase:CreateType("fz.P")
local Q = QZDataBase:CreateType("fz.Q")
local hasRecord = pcall(function() return _New(P):SaveTo(_Pkg()) end)

local seeds = {}
local buf = _Pkg(nil, 1, 2.5, "s", true, 1 << 40, _Pkg(1, _Pkg("x")), P, P(1, "v"), Q(_Pkg(3)), QZDataBase)
seeds[#seeds + 1] = r:SaveToJSonPkg(buf)
local rule = R()
rule:GetRuleBuf():_Append(3)
rule:GetRuleBuf():_Append(P(2))
local ruleRec = _Pkg()
rule:SaveTo(ruleRec)
seeds[#seeds + 1] = ruleRec
if hasRecord then
  local rec = _Pkg()
  P(1, _Pkg(2), Q(4)):SaveTo(rec)
  seeds[#seeds + 1] = rec
end

local words = {"Type", "Value", "BaseClass", "ClassName", "IsClass", "Signature", "PackageInfo", "QZDataBase",
               "QZProcBase", "QZProcChainBase", "fz.P", "fz.Q", "fz.R", "QZProc", "QZProcChain", ""}
local function randomValue(depth)
  return F.randomValue(depth, words, function() return P end)
end

local function mutate(pkg)
  return F.mutate(pkg, {depth = 6, value = randomValue, words = words, ops = 6})
end

-- Objects a reader made stay reachable only through the results; touch them
-- all so that collection can free them once the results go.
local function touch(v, depth)
  if depth > 8 or v == nil then return end
  if type(v) == "userdata" and v._Count then
    for i = 0, v:_Count() - 1 do touch(v:_Get(i), depth + 1) end
  elseif type(v) == "userdata" and _IsInst(QZDataBase, v) then
    local ok, b = pcall(function() return v:GetDataBuf() end)
    if ok then touch(b, depth + 1) end
  elseif type(v) == "userdata" and _IsInst(QZRuleBase, v) then
    touch(v:GetRuleBuf(), depth + 1)
  end
end

local function feed(input)
  local results = {
    r:LoadFromJSonPkg(input),
    r:LoadFrom(input),
  }
  if hasRecord then results[#results + 1] = QZDataBase:LoadFrom(input) end
  for _, v in pairs(results) do
    T.check(v == nil or type(v) == "userdata", "a reader gives a result or nil")
    touch(v, 0)
  end
end

-- Warm up once so that the baseline holds whatever a first call keeps.
for _, s in ipairs(seeds) do feed(s) end
_Errors()
_CollectGarbage()
local livePackages = T.stat("LivePackages")
local liveObjects = T.stat("LiveObjects")

local refused = 0
for round = 1, ROUNDS do
  local seed = seeds[math.random(#seeds)]
  local m = mutate(seed)
  local before = #T.errors()
  feed(m)
  feed(_Dict("PackageInfo", _Pkg(), "Value", m))
  F.feedMutatedText(seed, feed)
  if round % 50 == 0 then _CollectGarbage() end
end
_Errors()
_CollectGarbage()
T.check(T.stat("LivePackages") <= livePackages,
        "no package is left behind: " .. T.stat("LivePackages") .. " > " .. livePackages)
T.check(T.stat("LiveObjects") <= liveObjects, "no object is left behind: " .. T.stat("LiveObjects") .. " > " .. liveObjects)

-- The readers still work after the sweep.
local again = r:LoadFromJSonPkg(seeds[1])
T.check(again ~= nil and again:_Get(1) == 1, "the value list reader still reads a good list")
again = nil

-- Saved procs and chains -------------------------------------------------------------
-- Proc records name the data types by name, "fz.P": their loaders want the
-- name space "fz".
local space = _New(_Object)
_SetName(space, "fz")
_LockGC(space)
local function ptype(name, input, output)
  local t = QZProcBase:CreateSubType(name)
  if input then t:InputFrom(input) end
  if output then t:OutputFrom(output) end
  function t:Execute()
    local d = self:GetInput(0)
    if d ~= nil then
      if output then self:AddOutputData(output(1)) end
      self:AcceptInput(d)
    end
    return 0
  end
  return t
end
local PA, PB, PC = ptype("fzA", P, Q), ptype("fzB", Q), ptype("fzC")
local function chainOf(...)
  local c = _New(QZProcChainBase)
  c:FromPara(...)
  return c
end
-- a -> b -> c; under a the child chains {c} rejoining at c and {b, c}; under
-- b the child chain {a} rejoining at c.
local pa, pb, pc = PA(), PB(), PC()
local rejoining = chainOf(pa, pb, pc)
rejoining:AddChildProcChain(pa, PC(), pc)
rejoining:AddChildProcChain(pa, chainOf(PB(), PC()), nil)
rejoining:AddChildProcChain(pb, PA(), pc)
-- [c, cell [c, cell [a]]]
local nested = chainOf(PC())
do
  local mid = chainOf(PC())
  mid:Append(chainOf(PA()))
  nested:Append(mid)
end
local realm0 = _New(QZRealmBase)
local procSeeds = {r:SaveToJSonPkg(_Pkg(rejoining, nested)), r:SaveToJSonPkg(_Pkg(pa, 2, nested))}
do
  local saved = _Pkg()
  realm0:SaveObject(saved, rejoining, nested, PB(), P(3))
  procSeeds[#procSeeds + 1] = saved
end
_Free(realm0)
realm0 = nil

local setKey, delKey = T.setKey, T.delKey
local procWords = {"Type", "Value", "ClassName", "ObjectID", "QZProcNext", "QZProcBase", "QZProcChild",
                   "ChildEndMarker", "ProcChainQueue", "InputQueue", "QZProc", "QZCell", "QZProcChain", "fzA", "fzB",
                   "fzC", "QZCellBase", "00000000-0000-0000-0000-000000000001", ""}
-- Edit 7 rewires a proc record of the tree: its next-proc link to another
-- record's ObjectID or to a position, or its end marker set, cleared or
-- removed.
local function mutateLinks(_, _, all)
  local procs, ids = {}, {}
  for _, x in ipairs(all) do
    if x:_IsDict() and x:_FindDict("ClassName") >= 0 and x:_FindDict("Type") >= 0 then
      procs[#procs + 1] = x
      local id = T.get(x, "ObjectID")
      if type(id) == "string" then ids[#ids + 1] = id end
    end
  end
  if #procs == 0 then return end
  local p = procs[math.random(#procs)]
  local k = math.random(1, 5)
  if k == 1 and #ids > 0 then setKey(p, "QZProcNext", ids[math.random(#ids)])
  elseif k == 2 then setKey(p, "QZProcNext", string.format("00000000-0000-0000-0000-%012X", math.random(0, 4)))
  elseif k == 3 then delKey(p, "QZProcNext")
  elseif k == 4 then delKey(p, "ChildEndMarker")
  else setKey(p, "ChildEndMarker", math.random(2) == 1) end
end
local function mutateProcs(pkg)
  local m = F.mutate(pkg, {depth = 16, words = procWords, ops = 7, edit7 = mutateLinks,
                           value = function(depth) return F.randomValue(depth, procWords, function() return P end) end})
  -- Most rounds damage only the links, so that the form still loads.
  if math.random(3) > 1 then
    m = pkg:_Dup()
    for _ = 1, math.random(1, 3) do mutateLinks(nil, nil, F.nodes(m, 16)) end
  end
  return m
end

-- What loaded is copied, run, saved and loaded again, then freed.
local used = 0
local function useProc(realm, o, again)
  used = used + 1
  local copy = _New(o)
  if copy ~= nil then
    touchTree(copy, 0)
    _Free(copy)
  end
  realm:RunProcEx(P(1), nil, o)
  local saved = _Pkg()
  if realm:SaveObject(saved, o) and again then
    local back = realm:LoadObject(saved)
    for i = 0, back:_Count() - 1 do
      local b = back:_Get(i)
      if b ~= nil and _IsInst(QZProcBase, b) or _IsInst(QZProcChainBase, b) then useProc(realm, b, false) end
    end
  end
  r:SaveToJSonPkg(_Pkg(o))
  if T.alive(o) then
    touchTree(o, 0)
    _Free(o)
  end
end
function touchTree(o, depth)
  if depth > 12 or not T.alive(o) then return end
  if _IsInst(QZProcChainBase, o) then
    for _, x in ipairs(T.items(_Children(o, "QZProcBase"))) do touchTree(x, depth + 1) end
  elseif _IsInst(QZProcBase, o) then
    for _, x in ipairs(T.items(_Children(o, "QZProcChild"))) do touchTree(x, depth + 1) end
    if _IsInst(QZCellBase, o) then
      for _, x in ipairs(T.items(_Children(o, "ProcChainQueue"))) do touchTree(x, depth + 1) end
    end
  end
end
local function useAll(realm, v)
  if type(v) ~= "userdata" or not v._Count then return end
  for i = 0, v:_Count() - 1 do
    local o = v:_Get(i)
    if type(o) == "userdata" and (_IsInst(QZProcChainBase, o) or _IsInst(QZProcBase, o)) then useProc(realm, o, true) end
  end
end

local function feedProcs(input)
  local realm = _New(QZRealmBase)
  if input:_FindDict("ObjectList") >= 0 then
    useAll(realm, realm:LoadObject(input))
    useAll(realm, realm:LoadObject(input, true))
    realm:RunStringEx(P(1), nil, input)
    local text = input:_ToJSon()
    if text then realm:RunString(P(1), nil, text) end
  else
    useAll(realm, r:LoadFromJSonPkg(input))
  end
  _Free(realm)
end

for _, s in ipairs(procSeeds) do feedProcs(s) end
_Errors()
_CollectGarbage()
livePackages = T.stat("LivePackages")
liveObjects = T.stat("LiveObjects")
for round = 1, PROC_ROUNDS do
  local s = procSeeds[math.random(#procSeeds)]
  feedProcs(mutateProcs(s))
  if round % 10 == 0 then F.feedMutatedText(s, feedProcs) end
  if round % 25 == 0 then
    _Errors()
    _CollectGarbage()
  end
end
_Errors()
_CollectGarbage()
T.check(T.stat("LivePackages") <= livePackages,
        "no package is left behind by the saved procs: " .. T.stat("LivePackages") .. " > " .. livePackages)
T.check(T.stat("LiveObjects") <= liveObjects,
        "no object is left behind by the saved procs: " .. T.stat("LiveObjects") .. " > " .. liveObjects)
T.eq(T.stat("UnlockAtZero"), 0, "no lock is given back twice")
print("saved procs: " .. PROC_ROUNDS .. " rounds, " .. used .. " procs and chains loaded and used")

T.finish("saved_forms_loader_fuzz")
