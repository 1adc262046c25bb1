// The host's interfaces as the module sees them: entry, basic, control and
// service. Each operation validates its object arguments first and, except
// for locks, plain memory and texts, checks that the caller holds the host lock.
#include "core_state.h"
#include "small_blocks.h"

#include <cstdlib>

namespace tvh {

// QueryActiveService reports this name and ID. GetXRQInterface hands out the service only for this
// exact name, compared with strcmp.
static const char kServiceName[] = "TarvexService";
static const VS_UUID kServiceID = {0x3C9E51A0, 0x6B2D, 0x4F17, {0x8A, 0x05, 0x2E, 0x61, 0xD4, 0x7B, 0x90, 0x3F}};

// Every operation that needs the host lock calls H() first. rec maps a null descriptor to a null
// record, so look-ups that find nothing can return rec(...) directly.
static inline void H() { checkHostLock(); }
static inline void *rec(HostObject *o) { return o ? o->record : nullptr; }

// The look-ups module code makes thousands of times a step answer the host
// lock's owner from the recent entries in line, with no call and no saved
// register; anything else (a caller without the lock, a handle or ID not
// asked about lately, a rare case) takes the full path, out of line.
#define TVH_SLOW_PATH __attribute__((noinline, cold))

// Reports whether the object's IsType attribute exists, is a Bool and is nonzero. A missing
// attribute, or one of another kind, counts as not set. InstNumber leaves out objects for which
// this answers true.
static bool hasIsTypeSet(const HostObject *o) {
    const AttrDef *a = findAttr(o, "IsType");
    return a && a->kind == AttrKind::Bool && static_cast<const VS_BOOL *>(o->record)[a->offset] != 0;
}

// Written into Reserved[2] by QueryFirstInst. snapshotOf refuses any record without it, so a
// zeroed or foreign query record is never read as a snapshot pointer.
static const uint64_t kQueryMagic = 0x51554552594E5354ull;

// The interfaces live as long as the host; their counts only tell whether a
// module balanced its references, and never drop below zero.
static VS_ULONG dropRef(std::atomic<VS_ULONG> &refs) {
    // A compare-and-swap loop that decrements only while the count is above zero. A failed
    // exchange reloads r, and the loop tries again. Worked through: a count of 2 becomes 1 and 1
    // is returned; a count of 0 stays 0 and 0 is returned.
    VS_ULONG r = refs.load();
    while (r > 0 && !refs.compare_exchange_weak(r, r - 1)) {
    }
    return r > 0 ? r - 1 : 0;
}

// Formats the variadic arguments once and files the text in the error log. All three interfaces'
// ProcessError methods go through here.
static void reportV(VS_INT32 Level, const VS_CHAR *Source, VS_INT32 Line, const VS_CHAR *Format, va_list ap) {
    std::string text = vformat(Format, ap);
    recordError(Level, Source, Line, text.c_str());
}

// The service interface the module reaches through GetXRQInterface. The object is shared for the
// host's whole life, and refs only counts references.
class ServiceImpl final : public ClassOfXRQInterfaceHost {
  public:
    std::atomic<VS_ULONG> refs{0};

    // Returns the count after the increment.
    VS_ULONG AddRef() override { return ++refs; }
    VS_ULONG Release() override { return dropRef(refs); }
    void ProcessError(VS_INT32 Level, const VS_CHAR *Source, VS_INT32 Line, const VS_CHAR *Format, ...) override {
        va_list ap;
        va_start(ap, Format);
        reportV(Level, Source, Line, Format, ap);
        va_end(ap);
    }

    // ---- classes, atomic handles, function slots ----
    ClassOfXRQSXMLInterface *GetSXMLInterface() override {
        // Each call makes a new document. asSXmlDoc later recognises the pointer returned here,
        // and stop() releases any documents still open.
        H();
        return newSXmlDoc();
    }
    // A null or empty name fails. When a root item of that name already exists, the call answers
    // TRUE without making a new one and without writing ID.
    VS_BOOL CreateSysRootItem(const VS_CHAR *Name, const VS_CHAR *, VS_UUID *ID, VS_UUID *) override {
        H();
        if (!core().running || !Name || !*Name) return VS_FALSE;
        if (GetSysRootItem(Name)) return VS_TRUE; // an existing name is kept
        return createRootItem(Name, ID) ? VS_TRUE : VS_FALSE;
    }
    void *GetSysRootItem(const VS_CHAR *Name) override {
        H();
        return rec(findRootItem(Name));
    }
    void *XmlToObjectEx(ClassOfXRQSXMLInterface *SXml, void *RootItem, VS_UUID *ClassID, VS_SYSEVENTPTR Handler,
                        VS_UWORD) override {
        H();
        // RootItem may be null. When it is given, it must be a live object. SXml may also be null,
        // and then a null document goes to createClassFromXml. A non-null SXml that asSXmlDoc does
        // not recognise is reported and refused.
        if (!core().running) return nullptr;
        HostObject *root = nullptr;
        if (RootItem) {
            root = lookup(RootItem);
            if (!root || root->state != LifeState::Live) {
                reportException("XmlToObjectEx: the root item is not a live object");
                return nullptr;
            }
        }
        SXmlDoc *doc = asSXmlDoc(SXml);
        if (!doc && SXml) {
            reportException("XmlToObjectEx: unknown template reader");
            return nullptr;
        }
        return rec(createClassFromXml(doc, root, ClassID, Handler));
    }
    void *GetAtomicObjectEx(void *Parent, const VS_CHAR *Name) override {
        // Both steps check the host lock: the object is found by name first and then turned into
        // its atomic handle. A name that finds nothing gives null.
        void *o = GetObjectEx(Parent, Name);
        return o ? ObjectToAtomic(o) : nullptr;
    }
    void *GetAtomicFunctionByName(void *Atomic, const VS_CHAR *Name) override {
        H();
        return slotFor(Atomic, Name, nullptr, nullptr);
    }
    VS_BOOL SetAtomicFunction(void *Slot, VS_LUAFUNCPTR Fn) override {
        H();
        // A pointer not among the live slots gives FALSE and leaves everything unchanged.
        FuncSlot *s = lookupSlot(Slot);
        if (!s) return VS_FALSE;
        s->fn = Fn;
        bumpResolveGen(); // calls by name skip unbound slots
        return VS_TRUE;
    }
    void *CreateAtomicLuaFunction(void *Atomic, const VS_CHAR *Name, VS_UUID *FunctionID,
                                  const VS_CHAR *Desc) override {
        H();
        return slotFor(Atomic, Name, FunctionID, Desc);
    }
    void *CreateAtomicAttribute(void *Atomic, const VS_CHAR *Name, VS_UINT8 Type, ...) override {
        H();
        // Only UUID attributes can be made this way; any other Type answers null. The object must
        // still be live.
        if (Type != VS_ATTRIBUTETYPE_UUID) return nullptr;
        HostObject *o = lookupAtomicOrObject(Atomic);
        if (!o || o->state != LifeState::Live) return nullptr;
        return createAtomicUuidAttribute(o, Name);
    }
    VS_BOOL SetSysEvent(void *AtomicOrObject, VS_SYSEVENTPTR Handler) override {
        H();
        // Accepts either an atomic handle or a record. With a null Handler on an object that has
        // no rare part, nothing is written and the call still answers TRUE. The handler generation
        // is bumped only when the stored handler actually changes.
        HostObject *o = lookupAtomicOrObject(AtomicOrObject);
        if (!o || o->isClass) return VS_FALSE; // class objects keep their template handler
        if (Handler || o->rare) {
            if (o->more().sysEvent != Handler) bumpHandlerGen();
            o->rare->sysEvent = Handler;
        }
        return VS_TRUE;
    }
    VS_BOOL GetAttributeInfoEx(void *ClassObject, const VS_CHAR *Name, VS_ATTRIBUTEINFO *Info) override {
        H();
        const AttrDef *a = findAttr(lookup(ClassObject), Name);
        // Info is filled only when the attribute is found; otherwise it is left as it was.
        if (!a || !Info) return VS_FALSE;
        Info->AttributeIndex = a->index;
        Info->IsQueue = a->kind == AttrKind::Queue ? VS_TRUE : VS_FALSE;
        Info->Offset = a->offset;
        Info->Size = a->size;
        return VS_TRUE;
    }
    OBJECTATTRIBUTEINDEX GetAttributeIndex(void *ClassObject, const VS_CHAR *Name) override {
        H();
        const AttrDef *a = findAttr(lookup(ClassObject), Name);
        return a ? a->index : VS_INVALID_ATTRIBUTEINDEX;
    }

