-- A cell that takes many env data in one cycle, and a long chain: the
-- cell's index of its env data and the runners' notes of changed input must
-- give what a walk of everything would give. Many data go through in stamp
-- order, one step per proc run; a datum whose exclusion is lifted in the
-- middle of the cycle is offered again; a long chain runs each proc once per
-- item and in order; many chains of their own types in one cell, each fed
-- one datum, all run through.
local T = dofile(arg[1] .. "/sched_testlib.lua")

local N = QZDataBase:CreateType("scale.N")
local Mid = QZDataBase:CreateType("scale.Mid")
local Out = QZDataBase:CreateType("scale.Out")

-- Types stay for the module's life: all are made before the count.
local order, seen, refused, runs = {}, {}, nil, {}
local A = T.procType("scale.A", {N}, {Mid}, function(self)
  local d = self:GetInput(0)
  order[#order + 1] = T.value(d)
  self:AddOutputData(Mid(T.value(d)))
  self:AcceptInput(d)
  return 0
end)
local B = T.procType("scale.B", {Mid}, {Out}, function(self)
  local d = self:GetInput(0)
  self:AddOutputData(Out(T.value(d) * 10))
  self:AcceptInput(d)
  return 0
end)
local R = T.procType("scale.R", {N}, {Out}, function(self)
  local d = self:GetInput(0)
  local v = T.value(d)
  seen[#seen + 1] = v
  if v == 1 and refused == nil then
    refused = d
    self:RejectInput(d)
    return 0
  end
  if v == 3 and refused ~= nil then
    -- The refused datum has been passed over by now; it is a candidate
    -- again from here on.
    refused:RemoveExclude(self)
  end
  self:AddOutputData(Out(v))
  self:AcceptInput(d)
  return 0
end)
local P = 40
local chainTypes, In = {}, N
for i = 1, P do
  local Next = i == P and Out or QZDataBase:CreateType("scale.L" .. i)
  chainTypes[i] = T.procType("scale.P" .. i, {In}, {Next}, function(self)
    local d = self:GetInput(0)
    runs[#runs + 1] = i
    self:AddOutputData(Next(T.value(d) + 1))
    self:AcceptInput(d)
    return 0
  end)
  In = Next
end
-- K chains of two procs, each pair with data types of its own.
local K = 150
local wide, wideRuns = {}, {}
for k = 1, K do
  local In, Between = QZDataBase:CreateType("scale.WIn" .. k), QZDataBase:CreateType("scale.WMid" .. k)
  local First = T.procType("scale.WA" .. k, {In}, {Between}, function(self)
    local d = self:GetInput(0)
    self:AddOutputData(Between(T.value(d)))
    self:AcceptInput(d)
    return 0
  end)
  local Second = T.procType("scale.WB" .. k, {Between}, {Out}, function(self)
    local d = self:GetInput(0)
    wideRuns[#wideRuns + 1] = T.value(d)
    self:AddOutputData(Out(T.value(d)))
    self:AcceptInput(d)
    return 0
  end)
  wide[k] = {In = In, First = First, Second = Second}
end

-- J chains whose proc waits for a datum of a second type that never comes:
-- each chain keeps its one waiting runner and makes no second one for its
-- second datum of the first type.
local J = 24
local waiting = {}
for j = 1, J do
  local In, Never = QZDataBase:CreateType("scale.XIn" .. j), QZDataBase:CreateType("scale.XNever" .. j)
  waiting[j] = {In = In, Type = T.procType("scale.X" .. j, {In, Never}, {Out}, function() return 0 end)}
end

-- A root proc with twelve child chains beside its next proc, all passing on
-- what they take; ran lists who ran.
local branch = {ran = {}}
local function passOn(tag, Out, add)
  return function(self)
    local d = self:GetInput(0)
    branch.ran[#branch.ran + 1] = tag
    self:AddOutputData(Out(T.value(d) + add))
    self:AcceptInput(d)
    return 0
  end
end
do
  local Mid, Done = QZDataBase:CreateType("scale.WideMid"), QZDataBase:CreateType("scale.WideDone")
  branch.Item = QZDataBase:CreateType("scale.WideItem")
  branch.Root = T.procType("scale.WideRoot", {branch.Item}, {Mid}, passOn("root", Mid, 0))
  branch.Tail = T.procType("scale.WideTail", {Mid}, {Done}, passOn("tail", Done, 0))
  branch.Leaves = {}
  for i = 1, 12 do
    local Leaf = QZDataBase:CreateType("scale.WideOut" .. i)
    branch.Leaves[i] = T.procType("scale.WideLeaf" .. i, {Mid}, {Leaf}, passOn("leaf" .. i, Leaf, i))
  end
end
-- A split taking 20 data at once into two outputs, and a join taking both.
local src = {n = 20}
do
  local Mid, Sum = QZDataBase:CreateType("scale.SrcMid"), QZDataBase:CreateType("scale.SrcSum")
  src.Item = QZDataBase:CreateType("scale.SrcItem")
  src.Split = T.procType("scale.SrcSplit", {}, {Mid}, function(self)
    local got = self:GetInput(0)
    self:AddOutputData(Mid(1))
    self:AddOutputData(Mid(2))
    for _, d in ipairs(T.items(got)) do self:AcceptInput(d) end
    return 0
  end)
  src.Split:InputFrom(src.n, src.Item)
  src.Join = T.procType("scale.SrcJoin", {}, {Sum}, function(self)
    local got = self:GetInput(0)
    src.out = Sum(0)
    self:AddOutputData(src.out)
    for _, d in ipairs(T.items(got)) do self:AcceptInput(d) end
    return 0
  end)
  src.Join:InputFrom(2, Mid)
end

local before = T.counts()

-- Many data in one cycle: each is taken once, oldest first, and the cycle
-- takes two steps per datum (one per proc) and two more.
do
  local chain = T.chain(A, B)
  local realm, cell = T.realmWith("scale.bulk", chain)
  realm.CreateFrameData = false
  local n = 300
  for i = 1, n do realm:AddEnvData(N(i)) end
  local out = realm:ExecuteForResult()
  T.eq(out:_Count(), n, "every datum came out")
  T.eq(#order, n, "each datum was taken once")
  local inOrder = true
  for i = 1, n do inOrder = inOrder and order[i] == i end
  T.check(inOrder, "the data were taken oldest first")
  T.eq(realm.ScheduleTickCount, 2 * n + 2, "one step per proc run")
  local values = {}
  for _, d in ipairs(T.items(out)) do values[#values + 1] = T.value(d) end
  table.sort(values)
  T.eq(values[1] .. ".." .. values[n], "10.." .. (10 * n), "each output made from its own datum")
  _Free(realm) _Free(cell) _Free(chain)
end

-- A datum the proc refused is not offered again, until its exclusion is
-- lifted: then it is, in the same cycle.
do
  local chain = T.chain(R)
  local realm, cell = T.realmWith("scale.lift", chain)
  realm.CreateFrameData = false
  for i = 1, 4 do realm:AddEnvData(N(i)) end
  realm:ExecuteForResult()
  T.eq(table.concat(seen, ","), "1,2,3,1,4", "the lifted datum came back as the oldest candidate")
  refused = nil
  _Free(realm) _Free(cell) _Free(chain)
end

-- A long chain: every proc runs once per item, in chain order, and the item
-- comes out at the end.
do
  local chain = T.chain(table.unpack(chainTypes))
  local realm, cell = T.realmWith("scale.chain", chain)
  realm.CreateFrameData = false
  realm.InitialLiveCount = P + 10
  for item = 1, 2 do
    runs = {}
    realm:AddEnvData(N(0))
    local out = realm:ExecuteForResult()
    T.eq(#runs, P, "item " .. item .. ": each proc ran once")
    local inOrder = true
    for i = 1, P do inOrder = inOrder and runs[i] == i end
    T.check(inOrder, "item " .. item .. ": the procs ran in chain order")
    T.eq(T.value(out:_Get(0)), P, "item " .. item .. ": the item went through every proc")
  end
  _Free(realm) _Free(cell) _Free(chain)
end

-- Many chains in one cell, each of its own types, all runners alive at
-- once: every chain's second proc runs once, on the value of its own datum.
do
  local chains = {}
  local realm = _New(QZRealmBase)
  local cell = _New(QZCellBase)
  realm.CreateFrameData = false
  for k = 1, K do
    chains[k] = T.chain(wide[k].First, wide[k].Second)
    cell:AddProc(chains[k])
  end
  realm:AddCell(cell)
  for k = 1, K do realm:AddEnvData(wide[k].In(k)) end
  local out = realm:ExecuteForResult()
  T.eq(out:_Count(), K, "every chain's datum came out")
  table.sort(wideRuns)
  local each = #wideRuns == K
  for k = 1, K do each = each and wideRuns[k] == k end
  T.check(each, "every chain's second proc ran once on its own datum")
  _Free(realm) _Free(cell)
  for k = 1, K do _Free(chains[k]) end
end

-- Many chains, each with a runner waiting for a datum that never comes: no
-- chain gets a second runner while its first one waits, over the steps the
-- cell is kept going, so the cell ends with one missing-input report per
-- chain.
do
  local chains = {}
  local realm = _New(QZRealmBase)
  _SetName(realm, "scale.waiting")
  local cell = _New(QZCellBase)
  _SetName(cell, "scale.waiting.cell")
  realm.CreateFrameData = false
  for j = 1, J do
    chains[j] = T.chain(waiting[j].Type)
    cell:AddProc(chains[j])
  end
  local steps = 0
  function cell:OnCellToBeFinish()
    steps = steps + 1
    return steps < 3
  end
  realm:AddCell(cell)
  for j = 1, J do
    realm:AddEnvData(waiting[j].In(j))
    realm:AddEnvData(waiting[j].In(100 + j))
  end
  local msgs = T.during(function() realm:Execute() end)
  local reports = 0
  for _, m in ipairs(msgs) do
    if m:find("needs input", 1, true) then reports = reports + 1 end
  end
  T.eq(reports, J, "one waiting runner per chain")
  realm:ClearEnvData()
  _Free(realm) _Free(cell)
  for j = 1, J do _Free(chains[j]) end
end

-- The root's output makes thirteen procs of the runner current at once: each
-- of them runs once.
do
  local chain, procs = T.chain(branch.Root, branch.Tail)
  for i = 1, 12 do T.check(chain:AddChildProcChain(procs[1], branch.Leaves[i](), nil), "child chain " .. i) end
  local realm, cell = T.realmWith("scale.wide", chain)
  realm:AddEnvData(branch.Item(5))
  local msgs = T.during(function() realm:Execute() end)
  T.eq(#msgs, 0, "no reports: " .. table.concat(msgs, " | "))
  table.sort(branch.ran)
  local want = {"root", "tail"}
  for i = 1, 12 do want[#want + 1] = "leaf" .. i end
  table.sort(want)
  T.eq(table.concat(branch.ran, ","), table.concat(want, ","), "the root, its next proc and every child ran once")
  realm:ClearEnvData()
  _Free(realm) _Free(cell) _Free(chain)
end

-- A run whose inputs come from the chain carries the sources of what it
-- took, each once and in the order taken: two inputs made from the same 20
-- data give those 20, not 40.
do
  local chain = T.chain(src.Split, src.Join)
  local realm, cell = T.realmWith("scale.sources", chain)
  for i = 1, src.n do realm:AddEnvData(src.Item(i)) end
  local msgs = T.during(function() realm:Execute() end)
  T.eq(#msgs, 0, "no reports: " .. table.concat(msgs, " | "))
  T.check(src.out ~= nil, "the join ran")
  local values = {}
  for _, d in ipairs(src.out and T.items(src.out:GetSource()) or {}) do values[#values + 1] = T.value(d) end
  local want = {}
  for i = 1, src.n do want[i] = i end
  T.eq(table.concat(values, ","), table.concat(want, ","), "each source once, in the order taken")
  src.out = nil
  realm:ClearEnvData()
  _Free(realm) _Free(cell) _Free(chain)
end

collectgarbage()
_CollectGarbage()
T.balanced(before, "scale")
T.finish("sched_scale")
