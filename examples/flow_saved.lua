-- A flow saved in one process and run in another:
--   ./run.sh examples/flow_saved.lua save FILE   builds the flow, runs it and saves it to FILE
--   ./run.sh examples/flow_saved.lua load FILE   loads it from FILE and runs it the same
-- Both print the same outputs.
local mode, file = arg[1], arg[2]
assert((mode == "save" or mode == "load") and file, "usage: flow_saved.lua save|load FILE")

-- In both processes: a saved record names its types and does not carry
-- them, so the types and their bodies are defined again, and the name
-- space object that the dotted names ("flow.Clean") start from.
local flow = _New(_Object)
_SetName(flow, "flow")
_LockGC(flow)
local Reading = QZDataBase:CreateType("flow.Reading")
local Kept = QZDataBase:CreateType("flow.Kept")
local Scaled = QZDataBase:CreateType("flow.Scaled")
local Limit = QZRuleBase:CreateType("flow.Limit")
local Clean = QZProcBase:CreateSubType("flow.Clean")
Clean:InputFrom(Reading)
Clean:OutputFrom(Kept)
function Clean:Execute(realm)
  local r = self:GetInput(0)
  local limit = realm:GetRule(Limit):_Get(0):GetRuleBuf():_Get(0)   -- the realm's rule
  self:AddOutputData(Kept(math.min(r[0], limit)))
  self:AcceptInput(r)
  return 0
end
local Scale = QZProcBase:CreateSubType("flow.Scale")
Scale:InputFrom(Kept)
Scale:OutputFrom(Scaled)
function Scale:Execute()
  local k = self:GetInput(0)
  self:AddOutputData(Scaled(k[0] * 10))
  self:AcceptInput(k)
  return 0
end

local realm = _New(QZRealmBase)
if mode == "save" then
  local rule = Limit()
  rule:GetRuleBuf():_Append(50)
  local chain = _New(QZProcChainBase)
  chain:FromPara(Clean(), Scale())
  local cell = _New(QZCellBase)
  cell:AddProc(chain)
  realm:AddCell(cell)
  realm:AddRule(rule)
  local saved = _Pkg()
  assert(realm:SaveObject(saved, cell, rule), "the flow was not saved")   -- the package first
  local f = assert(io.open(file, "w"))
  f:write(saved:_ToJSon())
  f:close()
else
  local saved = _Pkg()
  local f = assert(io.open(file))
  assert(saved:_FromJSon(f:read("a")), "the file holds no saved flow")
  f:close()
  local objects = realm:LoadObject(saved)   -- a cell and a rule, in saved order
  assert(objects:_Count() == 2, "the saved flow did not load")
  realm:AddCell(objects:_Get(0))
  -- The realm's rule queue is not part of the saved cell: put the loaded
  -- rule back (a datum's rule with SetRuleAttach, a chain's with AddProcEx).
  realm:AddRule(objects:_Get(1))
end

realm:AddEnvData(Reading(12), Reading(70), Reading(31))
local out = realm:ExecuteForResult()
local values = {}
for i = 0, out:_Count() - 1 do values[#values + 1] = out:_Get(i)[0] end
print(mode .. ": " .. table.concat(values, " ") .. ", errors " .. realm.ErrorCount)
