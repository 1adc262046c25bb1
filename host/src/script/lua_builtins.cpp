// The host's own script functions (names start with "_", so they never meet
// the module's luafuncs) and the package and binary-buffer values.
//
// Every function here may raise a script error, so their frames hold only
// trivially destructible locals (see lua_engine.h).
#include "lua_engine.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tvh {
namespace script {

namespace {

// Every function below reaches the engine through this accessor rather than holding its own
// pointer.
inline LuaEngine *E() { return LuaEngine::instance(); }

// Object argument: a live object, else a script error naming the function.
HostObject *checkObj(lua_State *L, int idx) {
    // proxyAt answers null for any value that is not an object proxy, and that becomes the type
    // error.
    Proxy *p = E()->proxyAt(L, idx);
    if (!p) {
        luaL_typeerror(L, idx, "object");
        return nullptr;
    }
    // A proxy whose obj is null is the script's handle on a freed object, so the call stops with
    // an argument error.
    HostObject *o = p->obj;
    if (!o) luaL_argerror(L, idx, "object is freed");
    return o;
}

VS_PARAPKGPTR checkPkg(lua_State *L, int idx) {
    if (E()->udKind(L, idx) != LuaEngine::UdPkg) {
        luaL_typeerror(L, idx, "package");
        return nullptr;
    }
    // udKind has already proved the userdata is a PkgBox, so the cast holds.
    return ((PkgBox *)lua_touserdata(L, idx))->pkg;
}

ClassOfXRQBinBufInterface *checkBin(lua_State *L, int idx) {
    if (E()->udKind(L, idx) != LuaEngine::UdBin) {
        luaL_typeerror(L, idx, "binary buffer");
        return nullptr;
    }
    return ((BinBox *)lua_touserdata(L, idx))->buf;
}

// Indices arrive as Lua integers (64-bit) but the package takes int, so a value such as 2^31
// raises here instead of wrapping to a negative index.
int checkIndex(lua_State *L, int idx) {
    lua_Integer i = luaL_checkinteger(L, idx);
    if (i < INT32_MIN || i > INT32_MAX) luaL_argerror(L, idx, "index out of range");
    return (int)i;
}

// Both a null record and a record that lookup does not know give nil, so scripts never receive a
// proxy without a host object.
void pushObjOrNil(lua_State *L, void *record) {
    HostObject *o = record ? lookup(record) : nullptr;
    if (o)
        E()->pushObject(L, o);
    else
        lua_pushnil(L);
}

// Runs host code that may reach module code with L as the current stack.
struct CurScope {
    // Thread whose current stack is switched.
    ThreadState *t;
    // The thread's current stack before enter(), put back by leave().
    lua_State *saved;
};
// Pair every enter() with leave() once the host call returns, or the thread keeps L as its current
// stack.
inline CurScope enter(lua_State *L) {
    ThreadState *t = E()->ts();
    CurScope s{t, t->cur};
    t->cur = L;
    return s;
}
inline void leave(const CurScope &s) { s.t->cur = s.saved; }

// ---- objects ----
int b_New(lua_State *L) {
    HostObject *c = checkObj(L, 1);
    VS_PARAPKGPTR init = nullptr;
    // The initial package is optional; both an absent argument and nil pass a null init.
    if (!lua_isnoneornil(L, 2)) init = checkPkg(L, 2);
    // The class id is copied to a local, and its address is what MallocObjectL receives.
    VS_UUID id = c->id;
    CurScope s = enter(L);
    void *rec = service()->MallocObjectL(&id, 0, init);
    leave(s);
    // A null record means the host made no object, and the error names the class it was asked for.
    if (!rec) return raisef(L, "_New: cannot create an object from '%s'", c->name.c_str());
    pushObjOrNil(L, rec);
    service()->ReleaseOwnerEx(rec); // the script reference keeps it now
    return 1;
}

int b_Free(lua_State *L) {
    // Type checked by hand instead of through checkObj, so that freeing an already freed object
    // returns quietly instead of raising.
    if (E()->udKind(L, 1) != LuaEngine::UdObject) return luaL_typeerror(L, 1, "object");
    HostObject *o = ((Proxy *)lua_touserdata(L, 1))->obj;
    if (!o) return 0; // already freed
    CurScope s = enter(L);
    service()->FreeObject(o->record);
    leave(s);
    return 0;
}

int b_Name(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    lua_pushstring(L, service()->GetName(o->record));
    return 1;
}

int b_SetName(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    const char *n = luaL_checkstring(L, 2);
    service()->SetName(o->record, n);
    return 0;
}

int b_ID(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    // The object's id goes to the script as the host's text form of a UUID, which _FromID reads
    // back.
    lua_pushstring(L, service()->UuidToString(service()->GetIDEx(o->record)));
    return 1;
}

int b_FromID(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    VS_UUID id;
    // Text that does not parse as a UUID gives nil, the same answer as an id with no object.
    if (!service()->StringToUuid(text, &id)) {
        lua_pushnil(L);
        return 1;
    }
    pushObjOrNil(L, service()->GetObject(&id));
    return 1;
}

int b_Find(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    // Looked up by name alone; no starting object is given.
    pushObjOrNil(L, service()->GetObjectEx(nullptr, name));
    return 1;
}

int b_Class(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    pushObjOrNil(L, service()->GetClass(o->record));
    return 1;
}

int b_Parent(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    pushObjOrNil(L, service()->GetParent(o->record));
    return 1;
}

int b_IsInst(lua_State *L) {
    // Argument 1 is the class and argument 2 the object; only the class's id is passed on.
    HostObject *c = checkObj(L, 1);
    HostObject *o = checkObj(L, 2);
    VS_UUID id = c->id;
    lua_pushboolean(L, service()->IsInst(&id, o->record) != 0);
    return 1;
}

int b_Children(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    const char *name = luaL_checkstring(L, 2);
    const AttrDef *a = findAttr(o, name);
    // Only a queue attribute of this object's layout can be walked; any other name raises with the
    // name in the message.
    if (!a || a->kind != AttrKind::Queue) return raisef(L, "_Children: '%s' is not a queue of this object", name);
    VS_PARAPKGPTR pkg = newParaPkg();
    // The queue head sits inside the object's record at the attribute's offset.
    void *head = (char *)o->record + a->offset;
    // Each member is appended at the current count, so the package lists them in queue order.
    for (void *c = service()->QueryFirst(head); c; c = service()->QueryNext(c))
        pkg->InsertObject(pkg->GetNumber(), c);
    E()->pushPkg(L, pkg, true);
    return 1;
}

// ---- lifetime ----
int b_LockGC(lua_State *L) {
    service()->LockGC(checkObj(L, 1)->record);
    return 0;
}

int b_UnLockGC(lua_State *L) {
    service()->UnLockGC(checkObj(L, 1)->record);
    return 0;
}

int b_RefCount(lua_State *L) {
    lua_pushinteger(L, holdCount(checkObj(L, 1))); // the real count, whatever GetRefEx answers
    return 1;
}

int b_CollectGarbage(lua_State *L) {
    // Collection may reach module code, so L is made the thread's current stack for its duration.
    CurScope s = enter(L);
    tvh::collectGarbage();
    leave(s);
    return 0;
}

int b_SetRawContext(lua_State *L) {
    HostObject *o = checkObj(L, 1);
    // Any truthy value turns raw context on; false, nil or a missing argument turn it off.
    o->rawContext = lua_toboolean(L, 2) != 0;
    return 0;
}

// ---- packages ----
int fillPkg(lua_State *L, VS_PARAPKGPTR pkg, int first, int last) {
    char err[160];
    for (int i = first; i <= last; ++i) {
        if (storeItem(L, pkg, pkg->GetNumber(), i, -1, err, sizeof err) < 0) {
            // Released before raising, because raisef does not return and the package would
            // otherwise never be pushed or freed.
            pkg->Release();
            return raisef(L, "argument #%d: %s", i, err);
        }
    }
    return 0;
}

int b_Pkg(lua_State *L) {
    int n = lua_gettop(L);
    VS_PARAPKGPTR pkg = newParaPkg();
    fillPkg(L, pkg, 1, n);
    E()->pushPkg(L, pkg, true);
    return 1;
}

int b_Dict(lua_State *L) {
    int n = lua_gettop(L);
    VS_PARAPKGPTR pkg = newParaPkg();
    // Made a dict before it is filled; b_Errors and b_Stats lay a dict out as alternating name and
    // value items, and _Dict("Level", 1) gives that layout.
    pkg->AsDict(VS_TRUE);
    fillPkg(L, pkg, 1, n);
    E()->pushPkg(L, pkg, true);
    return 1;
}

int p_Count(lua_State *L) {
    lua_pushinteger(L, checkPkg(L, 1)->GetNumber());
    return 1;
}

int p_Type(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    lua_pushinteger(L, p->GetType(checkIndex(L, 2)));
    return 1;
}

int p_Get(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    pushItem(L, p, checkIndex(L, 2));
    return 1;
}

int setItem(lua_State *L, VS_PARAPKGPTR p, int i, int valueIdx, int typeIdx) {
    int itemType = -1;
    // Without a type argument, itemType stays -1 and storeItem picks the item type from the Lua
    // value.
    if (!lua_isnoneornil(L, typeIdx)) {
        lua_Integer t = luaL_checkinteger(L, typeIdx);
        // Type codes outside 0..9 are refused before storeItem sees them, so _Append(p, "x", 11)
        // raises here.
        if (t < 0 || t > 9) return luaL_argerror(L, typeIdx, "unknown item type");
        itemType = (int)t;
    }
    char err[160];
    int r = storeItem(L, p, i, valueIdx, itemType, err, sizeof err);
    // A value that cannot be stored raises with storeItem's message.
    if (r < 0) return raisef(L, "%s", err);
    // Returns whether the package accepted the item: storeItem's 1 or 0.
    lua_pushboolean(L, r);
    return 1;
}

int p_Set(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    int i = checkIndex(L, 2);
    // A third argument must be present; an explicit nil is accepted and stored as an empty item.
    luaL_checkany(L, 3);
    return setItem(L, p, i, 3, 4);
}

int p_Append(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    luaL_checkany(L, 2);
    // Appending is a set at index GetNumber(), one past the last item.
    return setItem(L, p, p->GetNumber(), 2, 3);
}

int p_Del(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    lua_pushboolean(L, p->Del(checkIndex(L, 2)) != 0);
    return 1;
}

int p_Clear(lua_State *L) {
    checkPkg(L, 1)->Clear();
    return 0;
}

int p_AsDict(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    // No second argument means true, so p:_AsDict() turns dict mode on, and p:_AsDict(nil) or
    // p:_AsDict(false) turns it off.
    p->AsDict(lua_isnone(L, 2) || lua_toboolean(L, 2) ? VS_TRUE : VS_FALSE);
    return 0;
}

int p_IsDict(lua_State *L) {
    lua_pushboolean(L, checkPkg(L, 1)->IsDict() != 0);
    return 1;
}

int p_FindDict(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    lua_pushinteger(L, p->FindDict(luaL_checkstring(L, 2)));
    return 1;
}

int p_ToJSon(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    VS_CHAR *text = p->ToJSon();
    if (!text) {
        lua_pushnil(L);
        return 1;
    }
    // lua_pushstring copies the text, so the package's buffer can be freed straight after.
    lua_pushstring(L, text);
    p->FreeBuf(text);
    return 1;
}

// print(pkg) and tostring(pkg): the package's items as the host writes a
// value's text (objects, binaries and times included), not an address.
int p_ToString(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    VS_CHAR *text = p->GetValueStr();
    // When the package gives no text, the fixed word "package" is shown instead.
    if (!text) {
        lua_pushliteral(L, "package");
        return 1;
    }
    lua_pushstring(L, text);
    p->FreeBuf(text);
    return 1;
}

// A text that does not read answers false; the package's read has put the
// reason with its offset in the error log (what _Errors() reads).
int p_FromJSon(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    lua_pushboolean(L, p->FromJSon(luaL_checkstring(L, 2)) != 0);
    return 1;
}

int p_Dup(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    VS_PARAPKGPTR d = p->Dup();
    // A failed duplicate answers nil rather than raising.
    if (!d) {
        lua_pushnil(L);
        return 1;
    }
    E()->pushPkg(L, d, true);
    return 1;
}

int p_Equals(lua_State *L) {
    VS_PARAPKGPTR p = checkPkg(L, 1);
    VS_PARAPKGPTR q = checkPkg(L, 2);
    lua_pushboolean(L, p->Equals(q) != 0);
    return 1;
}

int p_Gc(lua_State *L) {
    PkgBox *b = (PkgBox *)lua_touserdata(L, 1);
    // The engine is told of each finalized box while it still exists; after it is gone, only the
    // release happens.
    if (LuaEngine *e = g_engine) e->boxFinalized();
    if (b && b->pkg) {
        VS_PARAPKGPTR p = b->pkg;
        // The box is cleared before Release, so it never points at a released package.
        b->pkg = nullptr;
        p->Release();
    }
    return 0;
}

// ---- binary buffers ----
int b_BinBuf(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_optlstring(L, 1, "", &len);
    // Set takes a VS_INT32 length, so longer text is refused.
    if (len > (size_t)INT32_MAX) return luaL_argerror(L, 1, "text too long");
    ClassOfXRQBinBufInterface *b = newBinBuf();
    // An empty or missing text leaves the new buffer untouched.
    if (len) b->Set(0, (VS_INT32)len, (const VS_INT8 *)s);
    E()->pushBin(L, b, true);
    return 1;
}

int bb_Text(lua_State *L) {
    ClassOfXRQBinBufInterface *b = checkBin(L, 1);
    VS_INT8 *p = b->GetBuf();
    // The buffer's offset is its length as script text; a null buffer or an offset of zero or less
    // gives "".
    VS_INT32 n = b->GetOffset();
    lua_pushlstring(L, p ? (const char *)p : "", p && n > 0 ? (size_t)n : 0);
    return 1;
}

int bb_Gc(lua_State *L) {
    BinBox *b = (BinBox *)lua_touserdata(L, 1);
    if (LuaEngine *e = g_engine) e->boxFinalized();
    if (b && b->buf) {
        ClassOfXRQBinBufInterface *p = b->buf;
        b->buf = nullptr;
        p->Release();
    }
    return 0;
}

// ---- messages and threads ----
int b_Post(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    // Everything from the function up to the top of the stack is handed to post, the function
    // first and then its arguments.
    E()->post(L, 1, lua_gettop(L));
    return 0;
}

int b_Yield(lua_State *L) {
    lua_Integer ms = luaL_optinteger(L, 1, 0);
    // The wait is clamped to 0..60000 ms: _Yield(-5) only yields the thread and _Yield(90000)
    // sleeps for 60 seconds.
    if (ms < 0) ms = 0;
    if (ms > 60000) ms = 60000;
    // Give up every level of both locks, host lock first, and take them back
    // in the opposite order with the same depths.
    int host = 0, scr = 0;
    // Each loop counts the levels it gives up, at most 1000 per lock, so the same depths can be
    // taken back.
    while (holdsHostLock() && host < 1000) {
        service()->XRQUnLock();
        ++host;
    }
    while (holdsScriptLock() && scr < 1000) {
        control()->ReleaseScriptGIL();
        ++scr;
    }
    // Zero sleeps not at all and only yields the processor.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
        std::this_thread::yield();
    // The first pass checks for shutdown before taking any lock; a pass that finds shutdown only
    // after the locks were regained releases them again, and the next pass parks the thread.
    for (;;) {
        // The engine is going: this thread stays here for good, holding
        // nothing (a later engine is not its own).
        if (scriptsEnding().load())
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        // Script lock first and host lock second, the reverse of the order in which they were
        // given up.
        for (int i = 0; i < scr; ++i) control()->CaptureScriptGIL();
        for (int i = 0; i < host; ++i) service()->XRQLock();
        if (!scriptsEnding().load()) break;
        // It began to go while this thread waited for the locks.
        for (int i = 0; i < host; ++i) service()->XRQUnLock();
        for (int i = 0; i < scr; ++i) control()->ReleaseScriptGIL();
    }
    return 0;
}

// ---- diagnostics ----
int b_Errors(lua_State *L) {
    VS_PARAPKGPTR list = newParaPkg();
    {
        // The vector lives only in this block, so it is destroyed before the package is pushed, as
        // the rule on non-trivial locals needs.
        std::vector<ErrorReport> all = errors(true);
        for (const ErrorReport &r : all) {
            VS_PARAPKGPTR d = newParaPkg();
            d->AsDict(VS_TRUE);
            // Each report becomes a dict of four name/value pairs at indices 0 to 7: Level,
            // Source, Line and Text.
            d->InsertStr(0, "Level");
            d->InsertInt(1, r.level);
            d->InsertStr(2, "Source");
            // Stored with explicit lengths, so the string's size decides how much is stored rather
            // than a terminator.
            d->InsertStrEx(3, r.source.data(), (VS_INT32)r.source.size());
            d->InsertStr(4, "Line");
            d->InsertInt(5, r.line);
            d->InsertStr(6, "Text");
            d->InsertStrEx(7, r.text.data(), (VS_INT32)r.text.size());
            list->InsertParaPackage(list->GetNumber(), d);
            // Released once it is inserted into the list; only the list is pushed.
            d->Release();
        }
    }
    E()->pushPkg(L, list, true);
    return 1;
}

int b_Stats(lua_State *L) {
    // One snapshot of the counters, written out as seven name/value pairs.
    HostStats s = tvh::stats();
    VS_PARAPKGPTR d = newParaPkg();
    d->AsDict(VS_TRUE);
    const struct {
        const char *name;
        long long value;
    } items[] = {{"UnlockAtZero", s.UnlockAtZero},     {"InvalidObjects", s.InvalidObjects},
                 {"LockViolations", s.LockViolations}, {"RecursiveLocks", s.RecursiveLocks},
                 {"LiveObjects", s.LiveObjects},       {"LivePackages", s.LivePackages},
                 {"LiveBinBufs", s.LiveBinBufs}};
    for (const auto &it : items) {
        // Name and value are each appended at the current count, so every name sits just before
        // its 64-bit value.
        d->InsertStr(d->GetNumber(), it.name);
        d->InsertInt64(d->GetNumber(), (VS_INT64)it.value);
    }
    E()->pushPkg(L, d, true);
    return 1;
}

bool fitsInt32(lua_Integer v) { return v >= INT32_MIN && v <= INT32_MAX; }

} // namespace

// Answers 1 when the package takes the item, 0 when the insert reports failure, and -1 with err
// filled when the Lua value cannot be stored as the type asked for. An itemType of -1 picks the
// item type from the value.
int storeItem(lua_State *L, VS_PARAPKGPTR pkg, int i, int v, int itemType, char *err, size_t errLen) {
    LuaEngine *e = E();
    int t = lua_type(L, v);
    // The userdata kind is looked up only for userdata; any other value keeps UdNone, so the kind
    // checks below fail for it.
    LuaEngine::UdKind k = t == LUA_TUSERDATA ? e->udKind(L, v) : LuaEngine::UdNone;
    size_t len = 0;
    const char *s = nullptr;
    lua_Integer iv = 0;
    int isnum = 0;
    switch (itemType) {
    case -1:
        switch (t) {
        case LUA_TNIL:
        case LUA_TNONE:
            // Both nil and an absent value become an empty item.
            return pkg->InsertEmpty(i) ? 1 : 0;
        case LUA_TNUMBER:
            // Integers become INT32 when they fit and INT64 otherwise: 5 goes to InsertInt and
            // 2^40 to InsertInt64. Floats become doubles.
            if (lua_isinteger(L, v)) {
                iv = lua_tointeger(L, v);
                return (fitsInt32(iv) ? pkg->InsertInt(i, (VS_INT32)iv) : pkg->InsertInt64(i, (VS_INT64)iv)) ? 1
                                                                                                              : 0;
            }
            return pkg->InsertFloat(i, lua_tonumber(L, v)) ? 1 : 0;
        case LUA_TBOOLEAN:
            return pkg->InsertBool(i, lua_toboolean(L, v) ? VS_TRUE : VS_FALSE) ? 1 : 0;
        case LUA_TSTRING:
            s = lua_tolstring(L, v, &len);
            // Lengths beyond INT32_MAX break out to the "cannot be stored" error.
            if (len > (size_t)INT32_MAX) break;
            return pkg->InsertStrEx(i, s, (VS_INT32)len) ? 1 : 0;
        case LUA_TUSERDATA:
            if (k == LuaEngine::UdObject) {
                HostObject *o = ((Proxy *)lua_touserdata(L, v))->obj;
                // A proxy of a freed object stores a null object rather than failing.
                return pkg->InsertObject(i, o ? o->record : nullptr) ? 1 : 0;
            }
            if (k == LuaEngine::UdPkg) return pkg->InsertParaPackage(i, ((PkgBox *)lua_touserdata(L, v))->pkg) ? 1 : 0;
            if (k == LuaEngine::UdBin) {
                ClassOfXRQBinBufInterface *b = ((BinBox *)lua_touserdata(L, v))->buf;
                // A binary buffer is stored as its bytes up to GetOffset, the same span that _Text
                // returns.
                return pkg->InsertBin(i, b->GetBuf(), b->GetOffset()) ? 1 : 0;
            }
            break;
        default:
            break;
        }
        // Reached for tables, functions, threads and unknown userdata, for example "a table value
        // cannot be stored in a package".
        snprintf(err, errLen, "a %s value cannot be stored in a package", luaL_typename(L, v));
        return -1;
    case VSTYPE_EMPTY:
        return pkg->InsertEmpty(i) ? 1 : 0;
    case VSTYPE_INT32:
        iv = lua_tointegerx(L, v, &isnum);
        // Needs a Lua number with an integer value in 32-bit range: 3.0 passes, 3.5 fails on
        // isnum, and the string "7" fails the type check even though it would convert.
        if (t != LUA_TNUMBER || !isnum || !fitsInt32(iv)) break;
        return pkg->InsertInt(i, (VS_INT32)iv) ? 1 : 0;
    case VSTYPE_INT64:
    // TIME and INT64 share the conversion and differ only in which insert is used.
    case VSTYPE_TIME:
        iv = lua_tointegerx(L, v, &isnum);
        if (t != LUA_TNUMBER || !isnum) break;
        return (itemType == VSTYPE_TIME ? pkg->InsertTime(i, (VS_INT64)iv) : pkg->InsertInt64(i, (VS_INT64)iv)) ? 1
                                                                                                              : 0;
    case VSTYPE_DOUBLE:
        if (t != LUA_TNUMBER) break;
        return pkg->InsertFloat(i, lua_tonumber(L, v)) ? 1 : 0;
    case VSTYPE_BOOL:
        if (t != LUA_TBOOLEAN) break;
        return pkg->InsertBool(i, lua_toboolean(L, v) ? VS_TRUE : VS_FALSE) ? 1 : 0;
    case VSTYPE_STRING:
        if (t != LUA_TSTRING) break;
        s = lua_tolstring(L, v, &len);
        if (len > (size_t)INT32_MAX) break;
        return pkg->InsertStrEx(i, s, (VS_INT32)len) ? 1 : 0;
    case VSTYPE_BIN:
        // A binary item accepts either a Lua string's bytes or a binary buffer.
        if (t == LUA_TSTRING) {
            s = lua_tolstring(L, v, &len);
            if (len > (size_t)INT32_MAX) break;
            return pkg->InsertBin(i, (const VS_INT8 *)s, (VS_INT32)len) ? 1 : 0;
        }
        if (k == LuaEngine::UdBin) {
            ClassOfXRQBinBufInterface *b = ((BinBox *)lua_touserdata(L, v))->buf;
            return pkg->InsertBin(i, b->GetBuf(), b->GetOffset()) ? 1 : 0;
        }
        break;
    case VSTYPE_OBJECT:
        // An explicit nil stores a null object; any other non-proxy value falls to the mismatch
        // error.
        if (t == LUA_TNIL) return pkg->InsertObject(i, nullptr) ? 1 : 0;
        if (k != LuaEngine::UdObject) break;
        {
            HostObject *o = ((Proxy *)lua_touserdata(L, v))->obj;
            return pkg->InsertObject(i, o ? o->record : nullptr) ? 1 : 0;
        }
    case VSTYPE_PARAPKG:
        if (k != LuaEngine::UdPkg) break;
        return pkg->InsertParaPackage(i, ((PkgBox *)lua_touserdata(L, v))->pkg) ? 1 : 0;
    default:
        snprintf(err, errLen, "unknown item type %d", itemType);
        return -1;
    }
    // Every typed case that breaks out lands here, with the Lua type name and the code asked for.
    snprintf(err, errLen, "a %s value does not fit item type %d", luaL_typename(L, v), itemType);
    return -1;
}

void pushItem(lua_State *L, VS_PARAPKGPTR pkg, int i) {
    LuaEngine *e = E();
    // Room for the pushes made below, such as the new buffer's box.
    lua_checkstack(L, 2);
    VS_INT32 len = 0;
    switch (pkg->GetType(i)) {
    case VSTYPE_INT32:
        lua_pushinteger(L, pkg->GetInt(i));
        return;
    case VSTYPE_INT64:
        lua_pushinteger(L, (lua_Integer)pkg->GetInt64(i));
        return;
    case VSTYPE_TIME:
        // Times come back as plain integers, so a script cannot tell a TIME item from an INT64 one
        // by its value; _Type tells them apart.
        lua_pushinteger(L, (lua_Integer)pkg->GetTime(i));
        return;
    case VSTYPE_DOUBLE:
        lua_pushnumber(L, pkg->GetFloat(i));
        return;
    case VSTYPE_BOOL:
        lua_pushboolean(L, pkg->GetBool(i) != 0);
        return;
    case VSTYPE_STRING: {
        const char *s = pkg->GetStrEx(i, &len);
        // A null string answers nil; a length of zero or less gives "".
        if (s)
            lua_pushlstring(L, s, len > 0 ? (size_t)len : 0);
        else
            lua_pushnil(L);
        return;
    }
    case VSTYPE_BIN: {
        const VS_INT8 *b = pkg->GetBin(i, &len);
        // The item's bytes go into a new buffer that the script holds, pushed with true like every
        // package or buffer made in this file.
        ClassOfXRQBinBufInterface *buf = newBinBuf();
        if (b && len > 0) buf->Set(0, len, b);
        e->pushBin(L, buf, true);
        return;
    }
    case VSTYPE_OBJECT:
        pushObjOrNil(L, pkg->GetObject(i));
        return;
    case VSTYPE_PARAPKG: {
        VS_PARAPKGPTR sub = pkg->GetParaPackage(i);
        // A sub-package is pushed with false, unlike the packages created in this file.
        if (sub)
            e->pushPkg(L, sub, false);
        else
            lua_pushnil(L);
        return;
    }
    // Empty items and any type not listed read as nil.
    default:
        lua_pushnil(L);
        return;
    }
}

void LuaEngine::registerBuiltins(lua_State *L) {
    static const luaL_Reg pkgMethods[] = {{"_Count", p_Count},   {"_Type", p_Type},         {"_Get", p_Get},
                                          {"_Set", p_Set},       {"_Append", p_Append},     {"_Del", p_Del},
                                          {"_Clear", p_Clear},   {"_AsDict", p_AsDict},     {"_IsDict", p_IsDict},
                                          {"_FindDict", p_FindDict}, {"_ToJSon", p_ToJSon}, {"_FromJSon", p_FromJSon},
                                          {"_Dup", p_Dup},       {"_Equals", p_Equals},     {nullptr, nullptr}};
    // The outer table becomes the package metatable; the inner one, made next, is its __index
    // table of methods.
    lua_newtable(L); // package metatable
    lua_newtable(L);
    luaL_setfuncs(L, pkgMethods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, p_Gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, p_ToString);
    lua_setfield(L, -2, "__tostring");
    lua_pushliteral(L, "package");
    lua_setfield(L, -2, "__name");
    // A false __metatable makes getmetatable answer false and setmetatable refuse these values.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    // luaL_ref pops the metatable and keeps it in the registry under the returned reference.
    int pkgRef = luaL_ref(L, LUA_REGISTRYINDEX);

    // Binary buffers get the same layout, with _Text as their only method and no __tostring.
    lua_newtable(L); // binary buffer metatable
    lua_newtable(L);
    lua_pushcfunction(L, bb_Text);
    lua_setfield(L, -2, "_Text");
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, bb_Gc);
    lua_setfield(L, -2, "__gc");
    lua_pushliteral(L, "binbuf");
    lua_setfield(L, -2, "__name");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    int binRef = luaL_ref(L, LUA_REGISTRYINDEX);
    // Object, package and buffer metatables are handed over together by registry reference.
    setMetas(objMetaRef(), pkgRef, binRef);

