-- Stepping on a realm that another thread frees: three threads start
-- stepping, continue it and cancel it, twice each, while a fourth frees the
-- realm. A stepping thread that gets the locks only after its realm went
-- touches nothing of it, ends and lets go of itself; nothing waits for ever,
-- the host never sees a freed object handed to it, and nothing is left.
--   tarvex quel_trelk.so threads_stepping_freed.lua DIR [TRIES]
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")
local TRIES = math.tointeger(tonumber(arg[2] or "")) or 150

local N = QZDataBase:CreateType("stfree.N")
local P = T.procType("stfree.P", {N}, {}, function(self)
  _Yield(0)
  self:AcceptInput(self:GetInput(0))
  return 0
end)
local before = T.counts()
local invalid = T.stat("InvalidObjects")

for try = 1, TRIES do
  local realm = T.realmWith("stfree.realm", (T.chain(P)))
  realm:AddEnvData(N(try))
  realm:AddEnvData(N(try + 1))
  local calls = {
    function() realm:BreakOnProc() end,
    function() realm:BreakOnProcContinue() end,
    function() realm:CancelBreakOnProc() end,
  }
  local threads = {}
  for k, call in ipairs(calls) do
    threads[k] = _Thread(function()
      for _ = 1, 2 do
        if T.alive(realm) then call() end
        _Yield(0)
      end
    end)
  end
  -- The free comes at another point of the mix each time.
  local freer = _Thread(function()
    for _ = 1, try % 4 do _Yield(0) end
    _Free(realm)
  end)
  for _, th in ipairs(threads) do
    local ok, err = _Join(th)
    T.check(ok, "try " .. try .. ": a stepping call ended cleanly (" .. tostring(err) .. ")")
  end
  _Join(freer)
  T.errors()
end

-- Stepping threads that found their realm gone end by themselves.
for _ = 1, 20 do _Yield(5) end
T.eq(T.stat("InvalidObjects") - invalid, 0, "no freed realm was handed to the host")
T.balanced(before, "stepping on a freed realm")
T.eq(T.stat("LockViolations"), 0, "every lock taken and given back in order, none kept by an ended thread")
_Free(P)
T.finish("threads_stepping_freed")
