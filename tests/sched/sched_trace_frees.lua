-- The trace events of a runner step are script calls: with TraceFlag set,
-- "OnRunnerBeforeExecuted" (before the runner's procs are stepped),
-- "OnRunnerProcBeforeExecuted" (just before a body), "OnRunnerProcExecuted"
-- (just after it) and "OnRunnerExecuted" (when the runner ends its step) may
-- free the realm, cell, runner or proc of the step. So may
-- "OnOutputDataToEnv", called whether the realm traces or not when a run's
-- output goes to the cell's environment. The step must end there cleanly: no
-- freed object handed to the host, the body of a freed proc never called,
-- nothing left behind. A realm that does not trace calls none of the trace
-- events, and its run goes straight on.
local T = dofile(arg[1] .. "/sched_testlib.lua")

local Number = QZDataBase:CreateType("tf.Number")
local Out = QZDataBase:CreateType("tf.Out")

local runs, freedProc
local P = T.procType("tf.P", {Number}, {Out}, function(self)
  local d = self:GetInput(0)
  runs = runs + 1
  T.check(freedProc == nil or _ID(self) ~= freedProc, "the body of a freed proc is never called")
  self:AddOutputData(Out(T.value(d) + 1))
  self:AcceptInput(d)
  return 0
end)

local before = T.counts()
local invalid = T.stat("InvalidObjects")

-- Each row: the event, and which object of the run it frees.
local rows = {}
local events = {"OnRunnerBeforeExecuted", "OnRunnerProcBeforeExecuted", "OnRunnerProcExecuted", "OnRunnerExecuted"}
for _, event in ipairs(events) do
  for _, what in ipairs({"proc", "runner", "cell", "realm"}) do
    rows[#rows + 1] = {event, what}
  end
end

-- What a case left alive goes, the realm and cell emptied first.
local function freeLeft(realm, cell, chain)
  for _, o in ipairs({realm, cell}) do
    if T.alive(o) then
      pcall(o.ClearEnvData, o)
      _Free(o)
    end
  end
  if T.alive(chain) then _Free(chain) end
end

for _, row in ipairs(rows) do
  local event, what = table.unpack(row)
  local name = event .. " frees the " .. what
  local chain = T.chain(P)
  local realm, cell = T.realmWith("tf.realm", chain)
  realm.CreateFrameData = false
  realm.TraceFlag = true
  runs, freedProc = 0, nil
  local invalidBefore = T.stat("InvalidObjects")
  local fired = false
  realm[event] = function(self, c, runner, proc, condition)
    -- The event before the body carries the condition 0 for a run.
    if fired or (event == "OnRunnerProcBeforeExecuted" and condition ~= 0) then return end
    fired = true
    -- The runner's events name no proc: the runner's first one is taken.
    if type(proc) ~= "userdata" then proc = _FromID(runner.QZProcStart) end
    local target = ({proc = proc, runner = runner, cell = c, realm = self})[what]
    if what == "proc" then freedProc = _ID(proc) end
    _Free(target)
  end
  cell:AddEnvData(realm, Number(1))
  T.during(function() pcall(realm.Execute, realm) end)
  T.eq(fired, true, name .. ": the event ran")
  if (event == "OnRunnerBeforeExecuted" or event == "OnRunnerProcBeforeExecuted") and what ~= "proc" then
    T.eq(runs, 0, name .. ": the run ends before the body")
  end
  T.eq(T.stat("InvalidObjects"), invalidBefore, name .. ": no freed object handed to the host")
  freeLeft(realm, cell, chain)
end

-- OnOutputDataToEnv frees an object of the run whose output it is handed.
for _, what in ipairs({"proc", "runner", "cell", "realm"}) do
  local name = "OnOutputDataToEnv frees the " .. what
  local chain = T.chain(P)
  local realm, cell = T.realmWith("tf.env", chain)
  realm.CreateFrameData = false
  runs, freedProc = 0, nil
  local invalidBefore = T.stat("InvalidObjects")
  local fired = false
  function realm:OnOutputDataToEnv(c, proc, list)
    if fired then return end
    fired = true
    local target = ({proc = proc, runner = _FromID(proc.RunnerID), cell = c, realm = self})[what]
    _Free(target)
  end
  cell:AddEnvData(realm, Number(1))
  T.during(function() pcall(realm.Execute, realm) end)
  T.eq(fired, true, name .. ": the event ran")
  T.eq(runs, 1, name .. ": the body ran once")
  T.eq(T.stat("InvalidObjects"), invalidBefore, name .. ": no freed object handed to the host")
  freeLeft(realm, cell, chain)
end

-- Without TraceFlag no trace event is called, and the run goes on.
do
  local chain = T.chain(P)
  local realm, cell = T.realmWith("tf.quiet", chain)
  realm.CreateFrameData = false
  runs, freedProc = 0, nil
  local called = 0
  for _, event in ipairs(events) do
    realm[event] = function() called = called + 1 end
  end
  cell:AddEnvData(realm, Number(1))
  T.during(function() realm:Execute() end)
  T.eq(called, 0, "no trace: no event")
  T.eq(runs, 1, "no trace: the body ran once")
  realm:ClearEnvData()
  cell:ClearEnvData()
  _Free(realm)
  _Free(cell)
  _Free(chain)
end

T.eq(T.stat("InvalidObjects"), invalid, "no freed object handed to the host")
T.balanced(before, "trace frees")
T.finish("sched_trace_frees")
