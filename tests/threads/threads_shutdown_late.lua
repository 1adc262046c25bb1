-- The script ends while a proc body outlasts shutdown's wait for it, and a
-- free callback of shutdown's own frees lets that body go on, into a module
-- whose classes are going. The thread of that body must not step anything
-- more. One case per run, named by the argument:
--
-- "stepping": realm "stuck" is left stepping at a stop before a proc whose
-- body waits; realms "busy1" to "busy3" are left stepping too (one continue
-- each) over a proc that makes a new datum on every run. Shutdown ends every
-- stepping, reports the stuck one once its wait is over, and the stuck
-- thread, let go during the frees, takes no further step.
--
-- "until": realm "stuck" runs ExecuteUntil on a thread of the script, its
-- first body waiting; realms "busy1" to "busy3" run ExecuteUntil too, idle.
-- Shutdown finishes every run, reports the stuck one once its wait is over,
-- and goes on to finish the others whatever their order.
--
-- "driver": a thread of the script runs ExecuteForResult over 12 data whose
-- first body waits; shutdown gives up waiting for that call, and the driver,
-- let go during the frees, takes no further step.
--   tarvex quel_trelk.so threads_shutdown_late.lua DIR stepping|until|driver
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")
local mode = arg[2]

local N = QZDataBase:CreateType("late.N")
local released = false
local started = false
local Waits = T.procType("late.Waits", {N}, {}, function(self)
  started = true
  while not released do _Yield(20) end
  self:AcceptInput(self:GetInput(0))
  return 0
end)

-- Data go before realms at shutdown: the first frees let the body go on.
local D = N(0)
_LockGC(D)
local listener = _New(_Object)
_LockGC(listener)
function listener:OnFreeCallback()
  released = true
  -- The released thread gets the locks while this callback waits.
  for _ = 1, 10 do _Yield(5) end
end
D:RegCallBack(listener)

local function keep(realm)
  _LockGC(realm)
  return realm
end

if mode == "stepping" then
  local stuck = keep(T.realmWith("stuck", (T.chain(Waits))))
  for v = 1, 3 do stuck:AddEnvData(N(v)) end
  local G = QZDataBase:CreateType("late.G")
  local Grow = T.procType("late.Grow", {G}, {G}, function(self)
    local g = self:GetInput(0)
    self:AddOutputData(G(T.value(g) + 1))
    self:AcceptInput(g)
    return 0
  end)
  local busy = {}
  for i = 1, 3 do
    busy[i] = keep(T.realmWith("busy" .. i, (T.chain(Grow))))
    busy[i]:AddEnvData(G(1))
  end
  local stopped = 0
  _Thread(function()
    stuck:BreakOnProc()
    stopped = stopped + 1
  end)
  for i = 1, 3 do
    _Thread(function()
      busy[i]:BreakOnProc()
      busy[i]:BreakOnProcContinue()
      stopped = stopped + 1
    end)
  end
  T.check(T.waitFor(function() return stopped == 4 end, 20000), "every realm stepping")
  print("stepping")
elseif mode == "until" then
  local stuck = keep(T.realmWith("stuck", (T.chain(Waits))))
  stuck.CreateFrameData = false
  stuck:AddEnvData(N(1))
  _Thread(function() stuck:ExecuteUntil(false) end)
  T.check(T.waitFor(function() return started end, 20000), "the stuck body runs")
  -- Each run counts for itself: one run may idle many times before another
  -- has begun.
  local idled = {}
  for i = 1, 3 do
    local busy = keep(T.realmWith("busy" .. i, (T.chain(Waits))))
    function busy:OnIdle() idled[i] = true end
    _Thread(function() busy:ExecuteUntil(false) end)
  end
  T.check(T.waitFor(function() return idled[1] and idled[2] and idled[3] end, 20000), "every run idles")
  print("until")
elseif mode == "driver" then
  local realm = keep(T.realmWith("driven", (T.chain(Waits))))
  for v = 1, 12 do realm:AddEnvData(N(v)) end
  _Thread(function() realm:ExecuteForResult() end)
  T.check(T.waitFor(function() return started end, 20000), "the first body runs")
  print("driving")
else
  error("unknown case " .. tostring(mode))
end
