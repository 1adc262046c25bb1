// Rule attachment and approval of data objects, and the per-data exclude,
// accept and reject lists that the scheduler and the procs keep.
#include "trelk_data_internal.h"
#include "trelk_data_luafuncs.h"

// Rules live on the holder of the value. A data without any value package in
// its chain keeps its rules itself.
static StructOfQZDataBase *RuleHolder(StructOfQZDataBase *Data)
{
    if (Data == NULL)
        return NULL;
    StructOfQZDataBase *Holder = QZDataBase_GetObjectHasBuf_Internal(Data);
    return Holder != NULL ? Holder : Data;
}

// The proc argument at Index, when it is an instance of QZProcBase.
static StructOfQZProcBase *ProcArg(VS_INT32 Index)
{
    void *Object = Trelk_ObjectArg(Index);
    return QZDataBase_IsProcObject(Object) ? (StructOfQZProcBase *)Object : NULL;
}

// The type of an instance of QZProcBase, NULL for anything else. The proc
// type walk tests the kind itself (it answers NULL for what is no proc, and
// the subclass objects, which are instances, for themselves); only the
// QZProcBase class object, no instance of itself, is left out here.
static void *ProcTypeOf(StructOfQZProcBase *QZProc)
{
    if (QZProc == NULL || QZProcBaseClass == NULL || QZProc == QZProcBaseClass)
        return NULL;
    return QZProcBase_GetProcType_Internal(QZProc);
}

static VS_BOOL ExcludeIDOf(StructOfQZProcBase *QZProc, VS_UUID *ExcludeID)
{
    // False when there is no proc or when the runner gives no exclude ID for it. In that case
    // ExcludeID is not to be read.
    return QZProc != NULL && QZRunnerBase_GetExcludeIDForEnvData(QZProc, ExcludeID);
}

static void InsertExcludeOnce(StructOfQZDataBase *Data, StructOfQZProcBase *QZProc)
{
    VS_UUID ExcludeID;
    // Data without an exclude index takes no entry.
    if (Data->ExcludeProc == NULL || !ExcludeIDOf(QZProc, &ExcludeID))
        return;
    // Only a new key is inserted, with a non-NULL value marking its presence, and only then is the
    // widening reported. Repeated adds of the same proc cause no extra notifications.
    if (SRV->FindIDKey(Data->ExcludeProc, &ExcludeID) == NULL) {
        SRV->InsertIDKey(Data->ExcludeProc, &ExcludeID, (void *)1);
        QZDataBase_ExcludeWidened(Data);
    }
}

// ---------------------------------------------------------------------------
// Internal operations
// ---------------------------------------------------------------------------
static void CallRules(StructOfQZDataBase *Data, VS_BOOL Approve)
{
    StructOfQZDataBase *Holder = RuleHolder(Data);
    if (Holder == NULL)
        return;
    // Approval hands each rule the data itself, while disapproval hands it the holder of the
    // value.
    void *Argument = Approve ? (void *)Data : (void *)Holder;
    // A rule's hook may detach rules or free the data: the attachment items
    // are not walked while hooks run, only the rule IDs noted beforehand, and
    // the walk ends when the argument itself is gone.
    VS_INT32 Count = 0;
    // The attachments are counted first to size the array of rule IDs. With none attached, nothing
    // is allocated and no hook runs.
    for (void *Item = SRV->QueryFirst(&Holder->QZRuleAttachQueue); Item != NULL; Item = SRV->QueryNext(Item))
        Count++;
    if (Count == 0)
        return;
    VS_UUID *RuleIDs = (VS_UUID *)SRV->Malloc_Nor((VS_ULONG)Count * sizeof(VS_UUID));
    // If the allocation fails, no rule runs at all.
    if (RuleIDs == NULL)
        return;
    VS_INT32 n = 0;
    for (void *Item = SRV->QueryFirst(&Holder->QZRuleAttachQueue); Item != NULL && n < Count;
         Item = SRV->QueryNext(Item))
        RuleIDs[n++] = ((StructOfQZRuleAttachBase *)Item)->QZRuleID;
    VS_UUID ArgumentID = SRV->GetID(Argument);
    // Stops as soon as the argument's ID no longer resolves to the same object, for example when a
    // hook freed the data.
    for (VS_INT32 i = 0; i < n && SRV->GetObject(&ArgumentID) == Argument; i++) {
        // A rule already freed, for example by an earlier hook, is skipped.
        void *Rule = SRV->GetObject(&RuleIDs[i]);
        if (Rule == NULL)
            continue;
        SRV->LuaPushObject(Argument);
        SRV->GetLastError();
        // A rule that freed itself in its event is reported by no name.
        if (Trelk_ExecNameScript(Rule, Approve ? "OnApproved" : "OnDisapproved", 1, 0))
            QZProcChain_IsExecNameScriptError(SRV->GetObject(&RuleIDs[i]),
                                              Approve ? "calls the function Approved failed"
                                                      : "calls the function OnDisapproved failed");
    }
    SRV->Free(RuleIDs);
}