    // ---- objects ----
    void *MallocObjectL(VS_UUID *ClassOrObjectID, VS_ULONG ExtraSize, VS_PARAPKGPTR InitPara) override {
        H();
        // MallocObjectLEx differs only in passing the caller's wanted ID through. Here the wanted
        // ID is null.
        return mallocObject(ClassOrObjectID, nullptr, ExtraSize, InitPara);
    }
    void *MallocObjectLEx(VS_UUID *ClassOrObjectID, VS_UUID *ObjectID, VS_ULONG ExtraSize,
                          VS_PARAPKGPTR InitPara) override {
        H();
        return mallocObject(ClassOrObjectID, ObjectID, ExtraSize, InitPara);
    }
    VS_PARAPKGPTR GetInitPara(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        return o ? o->initPara() : nullptr;
    }
    VS_ULONG GetSysEventID(void *EventPara) override {
        // No host lock is needed. Only a pointer that is currently an active event parameter is
        // dereferenced, so a stale or foreign pointer answers 0.
        if (!EventPara || !isActiveEventPara(EventPara)) return 0;
        return static_cast<StructOfVSSysEventPara *>(EventPara)->EventID;
    }
    void FreeObject(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        // A loaded module keeps its classes until its Term2 frees them: a
        // free at any other time (a script's _Free) would leave the module
        // holding a freed class.
        if (o && o->isClass && core().moduleStarted && !core().inModuleEntry) {
            recordError(1, "tarvex", 0,
                        ("FreeObject refused: [" + o->name.str() + "] is a class object, freed with its module").c_str());
            return;
        }
        freeObject(o);
    }

    VS_UUID *GetIDEx(void *Object) override {
        // The fast path answers only a lock owner asking about a recently looked-up handle. Every
        // other caller takes the slow path, which checks the lock. The pointer points into the
        // descriptor itself.
        if (HostObject *o = recentLookup(Object)) return &o->id;
        return getIDExSlow(Object);
    }
    VS_UUID GetID(void *Object) override {
        // Returns a copy of the ID. For an unknown handle, the slow path returns a zeroed UUID.
        if (HostObject *o = recentLookup(Object)) return o->id;
        return getIDSlow(Object);
    }
    void *GetObject(VS_UUID *ObjectID) override {
        // recentById answers only a lock owner asking for a recently used ID. Otherwise findById
        // tries the recent entries again before the full index.
        if (HostObject *o = recentById(ObjectID)) return o->record;
        return getObjectSlow(ObjectID);
    }
    void *GetObjectEx(void *Parent, const VS_CHAR *Name) override {
        H();
        HostObject *p = nullptr;
        // A non-null Parent that is not a known object answers null; the name is then not searched
        // without a parent.
        if (Parent && !(p = lookup(Parent))) return nullptr;
        return rec(findByName(p, Name));
    }
    const VS_CHAR *GetName(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        // An unknown handle gets the empty string. A known object gets a pointer to its
        // descriptor's name, which a later SetName may change.
        return o ? o->name.c_str() : "";
    }
    void SetName(void *Object, const VS_CHAR *Name) override {
        H();
        // Goes through setObjectName so that the name index, oldest object first, stays in step
        // with the new name.
        if (HostObject *o = lookup(Object)) setObjectName(o, Name);
    }
    void *GetClass(void *Object) override {
        if (HostObject *o = recentLookup(Object)) return rec(o->cls);
        return getClassSlow(Object);
    }
    void *GetParent(void *Object) override {
        if (HostObject *o = recentLookup(Object)) return rec(o->parent);
        return getParentSlow(Object);
    }
    OBJECTATTRIBUTEINDEX GetIndex(void *Object) override {
        if (HostObject *o = recentLookup(Object)) return o->queueIndex;
        return getIndexSlow(Object);
    }
    VS_BOOL IsInst(VS_UUID *ClassID, void *Object) override {
        // Falls back to the slow path when the object is not among the recent entries, the ID is
        // null or the object has no class. Example: o's class is C, and C's class is B. Asking for
        // B, namedBy(C) fails. Then the loop, which starts at C->cls when o's chain is all
        // classes, finds B and answers TRUE.
        HostObject *o = recentLookup(Object);
        if (!o || !ClassID || !o->cls) return isInstSlow(ClassID, Object);
        VS_UUID id = *ClassID;
        int r = isInstOfIdAmongClasses(id, o);
        // -1 means o was made from a prototype and no class of its chain matched. The prototypes
        // in between answer, on the cold path.
        if (__builtin_expect(r < 0, 0)) return isInstViaPrototypes(id, o);
        return r ? VS_TRUE : VS_FALSE;
    }
    VS_BOOL IsDirectInst(VS_UUID *ClassID, void *Object) override {
        H();
        HostObject *o = lookup(Object);
        if (!o || !o->cls || !ClassID) return VS_FALSE;
        // Compares only the ID bytes of the object's immediate class, so a parent class further up
        // answers FALSE.
        return std::memcmp(&o->cls->id, ClassID, sizeof(VS_UUID)) == 0 ? VS_TRUE : VS_FALSE;
    }
    VS_INT32 InstNumber(VS_UUID *ClassID) override {
        H();
        // An unknown class ID counts 0 instances. Otherwise every object is walked in creation
        // order, so the cost grows with the number of live objects, not with the number of
        // instances.
        HostObject *cls = findById(ClassID);
        if (!cls) return 0;
        VS_INT32 n = 0;
        for (HostObject *x : core().bySeq.walk()) {
            if (x->state == LifeState::Live && isInstOf(cls, x) && !hasIsTypeSet(x)) ++n;
        }
        return n;
    }
    void *QueryFirstInst(VS_QUERYRECORD *Query, void *ClassObject) override {
        H();
        if (!Query) return nullptr;
        // Any query already open on this record is closed first, so its snapshot is freed and not
        // lost. The record is zeroed even when the class handle turns out to be unknown.
        QueryInstClose(Query);
        HostObject *cls = lookup(ClassObject);
        if (!cls) return nullptr;
        // The snapshot holds sequence numbers rather than pointers. Objects made during the
        // iteration are not visited, and QueryNextInst skips objects freed meanwhile. Registering
        // it in snapshots is what lets snapshotOf trust the pointer later.
        auto *snap = new std::vector<uint64_t>();
        for (HostObject *x : core().bySeq.walk())
            if (x->state == LifeState::Live && isInstOf(cls, x)) snap->push_back(x->seq);
        core().snapshots.insert(snap);
        Query->Reserved[0] = reinterpret_cast<VS_UWORD>(snap);
        Query->Reserved[1] = 0;
        Query->Reserved[2] = kQueryMagic;
        return QueryNextInst(Query, ClassObject);
    }
    void *QueryNextInst(VS_QUERYRECORD *Query, void *) override {
        H();
        std::vector<uint64_t> *snap = snapshotOf(Query);
        if (!snap) return nullptr;
        Core &c = core();
        // Reserved[1] is the cursor into the snapshot. It advances past entries whose object is
        // gone or no longer live, so a call may consume several entries before it returns one.
        while (Query->Reserved[1] < snap->size()) {
            uint64_t seq = (*snap)[Query->Reserved[1]++];
            HostObject *x = c.bySeq.find(seq);
            if (x && x->state == LifeState::Live) return x->record;
        }
        return nullptr;
    }
    void QueryInstClose(VS_QUERYRECORD *Query) override {
        H();
        std::vector<uint64_t> *snap = snapshotOf(Query);
        if (snap) {
            core().snapshots.erase(snap);
            delete snap;
        }
        // The record is zeroed even when it held no valid snapshot, so closing twice does nothing.
        if (Query) Query->Reserved[0] = Query->Reserved[1] = Query->Reserved[2] = 0;
    }

