// Driver API: start and stop the host, load a module, run scripts, read the
// statistics and the error log.
#include "core_state.h"

#include <dlfcn.h>

namespace tvh {

// Defined by the script part when it is linked in.
ScriptEngine *createScriptEngine() __attribute__((weak));

// The engine pointer is stored with release ordering, so a thread that loads it with acquire
// ordering also sees the engine fully constructed. start() installs its own engine here and stop()
// clears it.
std::atomic<ScriptEngine *> g_scriptEngine{nullptr};
void setScriptEngine(ScriptEngine *engine) { g_scriptEngine.store(engine, std::memory_order_release); }

// Zeroes only the counters that accumulate over a run. LiveObjects and ScriptOnlyListed are not
// kept here: stats() reads them from the object model each time it is called.
static void resetCounters() {
    StatCounters &s = counters();
    s.UnlockAtZero = 0;
    s.InvalidObjects = 0;
    s.LockViolations = 0;
    s.RecursiveLocks = 0;
    s.LivePackages = 0;
    s.LiveBinBufs = 0;
}

// A second start while running is refused. Assigning a fresh Core drops every index, list and flag
// left from an earlier run before the options are copied in. running is set before the root class
// is built, so if building it fails, stop() does not return early and undoes the setup done so
// far.
bool start(const HostOptions &options) {
    Core &c = core();
    if (c.running) return false;
    c = Core();
    c.opts = options;
    c.mainThread = std::this_thread::get_id(); // automatic frees happen on this thread only
    resetCounters();
    // Discards whatever the error log held from before this start.
    takeErrors(true);
    c.running = true;
    resetInterfaceRefs(true);
    // createScriptEngine is a weak symbol, so its address is null when the script part is not
    // linked in. The host then runs without an engine, and runChunk and runFile answer "no script
    // engine".
    if (&createScriptEngine != nullptr) {
        if (ScriptEngine *e = createScriptEngine()) {
            c.ownedEngine = e;
            setScriptEngine(e);
        }
    }
    std::string why;
    // The layout of the root class: no parent and no attributes. why is filled only when the
    // layout cannot be built; start() does not read it.
    auto layout = buildLayout(nullptr, {}, &why);
    c.objectClass = createClassObject("_Object", kObjectClassID, nullptr, nullptr, std::move(layout), {});
    if (!c.objectClass) {
        stop();
        return false;
    }
    return true;
}

bool running() { return core().running; }

// Term2 runs only for a module whose Init2 succeeded and which exported a Term2. The locks are
// taken only where the caller lacks them. inModuleEntry stays set for exactly the length of the
// call, so FreeObject accepts class objects only inside Term2.
void unloadModule() {
    Core &c = core();
    if (c.moduleStarted && c.moduleTerm) {
        bool s = false, h = false;
        lockBothIfNeeded(&s, &h);
        c.inModuleEntry = true;
        c.moduleTerm();
        c.inModuleEntry = false;
        unlockTaken(s, h);
    }
    // noModuleCalls is set whenever a module had started, even without a Term2. From then on the
    // host calls no module code.
    if (c.moduleStarted) c.noModuleCalls = true; // no module code after its Term2
    c.moduleStarted = false;
    c.moduleTerm = nullptr;
    // The library stays mapped until stop(): objects and script closures may
    // still point into it.
}

// Teardown order: Term2 first, while the module's objects are still alive. Then the engine shuts
// down, the objects are released silently, the XML documents go, the owned engine is deleted, and
// the library is closed last, because objects and closures may point into it. Calling it while
// stopped does nothing.
void stop() {
    Core &c = core();
    if (!c.running) return;
    unloadModule();
    c.noModuleCalls = true;
    if (ScriptEngine *e = scriptEngine()) e->shutdown();
    releaseAllSilently();
    releaseAllSXml();
    if (c.ownedEngine) {
        // The global pointer is cleared only if it still names this engine, so an engine installed
        // through setScriptEngine in the meantime stays in place.
        if (scriptEngine() == c.ownedEngine) setScriptEngine(nullptr);
        delete c.ownedEngine;
        c.ownedEngine = nullptr;
    }
    if (c.moduleHandle) {
        dlclose(c.moduleHandle);
        c.moduleHandle = nullptr;
    }
    resetInterfaceRefs(false);
    c.exceptHandler = nullptr;
    c.running = false;
    resetLocksForCaller();
}

// The script lock is taken before the host lock, and unlockBoth releases them in the reverse
// order.
void lockBoth() {
    captureScriptLock();
    takeHostLock();
}
void unlockBoth() {
    releaseHostLock();
    releaseScriptLock();
}

// noModuleCalls is cleared so a new module's code can be called again after an earlier unload. The
// term procedure is kept only when Init2 succeeds, so a module whose Init2 failed never has its
// Term2 run.
bool initModule(VS_MODULEINITPROC init, VS_MODULETERMPROC term) {
    Core &c = core();
    if (!c.running || !init || c.moduleStarted) return false;
    c.noModuleCalls = false;
    bool s = false, h = false;
    lockBothIfNeeded(&s, &h);
    c.inModuleEntry = true;
    bool ok = init(entry(), nullptr) != VS_FALSE;
    c.inModuleEntry = false;
    unlockTaken(s, h);
    if (ok) {
        c.moduleStarted = true;
        c.moduleTerm = term;
    }
    return ok;
}

// RTLD_NOW resolves every symbol at load, so an unresolved import fails here rather than at a
// later call. RTLD_LOCAL keeps the module's symbols out of the global namespace. Both entry points
// must be exported. The handle is kept even when Init2 fails, so a second load is then refused
// until stop() closes the library.
bool loadModule(const char *path, std::string *error) {
    Core &c = core();
    auto setErr = [&](const std::string &t) {
        if (error) *error = t;
        return false;
    };
    if (!c.running) return setErr("the host is not started");
    if (c.moduleHandle || c.moduleStarted) return setErr("a module is already loaded");
    if (!path) return setErr("no module path");
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        return setErr(e ? e : "cannot load the module");
    }
    auto init = reinterpret_cast<VS_MODULEINITPROC>(dlsym(h, "quel_trelk_Init2"));
    auto term = reinterpret_cast<VS_MODULETERMPROC>(dlsym(h, "quel_trelk_Term2"));
    if (!init || !term) {
        dlclose(h);
        return setErr(std::string(path) + ": quel_trelk_Init2 / quel_trelk_Term2 not exported");
    }
    c.moduleHandle = h;
    if (!initModule(init, term)) return setErr("quel_trelk_Init2 returned false");
    return true;
}

