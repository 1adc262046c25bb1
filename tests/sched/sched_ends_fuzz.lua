-- Realms end by themselves: seeded random input declarations over related
-- data types (a general input before a derived one, optional inputs,
-- slaves, request counts), on one to three chains of one or two procs whose
-- bodies accept, reject or leave their input and answer 0, fed one to three
-- data. A runner that could never be given its input once made the realm
-- step for ever; every realm here must end within a few steps, and leave
-- nothing behind (sched_ends_fuzz.lua DIR SEED [ROUNDS]).
local T = dofile(arg[1] .. "/sched_testlib.lua")

local seed = tonumber(arg[2] or "") or 1
local ROUNDS = tonumber(arg[3] or "") or 200
math.randomseed(seed)
local before = T.counts()

local X = QZDataBase:CreateType("ends.X")
local X1 = X:CreateType("ends.X1")
local X2 = X1:CreateType("ends.X2")
local Y = QZDataBase:CreateType("ends.Y")
local types = {X, X1, X2, Y}

-- Each datum of an input once: a single datum or a package of them.
local function eachInput(d, fn)
  if d == nil then return end
  if type(d) == "userdata" and d._Count then
    for k = 0, d:_Count() - 1 do fn(d:_Get(k)) end
  else
    fn(d)
  end
end

for round = 1, ROUNDS do
  local args, text = {}, {}
  for i = 1, math.random(1, 3) do
    local r = math.random()
    local flag = r < 0.2 and "o" or (r < 0.3 and i > 1 and "s") or (r < 0.4 and math.random(0, 2)) or nil
    if flag ~= nil then
      args[#args + 1] = flag
      text[#text + 1] = tostring(flag)
    end
    local t = types[math.random(#types)]
    args[#args + 1] = t
    text[#text + 1] = _Name(t)
  end
  local what = "seed " .. seed .. " round " .. round .. " (" .. table.concat(text, ",") .. ")"
  local P = QZProcBase:CreateSubType("ends.P" .. round)
  T.during(function() P:InputFrom(table.unpack(args)) end)
  if P:GetInputNumber() > 0 then
    local mode = math.random(3)
    P.Execute = function(self)
      if self.Status < 0 then return end
      if mode == 1 then eachInput(self:GetInput(0), function(d) self:AcceptInput(d) end) end
      if mode == 2 then eachInput(self:GetInput(0), function(d) self:RejectInput(d) end) end
      return 0
    end
    local realm = _New(QZRealmBase)
    local cell = _New(QZCellBase)
    local chains = {}
    for c = 1, math.random(1, 3) do
      local procs = {}
      for k = 1, math.random(1, 2) do procs[k] = P() end
      chains[c] = _New(QZProcChainBase)
      chains[c]:FromPara(table.unpack(procs))
      cell:AddProc(chains[c])
    end
    realm:AddCell(cell)
    for d = 1, math.random(1, 3) do realm:AddEnvData(types[math.random(#types)](d)) end
    local steps = 0
    T.during(function()
      repeat steps = steps + 1 until not realm:ExecuteOnce() or steps >= 300
    end)
    T.check(steps < 300, what .. ": the realm ends by itself")
    realm:ClearEnvData()
    _Free(realm)
    _Free(cell)
    for _, c in ipairs(chains) do _Free(c) end
  end
  _Free(P)
end

for _, t in ipairs({X2, X1, X, Y}) do _Free(t) end
T.balanced(before, "ends fuzz")
T.finish("sched_ends_fuzz")
