-- The realm step runs a cell's own Execute without a script call while no
-- script function of that name replaces it. A replacement on the cell, on
-- its type or on the cell class itself, set before the run or between two
-- steps, wins at the next step, and a replacement that hands back to the
-- class's default gives the same results as the default alone.
local T = dofile(arg[1] .. "/sched_testlib.lua")

local Number = QZDataBase:CreateType("od.Number")
local Twice = QZDataBase:CreateType("od.Twice")
local Double = T.procType("od.Double", {Number}, {Twice}, function(self)
  local n = self:GetInput(0)
  self:AddOutputData(Twice(T.value(n) * 2))
  self:AcceptInput(n)
  return 0
end)
local Default = QZCellBase.Execute
local before = T.counts()
local Box = QZCellBase:CreateType("od.Box")

-- A realm with one cell (made from the class, or from Box) running Double.
local function world(name, fromType)
  local chain = T.chain(Double)
  local realm = _New(QZRealmBase)
  _SetName(realm, name)
  local cell = fromType and Box() or _New(QZCellBase)
  T.check(cell:AddProc(chain), name .. ": chain added")
  realm:AddCell(cell)
  return realm, cell, chain
end

-- The doubled values a cycle hands back, in order, and the reports.
local function products(realm, feed)
  for _, v in ipairs(feed) do realm:AddEnvData(Number(v)) end
  local msgs, r = T.during(function() return realm:ExecuteForResult() end)
  local out = {}
  for i = 0, r:_Count() - 1 do
    local d = r:_Get(i)
    out[#out + 1] = d and tostring(T.value(d)) or "-"
  end
  return table.concat(out, ","), #msgs
end

local feed = {1, 2, 3}
local expected, expectedReports

do
  local realm, cell, chain = world("od.plain")
  expected, expectedReports = products(realm, feed)
  T.eq(expected, "2,4,6", "the default doubles every number")
  T.eq(expectedReports, 0, "without a report")
  for _, o in ipairs({realm, cell, chain}) do _Free(o) end
end

-- {where the replacement is set, made from the type, set on what}
local places = {
  {"the cell", false, function(cell) return cell end},
  {"the cell's type", true, function() return Box end},
}
for _, case in ipairs(places) do
  local what, fromType, target = case[1], case[2], case[3]
  -- Handing back to the default: the same products, each step seen.
  local realm, cell, chain = world("od." .. what, fromType)
  local calls = 0
  target(cell).Execute = function(self, r, c, x)
    calls = calls + 1
    return Default(self, r, c, x)
  end
  local got, reports = products(realm, feed)
  T.eq(got, expected, what .. ": a replacement handing back gives the default's products")
  T.eq(reports, expectedReports, what .. ": and its reports")
  T.check(calls > 0, what .. ": the replacement ran")
  -- Answering by itself: the cell ends at once, nothing is doubled.
  target(cell).Execute = function() calls = -1000 return 0 end
  got = products(realm, {5})
  T.eq(calls, -1000, what .. ": a replacement set between cycles runs")
  T.eq(got, "-", what .. ": and its answer holds")
  target(cell).Execute = nil
  got = products(realm, {7})
  T.eq(got, "14", what .. ": once removed, the default runs again")
  for _, o in ipairs({realm, cell, chain}) do _Free(o) end
end

-- On the class itself, set between two steps of one cycle: the cell that
-- asks to run again meets it at its next step.
do
  local realm, cell, chain = world("od.class")
  realm:AddEnvData(Number(1))
  T.eq(realm:ExecuteOnce(), true, "the first step leaves the cycle running")
  local calls = 0
  QZCellBase.Execute = function(self, r, c, x)
    calls = calls + 1
    return 0
  end
  while realm:ExecuteOnce() do end
  T.check(calls > 0, "a replacement set on the class between two steps runs")
  QZCellBase.Execute = function(self, r, c, x)
    calls = calls + 1
    return Default(self, r, c, x)
  end
  calls = 0
  local got = products(realm, feed)
  T.eq(got, expected, "a class replacement handing back gives the default's products")
  T.check(calls > 0, "and ran")
  QZCellBase.Execute = nil
  got = products(realm, {7})
  T.eq(got, "14", "once removed from the class, the default runs again")
  for _, o in ipairs({realm, cell, chain}) do _Free(o) end
end

-- The realm's events whose default does nothing are heard by a script set
-- on the realm, or on the realm class itself (last: it stays for the rest of
-- the run), each time.
do
  local realm, cell, chain = world("od.events")
  local heard = {}
  local function listen(target)
    for _, e in ipairs({"OnOutputDataToEnv", "OnStopIdle", "OnStartIdle"}) do
      target[e] = function(self, ...)
        heard[#heard + 1] = e .. ":" .. select("#", ...)
      end
    end
  end
  local function cycle()
    heard = {}
    realm:AddEnvData(Number(2))
    realm:Execute()
    realm:ExecuteOnce()
    return table.concat(heard, ",")
  end
  T.eq(cycle(), "", "no script, nothing heard")
  listen(realm)
  local onRealm = cycle()
  T.eq(onRealm, "OnStopIdle:0,OnOutputDataToEnv:3,OnStartIdle:0", "set on the realm: each event with its arguments")
  for _, e in ipairs({"OnOutputDataToEnv", "OnStopIdle", "OnStartIdle"}) do realm[e] = nil end
  T.eq(cycle(), "", "removed from the realm, nothing heard")
  listen(QZRealmBase)
  T.eq(cycle(), onRealm, "set on the realm class: the same")
  for _, e in ipairs({"OnOutputDataToEnv", "OnStopIdle", "OnStartIdle"}) do QZRealmBase[e] = nil end
  for _, o in ipairs({realm, cell, chain}) do _Free(o) end
end

_Free(Box)
T.balanced(before, "own default")
T.finish("sched_own_default")
