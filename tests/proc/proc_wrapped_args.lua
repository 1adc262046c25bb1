-- A datum given to a proc's luafunc as a raw script object that stands for
-- it: the object is normalised by its own scripts ("IsTrelkRawInstance",
-- "Wrap"), which may free the proc before the call goes on. A proc freed
-- that way takes nothing and is left alone; one left alive takes the datum
-- the raw object stands for, as if it had been given itself.
local T = dofile(arg[1] .. "/../lua/trelk_testlib.lua")

local N = QZDataBase:CreateType("wrapped.N")
local P = QZProcBase:CreateSubType("wrapped.P")
P:InputFrom(N)
P:OutputFrom(N)

local function held(p)
  local out = p:OutputToParaPkg()
  return out:_Type(0) == 7 and out:_Get(0) or nil
end

-- Name, luafunc called with the raw object, whether its "Wrap" frees the
-- proc, and the answer the call gives.
local cases = {
  {"AddOutputData, proc kept", function(p, raw) return p:AddOutputData(raw) end, false, true},
  {"AddOutputData, proc freed", function(p, raw) return p:AddOutputData(raw) end, true, false},
  {"AddOutputData, second datum, proc freed", function(p, raw) return p:AddOutputData(N(7), raw) end, true, false},
  {"AcceptInput, proc kept", function(p, raw) return p:AcceptInput(raw) end, false, nil},
  {"AcceptInput, proc freed", function(p, raw) return p:AcceptInput(raw) end, true, nil},
  {"RejectInput, proc freed", function(p, raw) return p:RejectInput(raw) end, true, nil},
}

for _, c in ipairs(cases) do
  local name, call, frees, answer = c[1], c[2], c[3], c[4]
  local before = T.counts()
  do
    local p = P()
    local w = N(1)
    local raw = _New(_Object)
    function raw:IsTrelkRawInstance() return 1 end
    function raw:Wrap()
      if frees then _Free(p) end
      return w
    end
    _SetRawContext(raw, true)
    T.eq(T.expect_errors(function() return call(p, raw) end, {}, name), answer, name .. ": answer")
    if frees then
      T.eq(T.alive(p), false, name .. ": the proc is gone")
    elseif answer then
      T.eq(held(p), w, name .. ": the datum the raw object stands for is held")
    end
    _Free(raw)
  end
  T.balanced(before, name)
end

T.finish("proc_wrapped_args")
