// Active objects of a realm: one record per key object, linked to its
// sources and targets; an object's count follows its sources' counts and a
// change travels along the targets once per update pass.
#include "trelk_realm_luafuncs.h"
#include "trelk_realm_internal.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
// The key object of Object and, when KeyIsData is given, whether that key is
// a datum: the record keeps the answer, and a datum, its own key, has just
// given it.
static void *ActiveKeyOf(void *Object, VS_BOOL *KeyIsData)
{
    if (KeyIsData != NULL)
        *KeyIsData = VS_FALSE;
    if (Object == NULL)
        return NULL;
    if (TrelkRealm_IsData(Object)) {
        if (KeyIsData != NULL)
            *KeyIsData = VS_TRUE;
        return Object;
    }
    if (Trelk_IsInstOf(Object, QZProcBaseClass)) {
        void *Type = QZProcBase_GetProcType_Internal((StructOfQZProcBase *)Object);
        if (Type != NULL) {
            if (KeyIsData != NULL)
                *KeyIsData = TrelkRealm_IsData(Type);
            return Type;
        }
    }
    return Object;
}

void *TrelkRealm_ActiveKeyObject(void *Object)
{
    return ActiveKeyOf(Object, NULL);
}

StructOfQZRealmBaseActiveObjectRecord *QZRealmBase_ActiveObject_GetActiveObjectRecord(StructOfQZRealmBase *QZRealm,
                                                                                      void *Object, VS_UUID *KeyID)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    void *Key = TrelkRealm_ActiveKeyObject(Object);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL || Key == NULL)
        return NULL;
    // Whoever reads a record reads it with every recount made.
    TrelkActive_Settle(LocalBuf);
    VS_UUID ID = SRV->GetID(Key);
    StructOfQZRealmBaseActiveObjectRecord *Record =
        (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, &ID);
    if (Record != NULL && KeyID != NULL)
        *KeyID = ID;
    return Record;
}

void TrelkRealm_FreeActiveRecord(StructOfQZRealmBaseActiveObjectRecord *Record)
{
    if (Record == NULL)
        return;
    if (Record->SourceBuf != NULL)
        Record->SourceBuf->Release();
    if (Record->TargetBuf != NULL)
        Record->TargetBuf->Release();
    TrelkActive_FreeLinks(Record);
    SRV->Free(Record);
}

static void Stamp(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseActiveObjectRecord *Record)
{
    Record->ScheduleTickCount = QZRealm->ScheduleTickCount;
    QZRealm->DataSequenceIndex += 1;
    Record->SequenceIndex = QZRealm->DataSequenceIndex;
}

static VS_ULONG NewPass(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    return ++LocalBuf->ActiveCountUpdateSequence;
}

// A new record for the key object with own count Count; it locks the object.
// KeyIsData: whether Key is a datum, as ActiveKeyOf answered it.
static StructOfQZRealmBaseActiveObjectRecord *CreateRecord(StructOfQZRealmBase *QZRealm,
                                                           StructOfQZRealmBaseLocalBuf *LocalBuf, void *Key,
                                                           VS_BOOL KeyIsData, VS_INT32 Count, VS_ULONG Pass)
{
    StructOfQZRealmBaseActiveObjectRecord *Record =
        (StructOfQZRealmBaseActiveObjectRecord *)TrelkActive_TakeRecordRoom(LocalBuf);
    if (Record == NULL)
        return NULL;
    Record->IsQZData = KeyIsData;
    Record->ActiveCount = 0;
    Record->ExtraActiveCount = Count;
    Record->ActiveCountUpdateSequence = Pass;
    Stamp(QZRealm, Record);
    Record->SourceBuf = NULL;
    Record->TargetBuf = NULL;
    Record->Links = NULL;
    Record->OrderOf = NULL;
    VS_UUID ID = SRV->GetID(Key);
    if (!SRV->InsertIDKey(LocalBuf->ActiveRealmObjectTree, &ID, Record)) {
        TrelkActive_GiveRecordRoom(LocalBuf, Record);
        return NULL;
    }
    LocalBuf->ActiveRealmObjectCount += 1;
    QZRealmBase_ActiveFiled_Internal(QZRealm, Record, &ID);
    SRV->LockGC(Key);
    // Records that still list this object (left behind by a removal by age)
    // count it from now on.
    TrelkActive_Attach(LocalBuf, Record, &ID);
    TrelkActive_Refresh(LocalBuf, Record, VS_FALSE);
    return Record;
}

static StructOfQZRealmBaseActiveObjectRecord *FindByKey(StructOfQZRealmBaseLocalBuf *LocalBuf, void *Key)
{
    if (Key == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return NULL;
    VS_UUID ID = SRV->GetID(Key);
    return (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, &ID);
}

// Takes the record out of the index and frees it with its lists; the key
// object's lock is released when the object still exists.
static void RemoveRecord(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, VS_UUID *KeyID,
                         StructOfQZRealmBaseActiveObjectRecord *Record)
{
    TrelkActive_Settle(LocalBuf);
    QZRealmBase_ActiveUnfiled_Internal(QZRealm, Record);
    // Whoever still lists the object stops counting it.
    TrelkActive_Refresh(LocalBuf, Record, VS_TRUE);
    TrelkActive_Forget(LocalBuf, Record);
    if (SRV->DelIDKey(LocalBuf->ActiveRealmObjectTree, KeyID) != NULL && LocalBuf->ActiveRealmObjectCount > 0)
        LocalBuf->ActiveRealmObjectCount -= 1;
    // Its links went above; its room is kept for the next record (before
    // the lock goes: letting go of the object may free the realm).
    if (Record->SourceBuf != NULL)
        Record->SourceBuf->Release();
    if (Record->TargetBuf != NULL)
        Record->TargetBuf->Release();
    TrelkActive_FreeLinks(Record);
    TrelkActive_GiveRecordRoom(LocalBuf, Record);
    void *Key = SRV->GetObject(KeyID);
    if (Key != NULL)
        SRV->UnLockGC(Key);
}

void TrelkRealm_ReleaseActiveIndex(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return;
    // The followers go first: a datum freed from here on finds none of this
    // realm's records (which go below) to tell.
    TrelkActive_ReleaseGraph(LocalBuf);
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
        void *Object = SRV->GetObject(&Key);
        if (Object != NULL)
            SRV->UnLockGC(Object);
        TrelkRealm_FreeActiveRecord((StructOfQZRealmBaseActiveObjectRecord *)Rec);
    }
    SRV->DestoryIndex(LocalBuf->ActiveRealmObjectTree);
    LocalBuf->ActiveRealmObjectTree = NULL;
    LocalBuf->ActiveRealmObjectCount = 0;
}

