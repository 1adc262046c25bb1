// State of the object model shared by the core's source files. Everything here
// is guarded by the host lock, which every caller must hold; the
// error log and the statistics are the only parts touched from any thread.
#ifndef TVH_CORE_STATE_H
#define TVH_CORE_STATE_H

#include "host_internal.h"
#include "registry.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tvh {

struct UuidLess {
    bool operator()(const VS_UUID &a, const VS_UUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
struct MemPool {
    VS_INT32 itemSize = 0;
    std::vector<void *> items;
};

class SXmlDoc;

struct Core {
    bool running = false;
    HostOptions opts;

    uint64_t nextSeq = 1;
    uint32_t idCounter = 0;

    SeqIndex bySeq; // owns the live objects, creation order
    ObjectIndex<ByIdTraits> byId; // the latest object registered under each ID
    // Recently looked-up IDs in front of byId (module code asks for its few
    // class IDs over and over, and for a new object at once): registering an
    // object files its entry, and an entry goes when its object is released.
    struct RecentId {
        uint64_t lo = 0, hi = 0; // the ID's two halves
        HostObject *obj = nullptr;
    };
    static constexpr unsigned kRecentIdBits = 10;
    static constexpr size_t kRecentIds = size_t(1) << kRecentIdBits;
    static void halves(const VS_UUID &u, uint64_t *lo, uint64_t *hi) {
        std::memcpy(lo, &u, 8);
        std::memcpy(hi, reinterpret_cast<const char *>(&u) + 8, 8);
    }
    static size_t recentIdSlot(uint64_t lo, uint64_t hi) {
        return size_t(((lo ^ hi) * 0x9E3779B97F4A7C15ull) >> (64 - kRecentIdBits));
    }
    static size_t recentIdSlot(const VS_UUID &u) {
        uint64_t lo, hi;
        halves(u, &lo, &hi);
        return recentIdSlot(lo, hi);
    }
    RecentId recentIds[kRecentIds];
    // Objects with a non-empty name, per name, oldest first (the order of
    // bySeq): finding by name is one hash lookup, and the oldest live object
    // of a name still wins.
    std::unordered_map<std::string, std::vector<HostObject *>> byName;
    std::unordered_set<const FuncSlot *> liveSlots;
    std::unordered_set<char *> vstrings; // texts written by SetVString or defaults

    // Objects released while a host operation further up the stack may still
    // hold their descriptor; deleted when the outermost operation returns, and
    // those no frame pins as soon as there are many (a long call by name).
    std::vector<std::unique_ptr<HostObject>> graveyard;
    int opDepth = 0;
    static constexpr size_t kGraveyardSoftLimit = 1024;
    size_t graveyardKept = 0; // pinned descriptors the last sweep kept

    // Candidates to look at at the next collection point, by sequence number:
    // objects that may have become unheld since (see markCandidate), so that
    // a collection costs what it finds, not what lives.
    std::vector<uint64_t> pending; // guarded by pendingMutex()
    // The buffer of a batch taken from pending, empty, kept for the next
    // pending list so that candidates are filed without regrowing it
    // (guarded by pendingMutex()).
    std::vector<uint64_t> pendingSpare;
    // Objects a collection point found held by a script value alone (by
    // sequence number; stale entries go when looked at): while there are
    // none, and no candidate is one, no object can become garbage through
    // the script collector, and a collection point runs no full script
    // collection.
    std::vector<uint64_t> scriptOnly;
    size_t scriptOnlyPruned = 0; // its length after it was last pruned
    static constexpr size_t kScriptOnlyPruneFloor = 1024;
    std::thread::id mainThread;
    uint64_t collectSteps = 0;

    std::vector<const void *> activeEventParas;

    HostObject *objectClass = nullptr;
    std::unordered_set<MemPool *> pools;
    std::unordered_set<std::vector<uint64_t> *> snapshots;
    std::unordered_set<SXmlDoc *> sxmls;
    VS_EXCEPTHANDLER exceptHandler = nullptr;

    // After the module's Term2 the host calls no module code.
    bool noModuleCalls = false;
    void *moduleHandle = nullptr; // dlopen handle, closed at stop()
    VS_MODULETERMPROC moduleTerm = nullptr;
    bool moduleStarted = false;
    // While the module runs its Init2 or Term2: the only time a class object
    // may be freed through the service while a module is loaded.
    bool inModuleEntry = false;

    ScriptEngine *ownedEngine = nullptr;
};

// Made on first use and never destroyed: thread-exit guards and late
// releases may still look. Read on nearly every host call, so the common
// path is one load.
extern Core *g_core;
Core &makeCore();
inline Core &core() { return __builtin_expect(g_core != nullptr, 1) ? *g_core : makeCore(); }
std::mutex &pendingMutex();
// lookupById with its common case inline: an ID asked for a moment ago.
inline HostObject *findById(const VS_UUID *id) {
    if (!id) return nullptr;
    uint64_t lo, hi;
    Core::halves(*id, &lo, &hi);
    const Core::RecentId &r = core().recentIds[Core::recentIdSlot(lo, hi)];
    if (r.lo == lo && r.hi == hi && r.obj) return r.obj;
    return lookupById(id);
}
// The fast path of findById for the host lock's owner: the object of an ID
// asked for a moment ago; NULL when the caller lacks the lock or the ID is
// not among those (findById answers then).
inline HostObject *recentById(const VS_UUID *id) {
    if (!id || !holdsHostLock() || __builtin_expect(g_core == nullptr, 0)) return nullptr;
    uint64_t lo, hi;
    Core::halves(*id, &lo, &hi);
    const Core::RecentId &r = g_core->recentIds[Core::recentIdSlot(lo, hi)];
    return (r.lo == lo && r.hi == hi) ? r.obj : nullptr;
}

// The buffer of every empty text field the host writes: never freed, never
// in vstrings (a write of "" into it changes nothing).
inline char *emptyVString() {
    static char empty[1] = {0};
    return empty;
}

// Keeps released descriptors alive until the outermost operation ends.
struct OpScope {
    OpScope();
    ~OpScope();
    OpScope(const OpScope &) = delete;
    OpScope &operator=(const OpScope &) = delete;
};

// Keeps a descriptor out of the graveyard's early cleanup while a host frame
// holds it across module code (events, before-change callbacks).
struct Pin {
    explicit Pin(HostObject *o) : o_(o) { ++o_->pins; }
    ~Pin() { --o_->pins; }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

  private:
    HostObject *o_;
};

// objects.cpp
void *mallocObject(const VS_UUID *classOrObjectId, const VS_UUID *wantedId, VS_ULONG extraSize,
                   VS_PARAPKGPTR initPara);
void freeObject(HostObject *o);
HostObject *createClassFromXml(SXmlDoc *doc, HostObject *rootItem, const VS_UUID *classId,
                               VS_SYSEVENTPTR handler);
HostObject *createRootItem(const char *name, const VS_UUID *id);
HostObject *findByName(HostObject *parent, const char *name);
// Renames o, keeping the name index in step.
void setObjectName(HostObject *o, const char *name);
// Root item of that name, NULL when none.
HostObject *findRootItem(const char *name);
HostObject *findClassByName(const char *name);
void releaseAllSilently();
// A fresh ID; returns the ID index's hash of it.
uint64_t newObjectId(VS_UUID *out);
bool changeParent(HostObject *o, HostObject *parent, OBJECTATTRIBUTEINDEX index);
// The object whose record holds a queue field starting at `field`, and that
// queue's attribute; NULL when no queue starts there.
HostObject *queueOwnerOfField(const void *field, OBJECTATTRIBUTEINDEX *index);
// Queue fields the host lock's owner asked about a moment ago (module code
// walks the same few queues over and over), in front of queueOwnerOfField:
// an entry goes when its object is released (see forgetQueueFields).
struct RecentQueueField {
    const void *field;
    HostObject *owner;
    OBJECTATTRIBUTEINDEX index;
};
constexpr unsigned kRecentQueueFieldBits = 8;
extern RecentQueueField g_recentQueueFields[size_t(1) << kRecentQueueFieldBits];
inline RecentQueueField &recentQueueFieldFor(const void *field) {
    uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(field)) >> 3; // queue fields are 8-byte aligned
    return g_recentQueueFields[(a * 0x9E3779B97F4A7C15ull) >> (64 - kRecentQueueFieldBits)];
}
inline HostObject *findQueueOwner(const void *field, OBJECTATTRIBUTEINDEX *index) {
    if (field && holdsHostLock()) {
        const RecentQueueField &r = recentQueueFieldFor(field);
        if (r.field == field) {
            *index = r.index;
            return r.owner;
        }
    }
    return queueOwnerOfField(field, index);
}
// findQueueOwner's fast path for the host lock's owner: the owner and
// queue of a queue field asked about a moment ago; NULL when the caller
// lacks the lock or the field is not among those.
inline HostObject *recentQueueOwner(const void *field, OBJECTATTRIBUTEINDEX *index) {
    if (!holdsHostLock()) return nullptr;
    const RecentQueueField &r = recentQueueFieldFor(field);
    if (r.field != field) return nullptr;
    *index = r.index;
    return r.owner; // NULL for an unused entry
}
size_t chainLayoutEnd(const HostObject *o);
std::vector<const AttrDef *> allAttrs(const HostObject *o);
const AttrDef *attrByIndex(const HostObject *o, OBJECTATTRIBUTEINDEX index);
void *createAtomicUuidAttribute(HostObject *o, const char *name);
bool isInstOfAny(const HostObject *cls, const HostObject *o);
// Whether o is the object registered under id. No two registered objects
// share an ID, and an object stays filed under its ID until it is released,
// so a look at o itself answers.
inline bool namedBy(const HostObject *o, const VS_UUID &id) {
    uint64_t a0, a1, b0, b1;
    Core::halves(o->id, &a0, &a1);
    Core::halves(id, &b0, &b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0 && o->state != LifeState::Freed;
}
// isInstOfId past the classes of o's chain: the prototypes between o and
// its first class object.
bool isInstOfIdViaPrototypes(const VS_UUID *id, const HostObject *o);
// Whether o descends from the object registered under id (IsInst). The chain
// is walked by comparing IDs, o's class first: most questions name it or a
// class a step or two above it, and no look-up of the ID is needed unless
// o was made from a prototype (classes are made from classes only, so
// from the first class object of o's chain up there is nothing else).
//
// The walk over class objects alone, for o with a class: 1 or 0 when it
// answers, -1 when o was made from a prototype and no class object of its
// chain is the one asked for (the prototypes between must answer then).
inline int isInstOfIdAmongClasses(const VS_UUID &id, const HostObject *o) {
    const HostObject *x = o->cls;
    if (namedBy(x, id)) return 1;
    bool allClasses = o->isClass || x == o->registered;
    for (const HostObject *y = allClasses ? x->cls : o->registered; y; y = y->cls)
        if (namedBy(y, id)) return 1;
    return allClasses ? 0 : -1;
}
inline bool isInstOfId(const VS_UUID *id, const HostObject *o) {
    if (!id || !o || !o->cls) return false;
    int r = isInstOfIdAmongClasses(*id, o);
    return r >= 0 ? r != 0 : isInstOfIdViaPrototypes(id, o);
}
bool isActiveEventPara(const void *p);
HostObject *createClassObject(const std::string &name, const VS_UUID &id, HostObject *parentClass,
                              HostObject *holder, std::unique_ptr<ClassLayout> layout,
                              const std::vector<std::pair<std::string, std::string>> &functions);
// Layout of a class deriving from parent (NULL: a root class); FALSE with a
// reason for an attribute list that cannot be laid out.
struct TemplateAttr {
    std::string name, type, defaultText, queueClass;
    bool hasDefault = false, hasClass = false, syncFlag = false;
};
std::unique_ptr<ClassLayout> buildLayout(const ClassLayout *parent, const std::vector<TemplateAttr> &attrs,
                                         std::string *why);
int64_t nowMicros();

// locks.cpp
void resetLocksForCaller();
void lockBothIfNeeded(bool *tookScript, bool *tookHost);
void unlockTaken(bool tookScript, bool tookHost);
void captureScriptLock();
void releaseScriptLock();
void takeHostLock();
void releaseHostLock();
VS_BOOL dispatch();

// interfaces.cpp: start-up holds one reference on service and control.
void resetInterfaceRefs(bool started);

// text.cpp
void formatUuid(const VS_UUID *u, char out[37]);
bool parseUuid(const char *text, VS_UUID *out);
char *uuidText(const VS_UUID *u);
char *md5Text(const VS_INT8 *buf, VS_INT32 length);
VS_ULONG fnv1a(const void *buf, VS_INT32 length, VS_ULONG seed);
std::vector<ErrorReport> takeErrors(bool clear);
std::string vformat(const char *fmt, va_list ap);

// pugixml document behind ClassOfXRQSXMLInterface.
SXmlDoc *asSXmlDoc(ClassOfXRQSXMLInterface *p);
ClassOfXRQSXMLInterface *newSXmlDoc();
void releaseAllSXml();

} // namespace tvh

#endif
