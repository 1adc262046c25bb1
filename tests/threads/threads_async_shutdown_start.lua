-- An asynchronous run asked for while the module shuts down: a free callback
-- that shutdown's frees set off steps a realm whose proc runs on a worker.
-- No worker starts once shutdown has waited for the running ones: the run
-- fails with a report, the datum is not run, and the runner ends normally.
local N = QZDataBase:CreateType("lateasync.N")
local P = QZProcBase:CreateSubType("lateasync.P")
P:InputFrom(N)
P.IsAsync = true
function P:Execute()
  print("the late body ran")
  self:AcceptInput(self:GetInput(0))
  return 0
end
local cell = _New(QZCellBase)
_SetName(cell, "lateasync.cell")
cell:AddProc(P())
local B = _New(QZRealmBase)
_SetName(B, "lateasync.B")
B:AddCell(cell)
B:AddEnvData(N(1))
_LockGC(B)

-- Data go before realms at shutdown: B is still there.
local D = N(2)
_LockGC(D)
local listener = _New(_Object)
_LockGC(listener)
function listener:OnFreeCallback()
  local steps = 0
  while steps < 5 and B:ExecuteOnce() do steps = steps + 1 end
  print("stepped " .. steps .. ", errors " .. B.ErrorCount)
end
D:RegCallBack(listener)
print("ready")