    // ---- attributes ----
    void SetVString(VS_VSTRING *Field, const VS_CHAR *Text) override {
        H();
        if (!Field) return;
        Core &c = core();
        // Empty texts (most objects' defaults) share one host buffer.
        char *copy = Text && *Text ? strdup(Text) : emptyVString();
        if (!copy) return;
        // Only buffers the host wrote itself (those filed in vstrings) are freed. A buffer from
        // elsewhere, or the shared empty buffer, is left alone when it is replaced.
        auto it = c.vstrings.find(Field->Buf);
        if (it != c.vstrings.end()) {
            std::free(*it);
            c.vstrings.erase(it);
        }
        if (copy != emptyVString()) c.vstrings.insert(copy);
        Field->Buf = copy;
    }
    VS_BOOL RegBeforeChangeCallBack(void *Object, VS_BEFORECHANGECALLBACK Cb, VS_UWORD Para, VS_UWORD) override {
        H();
        HostObject *o = lookup(Object);
        if (!o || !Cb) return VS_FALSE;
        // The same callback with the same Para registered twice keeps a single entry and still
        // answers TRUE. Entries stay in the order they were registered.
        for (auto &e : o->beforeChange)
            if (e.first == Cb && e.second == Para) return VS_TRUE;
        o->beforeChange.emplace_back(Cb, Para);
        return VS_TRUE;
    }
    void UnRegBeforeChangeCallBack(void *Object, VS_BEFORECHANGECALLBACK Cb, VS_UWORD Para) override {
        H();
        HostObject *o = lookup(Object);
        if (!o || o->beforeChange.empty()) return;
        auto &v = o->beforeChange;
        // Removes only the first entry matching both Cb and Para. No match, or an unknown object,
        // changes nothing.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->first == Cb && it->second == Para) {
                v.erase(it);
                return;
            }
    }

    // ---- atomic handles ----
    void *ObjectToAtomic(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        // An unknown handle gives null.
        return o ? atomicOf(o) : nullptr;
    }
    void *AtomicToObject(void *Atomic) override {
        H();
        HostObject *o = lookupAtomic(Atomic);
        return o ? o->record : nullptr;
    }

    // ---- child queues ----
    VS_BOOL ChangeParent(void *Object, void *Parent, OBJECTATTRIBUTEINDEX Index) override {
        H();
        HostObject *o = lookup(Object);
        if (!o) return VS_FALSE;
        HostObject *p = nullptr;
        // A null Parent is passed on to changeParent as null. A non-null Parent that is not a
        // known object answers FALSE before anything moves.
        if (Parent && !(p = lookup(Parent))) return VS_FALSE;
        return changeParent(o, p, Index) ? VS_TRUE : VS_FALSE;
    }
    void *QueryFirst(void *QueueHeadField) override {
        OBJECTATTRIBUTEINDEX idx = VS_INVALID_ATTRIBUTEINDEX;
        // QueueHeadField is the address of a queue field inside a record. The fast path answers
        // only the lock owner for a field asked about recently; any other case takes
        // queryFirstSlow.
        if (HostObject *o = recentQueueOwner(QueueHeadField, &idx)) return queueHead(o, idx);
        return queryFirstSlow(QueueHeadField);
    }
    void *QueryNext(void *Object) override {
        // Follows the object's sibling link within the queue that holds it, so the end of the
        // queue answers null.
        if (HostObject *o = recentLookup(Object)) return rec(o->nextSibling);
        return queryNextSlow(Object);
    }

