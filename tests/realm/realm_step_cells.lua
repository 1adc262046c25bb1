-- A realm step walks its cell queue as it stands, in queue order, and runs
-- the ready cells: the cell after each one is fetched before that cell's
-- step runs, so a cell added at the end while the walk has not passed it is
-- stepped in the same step, and a fetched cell that is moved to the end
-- ends the walk after it. What a cell's body does to the other cells in the
-- middle of a step (frees one, takes one out, adds one, makes one ready,
-- moves one to the end) and to the queue between steps decides which cells
-- run when; the walk the step keeps from step to step must follow every
-- such change. The log names the cells whose procs ran, a "/" between
-- steps.
local T = dofile(arg[1] .. "/realm_testlib.lua")

local N = QZDataBase:CreateType("sc.N")
_LockGC(N)
local log, actions = {}, {}
local procs = {}
local function procOf(name)
  local P = QZProcBase:CreateSubType("sc." .. name)
  _LockGC(P)
  P:InputFrom(N)
  function P:Execute(realm)
    log[#log + 1] = {name, realm.ScheduleTickCount}
    local act = actions[name]
    if act then
      actions[name] = nil
      act(realm)
    end
    self:AcceptInput(self:GetInput(0))
    return 0
  end
  procs[name] = P
  return P
end
for _, name in ipairs({"A", "B", "C", "D", "E"}) do procOf(name) end
-- A proc that leaves no trace in the log.
local Quiet = QZProcBase:CreateSubType("sc.Quiet")
_LockGC(Quiet)
Quiet:InputFrom(N)
function Quiet:Execute()
  self:AcceptInput(self:GetInput(0))
  return 0
end

local cells
local function cellOf(name)
  local c = _New(QZCellBase)
  c:AddProc(procs[name]())
  cells[name] = c
  return c
end

-- The cells that ran, in order, a "/" where a step ends.
function logText()
  local out, tick = {}, nil
  for _, entry in ipairs(log) do
    if tick ~= nil and entry[2] ~= tick then out[#out + 1] = "/" end
    out[#out + 1], tick = entry[1], entry[2]
  end
  return table.concat(out, " ")
end

-- A realm of cells A, B, C (and the spare cells D, E, not queued), one datum
-- for each; the action runs in the body of A (or of the cell named); the
-- log after one Execute.
local function run(action, cycles, where)
  cells = {}
  log = {}
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  for _, name in ipairs({"A", "B", "C"}) do realm:AddCell(cellOf(name)) end
  for _, name in ipairs({"D", "E"}) do _LockGC(cellOf(name)) end
  actions[where or "A"] = action
  for _ = 1, cycles or 1 do
    realm:AddEnvData(N(1))
    realm:Execute()
  end
  actions[where or "A"] = nil
  local out = logText()
  _UnLockGC(cells.D)
  _UnLockGC(cells.E)
  _Free(realm)
  return out
end

local cases = {
  {"nothing", function() end, "A B C"},
  {"a later cell freed", function(realm) realm:RemoveCell(cells.C) _Free(cells.C) end, "A B"},
  -- The fetched cell gone: the walk goes on after the current one.
  {"the next cell freed", function(realm) realm:RemoveCell(cells.B) _Free(cells.B) end, "A C"},
  {"the next cell taken out", function(realm) realm:RemoveCell(cells.B) end, "A C"},
  {"the current and the next cell taken out", function(realm)
     realm:MoveToCellLibrary(cells.A)
     realm:RemoveCell(cells.B)
   end, "A C"},
  -- Both gone, and a cell added: the walk goes on after A, the latest cell
  -- met that is still in the queue.
  {"the current and the next cell out, one added", function(realm)
     realm:MoveToCellLibrary(cells.B)
     realm:RemoveCell(cells.C)
     realm:MoveToCellQueue(cells.D)
     cells.D:AddEnvData(realm, N(2))
   end, "A B D", "B"},
  -- A cell added in the middle of a step is met at the queue's end.
  {"a cell added with a datum", function(realm)
     realm:MoveToCellQueue(cells.D)
     cells.D:AddEnvData(realm, N(2))
   end, "A B C D"},
  {"a cell added with AddCell", function(realm)
     realm:AddCell(cells.D)
     cells.D:AddEnvData(realm, N(2))
   end, "A B C D"},
  -- The last cell adds one: nothing followed it when its step began.
  {"a cell added by the last one", function(realm)
     realm:MoveToCellQueue(cells.D)
     cells.D:AddEnvData(realm, N(2))
   end, "A B C / D", "C"},
  -- Another realm stepped in a body walks its own queue; this one goes on.
  {"another realm run in a body", function()
     local other = _New(QZRealmBase)
     other.CreateFrameData = false
     local c = _New(QZCellBase)
     c:AddProc(Quiet())
     other:AddCell(c)
     other:AddEnvData(N(9))
     other:Execute()
     _Free(other)
   end, "A B C"},
  -- The fetched cell moved to the end: nothing follows it there, so the
  -- walk ends after it and the cell it passed runs in the next step.
  {"the next cell moved to the end", function(realm)
     realm:MoveToCellLibrary(cells.B)
     realm:MoveToCellQueue(cells.B)
   end, "A B / C"},
  {"a later cell moved to the end", function(realm)
     realm:MoveToCellLibrary(cells.C)
     realm:MoveToCellQueue(cells.C)
   end, "A B C"},
  {"a cell added before the last one put back", function(realm)
     realm:MoveToCellLibrary(cells.C)
     realm:MoveToCellQueue(cells.D)
     cells.D:AddEnvData(realm, N(4))
     realm:MoveToCellQueue(cells.C)
   end, "A B D C"},
  -- A cell freed in the middle of the step, another added in its place.
  {"a cell freed and another added", function(realm)
     realm:RemoveCell(cells.B)
     _Free(cells.B)
     realm:MoveToCellQueue(cells.E)
     cells.E:AddEnvData(realm, N(3))
   end, "A C E"},
}
for _, case in ipairs(cases) do
  T.eq(run(case[2], 1, case[4]), case[3], case[1])
end

-- Between cycles: the queue as the first cycle left it.
T.eq(run(function(realm)
  realm:MoveToCellLibrary(cells.A)
  realm:MoveToCellQueue(cells.A)
end, 2), "A B C / B C A", "the first cell moved to the end runs last in the next cycle")
T.eq(run(function(realm)
  realm:RemoveCell(cells.B)
  _Free(cells.B)
  realm:MoveToCellQueue(cells.D)
end, 2), "A C / A C D", "a cell freed and one added run as the queue holds them in the next cycle")

-- A cell taken out between cycles and put back, by each way in, from the
-- first cell's OnCellFinish: it is met at the queue's end, after the cells
-- ahead of it, in the same step. A cell's run ends in the step after its
-- proc ran; the log shows C's end as "c".
for _, putBack in ipairs({"MoveToCellQueue", "AddCell"}) do
  cells, log = {}, {}
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  for _, name in ipairs({"A", "B", "C"}) do realm:AddCell(cellOf(name)) end
  realm:AddEnvData(N(1))
  realm:Execute()
  T.eq(logText(), "A B C", putBack .. ": the first cycle")
  _LockGC(cells.B)
  realm:RemoveCell(cells.B)
  function cells.A:OnCellFinish(r)
    r[putBack](r, cells.B)
    cells.B:AddEnvData(r, N(5))
  end
  function cells.C:OnCellFinish(r) log[#log + 1] = {"c", r.ScheduleTickCount} end
  log = {}
  realm:AddEnvData(N(1))
  realm:Execute()
  T.eq(logText(), "A C / c B", putBack .. ": the cell put back runs after the cells ahead of it")
  _UnLockGC(cells.B)
  _Free(realm)
end

-- A cell whose run has ended, made ready again several steps later by the
-- cell "w", which steps on for six steps: at its fourth it gives the other
-- cell B a datum by one of the ways below. B runs in that step when it
-- follows w in the queue, else in the next one; given a datum alone, it
-- stays out until the next Execute. The log shows w's steps as "w".
local wakes = {
  {"the flag written by a script", function(r, c)
     c:AddEnvData(r, N(2))
     c.IsReady = true
   end},
  {"a datum handed to the cell", function(r) r:EnvDataToCell(N(2)) end},
  {"a datum and no flag", function(r, c) c:AddEnvData(r, N(2)) end},
}
for _, case in ipairs(wakes) do
  for _, wFirst in ipairs({true, false}) do
    cells, log = {}, {}
    local realm = _New(QZRealmBase)
    realm.CreateFrameData = false
    local w = _New(QZCellBase)
    local calls = 0
    function w:Execute(r)
      calls = calls + 1
      log[#log + 1] = {"w", r.ScheduleTickCount}
      if calls == 4 then case[2](r, cells.B) end
      return calls < 6 and 4 or 0
    end
    if wFirst then realm:AddCell(w) end
    realm:AddCell(cellOf("B"))
    if not wFirst then realm:AddCell(w) end
    realm:AddEnvData(N(1))
    realm:Execute()
    local want
    if case[1] == "a datum and no flag" then
      want = wFirst and "w B / w / w / w / w / w" or "B w / w / w / w / w / w"
    else
      want = wFirst and "w B / w / w / w B / w / w" or "B w / w / w / w / B w / w"
    end
    T.eq(logText(), want, case[1] .. (wFirst and ", B after w" or ", B before w"))
    _Free(realm)
  end
end

T.errors()
T.finish("realm_step_cells")