// ---------------------------------------------------------------------------
// Recount
// ---------------------------------------------------------------------------
// A stamp given ahead (a waiting recount takes the stamp its walk took).
struct StampAt {
    VS_INT64 Tick;
    VS_ULONG Sequence;
};

// Order, when given, is the realm's stamp order found for a whole walk, and
// Seen what the walk has looked up.
static void RecountCore(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf,
                        StructOfQZRealmBaseActiveObjectRecord *Record, VS_ULONG Pass, void *Order,
                        TrelkActiveSeen *Seen, const StampAt *At)
{
    // The mean of the data sources is taken over their exact (signed) sum: a
    // negative count lowers the mean instead of turning it into a huge
    // unsigned quotient. The rest wraps at 32 bits.
    VS_INT64 DataSum = 0, DataSources = 0;
    VS_ULONG OtherSum = 0;
    TrelkActive_Sums(LocalBuf, Record, &DataSum, &DataSources, &OtherSum, Seen);
    VS_INT64 Result = (VS_INT64)OtherSum;
    if (DataSources > 0)
        Result += DataSum / DataSources;
    Record->ActiveCount = (VS_INT32)(VS_ULONG)(uint64_t)Result;
    if (At != NULL) {
        Record->ScheduleTickCount = At->Tick;
        Record->SequenceIndex = At->Sequence;
    } else {
        Stamp(QZRealm, Record);
    }
    if (Order != NULL)
        QZRealmBase_ActiveRefiled_Internal(Order, Record);
    else
        QZRealmBase_ActiveFiled_Internal(QZRealm, Record, NULL);
    Record->ActiveCountUpdateSequence = Pass;
    TrelkActive_Refresh(LocalBuf, Record, VS_FALSE);
}

VS_BOOL g_TrelkActiveWalksAtOnce = VS_FALSE;