    // ---- lifetime ----
    void LockGC(void *Object) override {
        H();
        // An unknown handle is ignored. Each call adds one hold that UnLockGC takes away.
        if (HostObject *o = lookup(Object)) ++o->lockCount;
    }
    void UnLockGC(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        if (!o) return;
        // An unlock with no hold left is only counted in the UnlockAtZero statistic; the count
        // never goes below zero.
        if (o->lockCount <= 0) {
            counters().UnlockAtZero++;
            return;
        }
        // When the last hold goes, the owner's hold goes with it, and the object becomes a
        // candidate for the next collection point rather than being freed here.
        if (--o->lockCount == 0) {
            o->ownerHeld = false;
            markCandidate(o); // looked at by the next collection point
        }
    }
    void ReleaseOwnerEx(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        // Only an object whose owner hold is still set is affected. Clearing the flag first makes
        // a second call do nothing. Example: lockCount 2 drops to 1, and the object is not yet
        // marked as a candidate.
        if (!o || !o->ownerHeld) return;
        o->ownerHeld = false;
        if (o->lockCount > 0 && --o->lockCount == 0) markCandidate(o);
    }
    void AddRefEx(void *Object) override { LockGC(Object); }
    VS_INT32 GetRefEx(void *Object) override {
        H();
        HostObject *o = lookup(Object);
        // With the zeroRefCounts option, every object reports 0. Otherwise the answer is holdCount
        // of the looked-up object.
        if (core().opts.zeroRefCounts) return 0;
        return holdCount(o);
    }

    // ---- private buffers and memory ----
    VS_ULONG GetLayer(void *Object) override {
        if (HostObject *o = recentLookup(Object)) {
            // The layer of the object's layout, or 0 when it has none.
            const ClassLayout *L = layoutOf(o);
            return L ? L->layer : 0;
        }
        return getLayerSlow(Object);
    }
    void *MallocPrivateBuf(void *Object, VS_ULONG Layer, VS_ULONG Index, VS_ULONG Size) override {
        H();
        HostObject *o = lookup(Object);
        // Requests above 1 << 30 bytes are refused, and so are requests for freed objects.
        if (!o || o->state == LifeState::Freed || Size > (1u << 30)) return nullptr;
        // Private buffers come and go with the objects: they are small blocks
        // (see small_blocks.h), like the module's other memory.
        VS_ULONG have = 0;
        if (void *p = o->privGet(Layer, Index, &have)) {
            // A larger request moves the buffer: a new zeroed block gets the old contents, and the
            // old block is released. Example: have 16 and Size 64 gives a 64-byte block whose
            // first 16 bytes are copied. A request of the same size or smaller returns the
            // existing buffer unchanged.
            if (Size > have) {
                void *q = blocks::allocZeroed(Size);
                if (!q) return nullptr;
                std::memcpy(q, p, have);
                o->privSet(Layer, Index, q, Size); // filed already: cannot fail
                blocks::release(p);
                p = q;
            }
            return p;
        }
        void *p = blocks::allocZeroed(Size);
        if (!p) return nullptr;
        // A new buffer is released again if it cannot be filed under this layer and index, so
        // nothing is left unowned.
        if (!o->privSet(Layer, Index, p, Size)) {
            blocks::release(p);
            return nullptr;
        }
        return p;
    }
    void *GetPrivateBuf(void *Object, VS_ULONG Layer, VS_ULONG Index, VS_ULONG *Size) override {
        H();
        // *Size is zeroed first, so every failure path reports 0.
        if (Size) *Size = 0;
        HostObject *o = lookup(Object);
        if (!o) return nullptr;
        VS_ULONG have = 0;
        void *p = o->privGet(Layer, Index, &have);
        if (p && Size) *Size = have;
        return p;
    }
    void FreePrivate(void *Object, VS_ULONG Layer, VS_ULONG Index) override {
        H();
        HostObject *o = lookup(Object);
        if (!o) return;
        // privTake detaches the buffer from the object before it is released.
        blocks::release(o->privTake(Layer, Index));
    }
    // Plain memory needs no host lock. The blocks come zeroed from the small-block allocator.
    void *Malloc_Nor(VS_ULONG Size) override { return blocks::allocZeroed(Size); }
    void Free(void *Ptr) override { blocks::release(Ptr); }
    void *CreateMemory_Nor(VS_INT32 ItemSize) override {
        H();
        // A size of zero or below gives no pool. The pool is filed in pools, which is how pool()
        // later tells a live handle from any other pointer.
        if (ItemSize <= 0) return nullptr;
        auto *p = new MemPool();
        p->itemSize = ItemSize;
        core().pools.insert(p);
        return p;
    }
    void *GetMemoryPtr_Nor(void *Pool) override {
        H();
        MemPool *p = pool(Pool);
        if (!p) return nullptr;
        // Each item is zeroed and recorded in the pool, so ClearMemory and DestoryMemory can free
        // it.
        void *item = std::calloc(1, size_t(p->itemSize));
        if (item) p->items.push_back(item);
        return item;
    }
    void ClearMemory(void *Pool) override {
        H();
        MemPool *p = pool(Pool);
        if (!p) return;
        // Frees every item but keeps the pool and its item size for further use.
        for (void *i : p->items) std::free(i);
        p->items.clear();
    }
    void DestoryMemory(void *Pool) override {
        H();
        MemPool *p = pool(Pool);
        if (!p) return;
        // Frees the items, then unregisters and deletes the pool. Later calls with this handle
        // find nothing and do nothing.
        for (void *i : p->items) std::free(i);
        core().pools.erase(p);
        delete p;
    }

