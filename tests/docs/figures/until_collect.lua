-- ExecuteUntil fed from a controller thread in batches, with or without
-- _CollectGarbage() on the controller: the guide's figure of what a
-- collection there frees (chapter 12). Prints the items run and the live
-- objects at the end; measure.sh adds the wall time and peak memory.
--   until_collect.lua ITEMS BATCH EVERY   (EVERY: collect after every EVERY batches, 0 never)
local items, batch, every = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])
assert(items and batch and every, "usage: until_collect.lua ITEMS BATCH EVERY")
local N = QZDataBase:CreateType("uc.N")
local Sq = QZDataBase:CreateType("uc.Sq")
local Square = QZProcBase:CreateSubType("uc.Square")
Square:InputFrom(N)
Square:OutputFrom(Sq)
local done = 0
function Square:Execute()
  local n = self:GetInput(0)
  self:AddOutputData(Sq(n[0] * n[0]))
  self:AcceptInput(n)
  done = done + 1
  return 0
end
local cell = _New(QZCellBase)
cell:AddProc(Square())
local realm = _New(QZRealmBase)
realm:AddCell(cell)

local function waitFor(cond, seconds)
  local deadline = os.time() + seconds
  repeat
    if cond() then return true end
    _Yield(1)
  until os.time() > deadline
  return cond()
end

local controller = _Thread(function()
  local suspended = false
  local ok, err = pcall(function()
    assert(waitFor(function() return realm.ExecuteStage == 3 end, 5), "ExecuteUntil did not start")
    local batches = 0
    for first = 1, items, batch do
      realm:SuspendExecuteUntil(true)
      suspended = true
      for i = first, math.min(first + batch - 1, items) do realm:AddEnvData(N(i)) end
      realm:ResumeExecuteUntil()
      suspended = false
      local want = math.min(first + batch - 1, items)
      assert(waitFor(function() return realm.ExecuteStage == 3 and done >= want end, 30), "no answer")
      batches = batches + 1
      if every > 0 and batches % every == 0 then _CollectGarbage() end
    end
  end)
  if suspended then realm:ResumeExecuteUntil() end
  realm:FinishExecuteUntil()
  assert(ok, err)
end)
realm:ExecuteUntil(false)
assert(_Join(controller))
print(string.format("ExecuteUntil: %d items in batches of %d, collected every %d batches: %d run, %d live objects",
                    items, batch, every, done, (function(s) return s:_Get(s:_FindDict("LiveObjects")) end)(_Stats())))