// The length comes from strlen, so the code must be NUL-terminated and ends at its first NUL. A
// missing chunk name becomes "?". The garbage collection runs before the locks taken here are
// released.
bool runChunk(const char *code, const char *chunkName, std::string *error) {
    ScriptEngine *e = scriptEngine();
    if (!e || !code) {
        if (error) *error = e ? "no code" : "no script engine";
        return false;
    }
    bool s = false, h = false;
    lockBothIfNeeded(&s, &h);
    bool ok = e->runChunk(code, std::strlen(code), chunkName ? chunkName : "?", error);
    collectGarbage();
    unlockTaken(s, h);
    return ok;
}

bool runFile(const char *path, const std::vector<std::string> &args, std::string *error) {
    ScriptEngine *e = scriptEngine();
    if (!e || !path) {
        if (error) *error = e ? "no file" : "no script engine";
        return false;
    }
    bool s = false, h = false;
    lockBothIfNeeded(&s, &h);
    bool ok = e->runFile(path, args, error);
    collectGarbage();
    unlockTaken(s, h);
    return ok;
}

// LiveObjects is the size of bySeq, which owns the live objects. ScriptOnlyListed may include
// stale entries that have not yet been pruned.
HostStats stats() {
    StatCounters &s = counters();
    HostStats out;
    out.UnlockAtZero = s.UnlockAtZero;
    out.InvalidObjects = s.InvalidObjects;
    out.LockViolations = s.LockViolations;
    out.RecursiveLocks = s.RecursiveLocks;
    out.LiveObjects = (long long)core().bySeq.size();
    out.LivePackages = s.LivePackages;
    out.LiveBinBufs = s.LiveBinBufs;
    out.ScriptOnlyListed = (long long)core().scriptOnly.size();
    return out;
}

std::vector<ErrorReport> errors(bool clear) { return takeErrors(clear); }

// These are the values BasicImpl::GetVersion hands to the module.
void setVersion(VS_UINT8 main, VS_UINT8 sub, VS_UINT16 build) {
    HostOptions &o = core().opts;
    o.versionMain = main;
    o.versionSub = sub;
    o.versionBuild = build;
}

// While this is set, GetXRQInterface answers null for every name.
void setRefuseService(bool refuse) { core().opts.refuseService = refuse; }

} // namespace tvh