    // ---- indexes ----
    void DestoryIndex(void *Index) override { H(), idx::destroy(Index); }
    void DelAllKey(void *Index) override { H(), idx::delAll(Index); }
    VS_ULONG GetKeyNumber(void *Index) override { return H(), idx::count(Index); }
    void *CreateIDIndex_Nor(VS_INT32) override { return H(), idx::createID(); }
    VS_BOOL InsertIDKey(void *Index, VS_UUID *Key, void *Value) override {
        return H(), idx::insertID(Index, Key, Value);
    }
    void *FindIDKey(void *Index, VS_UUID *Key) override { return H(), idx::findID(Index, Key); }
    void *DelIDKey(void *Index, VS_UUID *Key) override { return H(), idx::delID(Index, Key); }
    void *QueryFirstIDKey(void *Index, VS_UUID *KeyOut) override { return H(), idx::firstID(Index, KeyOut); }
    void *QueryNextIDKey(void *Index, VS_UUID *KeyOut) override { return H(), idx::nextID(Index, KeyOut); }
    void *CreateIndex_Nor(VS_INT32 KeyNumber, VS_INT32) override { return H(), idx::createInt(KeyNumber); }
    VS_BOOL InsertOneKey(void *Index, VS_UWORD Key, void *Value) override {
        return H(), idx::insertInt(Index, 1, &Key, Value);
    }
    void *FindOneKey(void *Index, VS_UWORD Key) override { return H(), idx::findInt(Index, 1, &Key); }
    void *DelOneKey(void *Index, VS_UWORD Key) override { return H(), idx::delInt(Index, 1, &Key); }
    // firstKeys and nextKeys do their own lock check.
    void *QueryFirstOneKey(void *Index, VS_UWORD *KeyOut) override { return firstKeys(Index, 1, KeyOut); }
    void *QueryNextOneKey(void *Index, VS_UWORD *KeyOut) override { return nextKeys(Index, 1, KeyOut); }
    VS_BOOL InsertTwoKey(void *Index, VS_UWORD K1, VS_UWORD K2, void *Value) override {
        VS_UWORD k[2] = {K1, K2};
        return H(), idx::insertInt(Index, 2, k, Value);
    }
    void *FindTwoKey(void *Index, VS_UWORD K1, VS_UWORD K2) override {
        VS_UWORD k[2] = {K1, K2};
        return H(), idx::findInt(Index, 2, k);
    }
    void *DelTwoKey(void *Index, VS_UWORD K1, VS_UWORD K2) override {
        VS_UWORD k[2] = {K1, K2};
        return H(), idx::delInt(Index, 2, k);
    }
    void *QueryFirstTwoKey(void *Index, VS_UWORD *K1, VS_UWORD *K2) override {
        // Zeroed keys are what the outputs receive if the index writes none.
        VS_UWORD k[2] = {0, 0};
        void *v = firstKeys(Index, 2, k);
        out2(k, K1, K2);
        return v;
    }
    void *QueryNextTwoKey(void *Index, VS_UWORD *K1, VS_UWORD *K2) override {
        VS_UWORD k[2] = {0, 0};
        void *v = nextKeys(Index, 2, k);
        out2(k, K1, K2);
        return v;
    }
    VS_BOOL InsertThreeKey(void *Index, VS_UWORD K1, VS_UWORD K2, VS_UWORD K3, void *Value) override {
        VS_UWORD k[3] = {K1, K2, K3};
        return H(), idx::insertInt(Index, 3, k, Value);
    }
    void *FindThreeKey(void *Index, VS_UWORD K1, VS_UWORD K2, VS_UWORD K3) override {
        VS_UWORD k[3] = {K1, K2, K3};
        return H(), idx::findInt(Index, 3, k);
    }
    void *DelThreeKey(void *Index, VS_UWORD K1, VS_UWORD K2, VS_UWORD K3) override {
        VS_UWORD k[3] = {K1, K2, K3};
        return H(), idx::delInt(Index, 3, k);
    }
    void *QueryFirstThreeKey(void *Index, VS_UWORD *K1, VS_UWORD *K2, VS_UWORD *K3) override {
        VS_UWORD k[3] = {0, 0, 0};
        void *v = firstKeys(Index, 3, k);
        out3(k, K1, K2, K3);
        return v;
    }
    void *QueryNextThreeKey(void *Index, VS_UWORD *K1, VS_UWORD *K2, VS_UWORD *K3) override {
        VS_UWORD k[3] = {0, 0, 0};
        void *v = nextKeys(Index, 3, k);
        out3(k, K1, K2, K3);
        return v;
    }
    void *CreateIDIndexEx_Nor(VS_INT32) override { return H(), idx::createIDEx(); }
    VS_BOOL InsertIDKeyEx(void *Index, VS_UUID *Key, VS_UWORD ExtraKey, void *Value) override {
        return H(), idx::insertIDEx(Index, Key, ExtraKey, Value);
    }
    void *FindIDKeyEx(void *Index, VS_UUID *Key, VS_UWORD ExtraKey) override {
        return H(), idx::findIDEx(Index, Key, ExtraKey);
    }
    void *DelIDKeyEx(void *Index, VS_UUID *Key, VS_UWORD ExtraKey) override {
        return H(), idx::delIDEx(Index, Key, ExtraKey);
    }
    void *QueryFirstIDKeyExA(void *Index, VS_UUID *KeyOut, VS_UWORD *ExtraKeyOut) override {
        return H(), idx::firstIDEx(Index, KeyOut, ExtraKeyOut);
    }
    void *QueryNextIDKeyExA(void *Index, VS_UUID *KeyOut, VS_UWORD *ExtraKeyOut) override {
        return H(), idx::nextIDEx(Index, KeyOut, ExtraKeyOut);
    }
    void *CreateStringIndex_Nor(VS_INT32 MaxKeyLength) override { return H(), idx::createString(MaxKeyLength); }
    VS_BOOL InsertStringKey(void *Index, const VS_CHAR *Key, void *Value) override {
        return H(), idx::insertString(Index, Key, Value);
    }
    void *FindStringKey(void *Index, const VS_CHAR *Key) override { return H(), idx::findString(Index, Key); }
    void *DelStringKey(void *Index, const VS_CHAR *Key) override { return H(), idx::delString(Index, Key); }
    void *QueryFirstStringKey(void *Index, const VS_CHAR **KeyOut) override {
        return H(), idx::firstString(Index, KeyOut);
    }
    void *QueryNextStringKey(void *Index, const VS_CHAR **KeyOut) override {
        return H(), idx::nextString(Index, KeyOut);
    }

    // ---- packages and binary buffers ----
    VS_PARAPKGPTR GetParaPkgInterface() override { return H(), newParaPkg(); }
    ClassOfXRQBinBufInterface *GetXRQBinBufInterface() override { return H(), newBinBuf(); }

