// The stand-in host's script engine on Lua 5.4: internals shared by the
// engine proper (lua_engine.cpp) and the script-facing built-ins
// (lua_builtins.cpp).
//
// Error discipline: Debian's liblua5.4 is C, so a Lua error is a longjmp. A
// function that may raise one (lua_error, luaL_error, lua_call, luaL_check*)
// only runs in frames whose locals are trivially destructible; code holding
// C++ resources calls Lua through lua_pcall and hands the failure back to a
// plain frame that re-raises it.
#ifndef TVH_SCRIPT_LUA_ENGINE_H
#define TVH_SCRIPT_LUA_ENGINE_H

#include "host_internal.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvh {
namespace script {

// Full userdata behind an object value. One per object at a time, so that
// == is identity; obj is NULL once the object is freed (a dead proxy).
//
// Each proxy also remembers which entry of the resolution cache its __index
// answered from for a name asked twice in a row: the entry's place and the
// serial it had then, and the name string's address (the engine anchors
// every name a memo is made for, so that the address keeps standing for
// it). The memo holds while the entry is unchanged and current, and the
// object has entries of its own or not as it had (a first entry on an object
// nothing is made from starts no new generation); an object's proxy only
// ever answers for that object (obj is set once and only ever cleared). An
// object with a get hook asks its hook first and uses the memo only when
// the hook declines. The memo holds no reference: the proxy carries no user
// values, which keeps every object value a script holds small.
//
// mark holds the address of the object metatable for the proxy's whole
// life: with the userdata's size it tells a proxy from any other value in
// two reads instead of a metatable fetch (see proxyAt). Scripts cannot
// write a userdata's bytes, and no other userdata the host makes has a
// proxy's size.
struct Proxy {
    HostObject *obj;
    int slot; // its entry in the engine's proxy slot table, held until __gc
    uint16_t memoEntry; // the resolution cache entry of the memo
    bool memoOwn; // the object had entries of its own (beside slot: no padding of their own)
    const void *memoKey; // the anchored name string's address; NULL: no memo
    const void *mark;
    uint64_t memoSerial; // the entry's serial when the memo was made
    // The key of the last function answer: compared only, never read, so
    // it needs no anchor (see memoize).
    const void *lastKey;
};

// Full userdata behind a package or a binary buffer value: one counted
// reference each, released by __gc.
struct PkgBox {
    VS_PARAPKGPTR pkg;
};
struct BinBox {
    ClassOfXRQBinBufInterface *buf;
};

// Per OS thread: its own Lua thread (anchored in the registry), the stack the
// thread's host calls act on, and its last script error.
struct ThreadState {
    lua_State *T = nullptr;
    int ref = LUA_NOREF;
    lua_State *cur = nullptr; // current stack: T, or the stack of the running luafunc / hook
    int depth = 0;            // script calls of this thread in progress

    int lastError = 0;
    bool hasErrInfo = false;
    std::string errText;
    std::string errSource;
    VS_ULONG errLine = 0;
    std::string errTrace; // the failing call's stack traceback, "" when none was taken

    // Filled by the message handler while the failing call is still on the stack.
    bool pendValid = false;
    std::string pendSource;
    VS_ULONG pendLine = 0;
    size_t pendStrip = 0; // length of a leading "source:line: " of the message
    std::string pendTrace;

    std::string callBuf; // text results of ScriptCall
    uint64_t gen = 0;
    int postedDepth = 0; // posted messages running on this thread
};

// Trivially destructible per-thread copy of the thread's state pointer and the
// engine generation it belongs to (a local static: no TLS wrapper calls).
struct FastTs {
    ThreadState *st;
    uint64_t gen;
};
inline FastTs &fastTs() {
    static thread_local FastTs f{nullptr, 0};
    return f;
}

// Set while the engine goes (stop()): a thread that gives up the locks in
// _Yield does not take them back and never runs script code again. So a
// module's worker thread still in a script that its module gave up waiting
// for stays where it is, holding nothing, until the process ends.
inline std::atomic<bool> &scriptsEnding() {
    static std::atomic<bool> ending{false};
    return ending;
}

class LuaEngine : public ScriptEngine {
  public:
    LuaEngine();
    ~LuaEngine() override;

