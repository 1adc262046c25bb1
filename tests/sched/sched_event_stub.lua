-- "OnOutputDataToEnv", whose default does nothing, with a realm stub set:
-- left out while no script defines it, called on the stub (the realm first)
-- while the stub defines it, on the realm while the realm does; the data a
-- run hands to the environment arrive there in every case.
local T = dofile(arg[1] .. "/sched_testlib.lua")

local Number = QZDataBase:CreateType("es.Number")
local Twice = QZDataBase:CreateType("es.Twice")
local Double = T.procType("es.Double", {Number}, {Twice}, function(self)
  local n = self:GetInput(0)
  self:AddOutputData(Twice(T.value(n) * 2))
  self:AcceptInput(n)
  return 0
end)

local Stub = _New(QZRealmStubBase)
_SetName(Stub, "es.Stub")
local stub = _New(Stub)
_LockGC(stub)

local chain = T.chain(Double)
local realm = _New(QZRealmBase)
_SetName(realm, "es.realm")
local cell = _New(QZCellBase)
T.check(cell:AddProc(chain), "chain added")
realm:AddCell(cell)
T.eq(realm:SetRealmStub(stub), true, "stub set")

local heard = {}
local function hear(target, firstIsRealm)
  target.OnOutputDataToEnv = function(self, ...)
    local args = {...}
    local from = firstIsRealm and table.remove(args, 1) or realm
    local list = args[3]
    heard[#heard + 1] = select("#", ...) .. ":" .. tostring(from == realm) .. ":" ..
                        tostring(args[1] == cell) .. ":" .. (list and list:_Count() or -1)
  end
end

-- The doubled values a cycle hands back, and what was heard.
local function cycle(feed)
  heard = {}
  for _, v in ipairs(feed) do realm:AddEnvData(Number(v)) end
  local r = realm:ExecuteForResult()
  local out = {}
  for i = 0, r:_Count() - 1 do out[#out + 1] = tostring(T.value(r:_Get(i))) end
  return table.concat(out, ","), table.concat(heard, " ")
end

-- {case, set up, the products, what is heard}
local cases = {
  {"defined nowhere", function() end, "2,4", ""},
  {"defined on the stub", function() hear(stub, true) end, "2,4", "4:true:true:1 4:true:true:1"},
  {"removed from the stub", function() stub.OnOutputDataToEnv = nil end, "2,4", ""},
  {"defined on the realm", function() hear(realm, false) end, "2,4", "3:true:true:1 3:true:true:1"},
  {"removed from the realm", function() realm.OnOutputDataToEnv = nil end, "2,4", ""},
}
for _, case in ipairs(cases) do
  case[2]()
  local got, said = cycle({1, 2})
  T.eq(got, case[3], case[1] .. ": every datum arrives")
  T.eq(said, case[4], case[1] .. ": the event heard as expected")
end

for _, o in ipairs({realm, cell, chain}) do _Free(o) end
T.finish("sched_event_stub")
