-- Thread-mix chaos: the chaos fuzz with several script threads that feed
-- realms and drive them at once, each by its own driver: Execute,
-- ExecuteForResult, ExecuteOnce steps, stepping (BreakOnProc, continues,
-- CancelBreakOnProc), ExecuteUntil steered from another thread (suspension
-- for data, resumption, stepping, finish), RunProc and RunProcEx. The procs
-- are synchronous and asynchronous; their bodies give the locks up (_Yield),
-- answer 1, 4 and 5 before they end with 0, 2 or 3, and now and then drive a
-- realm themselves: their own (a second driver of a running realm, refused
-- with a report) or another one, or ask for a run of their own realm.
--
-- Other threads meddle with what a waiting body uses: they query the
-- status of its realm and of its proc, save its proc and its input and load
-- them back, and free either of them. A datum whose proc or input was freed
-- under its body is no longer counted (its body ends there); nothing may
-- crash or be left.
--
-- Every datum carries a plan: the answers each proc of its chain gives it,
-- run after run. Wherever and by whomever it is run, it must run exactly as
-- often as its plan says (the second proc only when the first one passed it
-- on: an end with 0 or 3). A datum may stay unrun only when an ExecuteUntil
-- released it (data added to an idle ExecuteUntil never run). No body may
-- fail, no report but a refusal or a notice of the mix may come, and nothing
-- may be left alive once everything is freed.
--
-- Then the script ends while bodies on other threads still wait in _Yield,
-- each under another driver, some realms left stepping: the module's
-- shutdown must let them come back and end the stepping (the host's exit
-- status and sanitizers tell).
--
--   tarvex quel_trelk.so sched_thread_chaos.lua DIR [SEED [ROUNDS]]
--
-- Threads interleave as the host schedules them: a seed is not replayed
-- exactly. TRELK_THREADMIX_ASYNC=0 keeps every proc synchronous;
-- TRELK_THREADMIX_END=0 ends the script with every thread joined;
-- TRELK_CHAOS_TRACE=1 traces the runs, the drivers and every report;
-- TRELK_CHAOS_TRACE=short keeps that trace and prints it only when a datum
-- ran fewer or more times than its plan says.
local T = dofile(arg[1] .. "/sched_testlib.lua")
local SEED = math.tointeger(tonumber(arg[2] or "")) or 1
local ROUNDS = math.tointeger(tonumber(arg[3] or "")) or 24
local ASYNC = os.getenv("TRELK_THREADMIX_ASYNC") ~= "0"
local ENDING = os.getenv("TRELK_THREADMIX_END") ~= "0"
local TRACE = os.getenv("TRELK_CHAOS_TRACE") == "1"
local KEEP = os.getenv("TRELK_CHAOS_TRACE") == "short"
-- TRELK_THREADMIX_FULL=1 also lets a chain's last proc end with 2 or 3,
-- which keeps that proc current and holds the chain's next datum back until
-- a later cycle (the guide's answer codes); a cycle's end or a finish may
-- then let that datum go unrun, which the count per datum does not follow.
local FULL = os.getenv("TRELK_THREADMIX_FULL") == "1"
math.randomseed(SEED)
local rnd = math.random
local alive = T.alive

local kept = {}
local function trace(...)
  if TRACE then
    io.stderr:write(table.concat({...}, " ") .. "\n")
  elseif KEEP then
    kept[#kept + 1] = table.concat({...}, " ")
  end
end
local problems = {}
local function problem(text)
  problems[#problems + 1] = text
  trace("PROBLEM: " .. text)
end

-- The name space of the dotted proc types, which loading a saved proc needs.
local space = _New(_Object)
_SetName(space, "mix")
_LockGC(space)

-- ---- lanes: a first proc X -> Y and a second proc Y -> nothing ----
local lanes = {
  {first = QZDataBase:CreateType("mix.X"), mid = QZDataBase:CreateType("mix.Y")},
  {first = QZDataBase:CreateType("mix.W"), mid = QZDataBase:CreateType("mix.V")},
}

-- ---- plans ----
-- Answers before the end: 1 (suspended; the body posts its own resumption,
-- and an asynchronous proc may not answer it), 4 (again at once), 5 (again
-- after a millisecond). The end: 0 (finished), 2 (continue), 3 (continue,
-- may run again); the input is taken, and with 0 and 3 the output passed on.
-- A chain's last proc ends with 0 (but with FULL): one that stays with 2 or
-- 3 keeps the runner from taking the cell's next datum, and the cell ends
-- its run without it.
local function newPlan(async, last)
  local p = {}
  for _ = 1, rnd(0, 2) do
    local a = ({1, 4, 5})[rnd(3)]
    if a == 1 and async then a = 4 end
    p[#p + 1] = a
  end
  p[#p + 1] = (last and not FULL) and 0 or ({0, 0, 2, 3})[rnd(4)]
  return p
end
local function passesOn(plan) return plan[#plan] ~= 2 end

-- id -> {plan = {first, second}, runs = {0, 0}, second (a second proc),
-- obj (the datum), realm (the record it was fed to), mayRelease}
local data = {}
local nextId = 0

-- A new datum of the lane for a chain whose procs are async1 and async2
-- (async2 nil: no second proc).
local function newDatum(lane, async1, async2)
  nextId = nextId + 1
  local rec = {plan = {newPlan(async1, async2 == nil), async2 ~= nil and newPlan(async2, true) or {}},
               runs = {0, 0}, second = async2 ~= nil}
  rec.obj = lanes[lane].first(nextId)
  data[nextId] = rec
  return rec
end

-- ---- the bodies ----
local bodyDriving = nil -- the thread whose body drives a realm now
local suspended = {} -- procs that answered 1, resumed at the end if a message never came
local lingering = false -- the end: bodies wait and count nothing
local bodyDrive -- below
-- Bodies that wait in _Yield, with what they use: proc -> {realm, input, rec}
local waiting = {}
local procFreed = false -- another thread freed a waiting body's proc

local function runBody(self, realm, lane, role)
  if lingering then
    for _ = 1, 40 do _Yield(2) end
    local input = self:GetInput(0)
    if input ~= nil then self:AcceptInput(input) end
    return 0
  end
  local input = self:GetInput(0)
  if input == nil then
    problem("a " .. role .. ". proc of lane " .. lane .. " ran without input")
    return 0
  end
  local id = T.value(input)
  local rec = data[id]
  if rec == nil then
    problem("a proc ran an unknown datum " .. tostring(id))
    return 0
  end
  local k = rec.runs[role] + 1
  rec.runs[role] = k
  local plan = rec.plan[role]
  local answer = plan[k]
  if answer == nil then
    problem("datum " .. id .. " ran a " .. k .. ". time in its " .. role .. ". proc; its answers say " .. #plan ..
            " (" .. table.concat(plan, ",") .. ")")
    answer = 0
  end
  trace("  datum " .. id .. " run " .. k .. " in proc " .. role .. " answers " .. answer .. " in " ..
        tostring(realm and _Name(realm)) .. " on " .. tostring(coroutine.running()))
  if rnd(3) == 1 then
    waiting[self] = {realm = realm, input = input, rec = rec}
    _Yield(rnd(0, 2))
    waiting[self] = nil
    -- Another thread freed the proc or its input meanwhile: the body ends.
    if rec.meddled and not (alive(self) and alive(input)) then return 0 end
  end
  if rnd(6) == 1 then bodyDrive(realm) end
  if k >= #plan then
    -- the end: input taken, output passed on with 0 and 3
    if role == 1 and answer ~= 2 then self:AddOutputData(lanes[lane].mid(id)) end
    self:AcceptInput(self:GetInput(0))
  elseif answer == 1 then
    -- resumed by the next dispatch (posted last: no lock release before the
    -- step marks the proc suspended)
    local me = self
    suspended[#suspended + 1] = me
    _Post(function()
      if alive(me) then me:Resume() end
    end)
  end
  return answer
end

local function body(lane, role)
  return function(self, realm, cell, runner)
    if self.Status < 0 then return 0 end -- a cancel notice
    local ok, res = pcall(runBody, self, realm, lane, role)
    if not ok then
      problem("a body failed: " .. tostring(res))
      return 0
    end
    return res
  end
end

-- Proc types: lane, role (1 first, 2 second), synchronous or not.
local ptypes = {}
local function ptype(lane, role, async)
  local key = lane .. "." .. role .. (async and "a" or "s")
  if ptypes[key] == nil then
    local L = lanes[lane]
    local P = QZProcBase:CreateSubType("mix.P" .. key)
    P:InputFrom(role == 1 and L.first or L.mid)
    if role == 1 then P:OutputFrom(L.mid) end
    P.Execute = body(lane, role)
    P.IsAsync = async
    ptypes[key] = P
  end
  return ptypes[key]
end
for lane = 1, 2 do
  for role = 1, 2 do
    for _, async in ipairs({false, true}) do ptype(lane, role, async) end
  end
end
local function maybeAsync() return ASYNC and rnd(3) == 1 end

-- Procs that linger in their bodies when the script ends (they take a Y).
local Linger, LingerAsync = ptype(1, 2, false), ptype(1, 2, true)

-- ---- realms ----
local realms = {}
local function newRealm(i)
  local R = {i = i, lanes = {}}
  local realm = _New(QZRealmBase)
  _SetName(realm, "mix.realm" .. i)
  -- No frames: a cycle that ends with frames lets go of the data fed while
  -- it ran, which no count could follow.
  realm.CreateFrameData = false
  R.realm = realm
  for lane = 1, rnd(1, 2) do
    local a1, a2 = maybeAsync(), maybeAsync()
    local cell = _New(QZCellBase)
    _SetName(cell, "mix.realm" .. i .. ".cell" .. lane)
    T.check(cell:AddProc((T.chain(ptype(lane, 1, a1), ptype(lane, 2, a2)))), "chain added")
    realm:AddCell(cell)
    R.lanes[lane] = {a1 = a1, a2 = a2, cell = cell}
  end
  return R
end
local function recOf(realm)
  for _, R in ipairs(realms) do
    if R.realm == realm then return R end
  end
  return nil
end

-- Feeds n new data into the realm (each lane it runs).
local function feed(R, n)
  for _ = 1, n do
    local lane = rnd(#R.lanes)
    local l = R.lanes[lane]
    local rec = newDatum(lane, l.a1, l.a2)
    rec.realm = R
    trace("  fed datum " .. nextId .. " to realm " .. R.i .. " on " .. tostring(coroutine.running()))
    R.realm:AddEnvData(rec.obj)
  end
end

-- The record of a datum of the realm (the realm's copy of it, a cell's, or
-- the datum itself): by its value, among the data of the lanes' first type.
local function recOfDatum(d)
  for _, L in ipairs(lanes) do
    local okInst, isFirst = pcall(_IsInst, L.first, d)
    if okInst and isFirst then
      local ok, id = pcall(T.value, d)
      return ok and data[id] or nil
    end
  end
  return nil
end

-- A cycle opens by handing out what waits in the realm. A datum that ran and
-- was handed back by a cycle given up meanwhile (left open, then driven anew)
-- runs again from its first answer: its count starts over.
local function opening(realm)
  for _, d in ipairs(T.items(realm:GetEnvDataQueue())) do
    local rec = recOfDatum(d)
    if rec and rec.runs[1] > 0 then
      trace("  datum " .. T.value(d) .. " handed out again by " .. _Name(realm))
      rec.runs = {0, 0}
    end
  end
  return QZRealmBase.OnBeforeExecute(realm)
end

-- Data an ExecuteForResult handed out without running them go back in.
local function refeed(R, result)
  if result == nil then return end
  for _, d in ipairs(T.items(result)) do
    local rec = d and alive(d) and recOfDatum(d) or nil
    if rec then
      rec.realm = R
      R.realm:AddEnvData(d)
    end
  end
end

-- ---- drivers ----
local waitFor = T.waitFor

local function runProc(realm, ex)
  local lane = 1
  local a1, a2 = maybeAsync(), nil
  if ex then a2 = maybeAsync() end
  local rec = newDatum(lane, a1, a2)
  trace("  datum " .. nextId .. " run by RunProc" .. (ex and "Ex" or "") .. " of " .. _Name(realm) .. " on " ..
        tostring(coroutine.running()))
  if ex then
    realm:RunProcEx(rec.obj, nil, ptype(lane, 1, a1), ptype(lane, 2, a2))
  else
    realm:RunProc(rec.obj, lanes[lane].mid, ptype(lane, 1, a1))
  end
end

-- ExecuteForResult empties the realm once its cycle ends; a cycle left open
-- (ExecuteOnce steps, stepping cancelled) is given up for a new one, which
-- hands out what waits in the realm first.
local function forResult(realm, R)
  local result = realm:ExecuteForResult()
  if R then refeed(R, result) end
end

-- The drives a body may make, on its own realm (R nil when that is a
-- realm of a RunProc) or another one.
local bodyDrives = {
  function(realm) realm:Execute() end,
  forResult,
  function(realm)
    for _ = 1, rnd(1, 3) do
      if not realm:ExecuteOnce() then break end
    end
  end,
  function(realm, R) runProc(realm, rnd(2) == 1) end,
}
-- An asynchronous body drives a realm as a synchronous one does: its own
-- realm is refused to it, as to a body on the step's own thread.
--
-- One body drives at a time, on any thread (which also keeps a body run by
-- that drive from driving again). Two bodies that drive at once may wait on
-- each other for good: a body of realm 1 on a worker drives realm 3 while a
-- body of realm 3 on another worker drives realm 1 (or a proc of a RunProcEx
-- the first body asked for drives realm 1), when no driver holds either
-- realm (an ExecuteOnce left the cycle open). Each drive's cycle then waits
-- for the other body's proc, suspended while its worker runs, and the
-- default "OnLongSuspend" lets it wait; the data of both realms stay unrun.
function bodyDrive(own)
  local me = coroutine.running()
  if bodyDriving ~= nil then return end
  local realm, R = own, recOf(own)
  if rnd(2) == 1 then
    R = realms[rnd(#realms)]
    realm = R.realm
  end
  if not alive(realm) then return end
  bodyDriving = me
  local k = rnd(#bodyDrives)
  local what = "  body drive " .. k .. " on " .. _Name(realm)
  trace(what .. " by " .. tostring(me))
  local ok, err = pcall(bodyDrives[k], realm, R)
  if not ok then problem("a body's drive " .. k .. " failed: " .. tostring(err)) end
  trace(what .. " done by " .. tostring(me))
  bodyDriving = nil
end

-- The data waiting in the realm or its cells: a suspension for data or the
-- finish of an ExecuteUntil may release them unrun.
local function markReleasable(R)
  local function mark(d)
    local rec = recOfDatum(d)
    if rec then rec.mayRelease = true end
  end
  for _, d in ipairs(T.items(R.realm:GetEnvDataQueue())) do mark(d) end
  for _, l in pairs(R.lanes) do
    for _, d in ipairs(T.items(l.cell:GetEnvDataQueue())) do mark(d) end
  end
end

-- An ExecuteUntil on a thread of its own, steered from this one; nobody else
-- feeds the realm meanwhile, and no other ExecuteUntil of the mix steers it
-- (its suspensions and finishes would release data this one feeds). It
-- shares the realm with the other drivers: whichever comes second is
-- refused, also between two of the other's steps; another thread's stepping
-- may hold it at a stop, where it takes no suspension.
local function untilRun(R)
  if R.until_ then return end
  R.until_ = true
  local st = {entered = false, done = false}
  local debug = rnd(4) == 1
  local th = _Thread(function()
    st.entered = true
    R.realm:ExecuteUntil(debug)
    st.done = true
  end)
  if not waitFor(function() return st.entered end, 3000) then problem("ExecuteUntil's thread never started") end
  if not st.done then
    if debug then
      for _ = 1, rnd(0, 3) do R.realm:BreakOnProcContinue() end
      R.realm:CancelBreakOnProc()
    end
    for _ = 1, rnd(0, 2) do
      markReleasable(R)
      R.realm:SuspendExecuteUntil(true)
      feed(R, rnd(1, 3))
      R.realm:ResumeExecuteUntil()
      waitFor(function() return st.done or R.realm.ExecuteStage == 3 end, rnd(5, 60))
    end
    if rnd(3) == 1 then
      -- data added while it idles: released by the finish
      feed(R, 1)
    end
    markReleasable(R)
    R.realm:FinishExecuteUntil()
  end
  local ok, err = _Join(th)
  if not ok then problem("ExecuteUntil's thread failed: " .. tostring(err)) end
  R.until_ = false
end

-- What another thread does to a waiting body's proc and input.
local meddles = {
  function(w) -- the status of its realm and of its proc
    local a, b = w.realm and w.realm:GetStatus(), w.realm and w.realm:GetStatus(w.proc)
    return a, b
  end,
  function(w) -- saved and loaded back
    local realm = w.realm
    if not alive(realm) then return end
    local saved = _Pkg()
    if realm:SaveObject(saved, w.proc, w.input) then
      local text = saved:_ToJSon()
      local again = _Pkg()
      again:_FromJSon(text)
      local objects = realm:LoadObject(again, rnd(2) == 1)
      for _, o in ipairs(T.items(objects)) do
        if alive(o) then _Free(o) end
      end
    end
  end,
  function(w) -- freed
    w.rec.meddled = true
    if rnd(2) == 1 then
      -- The runner may go on to other data with a proc missing: the data
      -- of that realm are no longer counted.
      local R = recOf(w.realm)
      if R then R.procFreed = true end
      procFreed = true
      _Free(w.proc)
    else
      _Free(w.input)
    end
  end,
}
local function meddle()
  local list = {}
  for proc, w in pairs(waiting) do
    if alive(proc) and alive(w.input) then
      list[#list + 1] = {proc = proc, realm = w.realm, input = w.input, rec = w.rec}
    end
  end
  if #list == 0 then return end
  local w = list[rnd(#list)]
  local k = rnd(#meddles)
  trace("  meddle " .. k .. " with datum " .. tostring(T.value(w.input)))
  meddles[k](w)
end

local drives = {
  {"Execute", function(R) R.realm:Execute() end},
  {"ExecuteForResult", function(R) forResult(R.realm, R) end},
  {"ExecuteOnce", function(R)
    local stage = R.realm.ExecuteStage
    if stage == 2 or stage == 3 then R.realm:ResetExecuteOnce() end
    for _ = 1, rnd(1, 8) do
      if not R.realm:ExecuteOnce() then break end
      if rnd(3) == 1 then _Yield(rnd(0, 2)) end
    end
  end},
  {"BreakOnProc", function(R)
    local target = nil
    if rnd(2) == 1 then target = R.lanes[rnd(#R.lanes)].cell end
    R.realm:BreakOnProc(target)
    for _ = 1, rnd(0, 6) do
      if not R.realm:BreakOnProcContinue() then break end
    end
    R.realm:CancelBreakOnProc()
  end},
  {"ExecuteUntil", untilRun},
  {"RunProc", function(R) runProc(R.realm, false) end},
  {"RunProcEx", function(R) runProc(R.realm, true) end},
  {"meddle", function()
    for _ = 1, rnd(1, 20) do
      meddle()
      _Yield(rnd(0, 1))
    end
  end},
}

local function driver(n)
  for _ = 1, n do
    local R = realms[rnd(#realms)]
    if not R.until_ and rnd(3) > 1 then feed(R, rnd(1, 3)) end
    local name, drive = table.unpack(drives[rnd(#drives)])
    trace("thread drives realm " .. R.i .. " by " .. name .. " on " .. tostring(coroutine.running()))
    local ok, err = pcall(drive, R)
    if not ok then problem(name .. " on realm " .. R.i .. " failed: " .. tostring(err)) end
    trace("thread done with realm " .. R.i .. " by " .. name .. " on " .. tostring(coroutine.running()))
    if rnd(3) == 1 then _Yield(rnd(0, 3)) end
  end
end

-- ---- the mix ----
local before = T.counts()
for i = 1, rnd(2, 4) do realms[i] = newRealm(i) end
for _, R in ipairs(realms) do R.realm.OnBeforeExecute = opening end
local threads = {}
local nThreads = rnd(3, 6)
for t = 1, nThreads do threads[t] = _Thread(driver, math.max(1, ROUNDS // nThreads)) end
for t = 1, nThreads do
  local ok, err = _Join(threads[t])
  if not ok then problem("driver thread " .. t .. " failed: " .. tostring(err)) end
end

-- ---- every datum to its end ----
-- Cycles left open (ExecuteOnce steps, cancelled stepping) and suspended
-- procs whose resumption never came are finished here. A body on a worker
-- may still drive a realm (its own run of another realm's body goes on after
-- the drivers ended): the realm refuses this thread's Execute until that run
-- ends, so the thread tries again, for up to some seconds.
local function meddled(rec)
  return rec.meddled or (rec.realm ~= nil and rec.realm.procFreed)
end
local function released(rec)
  return meddled(rec) or (rec.mayRelease and rec.runs[1] == 0 and rec.runs[2] == 0)
end
local function pending(R)
  for _, rec in pairs(data) do
    if rec.realm == R and not released(rec) and rec.runs[1] < #rec.plan[1] then return true end
  end
  return false
end
for _, R in ipairs(realms) do
  for _ = 1, 1000 do
    for _, p in ipairs(suspended) do
      if alive(p) then p:Resume() end
    end
    trace("final Execute of realm " .. R.i .. " stage " .. R.realm.ExecuteStage .. " env " .. R.realm:GetEnvDataQueue():_Count())
    R.realm:Execute()
    if not pending(R) then break end
    _Yield(10)
  end
end
for _ = 1, 10 do _Yield(2) end

-- ---- counted against the plans ----
-- Where a datum's copies wait (traced for a miscount).
local function whereIs(rec)
  local R, out = rec.realm, {}
  if R == nil then return "no realm" end
  for _, d in ipairs(T.items(R.realm:GetEnvDataQueue())) do
    if recOfDatum(d) == rec then out[#out + 1] = "realm " .. R.i end
  end
  for lane, l in pairs(R.lanes) do
    for _, d in ipairs(T.items(l.cell:GetEnvDataQueue())) do
      if recOfDatum(d) == rec then out[#out + 1] = "cell " .. lane .. " (ready " .. tostring(l.cell.IsReady) .. ")" end
    end
  end
  return #out > 0 and table.concat(out, ", ") or "nowhere"
end
local counted, nReleased, nMeddled, miscounted = 0, 0, 0, false
for id, rec in pairs(data) do
  local want1 = #rec.plan[1]
  local want2 = (rec.second and passesOn(rec.plan[1])) and #rec.plan[2] or 0
  local what = "seed " .. SEED .. ": datum " .. id .. " (answers " .. table.concat(rec.plan[1], ",") .. " / " ..
               table.concat(rec.plan[2], ",") .. ")"
  if meddled(rec) then
    nMeddled = nMeddled + 1
  elseif released(rec) then
    nReleased = nReleased + 1
  else
    if rec.runs[1] ~= want1 or rec.runs[2] ~= want2 then
      miscounted = true
      trace("  " .. what .. " waits in " .. whereIs(rec))
    end
    T.eq(rec.runs[1], want1, what .. ": runs of its first proc")
    T.eq(rec.runs[2], want2, what .. ": runs of its second proc")
    counted = counted + 1
  end
end

-- ---- reports: refusals and notices of the mix only ----
local allowed = {
  "can not handle \"",                  -- a second driver, or stepping on
  "ExecuteUntil has been called before", -- a second ExecuteUntil
  "ExecuteUntil releases ",             -- data added to an idle ExecuteUntil
  "ExecuteUntil is stopped before a proc", -- a suspension while another thread steps it
  "SuspendExecuteUntil has not been called before", -- the resumption of that suspension
  "is suspend",
  -- a body whose proc or input another thread freed ends with 0 and no output
  "finish execute, but it does not generate any output",
  "runner QZProcBase is NULL", -- a step that finds such a proc gone
}
local refusals = 0
for _, text in ipairs(T.errors()) do
  trace("report: " .. text)
  local ok = procFreed and text:find("has env data can not allocated to any cell", 1, true) ~= nil
  for _, a in ipairs(allowed) do
    if text:find(a, 1, true) then ok = true end
  end
  if text:find("can not handle", 1, true) then refusals = refusals + 1 end
  T.check(ok, "seed " .. SEED .. ": no report but the mix's refusals and notices: " .. text)
end
for _, p in ipairs(problems) do T.check(false, "seed " .. SEED .. ": " .. p) end
if miscounted and KEEP then io.stderr:write(table.concat(kept, "\n") .. "\n") end

-- ---- nothing left ----
for _, R in ipairs(realms) do _Free(R.realm) end
realms, suspended, data = {}, {}, {}
for _ = 1, 10 do _Yield(2) end
T.balanced(before, "seed " .. SEED)
T.eq(T.stat("LockViolations"), 0, "seed " .. SEED .. ": every lock taken and given back in order")
print(string.format("thread chaos seed %d: %d threads, %d data counted, %d released by ExecuteUntil, %d meddled with, "
                    .. "%d refusals", SEED, nThreads, counted, nReleased, nMeddled, refusals))
T.finish("sched_thread_chaos")

-- ---- the end while bodies still wait ----
if not ENDING then return end
lingering = true
local enders = {
  function(realm) realm:Execute() end,
  function(realm) realm:ExecuteForResult() end,
  function(realm)
    -- (a step that waits for a worker needs the locks given up between steps)
    while realm:ExecuteOnce() do _Yield(1) end
  end,
  function(realm) realm:RunProc(lanes[1].mid(1), nil, Linger) end,
  function(realm) realm:RunProcEx(lanes[1].mid(2), nil, LingerAsync) end,
  -- stepping left on: shutdown ends it, with a report
  function(realm)
    realm:BreakOnProc()
    for _ = 1, rnd(0, 2) do realm:BreakOnProcContinue() end
  end,
}
LATE = {} -- the handles stay: the threads run on after the script
for k = 1, rnd(2, 4) do
  local realm = _New(QZRealmBase)
  _SetName(realm, "mix.late" .. k)
  local cell = _New(QZCellBase)
  cell:AddProc((T.chain(rnd(2) == 1 and LingerAsync or Linger)))
  realm:AddCell(cell)
  realm:AddEnvData(lanes[1].mid(k))
  LATE[k] = _Thread(enders[rnd(#enders)], realm)
end
_Yield(rnd(1, 10))