void QZDataBase_Disapproved_Internal(StructOfQZDataBase *QZData)
{
    CallRules(QZData, VS_FALSE);
}

VS_BOOL QZDataBase_IsReject_Internal(StructOfQZDataBase *QZData, StructOfQZProcBase *QZProc)
{
    void *Type = ProcTypeOf(QZProc);
    // Missing data, or anything that is not a proc instance, counts as rejected.
    if (QZData == NULL || Type == NULL)
        return VS_TRUE;
    return SRV->FindIDKey(QZData->RejectProc, SRV->GetIDEx(Type)) != NULL ? VS_TRUE : VS_FALSE;
}

// The accept or reject list of a datum for a new entry, made by the first
// one. The predefined class objects keep none, and a datum whose lists went
// to a saved attribute list keeps none until they are restored.
static void *TypeListForEntry(StructOfQZDataBase *Data, VS_BOOL Reject)
{
    void **Field = Reject ? &Data->RejectProc : &Data->AcceptProc;
    if (*Field != NULL)
        return *Field;
    if (TrelkData_IsPreDefined(Data))
        return NULL;
    // The global flag lets data skip the local-buffer lookup while no type list has ever been
    // parked.
    if (TrelkData_TypeListsEverParked.load(std::memory_order_relaxed)) {
        StructOfQZDataBaseLocalBuf *LocalBuf = QZDataBase_GetLocalBuf(Data);
        if (LocalBuf != NULL && LocalBuf->TypeListsParked)
            return NULL;
    }
    *Field = SRV->CreateIDIndex_Nor(0);
    MemoryDebug_InsertObjectRecord(*Field, __LINE__);
    return *Field;
}

void TrelkData_MakeTypeLists(StructOfQZDataBase *Data)
{
    TypeListForEntry(Data, VS_FALSE);
    TypeListForEntry(Data, VS_TRUE);
}

static VS_BOOL AddToTypeList(StructOfQZDataBase *QZData, VS_BOOL Reject, StructOfQZProcBase *QZProc)
{
    void *Type = ProcTypeOf(QZProc);
    if (Type == NULL)
        return VS_FALSE;
    // Reaching this point makes the list on its first entry, unless TypeListForEntry refuses.
    void *Index = TypeListForEntry(QZData, Reject);
    if (Index == NULL)
        return VS_FALSE;
    VS_UUID *TypeID = SRV->GetIDEx(Type);
    // A type already in the list returns false. Callers then add no exclude entry a second time.
    if (SRV->FindIDKey(Index, TypeID) != NULL)
        return VS_FALSE;
    // The list is keyed by the type's ID and holds the type object as its value, which
    // QZDataBase_IsReject_Internal and PushTypeList look up by key.
    return SRV->InsertIDKey(Index, TypeID, Type);
}

