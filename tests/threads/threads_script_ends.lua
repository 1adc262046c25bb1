-- A script whose thread drives a realm ends while a proc body of that realm
-- still waits in _Yield: the module's shutdown waits for the thread's call
-- to end, the body runs each datum once, the driver frees the realm, nothing
-- is left alive, and the module goes only then. One driver per run, named by
-- the argument: Execute, an ExecuteOnce loop, ExecuteForResult or RunProc;
-- the next argument "async" makes the proc run on a worker.
--
-- With "stepping" after it (and a seed), another realm is left stepping: a
-- thread starts stepping on it, lets it go on a few stops (as the seed
-- draws) and never cancels it. Shutdown ends that stepping, before any
-- class goes, with a report naming the realm.
--   tarvex quel_trelk.so threads_script_ends.lua DIR DRIVER [sync|async] [stepping [SEED]]
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")
local mode, body = arg[2], arg[3] or "sync"
local mainThread = coroutine.running()
local stepping = arg[4] == "stepping"
do
  local seed = math.tointeger(tonumber(arg[5] or "")) or 1
  -- (small seeds alone draw much alike at first)
  math.randomseed(seed * 2654435761, seed)
end

local N = QZDataBase:CreateType("ends.N")
local runs = {}
local started = false
local P = T.procType("ends.P", {N}, {}, function(self)
  started = true
  local n = self:GetInput(0)
  for _ = 1, 25 do _Yield(1) end
  local v = T.value(n)
  runs[v] = (runs[v] or 0) + 1
  self:AcceptInput(n)
  return 0
end)
P.IsAsync = body == "async"

-- A pause inside a module call: a run on demand (on a realm of its own)
-- whose body yields. A thread gives up the locks only there, so shutdown,
-- which waits for the module calls of the script's threads, finds it in one
-- whenever it could run.
local Pause = T.procType("ends.Pause", {N}, {}, function(self)
  _Yield(1)
  self:AcceptInput(self:GetInput(0))
  return 0
end)
local pauser = _New(QZRealmBase)
_LockGC(pauser)

local drivers = {
  Execute = function(realm) realm:Execute() end,
  -- (a step that waits for a worker needs the locks given up between steps;
  -- a bare _Yield there would leave the thread outside the module, where
  -- shutdown can not see that it will come back)
  ExecuteOnce = function(realm)
    while realm:ExecuteOnce() do
      if P.IsAsync then pauser:RunProc(N(0), nil, Pause()) end
    end
  end,
  ExecuteForResult = function(realm) realm:ExecuteForResult() end,
  RunProc = function(realm) realm:RunProc(N(1), nil, P()) realm:RunProc(N(2), nil, P()) end,
}
local drive = assert(drivers[mode], "unknown driver " .. tostring(mode))
local S, Q
if stepping then
  S = QZDataBase:CreateType("ends.S")
  Q = T.procType("ends.Q", {S}, {}, function(self)
    for _ = 1, math.random(0, 3) do _Yield(math.random(0, 1)) end
    self:AcceptInput(self:GetInput(0))
    return 0
  end)
end
local before = T.counts()

-- The realm left stepping, with data of its own; its stepping thread runs
-- bodies that give the locks up too.
local stepRealm
if stepping then
  local cell
  stepRealm, cell = T.realmWith("ends.step", (T.chain(Q)))
  for v = 1, math.random(1, 4) do stepRealm:AddEnvData(S(v)) end
  local target = math.random(2) == 1 and cell or nil
  local continues = math.random(0, 3)
  local on = false
  local stepper = _Thread(function()
    stepRealm:BreakOnProc(target)
    on = true
    for _ = 1, continues do stepRealm:BreakOnProcContinue() end
  end)
  -- The script ends with the stepper's thread done, or with it between its
  -- continues, or (now and then) before it has started stepping: its
  -- BreakOnProc then comes during shutdown and is refused.
  local ending = math.random(4)
  if ending == 1 then
    _Join(stepper)
  elseif ending ~= 4 then
    T.waitFor(function() return on end, 10000)
  end
end

local realm = T.realmWith("ends.realm", (T.chain(P)))
if mode ~= "RunProc" then
  realm:AddEnvData(N(1))
  realm:AddEnvData(N(2))
end

_Thread(function()
  drive(realm)
  local held = realm
  _Free(realm)
  print(string.format("%s: runs 1=%s,2=%s; realm freed %s", mode, tostring(runs[1]), tostring(runs[2]),
                      tostring(not T.alive(held))))
  -- Objects are let go on the main thread only: shutdown's dispatch runs
  -- the count there, after this thread's call has ended. The stepping
  -- thread dispatches too, and a collection there frees nothing: on any
  -- other thread the count waits for a later dispatch.
  local function count()
    if coroutine.running() ~= mainThread then
      _Post(count)
      return
    end
    if stepRealm and T.alive(stepRealm) then _Free(stepRealm) end
    local now = T.counts()
    print(string.format("left: %d objects, %d packages", now.objects - before.objects,
                        now.packages - before.packages))
  end
  _Post(count)
end)
-- The script ends once the first body waits.
while not started do _Yield(1) end
