-- Calls on a proc, cell or proc type from its own free callback: the object
-- on its way out takes no new input or output record, a cell without outputs
-- no datum into its env, and a cell no chain or runner. Each such call answers false with its
-- report; an output container, still there while its proc goes, takes the
-- datum. Nothing made or locked is left alive once the object is gone.
local T = dofile(arg[1] .. "/../lua/trelk_testlib.lua")

local N = QZDataBase:CreateType("freeself.N")
local Pt = QZProcBase:CreateSubType("freeself.P")
Pt:InputFrom(N)
local made = 0
local owners = {
  {"proc", function() return _New(QZProcBase) end},
  {"cell", function() return _New(QZCellBase) end},
  {"proc type", function()
    made = made + 1
    return QZProcBase:CreateSubType("freeself.T" .. made)
  end},
}
local function withOutput(o) o:OutputFrom(N) return o end
-- Owner, call on it, the report it gives (the owner's prefix in it; none
-- when the call is taken), what the owner gets before it is freed.
local calls = {
  {owners[1], "InputFrom", function(o) return o:InputFrom(N) end, "create inputqueue of %s failed, it is being freed"},
  {owners[2], "InputFrom", function(o) return o:InputFrom(N(1)) end, "create inputqueue of %s failed, it is being freed"},
  {owners[3], "InputFrom", function(o) return o:InputFrom(N, 2, N) end,
   "create inputqueue of %s failed, it is being freed"},
  {owners[1], "OutputFrom", function(o) return o:OutputFrom(N) end,
   "call %s function \"OutputFrom\" failed, it is being freed"},
  {owners[2], "OutputFrom", function(o) return o:OutputFrom(2, N) end,
   "call %s function \"OutputFrom\" failed, it is being freed"},
  {owners[3], "OutputFrom", function(o) return o:OutputFrom(N) end,
   "call %s function \"OutputFrom\" failed, it is being freed"},
  {owners[2], "AddOutputData, no outputs", function(o) return o:AddOutputData(N(1)) end,
   "add output to %s failed, it is being freed"},
  {owners[2], "AddOutputData of a datum held elsewhere", function(o, env) return o:AddOutputData(env.held) end,
   "add output to %s failed, it is being freed"},
  {owners[2], "AddOutputData, an output", function(o) return o:AddOutputData(N(1)) end, nil, withOutput},
  {owners[2], "AddProc", function(o) return o:AddProc(Pt()) end, "%s's function \"AddProc\" failed, the cell is being freed"},
  {owners[2], "ConnectProc", function(o) return o:ConnectProc(Pt(), Pt()) end,
   "%s's function \"ConnectProc\" failed, the cell is being freed"},
  {owners[2], "AddRunner", function(o, env) return o:AddRunner(env.runner) end,
   "%s's function \"AddRunner\" failed, the cell is being freed"},
  {owners[1], "AddOutputData, an output", function(o) return o:AddOutputData(N(1), N(2)) end, nil, withOutput},
}

for _, c in ipairs(calls) do
  local name = c[1][1] .. " " .. c[2]
  local before = T.counts()
  do
    local o = c[1][2]()
    if c[5] then c[5](o) end
    -- A datum with a parent already (the output would be a new instance of
    -- it), and a runner made for another cell.
    local holder = _New(QZCellBase)
    holder:AddProc(Pt())
    local realm = _New(QZRealmBase)
    realm:AddCell(holder)
    local env = {held = N(3)}
    holder:AddEnvData(realm, env.held)
    env.runner = holder:RunnerFromProcChain(realm, holder:GetProcChainQueue():_Get(0))
    local prefix = T.prefix(o)
    local heard, answer = 0, nil
    local l = _New(_Object)
    _LockGC(l)
    l.OnFreeCallback = function(_, dying)
      if dying ~= o then return end
      heard = heard + 1
      answer = c[3](o, env)
    end
    o:RegCallBack(l)
    T.errors()
    _Free(o)
    local got = T.errors()
    T.eq(heard, 1, name .. ": the callback ran")
    T.eq(answer, c[4] == nil, name .. ": answer")
    T.eq(#got, c[4] and 1 or 0, name .. ": reports")
    if c[4] then T.eq(got[1], string.format(c[4], prefix), name .. ": report") end
    _UnLockGC(l)
    _Free(realm)
  end
  T.balanced(before, name)
end

T.finish("proc_free_self_calls")