VS_BOOL QZDataBase_AddReject_Internal(StructOfQZDataBase *QZData, StructOfQZProcBase *QZProc)
{
    return QZData != NULL ? AddToTypeList(QZData, VS_TRUE, QZProc) : VS_FALSE;
}

VS_BOOL QZDataBase_AddAccept_Internal(StructOfQZDataBase *QZData, StructOfQZProcBase *QZProc)
{
    return QZData != NULL ? AddToTypeList(QZData, VS_FALSE, QZProc) : VS_FALSE;
}

// ---------------------------------------------------------------------------
// Rule luafuncs
// ---------------------------------------------------------------------------
VS_INT32 QZDataBase_SetRuleAttach(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    void *RuleObject = Trelk_ObjectArg(2);
    // Anything that is not an instance of the rule base class is refused with false.
    if (Self == NULL || RuleObject == NULL || QZRuleBaseClass == NULL ||
        !SRV->IsInst(SRV->GetIDEx(QZRuleBaseClass), RuleObject)) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    StructOfQZRuleBase *Rule = (StructOfQZRuleBase *)RuleObject;
    StructOfQZDataBase *Holder = RuleHolder(Self);
    VS_UUID *RuleID = SRV->GetIDEx(Rule);
    // A rule whose ID is already in the attachment queue reports true without attaching a second
    // time.
    for (void *Item = SRV->QueryFirst(&Holder->QZRuleAttachQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        if (Trelk_IDEqual(&((StructOfQZRuleAttachBase *)Item)->QZRuleID, RuleID)) {
            SRV->LuaPushBool(VS_TRUE);
            return 1;
        }
    }

    void *AttachObject = SRV->MallocObjectL(SRV->GetIDEx(QZRuleAttachBaseClass), 0, NULL);
    if (AttachObject == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    StructOfQZRuleAttachBase *Attach = (StructOfQZRuleAttachBase *)AttachObject;
    // A rule type gets a fresh instance for each attachment. A rule instance is attached itself
    // and locked against collection.
    if (Rule->IsType) {
        void *Instance = SRV->MallocObjectL(RuleID, 0, NULL);
        if (Instance == NULL) {
            SRV->FreeObject(AttachObject);
            SRV->LuaPushBool(VS_FALSE);
            return 1;
        }
        // The attachment's end releases one lock on its rule: the new
        // instance holds that lock, not the creator's reference.
        SRV->LockGC(Instance);
        SRV->ReleaseOwnerEx(Instance);
        Attach->QZRuleID = SRV->GetID(Instance);
    } else {
        Attach->QZRuleID = *RuleID;
        SRV->LockGC(Rule);
    }
    // Moving the attachment under the holder's QZRuleAttachQueue attribute is what makes it
    // visible to CallRules and GetRuleAttach.
    SRV->ChangeParent(AttachObject, Holder, SRV->GetAttributeIndex(QZDataBaseClass, "QZRuleAttachQueue"));
    SRV->LuaPushBool(VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_GetRuleAttach(void *L)
{
    (void)L;
    StructOfQZDataBase *Holder = RuleHolder(TrelkData_SelfArg());
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    if (Holder != NULL) {
        for (void *Item = SRV->QueryFirst(&Holder->QZRuleAttachQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
            // Attachments whose rule was freed are left out of the result.
            void *Rule = SRV->GetObject(&((StructOfQZRuleAttachBase *)Item)->QZRuleID);
            if (Rule != NULL)
                Result->InsertObject(Result->GetNumber(), Rule);
        }
    }
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_HasRuleAttach(void *L)
{
    (void)L;
    StructOfQZDataBase *Holder = RuleHolder(TrelkData_SelfArg());
    SRV->LuaPushBool(Holder != NULL && SRV->QueryFirst(&Holder->QZRuleAttachQueue) != NULL ? VS_TRUE : VS_FALSE);
    return 1;
}

VS_INT32 QZDataBase_RemoveRuleAttach(void *L)
{
    (void)L;
    StructOfQZDataBase *Holder = RuleHolder(TrelkData_SelfArg());
    if (Holder == NULL)
        return 0;
    void *Item = SRV->QueryFirst(&Holder->QZRuleAttachQueue);
    while (Item != NULL) {
        // The next item is read before the release, because releasing may take Item out of the
        // queue.
        void *Next = SRV->QueryNext(Item);
        TrelkData_ReleaseRuleAttach(Item);
        Item = Next;
    }
    return 0;
}

VS_INT32 QZDataBase_Approved(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    if (Self != NULL)
        CallRules(Self, VS_TRUE);
    return 0;
}

VS_INT32 QZDataBase_Disapproved(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    if (Self != NULL)
        QZDataBase_Disapproved_Internal(Self);
    return 0;
}

// ---------------------------------------------------------------------------
// Exclude list
// ---------------------------------------------------------------------------
VS_INT32 QZDataBase_IsExclude(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    StructOfQZProcBase *Proc = ProcArg(2);
    VS_UUID ExcludeID;
    VS_BOOL Result = VS_FALSE;
    // A proc without an exclude ID is never reported as excluded.
    if (Self != NULL && ExcludeIDOf(Proc, &ExcludeID))
        Result = SRV->FindIDKey(Self->ExcludeProc, &ExcludeID) != NULL ? VS_TRUE : VS_FALSE;
    SRV->LuaPushBool(Result);
    return 1;
}

VS_INT32 QZDataBase_AddExclude(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    StructOfQZProcBase *Proc = ProcArg(2);
    if (Self != NULL && Proc != NULL)
        InsertExcludeOnce(Self, Proc);
    return 0;
}

VS_INT32 QZDataBase_RemoveExclude(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    StructOfQZProcBase *Proc = ProcArg(2);
    VS_UUID ExcludeID;
    if (Self != NULL && ExcludeIDOf(Proc, &ExcludeID)) {
        SRV->DelIDKey(Self->ExcludeProc, &ExcludeID);
        // The narrowing is reported even when the key was not in the list.
        QZDataBase_ExcludeNarrowed();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Accept and reject lists
// ---------------------------------------------------------------------------
static void AddTypeAndExclude(VS_BOOL Reject)
{
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    StructOfQZProcBase *Proc = ProcArg(2);
    if (Self == NULL || Proc == NULL)
        return;
    VS_BOOL Inserted =
        Reject ? QZDataBase_AddReject_Internal(Self, Proc) : QZDataBase_AddAccept_Internal(Self, Proc);
    // An exclude entry follows only a newly inserted type, and only for a proc with a non-zero
    // RunnerID.
    if (Inserted && !Trelk_IsZeroID(&Proc->RunnerID))
        InsertExcludeOnce(Self, Proc);
}

static void RemoveType(VS_BOOL Reject)
{
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    void *Type = ProcTypeOf(ProcArg(2));
    if (Self != NULL && Type != NULL)
        SRV->DelIDKey(Reject ? Self->RejectProc : Self->AcceptProc, SRV->GetIDEx(Type));
}

static void PushTypeList(VS_BOOL Reject)
{
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    // Freed types are skipped. Data that has never had a list, or no self, gives an empty package.
    void *Index = Self != NULL ? (Reject ? Self->RejectProc : Self->AcceptProc) : NULL;
    VS_UUID Key;
    for (void *Value = SRV->QueryFirstIDKey(Index, &Key); Value != NULL; Value = SRV->QueryNextIDKey(Index, &Key)) {
        void *Type = SRV->GetObject(&Key);
        if (Type != NULL)
            Result->InsertObject(Result->GetNumber(), Type);
    }
    SRV->LuaPushParaPkg(Result, VS_TRUE);
}

VS_INT32 QZDataBase_IsReject(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    SRV->LuaPushBool(Self != NULL ? QZDataBase_IsReject_Internal(Self, ProcArg(2)) : VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_AddReject(void *L)
{
    (void)L;
    AddTypeAndExclude(VS_TRUE);
    return 0;
}

VS_INT32 QZDataBase_RemoveReject(void *L)
{
    (void)L;
    RemoveType(VS_TRUE);
    return 0;
}

VS_INT32 QZDataBase_GetReject(void *L)
{
    (void)L;
    PushTypeList(VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_IsAccept(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    void *Type = ProcTypeOf(ProcArg(2));
    // Without data or a proc type, anything counts as accepted.
    VS_BOOL Result = VS_TRUE;
    if (Self != NULL && Type != NULL)
        Result = SRV->FindIDKey(Self->AcceptProc, SRV->GetIDEx(Type)) != NULL ? VS_TRUE : VS_FALSE;
    SRV->LuaPushBool(Result);
    return 1;
}

VS_INT32 QZDataBase_AddAccept(void *L)
{
    (void)L;
    AddTypeAndExclude(VS_FALSE);
    return 0;
}

VS_INT32 QZDataBase_RemoveAccept(void *L)
{
    (void)L;
    RemoveType(VS_FALSE);
    return 0;
}

VS_INT32 QZDataBase_GetAccept(void *L)
{
    (void)L;
    PushTypeList(VS_FALSE);
    return 1;
}

VS_INT32 QZDataBase_ResetSchedule(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    if (Self == NULL)
        return 0;

    // Keys of procs no longer connected are noted first and removed after
    // the walk, so the index is not changed while it is walked.
    StructOfExcludeProcItem *Noted = NULL;
    VS_UUID Key;
    for (void *Value = SRV->QueryFirstIDKey(Self->ExcludeProc, &Key); Value != NULL;
         Value = SRV->QueryNextIDKey(Self->ExcludeProc, &Key)) {
        VS_BOOL Keep = VS_FALSE;
        // A key is kept when any connected proc that is still alive yields the same exclude ID.
        for (void *Item = SRV->QueryFirst(&Self->ConnectedProc); Item != NULL && !Keep; Item = SRV->QueryNext(Item)) {
            void *Proc = SRV->GetObject(&((StructOfQZObjectPointer *)Item)->ObjectID);
            VS_UUID ExcludeID;
            if (QZDataBase_IsProcObject(Proc) && ExcludeIDOf((StructOfQZProcBase *)Proc, &ExcludeID) &&
                Trelk_IDEqual(&ExcludeID, &Key))
                Keep = VS_TRUE;
        }
        if (Keep)
            continue;
        // If allocation fails, that key simply stays in the index.
        StructOfExcludeProcItem *Entry = (StructOfExcludeProcItem *)SRV->Malloc_Nor(sizeof(StructOfExcludeProcItem));
        if (Entry == NULL)
            continue;
        Entry->ObjectID = Key;
        Entry->Up = NULL;
        // The noted key is pushed onto the front of a doubly linked list. Order does not matter,
        // since every noted key is deleted below.
        Entry->Down = Noted;
        if (Noted != NULL)
            Noted->Up = Entry;
        Noted = Entry;
    }
    // The narrowing is reported once, before the deletions, and only if any key will go.
    if (Noted != NULL)
        QZDataBase_ExcludeNarrowed();
    while (Noted != NULL) {
        StructOfExcludeProcItem *Next = Noted->Down;
        SRV->DelIDKey(Self->ExcludeProc, &Noted->ObjectID);
        SRV->Free(Noted);
        Noted = Next;
    }
    // Both type lists are emptied but kept, so later entries reuse the same indexes.
    if (Self->AcceptProc != NULL)
        SRV->DelAllKey(Self->AcceptProc);
    if (Self->RejectProc != NULL)
        SRV->DelAllKey(Self->RejectProc);
    return 0;
}
