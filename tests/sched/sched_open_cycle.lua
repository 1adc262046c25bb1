-- A cycle left open (by ExecuteOnce steps, or by stepping cancelled in the
-- middle of it), then a datum given to the realm, then a driver. Execute,
-- ExecuteForResult and ExecuteUntil each open a new cycle: its
-- OnBeforeExecute hands out what waits in the realm, the late datum runs,
-- and the cycle has its frame and its entry in the fact history. A datum the
-- abandoned cycle handed back to the realm (a rejected one) is handed out
-- again by the new cycle and runs again there. ExecuteOnce steps, for
-- comparison, finish the open cycle, in which the late datum does not run.
--
-- Cell a runs P: N(v) makes M(10 v); N(2) answers 4 twice before it ends, so
-- the first cycle is still open after two steps. Cell b runs Rej, which
-- rejects R(7): b finishes in the second step and hands R(7) back.
local T = dofile(arg[1] .. "/sched_testlib.lua")

local N = QZDataBase:CreateType("opencycle.N")
local M = QZDataBase:CreateType("opencycle.M")
local R = QZDataBase:CreateType("opencycle.R")
local runs, tries = {}, {}
local function ran(name) runs[name] = (runs[name] or 0) + 1 end
local P = T.procType("opencycle.P", {N}, {M}, function(self)
  local d = self:GetInput(0)
  local v = T.value(d)
  ran("N" .. v)
  tries[v] = (tries[v] or 0) + 1
  if v == 2 and tries[v] < 3 then return 4 end
  self:AddOutputData(M(v * 10))
  self:AcceptInput(d)
  return 0
end)
local Rej = T.procType("opencycle.Rej", {R}, {}, function(self)
  local d = self:GetInput(0)
  ran("R" .. T.value(d))
  self:RejectInput(d)
  return 0
end)

-- The first values of a package's data, "-" for an empty item.
local function values(pkg)
  local out = {}
  for _, d in ipairs(T.items(pkg)) do out[#out + 1] = d == nil and "-" or tostring(T.value(d)) end
  return "[" .. table.concat(out, " ") .. "]"
end
local function counted()
  local names = {}
  for name in pairs(runs) do names[#names + 1] = name end
  table.sort(names)
  for i, name in ipairs(names) do names[i] = name .. ":" .. runs[name] end
  return table.concat(names, " ")
end

-- Two steps of the first cycle: b finishes in the second.
local opens = {
  {"ExecuteOnce steps", function(realm)
    realm:ExecuteOnce()
    realm:ExecuteOnce()
  end},
  {"stepping cancelled", function(realm)
    realm:BreakOnProc()
    for _ = 1, 4 do T.eq(realm:BreakOnProcContinue(), true, "stepping goes on to the next stop") end
    realm:CancelBreakOnProc()
  end},
}

-- ExecuteUntil: another thread notes what waits in the realm while it idles
-- and finishes it.
local function executeUntil(realm, seen)
  local th = _Thread(function()
    T.check(T.waitFor(function() return realm.ExecuteStage == 3 end, 3000), "ExecuteUntil idles")
    seen[#seen + 1] = "idle " .. values(realm:GetEnvDataQueue())
    realm:FinishExecuteUntil()
  end)
  realm:ExecuteUntil(false)
  local ok, err = _Join(th)
  T.check(ok, "the finishing thread ended cleanly (" .. tostring(err) .. ")")
end
local drivers = {
  Execute = function(realm) realm:Execute() end,
  ExecuteOnce = function(realm) while realm:ExecuteOnce() do end end,
  ExecuteForResult = function(realm, seen)
    local result = realm:ExecuteForResult()
    seen[#seen + 1] = "result " .. values(result)
  end,
  ExecuteUntil = executeUntil,
}

-- Driver, frame data, and what the run shows after the first cycle's
-- opening: the next opening, frames, results, what waits in the realm.
-- Each new cycle runs N(4) once and R(7) again, and heads the fact history.
-- ExecuteOnce steps instead finish the open cycle, which handed out its data
-- before N(4) came: N(4) does not run in it.
local newCycle = {"N1:1 N2:3 N3:1 N4:1 R7:2", "[7 4 1 2 3 7]"}
local cases = {
  {"Execute", true, "open [7 4] | frame [4 10 20 30 40] | end []", newCycle},
  {"Execute", false, "open [7 4] | end [7 10 20 30 40]", newCycle},
  {"ExecuteForResult", true, "open [7 4] | result [10 20 30 40] | end []", newCycle},
  {"ExecuteForResult", false, "open [7 4] | result [10 20 30 40] | end []", newCycle},
  {"ExecuteUntil", true, "open [7 4] | frame [4 10 20 30 40] | idle [] | end []", newCycle},
  {"ExecuteUntil", false, "open [7 4] | idle [7 10 20 30 40] | end []", newCycle},
  {"ExecuteOnce", true, "frame [1 2 3 7 4 10 20 30] | end []", {"N1:1 N2:3 N3:1 R7:1", "[1 2 3 7]"}},
  {"ExecuteOnce", false, "end [7 10 4 20 30]", {"N1:1 N2:3 N3:1 R7:1", "[1 2 3 7]"}},
}

for _, open in ipairs(opens) do
  for _, case in ipairs(cases) do
    local driver, frame, expected, after = table.unpack(case)
    local name = open[1] .. ", then " .. driver .. (frame and ", frame data on" or ", frame data off")
    local before = T.counts()
    do
      runs, tries = {}, {}
      local realm = _New(QZRealmBase)
      realm.CreateFrameData = frame
      local a, b = _New(QZCellBase), _New(QZCellBase)
      a:AddProc(P())
      b:AddProc(Rej())
      realm:AddCell(a)
      realm:AddCell(b)
      local seen = {}
      function realm:OnBeforeExecute()
        seen[#seen + 1] = "open " .. values(self:GetEnvDataQueue())
        return QZRealmBase.OnBeforeExecute(self)
      end
      function realm:OnFrameData(f)
        seen[#seen + 1] = "frame " .. values(f:GetDataBuf())
      end
      realm:AddEnvData(N(1), N(2), N(3), R(7))
      open[2](realm)
      T.eq(realm.ExecuteStage, 1, name .. ": the cycle is open")
      T.eq(b.IsReady, false, name .. ": b has finished")
      T.eq(counted(), "N1:1 N2:1 R7:1", name .. ": the first cycle's runs")
      T.eq(values(realm:GetEnvDataQueue()), "[7]", name .. ": b handed the rejected datum back")
      realm:AddEnvData(N(4))
      seen = {}
      drivers[driver](realm, seen)
      seen[#seen + 1] = "end " .. values(realm:GetEnvDataQueue())
      T.eq(table.concat(seen, " | "), expected, name .. ": what the run showed")
      T.eq(counted(), after[1], name .. ": the runs")
      T.eq(values(realm:GetFactHistory()), after[2], name .. ": the fact history")
      _Free(realm)
    end
    T.errors()
    T.balanced(before, name)
  end
end

T.finish("sched_open_cycle")
