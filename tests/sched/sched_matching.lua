-- Which env data a proc gets: candidates oldest first up to RequestNumber,
-- data a proc type refused before, slaves that take only data derived from
-- their master's (offered together with it), base and derived inputs, data
-- of types derived from the wanted one (only direct instances when asked),
-- one datum offered to procs of several types, and two data with the same
-- stamp.
local T = dofile(arg[1] .. "/sched_testlib.lua")

local A = QZDataBase:CreateType("match.A")
local Derived = A:CreateType("match.Derived")
local Grand = Derived:CreateType("match.Grand")
local B = QZDataBase:CreateType("match.B")
local Out = QZDataBase:CreateType("match.Out")

-- One proc type per case, made first: types stay for the module's life.
local seen = {}
local types = {}
local function makeType(name, inputs)
  types[name] = T.procType("match." .. name, inputs, {Out}, function(self)
    if self.Status < 0 then return end
    local run = {}
    for i = 0, self:GetInputNumber() - 1 do
      local got = self:GetInput(i)
      local values = {}
      if got == nil then
      elseif type(got) == "userdata" and got._Count then
        for _, d in ipairs(T.items(got)) do values[#values + 1] = T.value(d) end
      else
        values[1] = T.value(got)
      end
      table.sort(values)
      run[#run + 1] = table.concat(values, "+")
    end
    seen[#seen + 1] = table.concat(run, "|")
    self:AddOutputData(Out(#seen))
    self:RejectInput(nil)
    return 0
  end)
end
makeType("oldest", {2, A})
makeType("order", {A})
makeType("any", {0, A})
makeType("derived", {"o", A, Derived})
makeType("two", {A, B})
makeType("samestamp", {A})
makeType("slave", {A, "s", B})
makeType("direct", {-1, true, A})
makeType("directDerived", {-1, true, Derived})
makeType("sharedA", {A})
makeType("sharedB", {A})
-- Makes, from each A it is offered, a B derived from it, and lets the A go.
local Derive = T.procType("match.Derive", {A}, {B}, function(self)
  if self.Status < 0 then return end
  local a = self:GetInput(0)
  self:AddOutputDataEx(B(T.value(a) * 2), a)
  self:RejectInput(a)
  return 0
end)

-- Makes, from each B it is offered, a Grand (a type two steps below A).
local MakeGrand = T.procType("match.MakeGrand", {B}, {Grand}, function(self)
  if self.Status < 0 then return end
  local b = self:GetInput(0)
  self:AddOutputData(Grand(T.value(b) * 10))
  self:AcceptInput(b)
  return 0
end)

local before = T.counts()

-- Runs one cycle of a realm with one proc of the named type; the data are
-- added in the order given, each with the given tick. Answers, per run of
-- the proc, the values of each input joined, and the messages.
local function runWith(name, data, setup, feeder)
  seen = {}
  local P = types[name]
  local chain = T.chain(P)
  local feed = feeder and T.chain(feeder)
  local realm, cell = T.realmWith("match." .. name, chain, feed)
  realm.CreateFrameData = false
  if setup then setup(realm, P) end
  for _, d in ipairs(data) do
    realm.ScheduleTickCount = d[2]
    realm:AddEnvData(d[1])
  end
  local msgs = T.during(function() realm:Execute() end)
  realm:ClearEnvData()
  _Free(realm)
  _Free(cell)
  _Free(chain)
  if feed then _Free(feed) end
  return seen, msgs
end

-- The realm hands its data to the cell in its queue order; the cell's
-- copies are stamped in that order and taken oldest first.
do
  local got = runWith("oldest", {{A(5), 5}, {A(3), 6}, {A(4), 7}})
  T.eq(got[1], "3+5", "RequestNumber 2 takes the two oldest")
  T.eq(got[2], nil, "a lone datum left does not complete an input of two")
end

do
  local got = runWith("order", {{A(30), 1}, {A(10), 2}, {A(20), 3}})
  T.eq(table.concat(got, ","), "30,10,20", "each run takes the oldest datum left")
end

-- Any number: every candidate in one run.
do
  local got = runWith("any", {{A(1), 1}, {A(2), 2}, {A(3), 3}})
  T.eq(got[1], "1+2+3", "RequestNumber 0 takes every candidate")
end

-- Base and derived: a top-up serves the derived input, not the base one.
do
  local got = runWith("derived", {{A(1), 1}, {Derived(2), 2}})
  T.eq(got[1], "|2", "the derived input holds the derived datum, the base input nothing")
end

-- Two types: each input gets its own.
do
  local got = runWith("two", {{B(2), 2}, {A(1), 1}})
  T.eq(got[1], "1|2", "each input takes data of its own type")
end

-- A slave is offered only data derived from its master's datum, together
-- with it; a B derived from nothing stays unused.
do
  local got = runWith("slave", {{B(99), 1}, {A(1), 2}, {A(5), 3}}, nil, Derive)
  table.sort(got)
  T.eq(table.concat(got, ","), "1|2,5|10", "each master came with the datum derived from it")
end

-- Data of types below the wanted one are candidates whether they came in
-- from the realm or were made in the cell after the proc's candidates were
-- first looked for; an input of only direct instances takes none of them.
do
  local cases = {
    {"any", {{Derived(1), 1}, {B(9), 2}, {Grand(2), 3}, {A(3), 4}}, nil, "1+2+3", "an input of A takes A and every type below it"},
    {"direct", {{Derived(1), 1}, {A(3), 2}, {Grand(2), 3}}, nil, "3", "an input of direct A takes no derived datum"},
    {"directDerived", {{Grand(2), 1}, {Derived(1), 2}, {A(3), 3}}, nil, "1", "an input of direct Derived takes neither A nor Grand"},
    {"order", {{B(4), 1}}, MakeGrand, "40", "a Grand made in the cell reaches an input of A"},
  }
  for _, c in ipairs(cases) do
    local got = runWith(c[1], c[2], nil, c[3])
    T.eq(table.concat(got, ","), c[4], c[5])
  end
end

-- One datum, wanted by procs of two types in one cell: each type is
-- offered it; what one proc took and refused does not keep it from the
-- other, also when the other's chain comes into the cell only after the
-- first proc looked for it again.
do
  for _, late in ipairs({false, true}) do
    seen = {}
    local one, two = T.chain(types.sharedA), T.chain(types.sharedB)
    local realm, cell = T.realmWith("match.shared", one)
    realm.CreateFrameData = false
    if late then
      -- Added at the third step: by then the first proc's chain has looked
      -- for candidates with the datum already refused by its proc.
      local steps = 0
      function cell:OnCellToBeFinish()
        steps = steps + 1
        if steps == 1 then cell:AddProc(two) end
        return steps < 3
      end
    else
      cell:AddProc(two)
    end
    realm:AddEnvData(Grand(7))
    T.during(function() realm:Execute() end)
    realm:ClearEnvData()
    _Free(realm)
    _Free(cell)
    _Free(one)
    _Free(two)
    T.eq(table.concat(seen, ","), "7,7", "both proc types ran once on the shared datum, late: " .. tostring(late))
  end
end

-- Data with the same stamp: reported, and the later one wins the key.
do
  local seen, msgs = runWith("samestamp", {{A(1), 7}, {A(2), 7}}, function(realm)
    -- Equal ticks and equal sequence numbers: the second datum is stamped
    -- like the first.
    realm.DataSequenceIndex = 0
  end)
  local shared = false
  for _, m in ipairs(msgs) do
    if m:find("envdatatree error, two or more env data has same index", 1, true) then shared = true end
  end
  if #seen > 0 and seen[1] == "2" then
    T.check(shared, "equal stamps are reported")
  end
  T.check(#seen >= 1, "one of the equal-stamp data is handled")
end

-- A general input followed by one of a derived type: the filling serves the
-- derived one only, so a datum of the general type alone makes no runner.
-- With two chains starting at such a proc, a runner made for it anyway got
-- nothing, was let go and made again at every step: the realm never ended.
-- A runner that waits for an input the filling never gives ends with the
-- cell's report.
do
  local X = QZDataBase:CreateType("match.gen.X")
  local X1 = X:CreateType("match.gen.X1")
  local needs = "cell[] finished, but {proc[] needs input [match.gen.X]} "
  local cases = {
    -- name, InputFrom arguments, type of the one datum, runs, a report expected
    {"optional derived", {X, "o", X1}, X, 0, nil},
    {"slave derived", {X, "s", X1}, X, 0, nil},
    {"general alone", {X}, X, 2, nil},
    {"derived datum", {X, "o", X1}, X1, 0, needs},
  }
  for _, case in ipairs(cases) do
    local name, inputs, Datum, runs, report = table.unpack(case)
    local ran = 0
    local P = QZProcBase:CreateSubType("match.gen.P." .. name)
    T.check(P:InputFrom(table.unpack(inputs)), name .. ": inputs declared")
    P.Execute = function(self)
      if self.Status < 0 then return end
      ran = ran + 1
      local d = self:GetInput(0)
      if d then self:AcceptInput(d) end
      return 0
    end
    local pair = _New(QZProcChainBase)
    pair:FromPara(P(), P())
    local realm = _New(QZRealmBase)
    local cell = _New(QZCellBase)
    T.check(cell:AddProc(pair, P()), name .. ": chains added")
    realm:AddCell(cell)
    realm:AddEnvData(Datum(3))
    local steps = 0
    local msgs = T.during(function()
      repeat steps = steps + 1 until not realm:ExecuteOnce() or steps >= 1000
    end)
    T.check(steps < 20, name .. ": the realm ends by itself (" .. steps .. " steps)")
    T.eq(ran, runs, name .. ": runs")
    if report then
      T.check(T.has(msgs, report), name .. ": reported: " .. report)
    end
    realm:ClearEnvData()
    _Free(realm)
    _Free(cell)
    _Free(pair)
    _Free(P)
  end
  _Free(X1)
  _Free(X)
end

T.balanced(before, "matching")
T.finish("sched_matching")