    // ---- ScriptEngine ----
    VS_INT32 LuaGetTop() override;
    VS_INT32 LuaType(VS_INT32 Index) override;
    void LuaPop(VS_INT32 N) override;
    void LuaInsert(VS_INT32 Index) override;
    void *LuaToObject(VS_INT32 Index) override;
    VS_INT32 LuaToInt(VS_INT32 Index) override;
    VS_INT64 LuaToInt64(VS_INT32 Index) override;
    VS_DOUBLE LuaToNumber(VS_INT32 Index) override;
    VS_BOOL LuaToBool(VS_INT32 Index) override;
    const VS_CHAR *LuaToString(VS_INT32 Index) override;
    const VS_CHAR *LuaToLString(VS_INT32 Index, VS_INT32 *Length) override;
    VS_PARAPKGPTR LuaToParaPkg(VS_INT32 Index) override;
    ClassOfXRQBinBufInterface *LuaToBinBuf(VS_INT32 Index) override;
    VS_UWORD LuaToUWord(VS_INT32 Index) override;
    VS_INT32 LuaUpValueIndex(VS_INT32 N) override;
    void LuaPushInt(VS_INT32 Value) override;
    void LuaPushInt64(VS_INT64 Value) override;
    void LuaPushNumber(VS_DOUBLE Value) override;
    void LuaPushBool(VS_BOOL Value) override;
    void LuaPushString(const VS_CHAR *Value) override;
    void LuaPushLString(const VS_CHAR *Value, VS_INT32 Length) override;
    void LuaPushNil() override;
    void LuaPushObject(void *Object) override;
    void LuaPushParaPkg(VS_PARAPKGPTR Pkg, VS_BOOL Owned) override;
    void LuaPushBinBuf(ClassOfXRQBinBufInterface *Buf, VS_BOOL Owned) override;
    VS_BOOL ExecNameScript(void *Object, const VS_CHAR *Name, VS_INT32 nArgs, VS_INT32 nRes) override;
    VS_UWORD ScriptCallV(void *Object, VS_BOOL *Ok, const VS_CHAR *Name, const VS_CHAR *TypeText,
                         va_list Args) override;
    void *LuaIsFunctionDefined(void *Object, const VS_CHAR *Name, VS_BOOL SearchClassChain) override;
    VS_INT32 GetLastError() override;
    const VS_CHAR *GetLastErrorInfo(VS_ULONG *LineIndex, const VS_CHAR **SourceName) override;
    bool runChunk(const char *code, size_t length, const char *chunkName, std::string *error) override;
    bool runFile(const char *path, const std::vector<std::string> &args, std::string *error) override;
    void onClassRegistered(HostObject *cls) override;
    void onObjectFreed(HostObject *o) override;
    void fullCollect() override;
    void housekeep() override;
    bool scriptValuesChanged() override { return valuesMade_ != valuesMadeAtFull_ || liveBoxes_ > 0; }
    // Package and buffer values: made, and finalized (their __gc).
    void boxMade() {
        ++valuesMade_;
        ++liveBoxes_;
    }
    void boxFinalized() { --liveBoxes_; }
    void stepCollect(uint64_t step) override;
    bool runOnePosted() override;
    void detachCurrentThread() override;
    void shutdown() override;
    std::string scriptWhere() override; // script_where.cpp

    // ---- used by the metamethods and built-ins ----
    // The calling thread's state, made on first use.
    ThreadState *ts() {
        FastTs &f = fastTs();
        if (f.st && f.gen == gen_) return f.st;
        return tsSlow();
    }
    lua_State *mainState() const { return L0_; }

    // Value kinds of our userdata (metatable identity).
    enum UdKind { UdNone, UdObject, UdPkg, UdBin };
    UdKind udKind(lua_State *L, int idx) const {
        return lua_type(L, idx) == LUA_TUSERDATA ? userdataKind(L, idx) : UdNone;
    }
    // The same for a value known to be a full userdata. Inline: the module
    // asks for the objects of its arguments a few dozen times a datum.
    UdKind userdataKind(lua_State *L, int idx) const {
        if (!lua_getmetatable(L, idx)) return UdNone;
        const void *m = lua_topointer(L, -1);
        lua_settop(L, -2);
        return m == objMeta_ ? UdObject : m == pkgMeta_ ? UdPkg : m == binMeta_ ? UdBin : UdNone;
    }
    // The proxy at idx, live or dead; NULL for any other value. A light
    // userdata has no length, and only a proxy has both a proxy's size and
    // its mark.
    Proxy *proxyAt(lua_State *L, int idx) const {
        void *u = lua_touserdata(L, idx);
        if (!u || lua_rawlen(L, idx) != sizeof(Proxy)) return nullptr;
        Proxy *p = (Proxy *)u;
        return p->mark == objMeta_ ? p : nullptr;
    }
    // The live object of a value; NULL for anything else or a dead proxy.
    HostObject *toHostObject(lua_State *L, int idx) const {
        Proxy *p = proxyAt(L, idx);
        return p ? p->obj : nullptr;
    }

