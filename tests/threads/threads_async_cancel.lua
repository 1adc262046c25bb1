-- An asynchronous run cancelled after its worker was launched and before the
-- worker got the locks (the scheduling thread gives up none meanwhile): a
-- hook of a later step frees the proc, its runner, cell or realm, or resets
-- the realm, or OnLongSuspend kills the proc. What the run held is let go
-- at once, not when the worker next gets the locks: the counts right after
-- the cancel are those after the worker has had its lock release, the body
-- never runs, and nothing is left once the rest is freed.
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")

local N = QZDataBase:CreateType("acancel.N")
local bodies = 0
local P = T.procType("acancel.P", {N}, {}, function(self)
  bodies = bodies + 1
  self:AcceptInput(self:GetInput(0))
  return 0
end)
P.IsAsync = true

-- Name, what the hook does (realm, cell, runner, proc), how the realm is
-- set up for it.
local cases = {
  {"proc freed", function(_, _, _, proc) _Free(proc) end},
  {"runner freed", function(_, _, runner) _Free(runner) end},
  {"cell freed", function(_, cell) _Free(cell) end},
  {"realm freed", function(realm) _Free(realm) end},
  {"realm reset", function(realm) realm:Reset(true) end},
  {"ResetExecuteOnce", function(realm) realm:ResetExecuteOnce(true) end},
  {"killed by OnLongSuspend", nil, function(realm)
    realm.MaxSuspendTickCount = 0
    realm.OnLongSuspend = function() return false end
  end},
}

local before = T.counts()
for _, case in ipairs(cases) do
  local name, cancel, setup = case[1], case[2], case[3]
  bodies = 0
  local realm, cell = T.realmWith("acancel.realm", (T.chain(P)))
  if setup then setup(realm) end
  realm.TraceFlag = true
  local cancelled = false
  -- Called for a suspended proc, i.e. one whose worker is out.
  realm.OnRunnerProcBeforeExecuted = function(self, c, runner, proc, condition)
    if condition ~= 3 or cancelled or cancel == nil then return end
    cancelled = true
    cancel(self, c, runner, proc)
  end
  realm:AddEnvData(N(1))
  -- Steps with no lock given up: the worker waits for the locks throughout.
  for _ = 1, 6 do
    if cancelled or not T.alive(realm) or not realm:ExecuteOnce() then break end
    local t = os.clock()
    while os.clock() - t < 0.002 do end -- time for the suspension limit
  end
  local atOnce = T.counts()
  for _ = 1, 20 do _Yield(2) end
  local later = T.counts()
  T.check(cancelled or cancel == nil, name .. ": the hook ran while the worker was out")
  T.eq(string.format("%d/%d", atOnce.objects, atOnce.packages), string.format("%d/%d", later.objects, later.packages),
       name .. ": objects/packages held right after the cancel, and once the worker had the locks")
  T.eq(bodies, 0, name .. ": the body never ran")
  for _, o in ipairs({realm, cell}) do
    if T.alive(o) then _Free(o) end
  end
end
T.balanced(before, "cancelled asynchronous runs")
T.finish("threads_async_cancel")
