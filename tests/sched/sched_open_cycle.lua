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
-- ExecuteUntil's first turn finishes the open cycle; another thread finishes
-- the run once it idles.
local function executeUntil(realm)
  local th = _Thread(function()
    T.check(T.waitFor(function() return realm.ExecuteStage == 3 end, 3000), "ExecuteUntil idles")
    realm:FinishExecuteUntil()
  end)
  realm:ExecuteUntil(false)
  local ok, err = _Join(th)
  T.check(ok, "the finishing thread ended cleanly (" .. tostring(err) .. ")")
end

-- Name, call, and whether the rejected datum waits in the realm afterwards.
local finishes = {
  {"Execute", function(realm) realm:Execute() end, true},
  {"ExecuteForResult", function(realm) realm:ExecuteForResult() end, false},
  {"ExecuteOnce", function(realm) while realm:ExecuteOnce() do end end, true},
  {"ExecuteUntil", executeUntil, false},
}

for _, open in ipairs(opens) do
  for _, finish in ipairs(finishes) do
    local name = open[1] .. ", finished by " .. finish[1]
    local before = T.counts()
    do
      runs = {reject = 0, slow = 0}
      local realm = _New(QZRealmBase)
      realm.CreateFrameData = false
      local a, b = _New(QZCellBase), _New(QZCellBase)
      a:AddProc(Reject())
      b:AddProc(Slow())
      realm:AddCell(a)
      realm:AddCell(b)
      local rejected = N(1)
      realm:AddEnvData(rejected, W(2))
      open[2](realm, b)
      T.eq(realm.ExecuteStage, 1, name .. ": the cycle is open")
      T.eq(a.IsReady, false, name .. ": a has finished")
      T.eq(runs.reject, 1, name .. ": the rejected datum ran in the first step")
      T.eq(runs.slow, 2, name .. ": the slow datum ran in both steps")
      finish[2](realm)
      T.eq(runs.reject, 1, name .. ": the rejected datum ran once")
      T.eq(runs.slow, 4, name .. ": the slow datum ran as its answers say")
      local env = realm:GetEnvDataQueue()
      if finish[3] then
        T.eq(env:_Count(), 1, name .. ": one datum waits in the realm")
        T.eq(env:_Count() == 1 and env:_Get(0):GetDataBuf():_Get(0), 1, name .. ": the rejected one")
      else
        T.eq(env:_Count(), 0, name .. ": the realm's environment is empty")
      end
      _Free(realm)
    end
    T.errors()
    T.balanced(before, name)
  end
end

T.finish("sched_open_cycle")
