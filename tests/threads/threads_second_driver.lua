-- A realm runs one step at a time. A call that would step a realm while a
-- step of it runs is refused with a report, whether it comes from a body,
-- an event or a report of that step on the same thread, from a worker
-- running an asynchronous body of it, or from another thread, also between
-- two steps of an ExecuteUntil or of stepping: every datum still runs as
-- often as its answers say. A reset (ResetExecuteOnce) from another thread
-- is refused alike. Resetting the realm from a body and driving another
-- realm from it stay allowed.
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")

local N = QZDataBase:CreateType("sd.N")
local runs, during = {}, nil
-- The body of the first datum's run calls during(realm, self) once.
local P = T.procType("sd.P", {N}, {}, function(self, realm)
  local n = self:GetInput(0)
  local v = T.value(n)
  if (v == 1 or v == 11) and during then
    local f = during
    during = nil
    -- An answer of true: the body ends here.
    if f(realm, self) then return 0 end
  end
  for _ = 1, 3 do _Yield(1) end
  runs[v] = (runs[v] or 0) + 1
  self:AcceptInput(n)
  return 0
end)

local function counted()
  return string.format("%s,%s,%s", tostring(runs[1]), tostring(runs[2]), tostring(runs[3]))
end

local function newRealm(name, first)
  local realm = T.realmWith(name, (T.chain(P)))
  for v = first or 1, (first or 1) + 2 do realm:AddEnvData(N(v)) end
  return realm
end

local function refusal(realm, call)
  return T.prefix(realm) .. "'s step is running, can not handle \"" .. call .. "\""
end

-- An asynchronous body that resets its realm, then goes on with its proc.
local Twice = QZDataBase:CreateType("sd.Twice")
local asyncAfter
local A = T.procType("sd.AsyncResets", {N}, {Twice}, function(self, realm)
  local n = self:GetInput(0)
  local v = T.value(n)
  if v == 2 then
    T.eq(realm:ResetExecuteOnce(true), true, "async: the reset is taken")
    -- The driver steps meanwhile.
    for _ = 1, 10 do _Yield(1) end
    asyncAfter = {pcall(function() return self:AddOutputData(Twice(v * 2)) end)}
  else
    self:AddOutputData(Twice(v * 2))
  end
  self:AcceptInput(n)
  return 0
end)
A.IsAsync = true

local before = T.counts()

-- From a body of the realm's own step --------------------------------------
local other = newRealm("sd.other", 11)
local nested = {
  {"Execute", function(realm) realm:Execute() end, "Execute"},
  {"ExecuteOnce", function(realm, self)
    T.eq(realm:ExecuteOnce(), false, "a refused ExecuteOnce answers false")
    T.eq(self.Status ~= nil, true, "the running proc is still there")
  end, "ExecuteOnce"},
  {"ExecuteForResult", function(realm)
    T.eq(realm:ExecuteForResult():_Count(), 0, "a refused ExecuteForResult hands back nothing")
  end, "ExecuteForResult"},
  {"BreakOnProc", function(realm) realm:BreakOnProc() end, "BreakOnProc"},
  {"ExecuteUntil", function(realm) realm:ExecuteUntil(false) end, "ExecuteUntil"},
  {"another realm", function() other:Execute() end, nil},
}
for _, case in ipairs(nested) do
  local name, action, call = case[1], case[2], case[3]
  runs, during = {}, action
  local realm = newRealm("sd.nested")
  local expected = call and {refusal(realm, call)} or {}
  T.expect_errors(function() realm:Execute() end, expected, name .. " from a body")
  T.eq(counted(), "1,1,1", name .. " from a body: each datum runs once")
  T.eq(realm:ExecuteOnce(), false, name .. ": the realm's cycle ended")
  _Free(realm)
end
T.eq(string.format("%s,%s,%s", tostring(runs[11]), tostring(runs[12]), tostring(runs[13])), "1,1,1",
     "the other realm driven from a body ran each datum once")
_Free(other)

-- From an event of the step ------------------------------------------------------
do
  runs, during = {}, nil
  local realm = newRealm("sd.event")
  function realm:OnBeforeExecute()
    T.eq(self:ExecuteOnce(), false, "a refused ExecuteOnce answers false")
    return QZRealmBase.OnBeforeExecute(self)
  end
  T.expect_errors(function() realm:Execute() end, {refusal(realm, "ExecuteOnce")}, "ExecuteOnce from OnBeforeExecute")
  T.eq(counted(), "1,1,1", "ExecuteOnce from OnBeforeExecute: each datum runs once")
  _Free(realm)
end

-- ResetExecuteOnce from a body is a cancel, not a second run -------------------
do
  runs, during = {}, function(realm)
    T.eq(realm:ResetExecuteOnce(true), true, "the reset is taken")
    return true
  end
  local realm = newRealm("sd.reset")
  -- The reset waits for the step's end: the body's proc is still there when
  -- the body answers 0 without accepting its input, and gets the usual note.
  T.expect_errors(function() realm:Execute() end,
                  {"proc [] finish execute, but it does not accept input data and input is complete, it will be " ..
                   "executed deadloop, so trelk automatically accept input"}, "ResetExecuteOnce from a body")
  for v = 1, 3 do T.check((runs[v] or 0) <= 1, "after a reset datum " .. v .. " ran at most once") end
  _Free(realm)
