-- The guide's join of two kinds of data by a key (chapter 11, "Joining two
-- kinds of data by a key") at a size: PAIRS orders and payments, the second
-- half of each pair arriving 50 data after the first (orders first for odd
-- ids, payments first for even ones), fed BATCH data per ExecuteForResult,
-- with _CollectGarbage() after every 1,000 halves fed. Prints the pairs joined,
-- their sum and the CPU seconds; measure.sh adds the wall time and peak memory.
--   join_pairs.lua PAIRS BATCH
local pairsWanted, batch = tonumber(arg[1]), tonumber(arg[2])
assert(pairsWanted and batch, "usage: join_pairs.lua PAIRS BATCH")
local Half = QZDataBase:CreateType("join.Half")
local Order = Half:CreateType("join.Order")
local Payment = Half:CreateType("join.Payment")
local Paid = QZDataBase:CreateType("join.Paid")
local Join = QZProcBase:CreateSubType("join.Join")
Join:InputFrom(Half)
Join:OutputFrom(Paid)
local waiting = {}
function Join:Execute()
  local d = self:GetInput(0)
  local id, kind = d[0], d:IsInstance(Order) and "order" or "payment"
  local first = waiting[id]
  if first and first[1] ~= kind then
    waiting[id] = nil
    if kind == "order" then self:AddOutputData(Paid(id, d[1], first[2]))
    else self:AddOutputData(Paid(id, first[2], d[1])) end
  else
    waiting[id] = {kind, d[1]}
  end
  self:AcceptInput(d)
  return 0
end
local Stub = _New(QZRealmStubBase)
function Stub:OnException(level, text)
  if level == 6 and text:find("does not generate any output", 1, true) then return end
  QZRealmStubBase.OnException(self, level, text)
end
local stub = _New(Stub)
_LockGC(stub)
local cell = _New(QZCellBase)
cell:AddProc(Join())
local realm = _New(QZRealmBase)
realm:SetRealmStub(stub)
realm:AddCell(cell)

-- The stream: the first half of pair i at step i, the second at step i + 50.
local LAG = 50
local function half(i, second)
  local orderFirst = i % 2 == 1
  if orderFirst ~= second then return Order(i, "item " .. i) end
  return Payment(i, i % 100 + 0.5)
end
local started, joined, sum, made, sinceCollect = os.clock(), 0, 0, 0, 0
local pending = 0
local function cycle()
  local out = realm:ExecuteForResult()
  for i = 0, out:_Count() - 1 do
    local p = out:_Get(i)
    if p then joined, sum = joined + 1, sum + p[2] end
  end
  made, sinceCollect, pending = made + pending, sinceCollect + pending, 0
  if sinceCollect >= 1000 then _CollectGarbage() sinceCollect = 0 end
end
local function add(d)
  realm:AddEnvData(d)
  pending = pending + 1
  if pending == batch then cycle() end
end
for step = 1, pairsWanted + LAG do
  if step <= pairsWanted then add(half(step, false)) end
  if step > LAG then add(half(step - LAG, true)) end
end
if pending > 0 then cycle() end
print(string.format("join: %d pairs in batches of %d: %d joined, sum %.1f, %d waiting, %.2f s",
                    pairsWanted, batch, joined, sum, next(waiting) and 1 or 0, os.clock() - started))