    static const luaL_Reg globals[] = {{"_New", b_New},
                                       {"_Free", b_Free},
                                       {"_Name", b_Name},
                                       {"_SetName", b_SetName},
                                       {"_ID", b_ID},
                                       {"_FromID", b_FromID},
                                       {"_Find", b_Find},
                                       {"_Class", b_Class},
                                       {"_Parent", b_Parent},
                                       {"_IsInst", b_IsInst},
                                       {"_Children", b_Children},
                                       {"_LockGC", b_LockGC},
                                       {"_UnLockGC", b_UnLockGC},
                                       {"_RefCount", b_RefCount},
                                       {"_CollectGarbage", b_CollectGarbage},
                                       {"_SetRawContext", b_SetRawContext},
                                       {"_Pkg", b_Pkg},
                                       {"_Dict", b_Dict},
                                       {"_BinBuf", b_BinBuf},
                                       {"_Post", b_Post},
                                       {"_Yield", b_Yield},
                                       {"_Errors", b_Errors},
                                       {"_Stats", b_Stats},
                                       {nullptr, nullptr}};
    // The host functions are set as fields of the global table, which is then popped.
    lua_pushglobaltable(L);
    luaL_setfuncs(L, globals, 0);
    lua_pop(L, 1);
    registerThreadBuiltins(L); // _Thread, _Join, _ThreadDone
}

} // namespace script
} // namespace tvh