    // ---- script stack: the engine's, when one is installed ----
    VS_INT32 LuaGetTop() override { return withEngine([](ScriptEngine *e) { return e->LuaGetTop(); }, 0); }
    VS_INT32 LuaType(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaType(i); }, VS_INT32(VSLUATYPE_NIL));
    }
    void LuaPop(VS_INT32 n) override { withEngineV([=](ScriptEngine *e) { e->LuaPop(n); }); }
    void LuaInsert(VS_INT32 i) override { withEngineV([=](ScriptEngine *e) { e->LuaInsert(i); }); }
    void *LuaToObject(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToObject(i); }, (void *)nullptr);
    }
    VS_INT32 LuaToInt(VS_INT32 i) override { return withEngine([=](ScriptEngine *e) { return e->LuaToInt(i); }, 0); }
    VS_INT64 LuaToInt64(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToInt64(i); }, VS_INT64(0));
    }
    VS_DOUBLE LuaToNumber(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToNumber(i); }, 0.0);
    }
    VS_BOOL LuaToBool(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToBool(i); }, VS_FALSE);
    }
    const VS_CHAR *LuaToString(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToString(i); }, (const VS_CHAR *)nullptr);
    }
    const VS_CHAR *LuaToLString(VS_INT32 i, VS_INT32 *Length) override {
        // Length is zeroed first, so it reads 0 when there is no engine.
        if (Length) *Length = 0;
        return withEngine([=](ScriptEngine *e) { return e->LuaToLString(i, Length); }, (const VS_CHAR *)nullptr);
    }
    VS_PARAPKGPTR LuaToParaPkg(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToParaPkg(i); }, VS_PARAPKGPTR(nullptr));
    }
    ClassOfXRQBinBufInterface *LuaToBinBuf(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToBinBuf(i); },
                          (ClassOfXRQBinBufInterface *)nullptr);
    }
    VS_UWORD LuaToUWord(VS_INT32 i) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaToUWord(i); }, VS_UWORD(0));
    }
    VS_INT32 LuaUpValueIndex(VS_INT32 n) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaUpValueIndex(n); }, 0);
    }
    void LuaPushInt(VS_INT32 v) override { withEngineV([=](ScriptEngine *e) { e->LuaPushInt(v); }); }
    void LuaPushInt64(VS_INT64 v) override { withEngineV([=](ScriptEngine *e) { e->LuaPushInt64(v); }); }
    void LuaPushNumber(VS_DOUBLE v) override { withEngineV([=](ScriptEngine *e) { e->LuaPushNumber(v); }); }
    void LuaPushBool(VS_BOOL v) override { withEngineV([=](ScriptEngine *e) { e->LuaPushBool(v); }); }
    void LuaPushString(const VS_CHAR *v) override { withEngineV([=](ScriptEngine *e) { e->LuaPushString(v); }); }
    void LuaPushLString(const VS_CHAR *v, VS_INT32 n) override {
        withEngineV([=](ScriptEngine *e) { e->LuaPushLString(v, n); });
    }
    void LuaPushNil() override { withEngineV([](ScriptEngine *e) { e->LuaPushNil(); }); }
    void LuaPushObject(void *o) override { withEngineV([=](ScriptEngine *e) { e->LuaPushObject(o); }); }
    void LuaPushParaPkg(VS_PARAPKGPTR p, VS_BOOL Owned) override {
        H();
        // With an engine, the push takes over an owned reference. Without one, an owned package
        // that isParaPkg recognises is released here; an unowned one is left to its caller.
        if (ScriptEngine *e = scriptEngine()) {
            e->LuaPushParaPkg(p, Owned);
        } else if (p && Owned && isParaPkg(p)) {
            p->Release(); // nobody takes over the reference
        }
    }
    void LuaPushBinBuf(ClassOfXRQBinBufInterface *b, VS_BOOL Owned) override {
        H();
        if (ScriptEngine *e = scriptEngine()) {
            e->LuaPushBinBuf(b, Owned);
        } else if (b && Owned && isBinBuf(b)) {
            b->Release();
        }
    }

    // ---- script calls ----
    VS_BOOL ExecNameScript(void *Object, const VS_CHAR *Name, VS_INT32 nArgs, VS_INT32 nRes) override {
        // The scopes are destroyed in reverse order: the call-by-name scope ends first, and then
        // the OpScope, whose end deletes released descriptors once the outermost operation
        // returns.
        H(); // the engine checks the script lock where a script runs
        OpScope scope; // descriptors freed by the script stay readable until we return
        CallByNameScope call; // collection points inside it free nothing
        ScriptEngine *e = scriptEngine();
        return e ? e->ExecNameScript(Object, Name, nArgs, nRes) : VS_FALSE;
    }
    VS_UWORD ScriptCall(void *Object, VS_BOOL *Ok, const VS_CHAR *Name, const VS_CHAR *TypeText, ...) override {
        H();
        // Ok reads FALSE until the engine reports otherwise. The scopes are set up only once an
        // engine exists.
        if (Ok) *Ok = VS_FALSE;
        ScriptEngine *e = scriptEngine();
        if (!e) return 0;
        OpScope scope;
        CallByNameScope call;
        va_list ap;
        va_start(ap, TypeText);
        VS_UWORD r = e->ScriptCallV(Object, Ok, Name, TypeText, ap);
        va_end(ap);
        return r;
    }
    void *LuaIsFunctionDefined(void *Object, const VS_CHAR *Name, VS_BOOL SearchClassChain) override {
        return withEngine([=](ScriptEngine *e) { return e->LuaIsFunctionDefined(Object, Name, SearchClassChain); },
                          (void *)nullptr);
    }
    VS_INT32 GetLastError() override { return withEngine([](ScriptEngine *e) { return e->GetLastError(); }, 0); }
    const VS_CHAR *GetLastErrorInfo(VS_ULONG *LineIndex, const VS_CHAR **SourceName) override {
        return withEngine([=](ScriptEngine *e) { return e->GetLastErrorInfo(LineIndex, SourceName); },
                          (const VS_CHAR *)nullptr);
    }
    VS_BOOL RegLuaFunc(void *Object, const VS_CHAR *Name, VS_LUAFUNCPTR Fn, VS_UWORD Para) override {
        H();
        HostObject *o = lookup(Object);
        // A null or empty name, or a null function, is refused.
        if (!o || !Name || !*Name || !Fn) return VS_FALSE;
        // The first entry of an object that nothing is made from changes the
        // answers for that object alone: its cached answers are keyed by an
        // owner further up, which goes on answering for the objects that
        // share it, and its proxies' memos see that it has entries now. So a
        // type given its functions as it is made (one per level of a chain of
        // types) leaves the answers cached for the levels above it standing.
        if (o->isClass || o->firstInst() || o->scriptRef > 0 || !o->slots.empty() || !o->regFuncs.empty())
            bumpResolveGen();
        // Registering a name again replaces its function and parameter and makes it valid again; a
        // new name is appended.
        for (RegFunc &r : o->regFuncs)
            if (r.name == Name) {
                r.fn = Fn;
                r.para = Para;
                r.valid = true;
                return VS_TRUE;
            }
        RegFunc r;
        r.name = Name;
        r.fn = Fn;
        r.para = Para;
        o->regFuncs.push_back(r);
        return VS_TRUE;
    }
    VS_BOOL InValidRegLuaFunc(void *Object, const VS_CHAR *Name, VS_LUAFUNCPTR Fn) override {
        // A null Fn matches any function under the name. Only the first matching entry changes.
        // Both this and ValidRegLuaFunc bump the resolve generation.
        return setRegValid(Object, Name, Fn, false);
    }
    VS_BOOL ValidRegLuaFunc(void *Object, const VS_CHAR *Name, VS_LUAFUNCPTR Fn) override {
        return setRegValid(Object, Name, Fn, true);
    }
    VS_BOOL RegLuaGetValueFunc(void *Object, VS_LUAGETVALUEFUNC Get, VS_UWORD Para) override {
        H();
        HostObject *o = lookup(Object);
        if (!o) return VS_FALSE;
        // No new generation: cached answers and memos never come from a hook,
        // and a read asks an object's hook before using them.
        o->getHook = Get;
        o->getHookPara = Para;
        return VS_TRUE;
    }
    VS_BOOL RegLuaSetValueFunc(void *Object, VS_LUASETVALUEFUNC Set, VS_UWORD Para) override {
        H();
        HostObject *o = lookup(Object);
        if (!o) return VS_FALSE;
        o->setHook = Set; // writes only: nothing resolved depends on it
        o->setHookPara = Para;
        return VS_TRUE;
    }

    // ---- locks ----
    void XRQLock() override { takeHostLock(); }
    void XRQUnLock() override { releaseHostLock(); }

    // ---- text ----
    VS_CHAR *UuidToString(VS_UUID *Uuid) override { return uuidText(Uuid); }
    VS_BOOL StringToUuid(const VS_CHAR *Text, VS_UUID *Uuid) override {
        return parseUuid(Text, Uuid) ? VS_TRUE : VS_FALSE;
    }
    VS_CHAR *GetMD5(const VS_INT8 *Buf, VS_INT32 Length) override { return md5Text(Buf, Length); }
    VS_ULONG GetHashValue(const void *Buf, VS_INT32 Length, VS_ULONG Seed) override {
        return fnv1a(Buf, Length, Seed);
    }

    // ---- anything else ----
    void SetExceptHandler(VS_EXCEPTHANDLER Handler) override {
        H();
        core().exceptHandler = Handler;
    }
    VS_BOOL HasRawContext(void *Object) override {
        // An unknown handle answers FALSE.
        H();
        HostObject *o = lookup(Object);
        return o && o->rawContext ? VS_TRUE : VS_FALSE;
    }

  private:
    // The full paths of the look-ups above.
    TVH_SLOW_PATH static VS_UUID *getIDExSlow(void *Object) {
        // The slow paths are static, noinline and cold, so the fast paths above stay small. Each
        // one checks the host lock before looking up the handle.
        H();
        HostObject *o = lookup(Object);
        return o ? &o->id : nullptr;
    }
    TVH_SLOW_PATH static VS_UUID getIDSlow(void *Object) {
        H();
        HostObject *o = lookup(Object);
        return o ? o->id : VS_UUID{};
    }
    TVH_SLOW_PATH static void *getObjectSlow(VS_UUID *ObjectID) {
        H();
        return rec(findById(ObjectID));
    }
    TVH_SLOW_PATH static void *getClassSlow(void *Object) {
        H();
        HostObject *o = lookup(Object);
        return o ? rec(o->cls) : nullptr;
    }
    TVH_SLOW_PATH static void *getParentSlow(void *Object) {
        H();
        HostObject *o = lookup(Object);
        return o ? rec(o->parent) : nullptr;
    }
    TVH_SLOW_PATH static OBJECTATTRIBUTEINDEX getIndexSlow(void *Object) {
        H();
        HostObject *o = lookup(Object);
        return o ? o->queueIndex : VS_INVALID_ATTRIBUTEINDEX;
    }
    // IsInst for an object made from a prototype whose classes are not the one asked for.
    TVH_SLOW_PATH static VS_BOOL isInstViaPrototypes(VS_UUID id, const HostObject *o) {
        // Takes the ID by value, as copied in IsInst.
        return isInstOfIdViaPrototypes(&id, o) ? VS_TRUE : VS_FALSE;
    }
    TVH_SLOW_PATH static VS_BOOL isInstSlow(VS_UUID *ClassID, void *Object) {
        H();
        return isInstOfId(ClassID, lookup(Object)) ? VS_TRUE : VS_FALSE;
    }
    // The first object of o's queue idx.
    static void *queueHead(HostObject *o, OBJECTATTRIBUTEINDEX idx) {
        // Queues live in the object's rare part, so an object without one has no queue to read.
        if (!o->rare) return nullptr;
        auto it = o->rare->queues.find(idx);
        return it == o->rare->queues.end() ? nullptr : rec(it->second.head);
    }
    TVH_SLOW_PATH static void *queryFirstSlow(void *QueueHeadField) {
        H();
        OBJECTATTRIBUTEINDEX idx = VS_INVALID_ATTRIBUTEINDEX;
        // findQueueOwner tries the recent entries again and falls back to queueOwnerOfField. A
        // field where no queue starts gives null.
        HostObject *o = findQueueOwner(QueueHeadField, &idx);
        return o ? queueHead(o, idx) : nullptr;
    }
    TVH_SLOW_PATH static void *queryNextSlow(void *Object) {
        H();
        HostObject *o = lookup(Object);
        return o ? rec(o->nextSibling) : nullptr;
    }
    TVH_SLOW_PATH static VS_ULONG getLayerSlow(void *Object) {
        H();
        const ClassLayout *L = layoutOf(lookup(Object));
        return L ? L->layer : 0;
    }

    // The lock is checked even when no engine is installed, so a caller without the lock is caught
    // either way.
    template <class F, class R> R withEngine(F f, R none) {
        H();
        ScriptEngine *e = scriptEngine();
        return e ? f(e) : none;
    }
    template <class F> void withEngineV(F f) {
        H();
        if (ScriptEngine *e = scriptEngine()) f(e);
    }

    // One slot per name per object. Asking again returns the existing slot, and the FunctionID and
    // Desc of the later call are ignored. Filing the slot in liveSlots is what lets lookupSlot
    // recognise it. Only a new slot bumps the resolve generation.
    void *slotFor(void *Atomic, const VS_CHAR *Name, VS_UUID *FunctionID, const VS_CHAR *Desc) {
        HostObject *o = lookupAtomicOrObject(Atomic);
        if (!o || o->state != LifeState::Live || !Name || !*Name) return nullptr;
        auto it = o->slots.find(Name);
        if (it != o->slots.end()) return it->second.get();
        auto slot = std::make_unique<FuncSlot>();
        slot->name = Name;
        slot->desc = Desc ? Desc : "";
        if (FunctionID) slot->id = *FunctionID;
        slot->owner = o;
        FuncSlot *s = slot.get();
        core().liveSlots.insert(s);
        o->slots[Name] = std::move(slot);
        bumpResolveGen(); // a new slot can shadow what o's class chain had under that name
        return s;
    }

    VS_BOOL setRegValid(void *Object, const VS_CHAR *Name, VS_LUAFUNCPTR Fn, bool valid) {
        H();
        HostObject *o = lookup(Object);
        if (!o || !Name) return VS_FALSE;
        for (RegFunc &r : o->regFuncs)
            if (r.name == Name && (!Fn || r.fn == Fn)) {
                r.valid = valid;
                bumpResolveGen();
                return VS_TRUE;
            }
        return VS_FALSE;
    }

    // Accepts a handle only while it is filed in pools, so a destroyed or foreign pointer gives
    // null.
    static MemPool *pool(void *p) {
        auto *mp = static_cast<MemPool *>(p);
        return core().pools.count(mp) ? mp : nullptr;
    }

    static std::vector<uint64_t> *snapshotOf(VS_QUERYRECORD *q) {
        // Both tests are needed. The magic number refuses zeroed or foreign records before any
        // pointer is read, and membership in snapshots refuses a snapshot that has already been
        // closed.
        if (!q || q->Reserved[2] != kQueryMagic) return nullptr;
        auto *s = reinterpret_cast<std::vector<uint64_t> *>(q->Reserved[0]);
        return core().snapshots.count(s) ? s : nullptr;
    }

    // k has room for 3 keys, and n, here 1 to 3, sets how many are copied out.
    void *firstKeys(void *Index, int n, VS_UWORD *out) {
        H();
        VS_UWORD k[3] = {0, 0, 0};
        void *v = idx::firstInt(Index, n, k);
        if (out) std::memcpy(out, k, sizeof(VS_UWORD) * size_t(n));
        return v;
    }
    void *nextKeys(void *Index, int n, VS_UWORD *out) {
        H();
        VS_UWORD k[3] = {0, 0, 0};
        void *v = idx::nextInt(Index, n, k);
        if (out) std::memcpy(out, k, sizeof(VS_UWORD) * size_t(n));
        return v;
    }
    // Null output pointers are skipped, so a caller may ask for only some of the keys.
    static void out2(const VS_UWORD *k, VS_UWORD *a, VS_UWORD *b) {
        if (a) *a = k[0];
        if (b) *b = k[1];
    }
    static void out3(const VS_UWORD *k, VS_UWORD *a, VS_UWORD *b, VS_UWORD *c) {
        if (a) *a = k[0];
        if (b) *b = k[1];
        if (c) *c = k[2];
    }
};

