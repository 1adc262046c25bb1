-- Orders fed in batches through a one-proc cell with ExecuteForResult, with
-- _CollectGarbage() after every EVERY batches (0: never): the guide's
-- figures on when to collect (chapter 11, "Collecting between batches").
-- With HELD 1 every order is made first and kept in a Lua table; with 0 each
-- batch makes its own. Prints the run's CPU seconds and the live objects at
-- the end; measure.sh adds the wall time and peak memory.
--   batch_collect.lua ORDERS BATCH EVERY HELD
local orders, batch, every, held = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3]), arg[4] == "1"
assert(orders and batch and every, "usage: batch_collect.lua ORDERS BATCH EVERY HELD")
local Order = QZDataBase:CreateType("bc.Order")
local Priced = QZDataBase:CreateType("bc.Priced")
local Price = QZProcBase:CreateSubType("bc.Price")
Price:InputFrom(Order)
Price:OutputFrom(Priced)
function Price:Execute()
  local o = self:GetInput(0)
  self:AddOutputData(Priced(o[0], o[1] * 1.2))
  self:AcceptInput(o)
  return 0
end
local cell = _New(QZCellBase)
cell:AddProc(Price())
local realm = _New(QZRealmBase)
realm:AddCell(cell)
local all = {}
if held then for i = 1, orders do all[i] = Order(i, i % 100) end end
local started, total, batches = os.clock(), 0, 0
for first = 1, orders, batch do
  for i = first, math.min(first + batch - 1, orders) do realm:AddEnvData(held and all[i] or Order(i, i % 100)) end
  local out = realm:ExecuteForResult()
  for i = 0, out:_Count() - 1 do
    local p = out:_Get(i)
    if p then total = total + p[1] end
  end
  batches = batches + 1
  if every > 0 and batches % every == 0 then _CollectGarbage() end
end
local stats = _Stats()
print(string.format("%d orders%s in batches of %d, collected every %d batches: total %.1f, %.2f s, %d live objects",
                    orders, held and " held" or "", batch, every, total, os.clock() - started,
                    stats:_Get(stats:_FindDict("LiveObjects"))))
