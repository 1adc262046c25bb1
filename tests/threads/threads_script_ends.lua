-- A script whose thread drives a realm ends while a proc body of that realm
-- still waits in _Yield: the module's shutdown waits for the thread's call
-- to end, the body runs each datum once, the driver frees the realm, nothing
-- is left alive, and the module goes only then. One driver per run, named by
-- the argument: Execute, an ExecuteOnce loop, ExecuteForResult or RunProc;
-- the next argument "async" makes the proc run on a worker.
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")
local mode, body = arg[2], arg[3] or "sync"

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

local drivers = {
  Execute = function(realm) realm:Execute() end,
  -- (a step that waits for a worker needs the locks given up between steps;
  -- the thread is then outside the module between them, and shutdown's
  -- wait for workers covers the body)
  ExecuteOnce = function(realm)
    while realm:ExecuteOnce() do
      if P.IsAsync then _Yield(1) end
    end
  end,
  ExecuteForResult = function(realm) realm:ExecuteForResult() end,
  RunProc = function(realm) realm:RunProc(N(1), nil, P()) realm:RunProc(N(2), nil, P()) end,
}
local drive = assert(drivers[mode], "unknown driver " .. tostring(mode))
local before = T.counts()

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
  -- the count there, after this thread's call has ended.
  _Post(function()
    local now = T.counts()
    print(string.format("left: %d objects, %d packages", now.objects - before.objects,
                        now.packages - before.packages))
  end)
end)
-- The script ends once the first body waits.
while not started do _Yield(1) end
