-- AddOutputData into an output that already holds many data: a datum equal
-- in value to a held one is found (and not added) whatever the held one went
-- through since it was placed: its value changed by index, through its
-- package, replaced, changed by the script through a package it shares or
-- one nested in it, or changed on the prototype it inherits from; a
-- different value is added,
-- also one that hashes alike (equal items, another property). Data whose
-- type has a type class, and sets, are compared with each held datum by
-- their "Equals" as before.
local T = dofile(arg[1] .. "/../lua/trelk_testlib.lua")

local A = QZDataBase:CreateType("pm.A")
_LockGC(A)
T.eq(A:CreateProperty("x", 6, 5), true, "A declares x")
local Many = QZProcBase:CreateSubType("pm.Many")
_LockGC(Many)
Many:OutputFrom(A)

local function held(o)
  local out = o:OutputToParaPkg()
  if out:_Type(0) == 7 then return {out:_Get(0)} end
  local list = {}
  if out:_Type(0) == 8 then
    local v = out:_Get(0)
    for i = 0, v:_Count() - 1 do list[#list + 1] = v:_Get(i) end
  end
  return list
end

-- An output holding A(1) .. A(n).
local function filled(n)
  local o = Many()
  _LockGC(o)
  for i = 1, n do assert(o:AddOutputData(A(i)), "filled") end
  return o
end

-- Each case: a function given the output and its held data that returns
-- the datum to add, and whether that datum is added.
local nan = 0 / 0
local cases = {
  {"equal to an early one", function() return A(3) end, false},
  {"equal to the last one", function() return A(20) end, false},
  {"a new value", function() return A(21) end, true},
  {"a held datum itself", function(o, h) return h[7] end, false},
  {"zero of the other sign", function(o) o:AddOutputData(A(0.0)) return A(-0.0) end, false},
  {"not a number", function(o) o:AddOutputData(A(nan)) return A(nan) end, true},
  {"a text with a zero byte, same", function(o) o:AddOutputData(A("a\0b")) return A("a\0b") end, false},
  {"a text with a zero byte, other", function(o) o:AddOutputData(A("a\0b")) return A("a\0c") end, true},
  {"an integer and a text", function() return A("3") end, true},
  {"equal items, another property", function() local d = A(4) d.x = 9 return d end, true},
  {"held value changed by index", function(o, h) h[5][0] = 500 return A(500) end, false},
  {"held value changed by index, old value", function(o, h) h[5][0] = 500 return A(5) end, true},
  {"held value changed through its package", function(o, h) h[6]:GetDataBuf():_Set(0, 600) return A(600) end,
   false},
  {"held value replaced", function(o, h) h[8]:SetDataBuf(_Pkg(800)) return A(800) end, false},
  {"held value a package the script changes", function(o)
    local p = _Pkg(900)
    local d = A(0)
    d:SetDataBuf(p)
    o:AddOutputData(d)
    p:_Set(0, 901)
    return A(901)
  end, false},
  {"held value's nested package changed by the script", function(o)
    local p = _Pkg(910)
    o:AddOutputData(A(p))
    p:_Set(0, 911)
    return A(_Pkg(911))
  end, false},
  {"held instance whose prototype changes", function(o)
    local proto = A(950)
    _LockGC(proto)
    local parent = Many()
    parent:AddOutputData(proto) -- proto now has a parent: o holds an instance made from it
    o:AddOutputData(proto)
    proto[0] = 951
    return A(951)
  end, false},
  {"held datum freed", function(o, h) _Free(h[9]) return A(9) end, true},
  {"after the output was cleared", function(o)
    T.expect_errors(function() o:ClearOutputData() end,
      {"call " .. T.prefix(o) .. " function \"ClearOutputData\" must be very carefully, in normal case, this function need not be called"},
      "clearing warns")
    for i = 1, 20 do o:AddOutputData(A(i)) end
    return A(12)
  end, false},
}

for _, c in ipairs(cases) do
  local name, make, added = c[1], c[2], c[3]
  local o = filled(20)
  local h = held(o)
  T.eq(#h, 20, name .. ": filled")
  local d = make(o, h)
  local before = #held(o)
  T.eq(o:AddOutputData(d), true, name .. ": placed or found")
  T.eq(#held(o), before + (added and 1 or 0), name .. (added and ": added" or ": found, not added"))
  _UnLockGC(o)
end

-- AddOutputDataEx finds only the datum itself.
local ex = filled(20)
local exHeld = held(ex)
T.eq(ex:AddOutputDataEx(exHeld[11]), true, "Ex: a held datum itself")
T.eq(#held(ex), 20, "Ex: the datum itself is not added again")
T.eq(ex:AddOutputDataEx(A(11)), true, "Ex: an equal value")
T.eq(#held(ex), 21, "Ex: an equal value is added")
_UnLockGC(ex)

-- Data whose type has a type class: its "Equals" decides, asked of each held
-- datum in queue order until one answers true.
local K = QZDataBase:CreateType("pm.K")
_LockGC(K)
local asked = {}
T.scriptedTypeClass(K, function(a, b)
  asked[#asked + 1] = a.x
  return a.x % 100 == b.x % 100
end)
local KMany = QZProcBase:CreateSubType("pm.KMany")
_LockGC(KMany)
KMany:OutputFrom(K)
local ko = KMany()
local function kdatum(v)
  local raw = _New(_Object)
  raw.x = v
  return K(raw)
end
for i = 1, 20 do ko:AddOutputData(kdatum(i)) end
asked = {}
T.eq(ko:AddOutputData(kdatum(105)), true, "type class: found")
T.eq(#held(ko), 20, "type class: not added")
T.eq(table.concat(asked, ","), "1,2,3,4,5", "type class: asked in queue order up to the equal one")
asked = {}
T.eq(ko:AddOutputData(kdatum(121)), true, "type class: placed")
T.eq(#held(ko), 21, "type class: a value no Equals matched is added")
T.eq(#asked, 20, "type class: asked of every held datum")

-- Sets: equal when their members are.
local S = QZDataSetBase:CreateType("pm.S")
_LockGC(S)
local SMany = QZProcBase:CreateSubType("pm.SMany")
_LockGC(SMany)
SMany:OutputFrom(S)
local so = SMany()
local members = {}
for i = 1, 20 do
  members[i] = A(1000 + i)
  _LockGC(members[i])
  so:AddOutputData(S(members[i]))
end
T.eq(so:AddOutputData(S(members[4])), true, "set: found")
T.eq(#held(so), 20, "set: an equal set is not added")
local other = S(A(2000))
T.eq(so:AddOutputData(other), true, "set: placed")
T.eq(#held(so), 21, "set: another set is added")

T.finish("proc_output_many")