    void pushObject(lua_State *L, HostObject *o);
    // The same on a stack already known to have 4 free slots.
    void pushObjectRoomy(lua_State *L, HostObject *o);
    // Its second half: a new proxy for o, below it the proxy slots table
    // (replaced by the proxy).
    void pushNewProxy(lua_State *L, HostObject *o);
    // Pushes o's live proxy from the proxy slots table at slotsIdx; FALSE
    // (nothing pushed) when o has none there.
    bool pushFromSlots(lua_State *L, int slotsIdx, HostObject *o);
    void pushPkg(lua_State *L, VS_PARAPKGPTR pkg, bool owned);
    void pushBin(lua_State *L, ClassOfXRQBinBufInterface *buf, bool owned);

    // Name resolution, the functions-and-fields step: pushes what is
    // found and returns the object X where it was found; NULL (nothing
    // pushed) when absent. callableOnly: only functions and bound luafuncs.
    // keyIdx: absolute stack index of name as a Lua string, when at hand.
    HostObject *findMember(lua_State *L, HostObject *o, const char *name, bool callableOnly, bool chain,
                           bool push, int keyIdx = 0);
    // Name resolution of a function through the resolution cache: pushes
    // what findMember would push and returns X. anyValue: the object-read
    // rule (the first entry found wins, function or not); else callable
    // entries only. Only function answers are cached.
    HostObject *resolve(lua_State *L, HostObject *o, const char *name, size_t len, bool anyValue, int keyIdx = 0) {
        if (HostObject *x = pushCached(L, o, name, len, anyValue)) return x;
        return resolveSlow(L, o, name, len, anyValue, keyIdx);
    }
    // Answers are shared by every object that has no entries of its own: the
    // key is the first object up the class chain with functions, fields or
    // slots of its own (a data object and its type share their class's
    // answers), so the cache holds however many objects are in use. An
    // object gaining its first entry bumps the resolution generation.
    static bool hasOwnEntries(const HostObject *x) {
        return x->scriptRef > 0 || !x->slots.empty() || !x->regFuncs.empty();
    }
    static const HostObject *resolveOwner(const HostObject *o) {
        const HostObject *x = o;
        for (int i = 0; x && i < kNearOwner; ++i, x = x->cls)
            if (hasOwnEntries(x)) return x;
        return x ? resolveOwnerFar(x) : nullptr;
    }
    // Steps walked before the answer kept on the chain is asked (see
    // resolveOwnerFar): chains are short, but a prototype chain may be any
    // length.
    static constexpr int kNearOwner = 8;
    static const HostObject *resolveOwnerFar(const HostObject *x);
    // entryOut: where the answer came from, for a memo.
    HostObject *pushCached(lua_State *L, HostObject *o, const char *name, size_t len, bool anyValue,
                           size_t *entryOut = nullptr) {
        size_t at = cachedEntry(o, name, len, anyValue);
        if (at == kNoEntry) return nullptr;
        const ResolveEntry &e = rcache_[at];
        lua_rawgeti(L, LUA_REGISTRYINDEX, e.fnRef);
        if (entryOut) *entryOut = at;
        return e.x;
    }
    // The place of the cache entry that answers name on o (kNoEntry: none).
    size_t cachedEntry(const HostObject *o, const char *name, size_t len, bool anyValue) const {
        const HostObject *k = resolveOwner(o);
        if (!k) return kNoEntry;
        size_t first = cacheSet(k->seq, name, anyValue);
        const ResolveEntry *set = &rcache_[first];
        uint64_t gen = resolveGen();
        for (int way = 0; way < kResolveWays; ++way) {
            const ResolveEntry &e = set[way];
            if (e.seq != k->seq || e.gen != gen || e.anyValue != anyValue || e.name.size() != len) continue;
            // Method names run to a score of characters: the library's
            // compare takes them a word at a time.
            if (memcmp(e.name.data(), name, len) != 0) continue;
            return first + size_t(way);
        }
        return kNoEntry;
    }
    // Pushes the function p's memo stands for when the memo holds for the
    // string key at index 2, whose lua_topointer is key (see Proxy); FALSE
    // (nothing pushed) otherwise. o is p's object, gen the resolution
    // generation.
    bool pushMemo(lua_State *L, const Proxy *p, const HostObject *o, uint64_t gen, const void *key) const {
        if (!key || key != p->memoKey || p->memoOwn != hasOwnEntries(o)) return false;
        const ResolveEntry &e = rcache_[p->memoEntry];
        if (e.serial != p->memoSerial || e.gen != gen) return false;
        if (lua_type(L, 2) != LUA_TSTRING) return false; // a light userdata may carry any address
        lua_rawgeti(L, LUA_REGISTRYINDEX, e.fnRef);
        return true;
    }
    // Makes p's memo of the answer on top of the stack, taken from cache
    // entry `entry`, for the string key at index 2 (see memoize).
    void makeMemo(lua_State *L, Proxy *p, const HostObject *o, size_t entry, const void *key);
    // The cache entry resolveSlow filled last (kNoEntry: none).
    static constexpr size_t kNoEntry = SIZE_MAX;
    size_t lastFilled() const { return lastFilled_; }
    // The same for a C text (callable entries only), without measuring it first.
    HostObject *pushCachedC(lua_State *L, HostObject *o, const char *name) {
        const HostObject *k = resolveOwner(o);
        if (!k) return nullptr;
        const ResolveEntry *set = &rcache_[cacheSet(k->seq, name, false)];
        uint64_t gen = resolveGen();
        for (int way = 0; way < kResolveWays; ++way) {
            const ResolveEntry &e = set[way];
            if (e.seq != k->seq || e.gen != gen || e.anyValue) continue;
            if (sameCText(e.name, name)) {
                lua_rawgeti(L, LUA_REGISTRYINDEX, e.fnRef);
                return e.x;
            }
        }
        return nullptr;
    }
    // name equals the C text t: it holds no zero byte (it came from a C text
    // too, or differs anyway).
    static bool sameCText(const std::string &name, const char *t) {
        const char *n = name.c_str();
        size_t i = 0;
        for (; n[i]; ++i)
            if (n[i] != t[i]) return false;
        return !t[i] && i == name.size();
    }
    HostObject *resolveSlow(lua_State *L, HostObject *o, const char *name, size_t len, bool anyValue, int keyIdx);
    // Drops cached answers that are stale or belong to released objects, so
    // that they keep no function (and what it holds) from being collected
    // (the proxies' memos hold none of their own).
    void purgeResolveCache(bool all);
    // Anchors the string key at index 2 (key its address) for memos;
    // FALSE when it cannot be.
    bool anchorMemoName(lua_State *L, const void *key);