end

-- ResetExecuteOnce from an asynchronous body: the reset waits until no body
-- of the realm runs, so the body, waiting on its worker meanwhile, goes on
-- with its own proc; ExecuteForResult says its cycle was reset.
do
  local cases = {
    -- the call, its answer, the messages but for level-6 notes
    {"ExecuteForResult", function(realm) return realm:ExecuteForResult():_Count() end, 0, function(realm)
       return {T.prefix(realm) .. "'s cycle is reset by \"ResetExecuteOnce\" from a body, \"ExecuteForResult\" fails " ..
               "and the data of the cycle are released"}
     end},
    {"Execute", function(realm) realm:Execute() return realm.ExecuteStage end, 2, function() return {} end},
  }
  for _, case in ipairs(cases) do
    local name, call, answer, said = table.unpack(case)
    asyncAfter = nil
    local realm = T.realmWith("sd.asyncreset." .. name, (T.chain(A)))
    realm:AddEnvData(N(1))
    realm:AddEnvData(N(2))
    local got, result = T.during(function() return call(realm) end)
    T.eq(result, answer, "async " .. name .. ": the answer")
    local errors = {}
    for _, text in ipairs(got) do
      if not text:find("^proc %[%] finish execute") then errors[#errors + 1] = text end
    end
    local want = said(realm)
    T.eq(table.concat(errors, " | "), table.concat(want, " | "), "async " .. name .. ": the messages")
    T.eq(asyncAfter and tostring(asyncAfter[1]) .. "," .. tostring(asyncAfter[2]), "true,true",
         "async " .. name .. ": the body's proc outlives the reset while the body runs")
    T.eq(realm.ErrorCount, 0, "async " .. name .. ": no failure counted")
    _Free(realm)
  end
end

-- From another thread while the step runs --------------------------------------
local others = {
  {"Execute", function(realm) realm:Execute() end},
  {"ExecuteOnce", function(realm) T.eq(realm:ExecuteOnce(), false, "a refused ExecuteOnce answers false") end},
  {"ExecuteForResult", function(realm) T.eq(realm:ExecuteForResult():_Count(), 0, "nothing handed back") end},
  {"BreakOnProc", function(realm) realm:BreakOnProc() end},
  {"ExecuteUntil", function(realm) realm:ExecuteUntil(false) end},
}
-- A reset drives the realm as well: from another thread it would free what
-- the step works on (the waiting body's proc among it).
local fromThreads = {table.unpack(others)}
fromThreads[#fromThreads + 1] = {"ResetExecuteOnce", function(realm)
  T.eq(realm:ResetExecuteOnce(true), false, "a refused ResetExecuteOnce answers false")
end}
for _, case in ipairs(fromThreads) do
  local name, action = case[1], case[2]
  runs = {}
  local realm = newRealm("sd.threads")
  local done = false
  -- The first body waits until the second driver's call has come back (or
  -- a while, for a call that is not refused and runs on).
  during = function()
    for _ = 1, 1000 do
      if done then break end
      _Yield(1)
    end
  end
  local th = _Thread(function()
    while during ~= nil do _Yield(1) end
    T.expect_errors(function() action(realm) end, {refusal(realm, name)}, name .. " from another thread")
    done = true
  end)
  realm:Execute()
  -- An ExecuteUntil that was let in runs until it is finished.
  realm:FinishExecuteUntil()
  _Join(th)
  T.eq(counted(), "1,1,1", name .. " from another thread: each datum runs once")
  T.eq(realm:ExecuteOnce(), false, name .. ": the realm's cycle ended")
  _Free(realm)
end

-- From another thread between two steps of a longer run -----------------------
-- ExecuteUntil idling and a stepping thread between its cycles hold the realm:
-- a step of another thread would meet their next one.
local function breakonproc(realm, call)
  return T.prefix(realm) .. "'s breakonproc is set, can not handle \"" .. call .. "\""
end
local holders = {
  {"ExecuteUntil",
   function(realm) return _Thread(function() realm:ExecuteUntil(false) end) end,
   function(realm) return realm.ExecuteStage == 3 end,
   function(realm) realm:FinishExecuteUntil() end,
   {Execute = refusal, ExecuteOnce = refusal, ExecuteForResult = refusal, ResetExecuteOnce = refusal}},
  {"stepping",
   function(realm) realm:BreakOnProc() end,
   -- From stop to stop until the data have run and the thread cycles.
   function(realm)
     if counted() == "1,1,1" and realm.ExecuteStage == 2 then return true end
     realm:BreakOnProcContinue()
     return false
   end,
   function(realm) realm:CancelBreakOnProc() end,
   {Execute = breakonproc, ExecuteOnce = refusal,
    ExecuteForResult = function(realm) return breakonproc(realm, "Execute") end, ResetExecuteOnce = breakonproc}},
}
local calls = {
  {"Execute", function(realm) realm:Execute() end},
  {"ExecuteOnce", function(realm) realm:ExecuteOnce() end},
  {"ExecuteForResult", function(realm) realm:ExecuteForResult() end},
  {"ResetExecuteOnce", function(realm) realm:ResetExecuteOnce(false) end},
}
for _, holder in ipairs(holders) do
  local hname, start, between, stop, expected = table.unpack(holder)
  for _, call in ipairs(calls) do
    local cname, action = call[1], call[2]
    runs, during = {}, nil
    local realm = newRealm("sd.between")
    local th = start(realm)
    T.check(T.waitFor(function() return between(realm) and counted() == "1,1,1" end, 3000),
            hname .. ": the data ran and the run waits for more")
    -- Data the call could run, in another thread's step.
    realm:AddEnvData(N(21))
    local msg = expected[cname](realm, cname)
    T.expect_errors(function() action(realm) end, {msg}, cname .. " while " .. hname .. " holds the realm")
    T.eq(runs[21], nil, cname .. " while " .. hname .. " holds the realm: nothing ran on this thread")
    stop(realm)
    if th then _Join(th) end
    _Free(realm)
  end
end

-- From a worker running an asynchronous body of the realm -----------------------
-- The body is on the realm's step as a synchronous one is: its own realm is
-- refused to it, whichever thread steps the realm (a loop of ExecuteOnce on
-- another thread here, which holds no mark between its calls).
local AN = QZDataBase:CreateType("sd.async.N")
local asyncRuns, asyncCall = {}, nil
local AP = T.procType("sd.async.P", {AN}, {}, function(self, realm)
  local n = self:GetInput(0)
  local v = T.value(n)
  if v == 1 and asyncCall then
    local f = asyncCall
    asyncCall = nil
    f(realm)
  end
  _Yield(1)
  asyncRuns[v] = (asyncRuns[v] or 0) + 1
  self:AcceptInput(n)
  return 0
end)
AP.IsAsync = true
-- The calls are those of another thread above.
for _, case in ipairs(others) do
  local name, action = case[1], case[2]
  asyncRuns, asyncCall = {}, action
  local realm = T.realmWith("sd.async", (T.chain(AP)))
  for v = 1, 3 do realm:AddEnvData(AN(v)) end
  local ended = false
  local errs = T.during(function()
    local th = _Thread(function()
      for _ = 1, 3000 do
        if not realm:ExecuteOnce() then ended = true break end
        _Yield(1)
      end
    end)
    _Join(th)
  end)
  T.check(ended, name .. " from an asynchronous body: the ExecuteOnce loop reached the cycle's end")
  T.check(T.has(errs, refusal(realm, name)), name .. " from an asynchronous body: refused, got {" ..
          table.concat(errs, " | ") .. "}")
  T.eq(string.format("%s,%s,%s", tostring(asyncRuns[1]), tostring(asyncRuns[2]), tostring(asyncRuns[3])),
       "1,1,1", name .. " from an asynchronous body: each datum runs once")
  realm:FinishExecuteUntil()
  _Free(realm)
end

-- A body that answered 2 drives its own realm on its next run ------------------
-- The nested call is refused and the outer cycle ends: a runner left with
-- nothing to run does not keep the run loop going. A watchdog ends a loop
-- that spins.
local watched
local watchdog = _Thread(function()
  while watched ~= false do
    if watched and watched.ScheduleTickCount > 100000 then
      io.stderr:write("FAIL: the run loop spins\n")
      os.exit(3)
    end
    _Yield(5)
  end
end)
for _, call in ipairs({"Execute", "ExecuteForResult"}) do
  local Again = QZDataBase:CreateType("sd.again." .. call)
  local answers = {}
  local A = T.procType("sd.again.P." .. call, {Again}, {}, function(self, realm)
    local d = self:GetInput(0)
    answers[#answers + 1] = #answers == 0 and 2 or 0
    if #answers == 1 then return 2 end
    realm[call](realm)
    self:AcceptInput(d)
    return 0
  end)
  local realm = T.realmWith("sd.again", (T.chain(A)))
  realm:AddEnvData(Again(1))
  watched = realm
  T.expect_errors(function() realm[call](realm) end, {refusal(realm, call)}, call .. " from the run after a 2")
  watched = nil
  T.eq(table.concat(answers, ","), "2,0", call .. " after a 2: the datum ran again once, then finished")
  T.check(realm.ScheduleTickCount < 100, call .. " after a 2: the cycle ended in a few steps")
  _Free(realm)
  _Free(A)
  _Free(Again)
end
watched = false
_Join(watchdog)

_Free(AP)
_Free(AN)
T.balanced(before, "second drivers")
T.finish("threads_second_driver")