// The control interface: the script lock, dispatch and thread detaching. The lock calls check no
// host lock.
class ControlImpl final : public ClassOfXRQControlInterface {
  public:
    std::atomic<VS_ULONG> refs{0};
    VS_ULONG AddRef() override { return ++refs; }
    VS_ULONG Release() override { return dropRef(refs); }
    void ProcessError(VS_INT32 Level, const VS_CHAR *Source, VS_INT32 Line, const VS_CHAR *Format, ...) override {
        va_list ap;
        va_start(ap, Format);
        reportV(Level, Source, Line, Format, ap);
        va_end(ap);
    }
    void CaptureScriptGIL() override { captureScriptLock(); }
    void ReleaseScriptGIL() override { releaseScriptLock(); }
    VS_BOOL XRQDispatch(VS_BOOL) override { return dispatch(); }
    void DetachCurrentThread() override {
        // The host lock is checked here, and the engine checks the script lock itself.
        checkHostLock(); // the script lock is checked by the engine, which needs it
        if (ScriptEngine *e = scriptEngine()) e->detachCurrentThread();
    }
};

static ServiceImpl &serviceImpl() {
    // Made on first use and never deleted, so it outlives static destruction and any late caller.
    // C++ makes this function-local static initialisation thread-safe.
    static ServiceImpl *s = new ServiceImpl();
    return *s;
}
static ControlImpl &controlImpl() {
    static ControlImpl *c = new ControlImpl();
    return *c;
}