void TrelkActive_Settle(StructOfQZRealmBaseLocalBuf *LocalBuf)
{
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
    if (Defer == NULL || !Defer->Set)
        return;
    Defer->Set = VS_FALSE;
    // Each leaf of the span as its walk would have left it: the recount reads
    // what it would have read then (whatever it reads has not changed since),
    // with the walk's pass and the stamp the walk gave it in turn.
    void *Order = QZRealmBase_ActiveOrderOf_Internal(Defer->Realm);
    StampAt At = {Defer->Tick, Defer->SeqBase};
    for (TrelkActiveNode *Node = Defer->First; Node != NULL; Node = TrelkActive_NodeStep(Node, VS_TRUE)) {
        auto *Record = (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(
            LocalBuf->ActiveRealmObjectTree, (VS_UUID *)TrelkActive_NodeID(Node));
        if (Record != NULL) {
            At.Sequence += 1;
            RecountCore(Defer->Realm, LocalBuf, Record, Defer->Pass, Order, NULL, &At);
        }
        if (Node == Defer->Last)
            break;
    }
    Defer->Gen += 1;
}

// A recount of one record. A source that a waiting leaf counts is about to
// change: the leaves are recounted first, as their walk would have.
static void RecountOne(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf,
                       StructOfQZRealmBaseActiveObjectRecord *Record, VS_ULONG Pass, void *Order = NULL,
                       TrelkActiveSeen *Seen = NULL)
{
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
    if (TrelkActive_Waits(Defer, Record, VS_FALSE) && !Defer->Superseding)
        TrelkActive_Settle(LocalBuf);
    RecountCore(QZRealm, LocalBuf, Record, Pass, Order, Seen, NULL);
}

// Pushes the record's targets so that the first one is handled first.
static void PushTargets(TrelkVector<VS_UUID> &Stack, StructOfQZRealmBaseActiveObjectRecord *Record)
{
    TrelkActive_ListIDs(Record, VS_FALSE, VS_TRUE, Stack);
}

// Depth first along the targets on the stack, with a stack of our own (IDs
// in module memory, each found again when it is taken): long chains of
// targets must not exhaust the thread's stack. A member of Gen met on the way
// sets *Met (MemberGen 0: none is looked for); a waiting leaf met on the way
// is recounted as its own walk would have first.
static void WalkStack(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, TrelkVector<VS_UUID> &Stack,
                      VS_ULONG UpdateSequence, void *Order, TrelkActiveSeen *Seen, VS_ULONG MemberGen, VS_BOOL *Met)
{
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
    while (!Stack.empty()) {
        VS_UUID ID = Stack.back();
        Stack.pop_back();
        // A target whose object is gone is passed over.
        StructOfQZRealmBaseActiveObjectRecord *TargetRecord =
            SRV->GetObject(&ID) != NULL
                ? (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, &ID)
                : NULL;
        if (TargetRecord == NULL || TargetRecord->ActiveCountUpdateSequence == UpdateSequence)
            continue;
        if (MemberGen != 0 && TrelkActive_MarkedAt(TargetRecord, MemberGen, VS_TRUE))
            *Met = VS_TRUE;
        else if (TrelkActive_Waits(Defer, TargetRecord, VS_TRUE) && !Defer->Superseding)
            TrelkActive_Settle(LocalBuf);
        RecountOne(QZRealm, LocalBuf, TargetRecord, UpdateSequence, Order, Seen);
        PushTargets(Stack, TargetRecord);
    }
}

// Pushes the IDs of the target nodes from First up to the end of the list
// (or up to Stop, not included), so that First is taken first.
static void PushNodes(TrelkVector<VS_UUID> &Stack, TrelkActiveNode *First, TrelkActiveNode *Stop)
{
    size_t Mark = Stack.size();
    for (TrelkActiveNode *N = First; N != NULL && N != Stop; N = TrelkActive_NodeStep(N, VS_TRUE))
        Stack.push_back(*TrelkActive_NodeID(N));
    std::reverse(Stack.begin() + (ptrdiff_t)Mark, Stack.end());
}

// The walk from a record that is no datum inside a batch: the targets before
// a tail of leaves are walked now, the tail waits (TrelkActiveDefer). A tail
// that waits already for this root is taken on and grown by the leaves added
// since; whatever breaks the pattern makes the walk whole, at once.
static void WalkLeavingTail(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf,
                            StructOfQZRealmBaseActiveObjectRecord *Record, VS_ULONG UpdateSequence, void *Order,
                            TrelkActiveSeen *Seen, TrelkActiveDefer *Defer)
{
    VS_BOOL Again = Defer->Set && Defer->Root == Record;
    if (Defer->Set && !Again)
        TrelkActive_Settle(LocalBuf);
    TrelkActiveNode *SpanFirst = NULL;
    VS_INT32 Count = 0;
    if (Again) {
        // The waiting leaves are walked again below: none needs its old
        // recount, and its sources may change meanwhile.
        SpanFirst = Defer->First;
        Count = Defer->Count;
    } else {
        Defer->Gen += 1;
        for (TrelkActiveNode *N = TrelkActive_TargetEnd(Record, VS_TRUE); N != NULL;
             N = TrelkActive_NodeStep(N, VS_FALSE)) {
            if (TrelkActive_TakeLeaf(LocalBuf, N, Record, UpdateSequence, Defer->Gen) == NULL)
                break;
            SpanFirst = N;
            Count += 1;
        }
    }
    // Until the span is set again, neither the root's recount nor the walk
    // before the span is a change a waiting leaf must be recounted before.
    Defer->Superseding = VS_TRUE;
    RecountOne(QZRealm, LocalBuf, Record, UpdateSequence, Order, Seen);
    TrelkActiveScratch Scratch(LocalBuf);
    TrelkVector<VS_UUID> &Stack = *Scratch;
    VS_BOOL Met = VS_FALSE;
    PushNodes(Stack, TrelkActive_TargetEnd(Record, VS_FALSE), SpanFirst);
    WalkStack(QZRealm, LocalBuf, Stack, UpdateSequence, Order, Seen, SpanFirst != NULL ? Defer->Gen : 0, &Met);
    TrelkActiveNode *Last = Again ? Defer->Last : NULL;
    if (!Met && Again) {
        // The leaves added since the last walk from this root.
        for (TrelkActiveNode *N = TrelkActive_NodeStep(Defer->Last, VS_TRUE); N != NULL;
             N = TrelkActive_NodeStep(N, VS_TRUE)) {
            if (TrelkActive_TakeLeaf(LocalBuf, N, Record, UpdateSequence, Defer->Gen) == NULL) {
                Met = VS_TRUE;
                break;
            }
            Last = N;
            Count += 1;
        }
    } else if (!Again) {
        Last = TrelkActive_TargetEnd(Record, VS_TRUE);
    }
    Defer->Superseding = VS_FALSE;
    if (Met || SpanFirst == NULL) {
        // The rest at once, in order, as a plain walk.
        Defer->Set = VS_FALSE;
        Defer->Gen += 1;
        if (SpanFirst != NULL) {
            PushNodes(Stack, SpanFirst, NULL);
            WalkStack(QZRealm, LocalBuf, Stack, UpdateSequence, Order, Seen, 0, &Met);
        }
        return;
    }
    Defer->Set = VS_TRUE;
    Defer->Realm = QZRealm;
    Defer->Root = Record;
    Defer->Pass = UpdateSequence;
    Defer->Tick = QZRealm->ScheduleTickCount;
    Defer->SeqBase = QZRealm->DataSequenceIndex;
    Defer->Count = Count;
    Defer->First = SpanFirst;
    Defer->Last = Last;
    QZRealm->DataSequenceIndex += (VS_ULONG)Count;
}

void QZRealmBase_ActiveData_Internal_UpdateActiveCount(StructOfQZRealmBase *QZRealm,
                                                       StructOfQZRealmBaseLocalBuf *LocalBuf,
                                                       StructOfQZRealmBaseActiveObjectRecord *Record,
                                                       VS_ULONG UpdateSequence, VS_BOOL UpdateRelated)
{
    if (QZRealm == NULL || LocalBuf == NULL || Record == NULL)
        return;
    if (!UpdateRelated) {
        RecountOne(QZRealm, LocalBuf, Record, UpdateSequence);
        return;
    }
    // A walk makes and frees no record and calls no script: the stamp order
    // and the sources it looks up stay where they are until it ends.
    void *Order = QZRealmBase_ActiveOrderOf_Internal(QZRealm);
    TrelkActiveSeen Seen;
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
    if (Defer != NULL && Defer->Batch > 0 && !g_TrelkActiveWalksAtOnce && !Record->IsQZData &&
        TrelkActive_TargetEnd(Record, VS_FALSE) != NULL) {
        // The first walk from a root in a batch is made whole: a batch of one
        // output has nothing to save, and finding the tail costs a walk.
        if (Defer->Walked == Record || (Defer->Set && Defer->Root == Record)) {
            WalkLeavingTail(QZRealm, LocalBuf, Record, UpdateSequence, Order, &Seen, Defer);
            return;
        }
        Defer->Walked = Record;
    }
    RecountOne(QZRealm, LocalBuf, Record, UpdateSequence, Order, &Seen);
    TrelkActiveScratch Scratch(LocalBuf);
    TrelkVector<VS_UUID> &Stack = *Scratch;
    PushTargets(Stack, Record);
    VS_BOOL Met = VS_FALSE;
    WalkStack(QZRealm, LocalBuf, Stack, UpdateSequence, Order, &Seen, 0, &Met);
}

void QZRealmBase_ActiveBatch_Internal(StructOfQZRealmBase *QZRealm, VS_BOOL Begin)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return;
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, Begin);
    if (Defer == NULL)
        return;
    if (Begin) {
        Defer->Batch += 1;
        Defer->Walked = NULL;
        return;
    }
    if (Defer->Batch > 0)
        Defer->Batch -= 1;
    if (Defer->Batch == 0) {
        TrelkActive_Settle(LocalBuf);
        Defer->Walked = NULL;
    }
}

// ---------------------------------------------------------------------------
// Link steps
// ---------------------------------------------------------------------------
// Links Other to the object of Key (its key object, which Record is kept
// under): that record lists Other in MyList, and Other's record lists Key in
// its OtherList (SourceBuf / TargetBuf swapped for the mirror step). A
// missing record of Other is made with own count 1.
// The step once Other's key object is known (OtherKeyIsData: whether it is
// a datum).
static void LinkStepKey(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, void *Key,
                        StructOfQZRealmBaseActiveObjectRecord *Record, void *OtherKey, VS_BOOL OtherKeyIsData,
                        VS_ULONG Pass, VS_BOOL ActionIsRemove, VS_BOOL OtherIsSource)
{
    StructOfQZRealmBaseActiveObjectRecord *OtherRecord = FindByKey(LocalBuf, OtherKey);
    if (ActionIsRemove) {
        TrelkActive_ListRemove(LocalBuf, Record, OtherIsSource, OtherKey, OtherRecord);
        if (OtherRecord != NULL)
            TrelkActive_ListRemove(LocalBuf, OtherRecord, !OtherIsSource, Key, Record);
        return;
    }
    if (OtherRecord == NULL) {
        OtherRecord = CreateRecord(QZRealm, LocalBuf, OtherKey, OtherKeyIsData, 1, Pass);
        if (OtherRecord == NULL)
            return;
    }
    TrelkActive_ListAdd(LocalBuf, Record, OtherIsSource, OtherKey, OtherRecord);
    TrelkActive_ListAdd(LocalBuf, OtherRecord, !OtherIsSource, Key, Record);
}