    // Pushes the script side table of o (its fields); creates it when asked.
    bool pushSide(lua_State *L, HostObject *o, bool create);

    // Called by a proxy's __gc.
    void proxyCollected(Proxy *p);
    // Also called by __gc, dead proxies included: the slot number may be reused.
    void releaseProxySlot(Proxy *p) {
        if (p->slot > 0) freeSlots_.push_back(p->slot);
        p->slot = 0;
    }

    // Error bookkeeping around protected calls.
    void commitError(ThreadState *t, lua_State *L, int status);
    // A call by name whose function failed: commits the error and leaves
    // nRes nils in place of the arguments from base on.
    void endFailedCall(ThreadState *t, lua_State *L, int status, int base, int nRes);
    // Builds "source:line: text" of the committed error for the driver.
    std::string lastErrorMessage(ThreadState *t) const;

    // Protected call with the engine's message handler on stack L; the
    // function and its nargs arguments are on top. Records the error.
    int pcallRecorded(ThreadState *t, lua_State *L, int nargs, int nres);

    // _Post queue (guarded by the script lock).
    void post(lua_State *L, int first, int last);

    void registerBuiltins(lua_State *L);
    void registerThreadBuiltins(lua_State *L); // lua_threads.cpp
    // Waits for the threads started with _Thread (at shutdown).
    void waitHostThreads();