class BasicImpl final : public ClassOfBasicXRQInterface {
  public:
    // The basic interface is not counted: AddRef and Release both answer 1.
    VS_ULONG AddRef() override { return 1; }
    VS_ULONG Release() override { return 1; }
    void GetVersion(VS_UINT8 *Main, VS_UINT8 *Sub, VS_UINT16 *Build) override {
        const HostOptions &o = core().opts;
        if (Main) *Main = o.versionMain;
        if (Sub) *Sub = o.versionSub;
        if (Build) *Build = o.versionBuild;
    }
    ClassOfXRQControlInterface *GetXRQControlInterface() override {
        // Each call adds one reference to the control interface.
        controlImpl().AddRef();
        return &controlImpl();
    }
    const VS_CHAR *QueryActiveService(VS_UUID *ServiceID) override {
        // Null while the host is not started. ServiceID is optional.
        if (!core().running) return nullptr;
        if (ServiceID) *ServiceID = kServiceID;
        return kServiceName;
    }
    ClassOfXRQInterface *GetXRQInterface(const VS_CHAR *Service, const VS_CHAR *, const VS_CHAR *) override {
        // Only the service name is accepted, while the host runs and refuseService is not set. The
        // other two arguments are ignored.
        if (!core().running || core().opts.refuseService || !Service || std::strcmp(Service, kServiceName) != 0)
            return nullptr;
        serviceImpl().AddRef();
        return &serviceImpl();
    }
    void ProcessError(VS_INT32 Level, const VS_CHAR *Source, VS_INT32 Line, const VS_CHAR *Format, ...) override {
        va_list ap;
        va_start(ap, Format);
        reportV(Level, Source, Line, Format, ap);
        va_end(ap);
    }
};

static BasicImpl &basicImpl() {
    static BasicImpl *b = new BasicImpl();
    return *b;
}

class EntryImpl final : public ClassOfTarvex {
  public:
    // The object passed to the module's Init2 through entry(); everything else is reached from the
    // basic interface it hands out.
    ClassOfBasicXRQInterface *GetBasicInterface() override { return &basicImpl(); }
};

static EntryImpl &entryImpl() {
    static EntryImpl *e = new EntryImpl();
    return *e;
}

// Accessors for the four singletons, used where the host itself needs them.
ClassOfXRQInterfaceHost *service() { return &serviceImpl(); }
ClassOfXRQControlInterface *control() { return &controlImpl(); }
ClassOfBasicXRQInterface *basic() { return &basicImpl(); }
ClassOfTarvex *entry() { return &entryImpl(); }

// Start-up holds one reference on service and control; shutdown drops them.
void resetInterfaceRefs(bool started) {
    // The counts are set outright, so references a module did not balance are discarded at start
    // and at stop.
    serviceImpl().refs = started ? 1 : 0;
    controlImpl().refs = started ? 1 : 0;
}

} // namespace tvh