static void LinkStep(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, void *Key,
                     StructOfQZRealmBaseActiveObjectRecord *Record, void *Other, VS_ULONG Pass,
                     VS_BOOL ActionIsRemove, VS_BOOL OtherIsSource)
{
    if (Record == NULL || Other == NULL)
        return;
    VS_BOOL OtherKeyIsData;
    void *OtherKey = ActiveKeyOf(Other, &OtherKeyIsData);
    LinkStepKey(QZRealm, LocalBuf, Key, Record, OtherKey, OtherKeyIsData, Pass, ActionIsRemove, OtherIsSource);
}

void QZRealmBase_ActiveData_Internal_UpdateTargetOfSource(StructOfQZRealmBase *QZRealm,
                                                          StructOfQZRealmBaseLocalBuf *LocalBuf, void *Object,
                                                          StructOfQZRealmBaseActiveObjectRecord *Record,
                                                          void *SourceObject, VS_ULONG UpdateSequence,
                                                          VS_BOOL ActionIsRemove)
{
    LinkStep(QZRealm, LocalBuf, TrelkRealm_ActiveKeyObject(Object), Record, SourceObject, UpdateSequence,
             ActionIsRemove, VS_TRUE);
}

void QZRealmBase_ActiveData_Internal_UpdateSourceOfTarget(StructOfQZRealmBase *QZRealm,
                                                          StructOfQZRealmBaseLocalBuf *LocalBuf, void *Object,
                                                          StructOfQZRealmBaseActiveObjectRecord *Record,
                                                          void *TargetObject, VS_ULONG UpdateSequence,
                                                          VS_BOOL ActionIsRemove)
{
    LinkStep(QZRealm, LocalBuf, TrelkRealm_ActiveKeyObject(Object), Record, TargetObject, UpdateSequence,
             ActionIsRemove, VS_FALSE);
}

// ---------------------------------------------------------------------------
// Activation and deactivation
// ---------------------------------------------------------------------------
static void LinkSourceList(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, void *Object,
                           StructOfQZRealmBaseActiveObjectRecord *Record, VS_PARAPKGPTR SourceList, VS_ULONG Pass)
{
    for (VS_INT32 i = 0; SourceList != NULL && i < SourceList->GetNumber(); i++) {
        void *Source = SourceList->GetObject(i);
        if (Source != NULL)
            QZRealmBase_ActiveData_Internal_UpdateTargetOfSource(QZRealm, LocalBuf, Object, Record, Source, Pass,
                                                                 VS_FALSE);
    }
}

// The activation; answers the record it counted, or NULL when none was, and
// writes the record's key object to *KeyOut.
static StructOfQZRealmBaseActiveObjectRecord *Activate(StructOfQZRealmBase *QZRealm,
                                                       StructOfQZRealmBaseLocalBuf *LocalBuf, void *Object,
                                                       VS_PARAPKGPTR SourceList, VS_INT32 IncreaseCount,
                                                       void **KeyOut);

void QZRealmBase_ActiveData_Internal(StructOfQZRealmBase *QZRealm, void *Object, VS_PARAPKGPTR SourceList,
                                     VS_INT32 IncreaseCount)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL || Object == NULL)
        return;
    void *Key;
    Activate(QZRealm, LocalBuf, Object, SourceList, IncreaseCount, &Key);
}

static StructOfQZRealmBaseActiveObjectRecord *Activate(StructOfQZRealmBase *QZRealm,
                                                       StructOfQZRealmBaseLocalBuf *LocalBuf, void *Object,
                                                       VS_PARAPKGPTR SourceList, VS_INT32 IncreaseCount,
                                                       void **KeyOut)
{
    *KeyOut = NULL;
    // Outside a batch nothing waits (a batch ends with its recounts made).
    TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
    if (Defer != NULL && Defer->Batch == 0)
        TrelkActive_Settle(LocalBuf);
    VS_ULONG Pass = NewPass(LocalBuf);
    if (IncreaseCount < 0) {
        Trelk_Raise(Object, "'s add active data failed, the active count must be greater than 0");
        return NULL;
    }
    VS_BOOL KeyIsData;
    void *Key = ActiveKeyOf(Object, &KeyIsData);
    *KeyOut = Key;
    StructOfQZRealmBaseActiveObjectRecord *Record = FindByKey(LocalBuf, Key);
    VS_BOOL Existed = Record != NULL;
    if (!Existed) {
        Record = CreateRecord(QZRealm, LocalBuf, Key, KeyIsData, IncreaseCount, Pass);
        if (Record == NULL)
            return NULL;
    }
    LinkSourceList(QZRealm, LocalBuf, Key, Record, SourceList, Pass);
    // Only a datum is its own key and a datum key (nothing on the way runs
    // a script, so Object is still what it was).
    if (KeyIsData && Key == Object) {
        StructOfQZDataBase *Data = (StructOfQZDataBase *)Object;
        VS_PARAPKGPTR Sources = QZDataBase_GetSourceData_Internal(Data);
        for (VS_INT32 i = 0; Sources != NULL && i < Sources->GetNumber(); i++) {
            void *Source = Sources->GetObject(i);
            if (Source == NULL || !QZDataBase_IsDataObject(Source))
                continue;
            void *Accepted = ((StructOfQZDataBase *)Source)->AcceptProc;
            if (Accepted != NULL) {
                VS_UUID TypeID;
                for (void *V = SRV->QueryFirstIDKey(Accepted, &TypeID); V != NULL;
                     V = SRV->QueryNextIDKey(Accepted, &TypeID)) {
                    void *ProcType = SRV->GetObject(&TypeID);
                    if (ProcType == NULL)
                        continue;
                    // A type that is its own key has the record its
                    // activation counted (an activation removes none).
                    void *TypeKey;
                    StructOfQZRealmBaseActiveObjectRecord *TypeRecord =
                        Activate(QZRealm, LocalBuf, ProcType, NULL, 0, &TypeKey);
                    if (TypeKey != ProcType) {
                        TypeRecord = FindByKey(LocalBuf, ProcType);
                        TypeKey = TrelkRealm_ActiveKeyObject(ProcType);
                    }
                    if (TypeRecord == NULL)
                        continue;
                    if (Source != QZDataBaseClass)
                        LinkStepKey(QZRealm, LocalBuf, TypeKey, TypeRecord, Source, VS_TRUE, Pass, VS_FALSE, VS_TRUE);
                    else
                        LinkStep(QZRealm, LocalBuf, TypeKey, TypeRecord, Source, Pass, VS_FALSE, VS_TRUE);
                }
            }
            // A datum is its own key object (and so is the source datum; the
            // class object itself is asked as any object is).
            if (Source != QZDataBaseClass)
                LinkStepKey(QZRealm, LocalBuf, Object, Record, Source, VS_TRUE, Pass, VS_FALSE, VS_TRUE);
            else
                LinkStep(QZRealm, LocalBuf, Object, Record, Source, Pass, VS_FALSE, VS_TRUE);
        }
        if (!Trelk_IsZeroID(&Data->OwnerProcID)) {
            void *Owner = SRV->GetObject(&Data->OwnerProcID);
            if (Owner != NULL)
                LinkStep(QZRealm, LocalBuf, Object, Record, Owner, Pass, VS_FALSE, VS_TRUE);
        }
    }
    if (Existed) {
        if (IncreaseCount != 0 && TrelkActive_Waits(TrelkActive_DeferOf(LocalBuf, VS_FALSE), Record, VS_FALSE))
            TrelkActive_Settle(LocalBuf);
        // Counts wrap at 32 bits rather than overflow.
        Record->ExtraActiveCount = (VS_INT32)((VS_ULONG)Record->ExtraActiveCount + (VS_ULONG)IncreaseCount);
        Record->ActiveCountUpdateSequence = Pass;
        TrelkActive_Refresh(LocalBuf, Record, VS_FALSE);
    }
    QZRealmBase_ActiveData_Internal_UpdateActiveCount(QZRealm, LocalBuf, Record, Pass, VS_TRUE);
    return Record;
}