    static LuaEngine *instance();

    // Script-side cleanup of frees made by threads without the script lock.
    void drainDeferred(lua_State *L) {
        if (hasDeferred_.load(std::memory_order_acquire)) drainDeferredSlow(L);
    }

  private:
    // Two-way set-associative cache of resolved functions, keyed by the
    // sequence number (never reused) of the object's resolveOwner, the name
    // (hashed by the address of its text: interned Lua strings and the
    // module's literals keep theirs; the text itself is compared) and the
    // mode. An entry holds a registry reference to the function and is valid
    // while its generation is current. Two ways, so that two names in use
    // on every item whose addresses happen to share a set do not take turns
    // missing: the newest answer goes first, the one it displaces second.
    struct ResolveEntry {
        uint64_t seq = 0; // 0: empty
        uint64_t gen = 0;
        HostObject *x = nullptr;
        int fnRef = LUA_NOREF;
        bool anyValue = false;
        std::string name;
        uint64_t serial = 0; // new with every answer filed here; 0: none
    };
    static constexpr size_t kResolveSlots = 1024;
    static constexpr int kResolveWays = 2;
    // Index of the first entry of the set.
    static size_t cacheSet(uint64_t seq, const char *name, bool anyValue) {
        uint64_t h = seq * 0x9E3779B97F4A7C15ull ^ ((uint64_t)(uintptr_t)name >> 3) ^ (anyValue ? 0x2545F491u : 0u);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return ((size_t)(h >> 54) & (kResolveSlots / kResolveWays - 1)) * kResolveWays;
    }
    std::vector<ResolveEntry> rcache_ = std::vector<ResolveEntry>(kResolveSlots);
    static_assert(kResolveSlots <= 65536, "a proxy's memo keeps an entry's place in 16 bits");
    uint64_t serials_ = 0;
    size_t lastFilled_ = kNoEntry;
    // Name strings that memos were made for, anchored so that their address
    // keeps standing for them (a registry table of strings; at most
    // kMemoNames, after which new names get no memo).
    int memoNamesRef_ = LUA_NOREF;
    size_t memoNames_ = 0;
    static constexpr size_t kMemoNames = 4096;

    struct DeferredFree {
        int scriptRef;
        std::vector<FuncSlot *> slots;
    };
    void drainDeferredSlow(lua_State *L);
    void cleanupFreed(lua_State *L, int scriptRef, const std::vector<FuncSlot *> &slots);
    ThreadState *makeThreadState();
    ThreadState *tsSlow();
    void destroyThreadState(ThreadState *t);
    void reapOrphans();

    lua_State *L0_ = nullptr;
    uint64_t gen_ = 0;
    int slotFnRef_ = LUA_NOREF;  // FuncSlot address -> cached closure
    // Weak-valued array of proxies, so that pushing an object's proxy again is
    // an array read rather than a hash lookup. Numbers are handed out per
    // proxy and come back at its finalization (guarded by the script lock).
    int proxySlotsRef_ = LUA_NOREF;
    int nextProxySlot_ = 0;
    std::vector<int> freeSlots_;
    // Script values made (proxies, package and buffer values), the count at
    // the last full collection, and package and buffer values not yet
    // finalized (all under the script lock).
    uint64_t valuesMade_ = 0;
    // What can leave the resolution cache holding a stale function: a new
    // resolution generation, a freed object that may own cached answers.
    // Without either since the last full collection, its purge would find
    // nothing.
    uint64_t purgedGen_ = 0;
    std::atomic<bool> ownerFreed_{true};
    uint64_t valuesMadeAtFull_ = 0;
    int64_t liveBoxes_ = 0;
    const void *objMeta_ = nullptr;
    const void *pkgMeta_ = nullptr;
    const void *binMeta_ = nullptr;
    int objMetaRef_ = LUA_NOREF, pkgMetaRef_ = LUA_NOREF, binMetaRef_ = LUA_NOREF;
    // slotProxies_ (and an object's proxySlot) is also reached by FreeObject
    // on threads holding only the host lock. Per proxy slot, the proxy filed
    // there while it is its object's current one, else NULL: an object's
    // proxy is the one at its proxySlot (a vector rather than a map from the
    // object: a few bytes for each object a script holds, not a node).
    std::mutex proxyMu_;
    std::vector<Proxy *> slotProxies_;
    // The current proxy of o, NULL when none; proxyMu_ is held.
    Proxy *currentProxy(const HostObject *o) const {
        size_t s = o->proxySlot > 0 ? size_t(o->proxySlot) : 0;
        Proxy *p = s > 0 && s < slotProxies_.size() ? slotProxies_[s] : nullptr;
        return p && p->obj == o ? p : nullptr;
    }
    // Files p at its slot as its object's current proxy; proxyMu_ is held.
    void fileProxy(Proxy *p, size_t slot) {
        if (slotProxies_.size() <= slot) slotProxies_.resize(slot + 1, nullptr);
        slotProxies_[slot] = p;
    }
    std::mutex deferMu_;
    std::vector<DeferredFree> deferred_;
    std::atomic<bool> hasDeferred_{false};
    std::vector<ThreadState *> threads_;
    // Posted messages: those a dispatch may run, and those posted by a
    // running message, which wait until a dispatch has found no work.
    std::deque<int> posted_;
    std::deque<int> postedNext_;

