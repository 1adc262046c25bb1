-- A cycle left open and then run to its end by another call. Cell a's proc
-- rejects its datum: a finishes in the first step and hands the datum back
-- to the realm. Cell b's proc answers 4 three times before it takes its
-- datum, so the cycle is still open after two steps: left so by ExecuteOnce
-- steps, or by stepping cancelled at b's second stop (the stepping thread
-- ends the step it is in). Whatever call finishes the cycle, a stays
-- finished: the rejected datum runs once, b's datum four times, and the
-- rejected datum waits in the realm for the next cycle (frame data off),
-- unless the call empties the realm's environment at its end
-- (ExecuteForResult, and ExecuteUntil when it is finished).
-- A datum given while the cycle is open (a late one) was never handed out by
-- it: it does not run in that cycle, and it is not lost either. It waits in
-- the realm for the next cycle; ExecuteForResult leaves it there rather than
-- empty it with the data its cycle had, and ExecuteUntil keeps it while it
-- idles (its finish releases the environment, late datum and all).
local T = dofile(arg[1] .. "/sched_testlib.lua")

local N = QZDataBase:CreateType("opencycle.N")
local W = QZDataBase:CreateType("opencycle.W")
local runs = {}
local Reject = T.procType("opencycle.Reject", {N}, {}, function(self)
  runs.reject = runs.reject + 1
  self:RejectInput(self:GetInput(0))
  return 0
end)
local Slow = T.procType("opencycle.Slow", {W}, {}, function(self)
  runs.slow = runs.slow + 1
  if runs.slow < 4 then return 4 end
  self:AcceptInput(self:GetInput(0))
  return 0
end)

-- A realm without frame data of two cells a and b, each running a proc of
-- the type given.
local function twoCells(A, B)
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  local a, b = _New(QZCellBase), _New(QZCellBase)
  a:AddProc(A())
  b:AddProc(B())
  realm:AddCell(a)
  realm:AddCell(b)
  return realm, a, b
end

-- Two steps: a finishes in the second.
local opens = {
  {"ExecuteOnce steps", function(realm)
    realm:ExecuteOnce()
    realm:ExecuteOnce()
  end},
  {"stepping cancelled", function(realm, b)
    realm:BreakOnProc(b)
    T.eq(realm:BreakOnProcContinue(), true, "stepping goes on to b's next stop")
    realm:CancelBreakOnProc()
  end},
}
-- The first values of the data waiting in the realm, in queue order.
local function waiting(realm)
  local env, values = realm:GetEnvDataQueue(), {}
  for i = 0, env:_Count() - 1 do values[#values + 1] = tostring(T.value(env:_Get(i))) end
  return table.concat(values, " ")
end

-- ExecuteUntil's first turn finishes the open cycle; another thread finishes
-- the run once it idles. What waits in the realm while it idles is noted.
local function executeUntil(realm, seen)
  local th = _Thread(function()
    T.check(T.waitFor(function() return realm.ExecuteStage == 3 end, 3000), "ExecuteUntil idles")
    seen.idle = waiting(realm)
    realm:FinishExecuteUntil()
  end)
  realm:ExecuteUntil(false)
  local ok, err = _Join(th)
  T.check(ok, "the finishing thread ended cleanly (" .. tostring(err) .. ")")
end

-- ExecuteForResult's package: a cycle that added no data answers one empty
-- item.
local function forResult(realm, seen)
  local r = realm:ExecuteForResult()
  seen.result = r:_Count() == 1 and r:_Get(0) == nil and "one empty item" or "count " .. r:_Count()
end

-- Name, call, what waits in the realm afterwards without and with a late
-- datum (first values), and what ExecuteUntil's idling holds with one.
local finishes = {
  {"Execute", function(realm) realm:Execute() end, "1", "1 3"},
  {"ExecuteForResult", forResult, "", "3"},
  {"ExecuteOnce", function(realm) while realm:ExecuteOnce() do end end, "1", "1 3"},
  {"ExecuteUntil", executeUntil, "", "", "1 3"},
}

for _, open in ipairs(opens) do
  for _, finish in ipairs(finishes) do
    for _, late in ipairs({false, true}) do
      local name = open[1] .. ", finished by " .. finish[1] .. (late and ", a late datum" or "")
      local before = T.counts()
      do
        runs = {reject = 0, slow = 0}
        local realm, a, b = twoCells(Reject, Slow)
        local rejected = N(1)
        realm:AddEnvData(rejected, W(2))
        open[2](realm, b)
        T.eq(realm.ExecuteStage, 1, name .. ": the cycle is open")
        T.eq(a.IsReady, false, name .. ": a has finished")
        T.eq(runs.reject, 1, name .. ": the rejected datum ran in the first step")
        T.eq(runs.slow, 2, name .. ": the slow datum ran in both steps")
        if late then realm:AddEnvData(N(3)) end
        local seen = {}
        finish[2](realm, seen)
        T.eq(runs.reject, 1, name .. ": the rejected datum ran once, the late one not in this cycle")
        T.eq(runs.slow, 4, name .. ": the slow datum ran as its answers say")
        T.eq(waiting(realm), late and finish[4] or finish[3], name .. ": what waits in the realm")
        if finish[5] and late then
          T.eq(seen.idle, finish[5], name .. ": what waits in the realm while it idles")
        end
        if finish[2] == forResult then
          T.eq(seen.result, "one empty item", name .. ": the cycle added no data")
        end
        _Free(realm)
      end
      T.errors()
      T.balanced(before, name)
    end
  end
end

-- ExecuteForResult's result is what arrives while it runs. On a cycle left
-- open by ExecuteOnce steps, an output its cells made before the call was in
-- the realm when it was called, like a late datum: both wait in the realm,
-- and the output made during the call is the result.
do
  local M = QZDataBase:CreateType("opencycle.M")
  local made = 0
  local Make = T.procType("opencycle.Make", {N}, {M}, function(self)
    local v = T.value(self:GetInput(0))
    self:AcceptInput(self:GetInput(0))
    made = made + 1
    self:AddOutputData(M(10 + v))
    return 0
  end)
  local slow = 0
  local SlowMaker = T.procType("opencycle.SlowMaker", {W}, {M}, function(self)
    slow = slow + 1
    if slow < 4 then return 4 end
    local v = T.value(self:GetInput(0))
    self:AcceptInput(self:GetInput(0))
    self:AddOutputData(M(10 + v))
    return 0
  end)
  local before = T.counts()
  do
    local realm = twoCells(Make, SlowMaker)
    realm:AddEnvData(N(1), W(2))
    realm:ExecuteOnce()
    realm:ExecuteOnce()
    T.eq(waiting(realm), "11", "outputs: a's output is in the realm, the cycle open")
    realm:AddEnvData(N(3))
    local r = realm:ExecuteForResult()
    T.eq(made, 1, "outputs: a ran once, the late datum not in this cycle")
    T.eq(r:_Count() == 1 and T.value(r:_Get(0)), 12, "outputs: the result is b's output, made during the call")
    T.eq(waiting(realm), "11 3", "outputs: a's output and the late datum wait in the realm")
    r = realm:ExecuteForResult()
    T.eq(made, 2, "outputs: the next cycle runs the late datum")
    T.eq(r:_Count() == 1 and T.value(r:_Get(0)), 13, "outputs: its output is the next result")
    T.eq(waiting(realm), "", "outputs: and the realm's environment is empty")
    _Free(realm)
  end
  T.errors()
  T.balanced(before, "outputs")
end

T.finish("sched_open_cycle")