// UnlinkAndRemove of a record whose lists are both ours: their nodes are
// walked in place. A source forgets it as a target and a target as a source
// before its own lists go; that edits no list of the record's own (a record
// that links to itself is passed over), and the record's lists leave the
// followers' chains as they would have first.
static void UnlinkOwnLists(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, VS_UUID *KeyID,
                           StructOfQZRealmBaseActiveObjectRecord *Record, void *Key)
{
    void *Tree = LocalBuf->ActiveRealmObjectTree;
    for (int Targets = 0; Targets < 2; Targets++)
        for (TrelkActiveNode *N = TrelkActive_ListEnd(Record, Targets != 0, VS_FALSE); N != NULL;
             N = TrelkActive_NodeStep(N, VS_TRUE)) {
            auto *Other = (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(
                Tree, (VS_UUID *)TrelkActive_NodeID(N));
            if (Other != NULL && Other != Record)
                TrelkActive_ListRemove(LocalBuf, Other, Targets != 0, Key, Record);
        }
    TrelkActive_ClearLists(LocalBuf, Record);
    RemoveRecord(QZRealm, LocalBuf, KeyID, Record);
}

// Takes the record out of the graph and the index: every source forgets it
// as a target and every target forgets it as a source. Key: the key object
// filed under KeyID, NULL when it is gone.
static void UnlinkAndRemove(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, VS_UUID *KeyID,
                            StructOfQZRealmBaseActiveObjectRecord *Record, void *Key)
{
    if (Key != NULL && Record->Links != NULL && Record->SourceBuf == NULL && Record->TargetBuf == NULL) {
        UnlinkOwnLists(QZRealm, LocalBuf, KeyID, Record, Key);
        return;
    }
    // The record is freed below: it keeps no lists meanwhile (a record that
    // links to itself finds none to edit). The sources' IDs come first in
    // the one list, then the targets'.
    TrelkActiveScratch Scratch(LocalBuf);
    TrelkVector<VS_UUID> &IDs = *Scratch;
    TrelkActive_ListIDs(Record, VS_TRUE, VS_FALSE, IDs);
    size_t SourceCount = IDs.size();
    TrelkActive_ListIDs(Record, VS_FALSE, VS_FALSE, IDs);
    TrelkActive_ClearLists(LocalBuf, Record);
    if (Record->SourceBuf != NULL)
        Record->SourceBuf->Release();
    if (Record->TargetBuf != NULL)
        Record->TargetBuf->Release();
    Record->SourceBuf = NULL;
    Record->TargetBuf = NULL;
    if (Key != NULL) {
        // A source forgets it as a target, a target as a source.
        for (size_t i = 0; i < IDs.size(); i++) {
            auto *Other =
                (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, &IDs[i]);
            if (Other != NULL && Other != Record)
                TrelkActive_ListRemove(LocalBuf, Other, i >= SourceCount, Key, Record);
        }
    }
    RemoveRecord(QZRealm, LocalBuf, KeyID, Record);
}

// The walk of a datum's record that leaves, its own count set to 0 (with no
// recount waiting): from now on it adds nothing to any record, whatever its
// count, and it leaves the stamp order already. So its own recount changes
// nothing the walk reads or anyone sees after it has gone: it takes only the
// stamp the recount would take, and its targets are walked as ever.
static void WalkFromLeaving(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf,
                            StructOfQZRealmBaseActiveObjectRecord *Record, VS_ULONG Pass)
{
    QZRealm->DataSequenceIndex += 1;
    if (TrelkActive_TargetEnd(Record, VS_FALSE) == NULL && Record->TargetBuf == NULL)
        return;
    void *Order = QZRealmBase_ActiveOrderOf_Internal(QZRealm);
    TrelkActiveSeen Seen;
    TrelkActiveScratch Scratch(LocalBuf);
    TrelkVector<VS_UUID> &Stack = *Scratch;
    PushTargets(Stack, Record);
    VS_BOOL Met = VS_FALSE;
    WalkStack(QZRealm, LocalBuf, Stack, Pass, Order, &Seen, 0, &Met);
}

// Deactivation with 0 of the record under KeyID: the targets stop counting
// it, then it leaves the graph and the index.
static void RemoveWithRecount(StructOfQZRealmBase *QZRealm, StructOfQZRealmBaseLocalBuf *LocalBuf, VS_UUID *KeyID,
                              StructOfQZRealmBaseActiveObjectRecord *Record, VS_ULONG Pass)
{
    // It leaves the stamp order now: the recount below stamps it once more.
    QZRealmBase_ActiveUnfiled_Internal(QZRealm, Record);
    // A record whose object is gone is dropped all the same: kept, it would
    // hold its lists and index entry for the realm's whole life. The walk
    // below frees nothing and runs no script: the key object stays.
    void *Key = SRV->GetObject(KeyID);
    if (Key != NULL) {
        Record->ExtraActiveCount = 0;
        Record->ActiveCountUpdateSequence = Pass;
        TrelkActive_Refresh(LocalBuf, Record, VS_FALSE);
        TrelkActiveDefer *Defer = TrelkActive_DeferOf(LocalBuf, VS_FALSE);
        if (Record->IsQZData && (Defer == NULL || !Defer->Set))
            WalkFromLeaving(QZRealm, LocalBuf, Record, Pass);
        else
            QZRealmBase_ActiveData_Internal_UpdateActiveCount(QZRealm, LocalBuf, Record, Pass, VS_TRUE);
    }
    UnlinkAndRemove(QZRealm, LocalBuf, KeyID, Record, Key);
}

void QZRealmBase_DeactiveData_Internal(StructOfQZRealmBase *QZRealm, void *Object, VS_INT32 DeCreaseCount)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return;
    VS_ULONG Pass = NewPass(LocalBuf);
    VS_UUID KeyID;
    StructOfQZRealmBaseActiveObjectRecord *Record =
        QZRealmBase_ActiveObject_GetActiveObjectRecord(QZRealm, Object, &KeyID);
    if (Record == NULL)
        return;
    if (DeCreaseCount >= 1) {
        Record->ActiveCountUpdateSequence = Pass;
        VS_INT64 Left = (VS_INT64)Record->ExtraActiveCount - DeCreaseCount;
        Record->ExtraActiveCount = Left < 0 ? 1 : (VS_INT32)Left;
        TrelkActive_Refresh(LocalBuf, Record, VS_FALSE);
        QZRealmBase_ActiveData_Internal_UpdateActiveCount(QZRealm, LocalBuf, Record, Pass, VS_TRUE);
        return;
    }
    RemoveWithRecount(QZRealm, LocalBuf, &KeyID, Record, Pass);
}