  public:
    int objMetaRef() const { return objMetaRef_; }
    int pkgMetaRef() const { return pkgMetaRef_; }
    int binMetaRef() const { return binMetaRef_; }
    void setMetas(int objRef, int pkgRef, int binRef);
};

// Raises a script error "source:line: text" (location of the innermost Lua
// function). Only for frames with trivially destructible locals.
int raisef(lua_State *L, const char *fmt, ...);

// Lua value -> package item at position i (insert rule of packages); itemType < 0: by the
// value's kind. Returns 1 inserted, 0 refused by the package, -1 the value has
// no item form (message in err).
int storeItem(lua_State *L, VS_PARAPKGPTR pkg, int i, int valueIdx, int itemType, char *err, size_t errLen);
// Pushes item i of a package as a Lua value.
void pushItem(lua_State *L, VS_PARAPKGPTR pkg, int i);

// ---- shared by the engine's source files ----
extern LuaEngine *g_engine; // the running engine, NULL when none

inline bool validIndex(lua_State *L, int idx) {
    if (idx > 0) return idx <= lua_gettop(L);
    if (idx == 0) return false;
    if (idx > LUA_REGISTRYINDEX) return -idx <= lua_gettop(L);
    return true; // registry or an up-value pseudo-index
}

// For the readers: past the top Lua itself answers "none" to a positive
// index, so only a negative one needs the depth check.
inline bool readableIndex(lua_State *L, int idx) { return idx > 0 || validIndex(L, idx); }

inline bool isStackIndex(lua_State *L, int idx) {
    return idx > LUA_REGISTRYINDEX && validIndex(L, idx);
}

// int64 from a float, truncated toward zero and saturated (casting an out of
// range double is undefined).
inline int64_t truncSat(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

inline VS_INT64 toInt64(lua_State *L, int idx) {
    switch (lua_type(L, idx)) {
    case LUA_TNUMBER: {
        int exact = 0;
        lua_Integer v = lua_tointegerx(L, idx, &exact); // integers, and floats with an integral value
        if (exact) return (VS_INT64)v;
        return truncSat(lua_tonumber(L, idx));
    }
    case LUA_TBOOLEAN:
        return lua_toboolean(L, idx) ? 1 : 0;
    default:
        return 0;
    }
}

// Narrows what Lua's own libraries let scripts do to the host's values
// (lua_guard.cpp); called once, after the standard libraries are opened.
void guardScriptLibraries(lua_State *L);

// Message handler of protected calls: remembers where the error happened.
int msgHandler(lua_State *L);
// Luafunc trampolines: a bound slot (upvalue 1 its FuncSlot) and a function
// registered with RegLuaFunc.
int slotTrampoline(lua_State *L);
void pushRegClosure(lua_State *L, const RegFunc &rf);
// The object metatable's methods.
int objIndex(lua_State *L);
int objNewIndex(lua_State *L);
int objCall(lua_State *L);
int objToString(lua_State *L);
int objGc(lua_State *L);

} // namespace script
} // namespace tvh

#endif
