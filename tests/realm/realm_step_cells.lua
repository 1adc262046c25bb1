-- A realm step visits the cells its queue held when the step began, in
-- queue order, and runs the ready ones. What a cell's body does to the other
-- cells in the middle of a step (frees one, takes one out, adds one, makes
-- one ready, moves one to the end) and to the queue between steps decides
-- which cells run when; the walk the step keeps from step to step must
-- follow every such change.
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
    log[#log + 1] = name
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

local cells
local function cellOf(name)
  local c = _New(QZCellBase)
  c:AddProc(procs[name]())
  cells[name] = c
  return c
end

-- A realm of cells A, B, C (and the spare cells D, E, not queued), one datum
-- for each; the action runs in A's body; the log after one Execute.
local function run(action, cycles)
  cells = {}
  log = {}
  local realm = _New(QZRealmBase)
  realm.CreateFrameData = false
  for _, name in ipairs({"A", "B", "C"}) do realm:AddCell(cellOf(name)) end
  for _, name in ipairs({"D", "E"}) do _LockGC(cellOf(name)) end
  actions.A = action
  for _ = 1, cycles or 1 do
    realm:AddEnvData(N(1))
    realm:Execute()
  end
  actions.A = nil
  local out = table.concat(log, " ")
  _UnLockGC(cells.D)
  _UnLockGC(cells.E)
  _Free(realm)
  return out
end

local cases = {
  {"nothing", function() end, "A B C"},
  {"a later cell freed", function(realm) realm:RemoveCell(cells.C) _Free(cells.C) end, "A B"},
  {"the next cell freed", function(realm) realm:RemoveCell(cells.B) _Free(cells.B) end, "A C"},
  {"a later cell taken out", function(realm) realm:RemoveCell(cells.B) end, "A C"},
  -- A cell added in the middle of a step waits for the next one.
  {"a cell added with a datum", function(realm)
     realm:MoveToCellQueue(cells.D)
     cells.D:AddEnvData(realm, N(2))
   end, "A B C D"},
  -- Moved to the end of the queue and back in it: still in the queue, so it
  -- runs in its old place in this step.
  {"a later cell moved to the end", function(realm)
     realm:MoveToCellLibrary(cells.B)
     realm:MoveToCellQueue(cells.B)
   end, "A B C"},
  -- The last cell taken out and put back behind a new one: the queue still
  -- ends with it, and the new cell runs in the next step all the same.
  {"a cell added before the last one put back", function(realm)
     realm:MoveToCellLibrary(cells.C)
     realm:MoveToCellQueue(cells.D)
     cells.D:AddEnvData(realm, N(4))
     realm:MoveToCellQueue(cells.C)
   end, "A B C D"},
  -- A cell freed in the middle of the step, another added in its place.
  {"a cell freed and another added", function(realm)
     realm:RemoveCell(cells.B)
     _Free(cells.B)
     realm:MoveToCellQueue(cells.E)
     cells.E:AddEnvData(realm, N(3))
   end, "A C E"},
}
for _, case in ipairs(cases) do
  T.eq(run(case[2]), case[3], case[1])
end

-- Between cycles: the queue as the first cycle left it.
T.eq(run(function(realm)
  realm:MoveToCellLibrary(cells.A)
  realm:MoveToCellQueue(cells.A)
end, 2), "A B C B C A", "the first cell moved to the end runs last in the next cycle")
T.eq(run(function(realm)
  realm:RemoveCell(cells.B)
  _Free(cells.B)
  realm:MoveToCellQueue(cells.D)
end, 2), "A C A C D", "a cell freed and one added run as the queue holds them in the next cycle")

T.errors()
T.finish("realm_step_cells")
