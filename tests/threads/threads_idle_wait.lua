-- A realm whose cycle only waits (a proc or a cell delayed, a proc suspended,
-- an asynchronous proc's worker out) is not stepped over and over: its driver
-- waits for the earliest due time or for what ends the wait (a worker's
-- return, a resumption from another thread). What runs, and every report,
-- stay as they were; only the count of steps (realm.ScheduleTickCount) tells
-- the difference: a few dozen where a busy driver made hundreds of thousands.
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")

local Number = QZDataBase:CreateType("iw.Number")
local Twice = QZDataBase:CreateType("iw.Twice")

-- A driver waits at most 20 ms without a wake-up: a wait of 300 ms is
-- about 15 steps, 60 leave room for a loaded machine's early wake-ups.
local STEP_BOUND = 60

-- A body that answers first(self) on its first run and finishes on the
-- next one; runs counted.
local function twoRuns(first)
  local k = 0
  return function(self)
    if self.Status < 0 then return 0 end
    local root = self:GetRootLocalBuf()
    if not root:_Get(0) then
      root:_Set(0, true)
      return first(self)
    end
    k = k + 1
    local n = self:GetInput(0)
    self:AddOutputData(Twice(T.value(n) * 2))
    self:AcceptInput(n)
    return 0
  end, function() return k end
end

-- Waits that end by time ----------------------------------------------------
local Cell = QZCellBase:CreateType("iw.DelayedCell")
local cellCalls = 0
function Cell:Execute(realm, cell, runner)
  cellCalls = cellCalls + 1
  if cellCalls == 1 then return self:Continue(300) end
  return 0
end

local cases = {
  {name = "a proc delayed 300 ms", setup = function(realm, cell, P)
     P.Execute = twoRuns(function(self) return self:Continue(300) end)
   end, errors = 0, out = "2", msgs = {}},
  {name = "a cell delayed 300 ms by its own Execute", cell = Cell, setup = function(realm, cell, P)
     cellCalls = 0
     P.Execute = twoRuns(function(self) return 0 end)
   end, errors = 0, out = "", msgs = {}, check = function() T.eq(cellCalls, 2, "the cell's Execute ran twice") end},
  {name = "a proc suspended until its limit kills it", setup = function(realm, cell, P)
     realm.MaxSuspendTickCount = 300
     local asked = 0
     function realm:OnLongSuspend(c, p, ms)
       asked = asked + 1
       T.check(ms > 300, "OnLongSuspend after the limit (" .. tostring(ms) .. " ms)")
       return false
     end
     P.Execute = twoRuns(function(self) return 1 end)
   end, errors = 1, out = "",
   msgs = {"Proc[] runs failed, it suspend too long and may be enter deadloop, and killed by trelk"}},
}
for i, case in ipairs(cases) do
  local P = T.procType("iw.P" .. i, {Number}, {Twice}, function() return 0 end)
  local realm, cell = T.realmWith("iw.realm" .. i, (T.chain(P)))
  if case.cell then
    _Free(cell)
    cell = case.cell()
    T.check(cell:AddProc((T.chain(P))), case.name .. ": chain added")
    realm:AddCell(cell)
  end
  case.setup(realm, cell, P)
  realm.CreateFrameData = false
  realm:AddEnvData(Number(1))
  local t0 = realm.ScheduleTickCount
  local msgs = T.during(function() realm:Execute() end)
  local steps = realm.ScheduleTickCount - t0
  T.check(steps <= STEP_BOUND, case.name .. ": " .. steps .. " steps, at most " .. STEP_BOUND)
  T.eq(realm.ErrorCount, case.errors, case.name .. ": errors")
  T.eq(table.concat(msgs, "\n"), table.concat(case.msgs, "\n"), case.name .. ": reports")
  local out = {}
  for _, d in ipairs(T.items(realm:GetEnvDataQueue(Twice))) do out[#out + 1] = tostring(T.value(d)) end
  T.eq(table.concat(out, ","), case.out, case.name .. ": output")
  if case.check then case.check() end
  _Free(realm)
end

-- ExecuteUntil: a turn whose proc is delayed waits as Execute does ----------
do
  local body, ran = twoRuns(function(self) return self:Continue(300) end)
  local P = T.procType("iw.UntilP", {Number}, {Twice}, body)
  local realm = T.realmWith("iw.until", (T.chain(P)))
  realm:AddEnvData(Number(1))
  local th = _Thread(function()
    T.check(T.waitFor(function() return ran() == 1 and realm.ExecuteStage == 3 end, 5000), "the turn ran and idles")
    realm:FinishExecuteUntil()
  end)
  local t0 = realm.ScheduleTickCount
  realm:ExecuteUntil(false)
  local ok, err = _Join(th)
  T.check(ok, "the controller ended cleanly (" .. tostring(err) .. ")")
  local steps = realm.ScheduleTickCount - t0
  T.check(steps <= STEP_BOUND, "ExecuteUntil: " .. steps .. " steps, at most " .. STEP_BOUND)
  _Free(realm)
end

-- A proc run on demand: the run's own realm waits too. The body reads the
-- steps of the realm it runs in.
do
  local ticks = {}
  local P = T.procType("iw.OnDemand", {Number}, {Twice}, function(self, realm)
    ticks[#ticks + 1] = realm.ScheduleTickCount
    if #ticks == 1 then return self:Continue(300) end
    local n = self:GetInput(0)
    self:AddOutputData(Twice(T.value(n) * 2))
    self:AcceptInput(n)
    return 0
  end)
  local realm = _New(QZRealmBase)
  local result = realm:RunProcEx(Number(21), nil, P())
  T.eq(#ticks, 2, "on demand: the proc ran twice")
  local steps = (ticks[2] or 0) - (ticks[1] or 0)
  T.check(steps <= STEP_BOUND, "on demand: " .. steps .. " steps while delayed, at most " .. STEP_BOUND)
  T.eq(result:_Get(0) and T.value(result:_Get(0)), 42, "on demand: the output")
  _Free(realm)
end

-- Waits that end by a wake-up ------------------------------------------------
-- A suspended proc resumed by another thread: no due time comes first (the
-- limit is a minute away), the resumption ends the wait.
do
  local waiting
  local body, ran = twoRuns(function(self)
    waiting = self
    return 1
  end)
  local P = T.procType("iw.Resumed", {Number}, {Twice}, body)
  local realm = T.realmWith("iw.resumed", (T.chain(P)))
  realm.MaxSuspendTickCount = 60000
  local asked = 0
  function realm:OnLongSuspend() asked = asked + 1 return true end
  realm:AddEnvData(Number(4))
  local th = _Thread(function()
    T.check(T.waitFor(function() return waiting ~= nil end, 5000), "the proc suspended")
    _Yield(200)
    waiting:Resume()
  end)
  local t0 = realm.ScheduleTickCount
  local msgs = T.during(function() realm:Execute() end)
  local ok, err = _Join(th)
  T.check(ok, "the resuming thread ended cleanly (" .. tostring(err) .. ")")
  local steps = realm.ScheduleTickCount - t0
  T.check(steps <= STEP_BOUND, "resumed from a thread: " .. steps .. " steps, at most " .. STEP_BOUND)
  T.eq(ran(), 1, "resumed from a thread: the proc ran on")
  T.eq(asked, 0, "resumed from a thread: no OnLongSuspend")
  T.eq(#msgs, 0, "resumed from a thread: no report")
  _Free(realm)
end

-- Asynchronous procs: the scheduling thread waits for the worker's return
-- instead of stepping until it comes; a synchronous run takes 2 steps.
do
  local A = T.procType("iw.Async", {Number}, {Twice}, function(self)
    if self.Status < 0 then return 0 end
    local t = os.clock()
    while os.clock() - t < 0.0001 do end
    local n = self:GetInput(0)
    self:AddOutputData(Twice(T.value(n) * 2))
    self:AcceptInput(n)
    return 0
  end)
  A.IsAsync = true
  local realm = T.realmWith("iw.async", (T.chain(A)))
  local ITEMS = 40
  local t0, sum = realm.ScheduleTickCount, 0
  for i = 1, ITEMS do
    realm:AddEnvData(Number(i))
    local out = realm:ExecuteForResult()
    sum = sum + (out:_Get(0) and T.value(out:_Get(0)) or 0)
  end
  local perItem = (realm.ScheduleTickCount - t0) / ITEMS
  T.check(perItem <= 10, string.format("asynchronous: %.1f steps per item, at most 10", perItem))
  T.eq(sum, ITEMS * (ITEMS + 1), "asynchronous: every item's output came back")
  T.eq(realm.ErrorCount, 0, "asynchronous: no errors")
  _Free(realm)
end

-- Many items in one cycle: every run leaves its output in the cell, and the
-- chain's last proc then spends one skip per step on its own unclaimed data
-- before it is stepped again. While the proc waits (its worker out, or
-- delayed), spending a skip is all that changes: the driver still waits
-- instead of stepping until the skips or the wait run out. A synchronous,
-- undelayed run takes one step an item; here a run is launched, waited for
-- and picked up (or delayed, waited for and run again): about 3 steps.
do
  local ITEMS = 40
  local cases = {
    {name = "asynchronous", async = true, first = function() return nil end},
    {name = "delayed 20 ms", first = function(self) return self:Continue(20) end},
  }
  for i, case in ipairs(cases) do
    local seen = {}
    local P = T.procType("iw.Many" .. i, {Number}, {Twice}, function(self)
      if self.Status < 0 then return 0 end
      local n = self:GetInput(0)
      local v = T.value(n)
      if not seen[v] then
        seen[v] = true
        local r = case.first(self)
        if r then return r end
      end
      -- The body gives up the locks a while, as a body that waits does.
      _Yield(2)
      self:AddOutputData(Twice(v * 2))
      self:AcceptInput(n)
      return 0
    end)
    P.IsAsync = case.async or false
    local realm = T.realmWith("iw.many" .. i, (T.chain(P)))
    realm.CreateFrameData = false
    for v = 1, ITEMS do realm:AddEnvData(Number(v)) end
    local t0 = realm.ScheduleTickCount
    local msgs = T.during(function() realm:Execute() end)
    local perItem = (realm.ScheduleTickCount - t0) / ITEMS
    T.check(perItem <= 6, string.format("%s, %d items in one cycle: %.1f steps per item, at most 6", case.name,
                                        ITEMS, perItem))
    local out = {}
    for _, d in ipairs(T.items(realm:GetEnvDataQueue(Twice))) do out[#out + 1] = T.value(d) end
    local want = {}
    for v = 1, ITEMS do want[v] = v * 2 end
    T.eq(table.concat(out, ","), table.concat(want, ","), case.name .. ": every output, in order")
    T.eq(#msgs, 0, case.name .. ": no report")
    T.eq(realm.ErrorCount, 0, case.name .. ": no errors")
    _Free(realm)
  end
end

T.finish("threads_idle_wait")
