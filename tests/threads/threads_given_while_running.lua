-- Data another thread gives a realm while a cycle of it runs: the cycle's
-- hand-out is over, so with frame data on its end lets them go unrun and
-- says so, one report per datum; with frame data off they stay and run in
-- the next cycle, without a report. Data given before the cycle, and data a
-- body adds itself, are as before.
local T = dofile(arg[1] .. "/../sched/sched_testlib.lua")

local N = QZDataBase:CreateType("given.N")
local ran, started, given = {}, false, 0
local Count = 20
local P = T.procType("given.P", {N}, {}, function(self)
  local n = self:GetInput(0)
  local v = T.value(n)
  ran[#ran + 1] = v
  if v == 0 then
    started = true
    -- The other thread gives its data while this body waits.
    T.waitFor(function() return given == Count end, 60000)
  end
  self:AcceptInput(n)
  return 0
end)

local function run(frameData)
  ran, started, given = {}, false, 0
  local realm = T.realmWith(frameData and "given.on" or "given.off", (T.chain(P)))
  realm.CreateFrameData = frameData
  realm:AddEnvData(N(0))
  local giver = _Thread(function()
    while not started do _Yield(1) end
    for v = 1, Count do
      realm:AddEnvData(N(v))
      given = given + 1
    end
  end)
  local said = T.during(function() realm:Execute() end)
  return realm, said
end

do
  local realm, said = run(true)
  T.eq(table.concat(ran, ","), "0", "frame data on: only the datum given before the cycle ran")
  T.eq(#said, Count, "frame data on: one report per datum let go")
  local prefix = T.prefix(realm) .. "'s cycle releases env data ["
  local tail = ":] unrun, it was added from another thread while the cycle ran"
  local named = 0
  for _, text in ipairs(said) do
    if text:sub(1, #prefix) == prefix and text:sub(-#tail) == tail then named = named + 1 end
  end
  T.eq(named, Count, "frame data on: each report names the realm and the datum")
  T.eq(realm:GetEnvDataQueue():_Count(), 0, "frame data on: the environment is released")
  -- The next cycle has nothing of them left to report.
  T.expect_errors(function() realm:Execute() end, {}, "frame data on: the next cycle says nothing")
  _Free(realm)
end

do
  local realm, said = run(false)
  T.eq(#said, 0, "frame data off: nothing is said")
  T.eq(realm:GetEnvDataQueue():_Count(), Count, "frame data off: the data stay in the realm")
  ran = {}
  T.expect_errors(function() realm:Execute() end, {}, "frame data off: the next cycle")
  T.eq(#ran, Count, "frame data off: the next cycle runs every one of them")
  _Free(realm)
end

T.finish("threads_given_while_running")