void QZRealmBase_DeactiveDataByID_Internal(StructOfQZRealmBase *QZRealm, VS_UUID *KeyID)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL || KeyID == NULL)
        return;
    TrelkActive_Settle(LocalBuf);
    VS_ULONG Pass = NewPass(LocalBuf);
    StructOfQZRealmBaseActiveObjectRecord *Record =
        (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, KeyID);
    if (Record != NULL)
        RemoveWithRecount(QZRealm, LocalBuf, KeyID, Record, Pass);
}

void QZRealmBase_DeactiveKey_Internal(StructOfQZRealmBase *QZRealm, void *Object, VS_UUID *KeyID)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL || Object == NULL || KeyID == NULL)
        return;
    TrelkActive_Settle(LocalBuf);
    auto *Record = (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, KeyID);
    // A datum is its own key object: its record is the one deactivation
    // would find. Any other object is asked for its key as deactivation asks.
    if (Record == NULL || !Record->IsQZData) {
        QZRealmBase_DeactiveData_Internal(QZRealm, Object, 0);
        return;
    }
    RemoveWithRecount(QZRealm, LocalBuf, KeyID, Record, NewPass(LocalBuf));
}

void QZRealmBase_DeactiveAll_Internal(StructOfQZRealmBase *QZRealm, VS_INT64 BeforeScheduleCount)
{
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(QZRealm);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return;
    TrelkActive_Settle(LocalBuf);
    // IDs first, so the index does not change under its own walk.
    VS_PARAPKGPTR IDs = Trelk_GetParaPkgInterface(__LINE__);
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
        StructOfQZRealmBaseActiveObjectRecord *Record = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
        if (BeforeScheduleCount == 0 || Record->ScheduleTickCount < BeforeScheduleCount)
            IDs->InsertStr(IDs->GetNumber(), SRV->UuidToString(&Key));
    }
    for (VS_INT32 i = 0; i < IDs->GetNumber(); i++) {
        if (!SRV->StringToUuid(IDs->GetStr(i), &Key))
            continue;
        StructOfQZRealmBaseActiveObjectRecord *Record =
            (StructOfQZRealmBaseActiveObjectRecord *)SRV->FindIDKey(LocalBuf->ActiveRealmObjectTree, &Key);
        if (Record != NULL)
            RemoveRecord(QZRealm, LocalBuf, &Key, Record);
    }
    IDs->Release();
}

// ---------------------------------------------------------------------------
// Ordered listings
// ---------------------------------------------------------------------------
// The order key: weight, then tick, then sequence number. The weight's sign
// bit is flipped so that negative weights rank below zero, as numbers do.
static StructOfUUIDForOrder OrderKey(VS_INT32 Weight, StructOfQZRealmBaseActiveObjectRecord *Record)
{
    StructOfUUIDForOrder Key;
    uint64_t Tick = (uint64_t)Record->ScheduleTickCount;
    Key.Value1 = ((uint64_t)((VS_ULONG)Weight ^ 0x80000000u) << 32) | (Tick >> 32);
    Key.Value2 = ((Tick & 0xFFFFFFFFu) << 32) | (uint64_t)Record->SequenceIndex;
    return Key;
}

static void OrderInsert(void *Ordered, VS_INT32 Weight, StructOfQZRealmBaseActiveObjectRecord *Record, void *Object)
{
    StructOfUUIDForOrder Key = OrderKey(Weight, Record);
    SRV->InsertIDKeyEx(Ordered, (VS_UUID *)&Key, (VS_UWORD)(uintptr_t)Object, Object);
}

static VS_BOOL PassesFilter(void *WhichClass, void *Object)
{
    return WhichClass == NULL || Object == WhichClass || Trelk_IsInstOf(Object, WhichClass);
}

// Walks the ordered index heaviest first; with Weights, each entry is an
// [object, weight] pair, else the object itself.
static VS_PARAPKGPTR OrderedResult(void *Ordered, VS_INT32 MaxCount, VS_BOOL Weights)
{
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    VS_UUID Key;
    VS_UWORD Extra;
    for (void *V = SRV->QueryFirstIDKeyExA(Ordered, &Key, &Extra); V != NULL;
         V = SRV->QueryNextIDKeyExA(Ordered, &Key, &Extra)) {
        if (MaxCount > 0 && Result->GetNumber() >= MaxCount)
            break;
        if (Weights) {
            StructOfUUIDForOrder Order;
            memcpy(&Order, &Key, sizeof(Order));
            VS_PARAPKGPTR Pair = Trelk_GetParaPkgInterface(__LINE__);
            Pair->InsertObject(0, V);
            Pair->InsertInt(1, (VS_INT32)((VS_ULONG)(Order.Value1 >> 32) ^ 0x80000000u));
            Result->InsertParaPackage(Result->GetNumber(), Pair);
            Pair->Release();
        } else {
            Result->InsertObject(Result->GetNumber(), V);
        }
    }
    SRV->DestoryIndex(Ordered);
    return Result;
}

// ---------------------------------------------------------------------------
// Luafuncs
// ---------------------------------------------------------------------------
VS_INT32 QZRealmBase_ActiveObject(void *L)
{
    (void)L;
    StructOfQZRealmBase *Self = TrelkRealm_SelfArg();
    void *Object = Trelk_ObjectArg(3);
    if (Self == NULL || Object == NULL)
        return 0;
    VS_INT32 Count = SRV->LuaToInt(2);
    if (Count < 1)
        Count = 1;
    VS_INT32 Top = SRV->LuaGetTop();
    VS_PARAPKGPTR Sources = NULL;
    if (Top > 3) {
        Sources = Trelk_GetParaPkgInterface(__LINE__);
        for (VS_INT32 i = 4; i <= Top; i++) {
            void *Source = Trelk_ObjectArg(i);
            if (Source != NULL)
                Sources->InsertObject(Sources->GetNumber(), Source);
        }
    }
    QZRealmBase_ActiveData_Internal(Self, Object, Sources, Count);
    if (Sources != NULL)
        Sources->Release();
    return 0;
}

VS_INT32 QZRealmBase_DeactiveObject(void *L)
{
    (void)L;
    StructOfQZRealmBase *Self = TrelkRealm_SelfArg();
    void *Object = Trelk_ObjectArg(2);
    if (Self == NULL || Object == NULL)
        return 0;
    VS_INT32 Count = SRV->LuaToInt(3);
    QZRealmBase_DeactiveData_Internal(Self, Object, Count < 1 ? 0 : Count);
    return 0;
}

static void LinkCall(VS_BOOL ToSource, VS_BOOL Remove)
{
    StructOfQZRealmBase *Self = TrelkRealm_SelfArg();
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(Self);
    void *Object = Trelk_ObjectArg(2);
    void *Other = Trelk_ObjectArg(3);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL || Object == NULL || Other == NULL)
        return;
    VS_ULONG Pass = NewPass(LocalBuf);
    VS_BOOL KeyIsData;
    void *Key = ActiveKeyOf(Object, &KeyIsData);
    StructOfQZRealmBaseActiveObjectRecord *Record = FindByKey(LocalBuf, Key);
    if (Record == NULL) {
        if (Remove)
            return;
        Record = CreateRecord(Self, LocalBuf, Key, KeyIsData, 1, Pass);
        if (Record == NULL)
            return;
    }
    if (ToSource)
        QZRealmBase_ActiveData_Internal_UpdateTargetOfSource(Self, LocalBuf, Key, Record, Other, Pass, Remove);
    else
        QZRealmBase_ActiveData_Internal_UpdateSourceOfTarget(Self, LocalBuf, Key, Record, Other, Pass, Remove);
}

VS_INT32 QZRealmBase_LinkSourceObject(void *L)
{
    (void)L;
    LinkCall(VS_TRUE, VS_FALSE);
    return 0;
}

VS_INT32 QZRealmBase_LinkTargetObject(void *L)
{
    (void)L;
    LinkCall(VS_FALSE, VS_FALSE);
    return 0;
}

VS_INT32 QZRealmBase_UnLinkSourceObject(void *L)
{
    (void)L;
    LinkCall(VS_TRUE, VS_TRUE);
    return 0;
}

VS_INT32 QZRealmBase_UnLinkTargetObject(void *L)
{
    (void)L;
    LinkCall(VS_FALSE, VS_TRUE);
    return 0;
}

static VS_INT32 PushList(VS_BOOL Sources)
{
    StructOfQZRealmBaseActiveObjectRecord *Record =
        QZRealmBase_ActiveObject_GetActiveObjectRecord(TrelkRealm_SelfArg(), Trelk_ObjectArg(2), NULL);
    // The record's own list, which the script may edit.
    VS_PARAPKGPTR List = Record != NULL ? TrelkActive_HandOut(
                                              QZRealmBase_GetLocalBuf_Internal(TrelkRealm_SelfArg()), Record, Sources)
                                        : NULL;
    if (List != NULL)
        SRV->LuaPushParaPkg(List, VS_FALSE);
    else
        SRV->LuaPushParaPkg(Trelk_GetParaPkgInterface(__LINE__), VS_TRUE);
    return 1;
}

VS_INT32 QZRealmBase_GetSourceObject(void *L)
{
    (void)L;
    return PushList(VS_TRUE);
}

VS_INT32 QZRealmBase_GetTargetObject(void *L)
{
    (void)L;
    return PushList(VS_FALSE);
}

VS_INT32 QZRealmBase_GetActiveCount(void *L)
{
    (void)L;
    StructOfQZRealmBaseActiveObjectRecord *Record =
        QZRealmBase_ActiveObject_GetActiveObjectRecord(TrelkRealm_SelfArg(), Trelk_ObjectArg(2), NULL);
    SRV->LuaPushInt(Record != NULL ? (VS_INT32)((VS_ULONG)Record->ActiveCount + (VS_ULONG)Record->ExtraActiveCount)
                                   : 0);
    return 1;
}

VS_INT32 QZRealmBase_GetExtraActiveCount(void *L)
{
    (void)L;
    StructOfQZRealmBaseActiveObjectRecord *Record =
        QZRealmBase_ActiveObject_GetActiveObjectRecord(TrelkRealm_SelfArg(), Trelk_ObjectArg(2), NULL);
    SRV->LuaPushInt(Record != NULL ? Record->ExtraActiveCount : 0);
    return 1;
}

VS_INT32 QZRealmBase_SetExtraActiveCount(void *L)
{
    (void)L;
    StructOfQZRealmBase *Self = TrelkRealm_SelfArg();
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(Self);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return 0;
    NewPass(LocalBuf);
    VS_UUID KeyID;
    StructOfQZRealmBaseActiveObjectRecord *Record =
        QZRealmBase_ActiveObject_GetActiveObjectRecord(Self, Trelk_ObjectArg(2), &KeyID);
    if (Record == NULL)
        return 0;
    VS_INT32 Count = SRV->LuaToInt(3);
    if (Count >= 1) {
        Record->ExtraActiveCount = Count;
        TrelkActive_Refresh(LocalBuf, Record, VS_FALSE);
    } else
        UnlinkAndRemove(Self, LocalBuf, &KeyID, Record, SRV->GetObject(&KeyID));
    return 0;
}

VS_INT32 QZRealmBase_UpdateActiveCount(void *L)
{
    (void)L;
    StructOfQZRealmBase *Self = TrelkRealm_SelfArg();
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(Self);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL)
        return 0;
    VS_ULONG Pass = NewPass(LocalBuf);
    void *Object = Trelk_ObjectArg(2);
    if (Object != NULL) {
        StructOfQZRealmBaseActiveObjectRecord *Record =
            QZRealmBase_ActiveObject_GetActiveObjectRecord(Self, Object, NULL);
        if (Record != NULL)
            QZRealmBase_ActiveData_Internal_UpdateActiveCount(Self, LocalBuf, Record, Pass, VS_TRUE);
        return 0;
    }
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key))
        QZRealmBase_ActiveData_Internal_UpdateActiveCount(Self, LocalBuf, (StructOfQZRealmBaseActiveObjectRecord *)Rec,
                                                          Pass, VS_FALSE);
    return 0;
}

VS_INT32 QZRealmBase_GetActiveCountEx(void *L)
{
    (void)L;
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(TrelkRealm_SelfArg());
    VS_PARAPKGPTR List = SRV->LuaType(2) == VSLUATYPE_PARAPKG ? SRV->LuaToParaPkg(2) : NULL;
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL || List == NULL || List->GetNumber() == 0) {
        SRV->LuaPushParaPkg(Trelk_GetParaPkgInterface(__LINE__), VS_TRUE);
        return 1;
    }
    TrelkHashSet<void *> Wanted;
    for (VS_INT32 i = 0; i < List->GetNumber(); i++) {
        void *Object = Trelk_FromRawObject(List->GetObject(i));
        if (Object != NULL)
            Wanted.insert(Object);
    }
    void *Ordered = SRV->CreateIDIndexEx_Nor(0);
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
        void *Object = SRV->GetObject(&Key);
        if (Object == NULL || Wanted.count(Object) == 0)
            continue;
        StructOfQZRealmBaseActiveObjectRecord *Record = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
        OrderInsert(Ordered, (VS_INT32)((VS_ULONG)Record->ActiveCount + (VS_ULONG)Record->ExtraActiveCount), Record,
                    Object);
    }
    SRV->LuaPushParaPkg(OrderedResult(Ordered, 0, VS_TRUE), VS_TRUE);
    return 1;
}

VS_INT32 QZRealmBase_GetActiveObject(void *L)
{
    (void)L;
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(TrelkRealm_SelfArg());
    void *WhichClass = Trelk_ObjectArg(2);
    VS_DOUBLE Degrade = SRV->LuaToNumber(3);
    VS_INT32 MaxCount = SRV->LuaToInt(4);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL) {
        SRV->LuaPushParaPkg(Trelk_GetParaPkgInterface(__LINE__), VS_TRUE);
        return 1;
    }
    if (!(Degrade <= 1.0))
        Degrade = 1.0;
    if (Degrade < 0.1)
        Degrade = 0.1;
    VS_INT64 MinTick = 0, MaxTick = 0;
    VS_UUID Key;
    if (std::fabs(Degrade - 1.0) >= 2.220446049250313e-16) {
        VS_BOOL First = VS_TRUE;
        for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
             Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
            VS_INT64 Tick = ((StructOfQZRealmBaseActiveObjectRecord *)Rec)->ScheduleTickCount;
            if (First || Tick < MinTick)
                MinTick = Tick;
            if (First || Tick > MaxTick)
                MaxTick = Tick;
            First = VS_FALSE;
        }
    }
    void *Ordered = SRV->CreateIDIndexEx_Nor(0);
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
        void *Object = SRV->GetObject(&Key);
        if (Object == NULL || !PassesFilter(WhichClass, Object))
            continue;
        StructOfQZRealmBaseActiveObjectRecord *Record = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
        VS_INT32 Count = (VS_INT32)((VS_ULONG)Record->ActiveCount + (VS_ULONG)Record->ExtraActiveCount);
        VS_INT32 Weight = Count;
        if (MaxTick != MinTick && Record->ScheduleTickCount != MaxTick) {
            // Ticks a script wrote may lie further apart than a signed
            // difference holds; as the tick is at least MinTick, the unsigned
            // one is exact.
            VS_DOUBLE Age = (VS_DOUBLE)((uint64_t)Record->ScheduleTickCount - (uint64_t)MinTick);
            VS_DOUBLE Span = (VS_DOUBLE)((uint64_t)MaxTick - (uint64_t)MinTick);
            VS_DOUBLE Scaled = std::ceil((Age * Degrade / Span) *
                                         (VS_DOUBLE)Count);
            Weight = (VS_INT32)(VS_ULONG)(uint64_t)(VS_INT64)Scaled;
        }
        OrderInsert(Ordered, Weight, Record, Object);
    }
    SRV->LuaPushParaPkg(OrderedResult(Ordered, MaxCount, VS_FALSE), VS_TRUE);
    return 1;
}

VS_INT32 QZRealmBase_GetActiveObjectEx(void *L)
{
    (void)L;
    StructOfQZRealmBaseLocalBuf *LocalBuf = QZRealmBase_GetLocalBuf_Internal(TrelkRealm_SelfArg());
    void *WhichClass = Trelk_ObjectArg(2);
    VS_INT64 Before = SRV->LuaToInt64(3);
    VS_INT32 MaxCount = SRV->LuaToInt(4);
    if (LocalBuf == NULL || LocalBuf->ActiveRealmObjectTree == NULL) {
        SRV->LuaPushParaPkg(Trelk_GetParaPkgInterface(__LINE__), VS_TRUE);
        return 1;
    }
    void *Ordered = SRV->CreateIDIndexEx_Nor(0);
    VS_UUID Key;
    for (void *Rec = SRV->QueryFirstIDKey(LocalBuf->ActiveRealmObjectTree, &Key); Rec != NULL;
         Rec = SRV->QueryNextIDKey(LocalBuf->ActiveRealmObjectTree, &Key)) {
        StructOfQZRealmBaseActiveObjectRecord *Record = (StructOfQZRealmBaseActiveObjectRecord *)Rec;
        void *Object = SRV->GetObject(&Key);
        if (Object == NULL || !PassesFilter(WhichClass, Object))
            continue;
        if (Before != 0 && Record->ScheduleTickCount >= Before)
            continue;
        OrderInsert(Ordered, 0, Record, Object);
    }
    SRV->LuaPushParaPkg(OrderedResult(Ordered, MaxCount, VS_FALSE), VS_TRUE);
    return 1;
}

VS_INT32 QZRealmBase_DeactiveAll(void *L)
{
    (void)L;
    QZRealmBase_DeactiveAll_Internal(TrelkRealm_SelfArg(), SRV->LuaToInt64(2));
    return 0;
}
