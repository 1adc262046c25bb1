// QZDataBase record life cycle and type system: the system-event handler that
// makes every data object a type or an instance and tears it down again, the
// walks up the class chain (value holder, data type, direct instance) and the
// luafuncs that read and set the value package and the type class.
#include "trelk_data_internal.h"
#include "trelk_data_luafuncs.h"

#include <atomic>

// The five predefined data classes. Class objects receive their creation
// event inside registration, before the module's class globals are set, so
// they are recognised by ID rather than by the globals.
static const VS_UUID *const PreDefinedDataClassID[5] = {
    &QZDataBase_ClassID,    &QZDataSetBase_ClassID,    &QZObjectDataBase_ClassID,
    &QZBufDataBase_ClassID, &QZRealmFrameData_ClassID,
};
// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
static VS_BOOL IsClassObjectWithID(void *Object, const VS_UUID *ClassID)
{
    VS_UUID *ID = Object != NULL ? SRV->GetIDEx(Object) : NULL;
    return ID != NULL && Trelk_IDEqual(ID, ClassID) ? VS_TRUE : VS_FALSE;
}

// Once registered, a class is named by its record: a pointer comparison
// answers what the ID comparison would (the globals are set after the class
// objects' creation events and cleared as each is freed at shutdown).
VS_BOOL TrelkData_IsDataBaseClassObject(void *Object)
{
    if (QZDataBaseClass != NULL)
        return Object != NULL && Object == QZDataBaseClass ? VS_TRUE : VS_FALSE;
    return IsClassObjectWithID(Object, &QZDataBase_ClassID);
}

VS_BOOL QZDataBase_IsDataObject(void *Object)
{
    if (Object == NULL || SRV == NULL)
        return VS_FALSE;
    if (TrelkData_IsDataBaseClassObject(Object))
        return VS_TRUE;
    VS_UUID ClassID = QZDataBase_ClassID;
    return SRV->IsInst(&ClassID, Object);
}

VS_BOOL QZDataBase_IsProcObject(void *Object)
{
    return Trelk_IsInstOf(Object, QZProcBaseClass);
}

VS_BOOL TrelkData_IsDataInstance(void *Object)
{
    if (Object == NULL)
        return VS_FALSE;
    VS_UUID ClassID = QZDataBase_ClassID;
    return SRV->IsInst(&ClassID, Object);
}

StructOfQZDataBaseLocalBuf *QZDataBase_GetLocalBuf(void *Object)
{
    if (Object == NULL)
        return NULL;
    return (StructOfQZDataBaseLocalBuf *)SRV->GetPrivateBuf(Object, SRV->GetLayer(Object), 0, NULL);
}

// Until some datum other than the class objects is given a private buffer,
// a datum's end need not look for one.
static std::atomic<bool> DataLocalBufEverMade{false};

StructOfQZDataBaseLocalBuf *TrelkData_MakeLocalBuf(void *Object)
{
    if (Object == NULL)
        return NULL;
    if (!DataLocalBufEverMade.load(std::memory_order_relaxed) && !TrelkData_IsPreDefined(Object))
        DataLocalBufEverMade.store(true, std::memory_order_relaxed);
    // The host answers the buffer the object has, if it has one.
    return (StructOfQZDataBaseLocalBuf *)SRV->MallocPrivateBuf(Object, SRV->GetLayer(Object), 0,
                                                               sizeof(StructOfQZDataBaseLocalBuf));
}

// On 64 bits it fits the host's 80-byte allocation.
static_assert(sizeof(void *) != 8 || sizeof(StructOfQZDataBaseLocalBuf) <= 72, "a datum's private buffer grew");

TrelkChainMarkMemo *TrelkData_MarkMemo(StructOfQZDataBaseLocalBuf *LocalBuf, VS_BOOL Property, VS_BOOL Make)
{
    if (LocalBuf == NULL)
        return NULL;
    if (LocalBuf->MarkMemos == NULL && Make) {
        LocalBuf->MarkMemos = (TrelkDataMarkMemos *)SRV->Malloc_Nor(sizeof(TrelkDataMarkMemos));
        if (LocalBuf->MarkMemos != NULL)
            memset(LocalBuf->MarkMemos, 0, sizeof(TrelkDataMarkMemos));
    }
    if (LocalBuf->MarkMemos == NULL)
        return NULL;
    return Property ? &LocalBuf->MarkMemos->Property : &LocalBuf->MarkMemos->FreeCallback;
}

// The private buffer goes last, with the memos it may have made: nothing
// between the two runs a script, which could pass the object again. Layer is
// the datum's (GetLayer), LocalBuf its buffer found on that layer; a datum
// that never made one has nothing to free.
static void FreeLocalBuf(StructOfQZDataBase *Data, VS_ULONG Layer, StructOfQZDataBaseLocalBuf *LocalBuf)
{
    if (LocalBuf == NULL)
        return;
    if (LocalBuf->MarkMemos != NULL) {
        SRV->Free(LocalBuf->MarkMemos);
        LocalBuf->MarkMemos = NULL;
    }
    SRV->FreePrivate(Data, Layer, 0);
}

// A type class enters a type's DataTypeClass queue only through
// SetDataTypeClass. Until the first one does, no type has one, and neither a
// datum's creation and end nor a read of its value need to look.
static std::atomic<bool> TypeClassEverSet{false};

static inline bool TypeClassesMayExist()
{
    return TypeClassEverSet.load(std::memory_order_relaxed);
}

void *QZDataBase_GetTypeClassOf_Internal(StructOfQZDataBase *DataType)
{
    if (DataType == NULL || !TypeClassesMayExist())
        return NULL;
    return SRV->QueryFirst(&DataType->DataTypeClass);
}

void *QZDataBase_GetDataTypeClass_Internal(StructOfQZDataBase *Data)
{
    if (!TypeClassesMayExist())
        return NULL;
    return QZDataBase_GetTypeClassOf_Internal(QZDataBase_GetDataType_Internal(Data));
}

void TrelkData_ReleaseRuleAttach(void *Item)
{
    // The attachment ends here, and its end releases the lock on its rule at
    // once, as callers expect. It is freed while the module still holds it:
    // its own lock goes with it, never let go first (on a host that frees at
    // the last unlock, a free after the unlock would free a freed object).
    if (!SRV->ChangeParent(Item, NULL, 0))
        return;
    SRV->FreeObject(Item);
}

// ---------------------------------------------------------------------------
// Walks
// ---------------------------------------------------------------------------
TrelkDataPreDefinedClasses TrelkData_PreDefined = {};

static VS_INT32 PreDefinedSlotOf(void *Object)
{
    VS_UUID *ID = Object != NULL ? SRV->GetIDEx(Object) : NULL;
    if (ID == NULL)
        return -1;
    for (VS_INT32 i = 0; i < 5; i++)
        if (Trelk_IDEqual(ID, PreDefinedDataClassID[i]))
            return i;
    return -1;
}

// Every new instance of no class or of a class object is looked at, not
// only until all five are known: a host started again makes the class objects
// anew, and a record left over from before is replaced before anything can be
// made from the new classes.
// Until all five are known, the class objects are recognised by ID.
static void EnterPreDefined(void *Object)
{
    VS_INT32 Slot = PreDefinedSlotOf(Object);
    if (Slot < 0 || TrelkData_PreDefined.Record[Slot] == Object)
        return;
    if (TrelkData_PreDefined.Record[Slot] == NULL)
        TrelkData_PreDefined.Known++;
    TrelkData_PreDefined.Record[Slot] = Object;
    TrelkData_ForgetChains();
}

static void ForgetPreDefined(void *Object)
{
    for (void *&Record : TrelkData_PreDefined.Record)
        if (Record == Object) {
            Record = NULL;
            TrelkData_PreDefined.Known--;
        }
}

VS_BOOL QZDataBase_IsPreDefined_DataType(StructOfQZDataBase *Data)
{
    if (Data == NULL)
        return VS_FALSE;
    if (TrelkData_PreDefined.Known == 5)
        return TrelkData_IsPreDefined(Data);
    return PreDefinedSlotOf(Data) >= 0 ? VS_TRUE : VS_FALSE;
}

StructOfQZDataBase *QZDataBase_GetObjectHasBuf_Internal(StructOfQZDataBase *Data)
{
    if (Data == NULL)
        return NULL;
    if (Data->DataBuf != NULL)
        return Data;
    // The class of a predefined class is none or another predefined one.
    if (TrelkData_IsPreDefined(Data))
        return NULL;
    StructOfQZDataBase *C = TrelkData_DataClassOf(Data);
    while (C != NULL && !TrelkData_IsPreDefined(C)) {
        if (C->DataBuf != NULL)
            return C;
        if (C->IsType)
            return NULL;
        C = TrelkData_DataClassOf(C);
    }
    return NULL;
}

VS_PARAPKGPTR QZDataBase_GetDataBuf_Internal(StructOfQZDataBase *Data)
{
    StructOfQZDataBase *Holder = QZDataBase_GetObjectHasBuf_Internal(Data);
    return Holder != NULL ? Holder->DataBuf : NULL;
}

StructOfQZDataBase *QZDataBase_GetDirectDataInst_Internal(StructOfQZDataBase *Data)
{
    if (Data == NULL || TrelkData_IsPreDefined(Data))
        return Data;
    StructOfQZDataBase *X = Data;
    while (X != NULL) {
        StructOfQZDataBase *C = TrelkData_DataClassOf(X);
        if (C == NULL || C->IsType || TrelkData_IsPreDefined(C))
            return X;
        X = C;
    }
    return Data;
}

StructOfQZDataBase *QZDataBase_GetDataType_Internal(StructOfQZDataBase *Data)
{
    if (Data == NULL)
        return NULL;
    // A predefined class object is its own data type, like any type.
    if (Data->IsType || TrelkData_IsPreDefined(Data))
        return Data;
    StructOfQZDataBase *C = TrelkData_DataClassOf(Data);
    while (C != NULL) {
        if (C->IsType || TrelkData_IsPreDefined(C))
            return C;
        C = TrelkData_DataClassOf(C);
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Connected procs: the input-queue items that name a data object
// ---------------------------------------------------------------------------
// For each proc named in the data's ConnectedProc queue, frees the first item
// of its input queues that names the data. Proc IDs come from queue records
// that anything may have written, so the named object must really be a proc
// before its record is read.
static void ReleaseConnectedProcInputs(StructOfQZDataBase *Data)
{
    // Most data are let go by every proc before their end: nothing to look at.
    void *First = SRV->QueryFirst(&Data->ConnectedProc);
    if (First == NULL)
        return;
    VS_UUID DataID = SRV->GetID(Data);
    for (void *Item = First; Item != NULL; Item = SRV->QueryNext(Item)) {
        void *Proc = SRV->GetObject(&((StructOfQZObjectPointer *)Item)->ObjectID);
        if (!QZDataBase_IsProcObject(Proc))
            continue;
        VS_BOOL Found = VS_FALSE;
        for (void *Input = SRV->QueryFirst(&((StructOfQZProcBase *)Proc)->InputQueue); Input != NULL && !Found;
             Input = SRV->QueryNext(Input)) {
            StructOfQZDataInputContainer *Container = (StructOfQZDataInputContainer *)Input;
            for (void *Ref = SRV->QueryFirst(&Container->DataQueue); Ref != NULL; Ref = SRV->QueryNext(Ref)) {
                if (Trelk_IDEqual(&((StructOfQZObjectPointerWithChangeFlag *)Ref)->ObjectID, &DataID)) {
                    SRV->FreeObject(Ref);
                    Found = VS_TRUE;
                    break;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// System events
// ---------------------------------------------------------------------------
// A new record's signature starts as the template's default, the empty
// text: the host is asked only when it holds anything else.
static void ClearSignature(StructOfQZDataBase *Data)
{
    if (Data->Signature.Buf == NULL || Data->Signature.Buf[0] != 0)
        SRV->SetVString(&Data->Signature, "");
}

static void OnCreated(StructOfQZDataBase *Data)
{
    // The private buffer is made by the first thing kept in it (a free
    // callback, a memo, a set's copies...): most data never get one. The
    // class objects keep theirs from the start.
    //
    // The class objects are made from their templates, each with no class or
    // another class object as its class; the class objects are entered before
    // anything is made from them. So an object whose class is none of them is
    // an ordinary data object and need not be looked at by ID.
    void *Class = SRV->GetClass(Data);
    if (Class == NULL || TrelkData_IsPreDefined(Class)) {
        EnterPreDefined(Data);
        if (TrelkData_IsPreDefined(Data)) {
            TrelkData_MakeLocalBuf(Data);
            return;
        }
    }

    if (TrelkData_IsDataBaseClassObject(Class)) {
        // A direct instance of the QZDataBase class object is a new data type.
        Data->IsType = VS_TRUE;
        Data->ScheduleTickCount = 0;
        Data->SequenceIndex = 0;
        Data->UniformTick = Trelk_GetUniformTick();
        Data->LiveCount = 0;
        ClearSignature(Data);
        Data->OwnerProcID = VS_UUID{};
        Data->OwnerProcIDInCell = VS_UUID{};
        Data->OwnerRunnerProcID = VS_UUID{};
    } else {
        // Every other data object keeps its class alive for its whole life.
        SRV->LockGC(Class);
        Data->IsType = VS_FALSE;
        // A data object's chain ends at the QZDataBase class object: a class
        // other than that one is a data object itself.
        StructOfQZDataBase *C = Class != NULL ? (StructOfQZDataBase *)Class : NULL;
        if (C == NULL || C->IsType) {
            Data->ScheduleTickCount = 0;
            Data->SequenceIndex = 0;
            Data->UniformTick = Trelk_GetUniformTick();
        } else {
            Data->ScheduleTickCount = C->ScheduleTickCount;
            Data->UniformTick = C->UniformTick;
            Data->SequenceIndex = C->SequenceIndex;
            Data->OwnerProcID = C->OwnerProcID;
        }
        if (C == NULL || C->IsType)
            Data->OwnerProcID = VS_UUID{};
        ClearSignature(Data);
        Data->LiveCount = 0;
        Data->OwnerProcIDInCell = VS_UUID{};
        Data->OwnerRunnerProcID = VS_UUID{};
    }

    // The host hands a new record over with empty pointers and queues; the
    // source list starts empty and is never inherited by copy.
    Data->SourceData = NULL;
    SRV->RegLuaGetValueFunc(Data, QZDataBase_RegGetValue, 0);
    SRV->RegLuaSetValueFunc(Data, QZDataBase_RegSetValue, 0);
    Data->ExcludeProc = SRV->CreateIDIndex_Nor(0);
    MemoryDebug_InsertObjectRecord(Data->ExcludeProc, __LINE__);
    // The accept and reject lists are made by their first entry
    // (TrelkData_TypeListIndex): most data never get one, and every reader
    // takes a missing list for an empty one.
    Data->AcceptProc = NULL;
    Data->RejectProc = NULL;
    Data->CacheDataIndex = NULL;

    VS_PARAPKGPTR InitPara = SRV->GetInitPara(Data);
    if (InitPara != NULL) {
        InitPara->AddRef();
        if (Data->DataBuf != NULL)
            Data->DataBuf->Release();
        Data->DataBuf = InitPara;
    }

    if (Data->IsType) {
        LastNewTypeTickCount = vs_tm_gettickcount64();
        SRV->InsertIDKey(GlobalDataTypeIndexTree, SRV->GetIDEx(Data), (void *)(uintptr_t)QZDATATYPE_KIND_DATA);
    }
}

// 1. Objects registered for the datum's end, on the datum and up its class
// chain from First (the nearest marked one). Each list is walked on a copy: a
// callback may unregister. Returns whether FirstClass (ID taken before any
// script ran) is still alive afterwards.
static TRELKDATA_COLD VS_BOOL RunFreeCallbacks(StructOfQZDataBase *Data, void *First, void *FirstClass)
{
    VS_UUID FirstClassID = {};
    if (FirstClass != NULL)
        FirstClassID = SRV->GetID(FirstClass);
    for (void *X = First; X != NULL; X = Trelk_ChainMarkNearest(&TrelkData_FreeCallbackMark, SRV->GetClass(X))) {
        VS_UUID XID = SRV->GetID(X);
        StructOfQZDataBaseLocalBuf *LocalBuf = QZDataBase_IsDataObject(X) ? QZDataBase_GetLocalBuf(X) : NULL;
        if (LocalBuf == NULL || LocalBuf->CallBackObjectPkg == NULL || LocalBuf->CallBackObjectPkg->GetNumber() == 0)
            continue;
        VS_PARAPKGPTR Targets = LocalBuf->CallBackObjectPkg->Dup();
        if (Targets == NULL)
            continue;
        for (VS_INT32 i = 0; i < Targets->GetNumber(); i++) {
            void *Target = Targets->GetObject(i);
            if (Target == NULL)
                continue;
            VS_UUID TargetID = SRV->GetID(Target);
            SRV->GetLastError();
            SRV->LuaPushObject(Data);
            if (Trelk_ExecNameScript(Target, "OnFreeCallback", 1, 0))
                QZProcChain_IsExecNameScriptError(SRV->GetObject(&TargetID),
                                                  "calls the function OnFreeCallback failed");
        }
        Targets->Release();
        if (X != Data && !TrelkData_Alive(X, &XID))
            break;
    }
    return FirstClass == NULL || TrelkData_Alive(FirstClass, &FirstClassID);
}

// 2. The type class hears of the end of the datum's value, one object.
static TRELKDATA_COLD void NoticeTypeClassOfEnd(StructOfQZDataBase *Data, VS_PARAPKGPTR Buf, void *TypeClass)
{
    SRV->GetLastError();
    VS_PARAPKGPTR List = Trelk_GetParaPkgInterface(__LINE__);
    QZDataBase_SaveZelDataProperty_Internal(Data, List);
    SRV->LuaPushObject(Buf->GetObject(0));
    SRV->LuaPushParaPkg(List, VS_FALSE);
    if (!Trelk_ExecNameScript(TypeClass, "OnBeforeFree", 2, 0))
        Trelk_Raise(Data, " has assigned DataTypeClass, but calls the function OnBeforeFree failed");
    else
        QZProcChain_IsExecNameScriptError(Data,
                                          "has assigned DataTypeClass, but calls the function OnBeforeFree failed");
    // The hook had its chance to move the lists on to another object;
    // whatever it left behind would otherwise live until shutdown.
    QZDataBase_ClearZelDataPropertyIndexes_Internal(List);
    List->Release();
}

static void OnBeforeFree(StructOfQZDataBase *Data)
{
    if (TrelkData_IsPreDefined(Data))
        return;
    // A datum freed out of a cell's env leaves that cell's index of it.
    Tarvex_Schedule_EnvDataLeaving(Data);

    // The callbacks and hooks below run script, which may free the data's
    // class chain (the data itself stays readable during its own event): each
    // step finds what it needs again by ID. Without a callback no script ran
    // and the class is where it was.
    void *Marked = Trelk_ChainMarkNearest(&TrelkData_FreeCallbackMark, Data);
    VS_BOOL ClassAlive = Marked != NULL ? RunFreeCallbacks(Data, Marked, SRV->GetClass(Data)) : VS_TRUE;

    // 2. The type class is looked for only for a value of one object.
    VS_PARAPKGPTR Buf = Data->DataBuf;
    void *TypeClass = TypeClassesMayExist() && Buf != NULL && ClassAlive && Buf->GetNumber() == 1 &&
                              Buf->GetType(0) == VSTYPE_OBJECT
                          ? QZDataBase_GetDataTypeClass_Internal(Data)
                          : NULL;
    if (TypeClass != NULL)
        NoticeTypeClassOfEnd(Data, Buf, TypeClass);

    // 3. Rule attachments let go of their rules.
    void *Item = SRV->QueryFirst(&Data->QZRuleAttachQueue);
    while (Item != NULL) {
        void *Next = SRV->QueryNext(Item);
        TrelkData_ReleaseRuleAttach(Item);
        Item = Next;
    }

    // 4. The type class is detached, not freed with the type.
    void *First = QZDataBase_GetTypeClassOf_Internal(Data);
    if (First != NULL) {
        SRV->ChangeParent(First, NULL, 0);
        SRV->UnLockGC(First);
    }

    // The host frees the queued children (the connected-proc items among them)
    // before the freed event, so the input queues that name this data are
    // cleaned while those items still exist.
    ReleaseConnectedProcInputs(Data);
}

static void ReleaseOwnedPackages(StructOfQZDataBase *Data)
{
    if (Data->DataBuf != NULL) {
        Data->DataBuf->Release();
        Data->DataBuf = NULL;
    }
    if (Data->PropertyPkg != NULL) {
        Data->PropertyPkg->Release();
        Data->PropertyPkg = NULL;
    }
    if (Data->SourceData != NULL) {
        Data->SourceData->Release();
        Data->SourceData = NULL;
    }
}

// The datum's private buffer, on its layer, emptied of what it owns (the
// buffer itself goes last, with FreeLocalBuf).
static TRELKDATA_COLD StructOfQZDataBaseLocalBuf *EmptyLocalBuf(StructOfQZDataBase *Data, VS_ULONG *Layer)
{
    *Layer = SRV->GetLayer(Data);
    StructOfQZDataBaseLocalBuf *LocalBuf =
        (StructOfQZDataBaseLocalBuf *)SRV->GetPrivateBuf(Data, *Layer, 0, NULL);
    if (LocalBuf != NULL && LocalBuf->OwnedCopyPkg != NULL) {
        // Releasing the copies may free other objects: the buffer is found
        // again after them.
        TrelkData_ReleaseOwnedCopies(Data);
        LocalBuf = (StructOfQZDataBaseLocalBuf *)SRV->GetPrivateBuf(Data, *Layer, 0, NULL);
    }
    TrelkData_DropMemberIndex(LocalBuf);
    if (LocalBuf != NULL && LocalBuf->CallBackObjectPkg != NULL) {
        LocalBuf->CallBackObjectPkg->Release();
        LocalBuf->CallBackObjectPkg = NULL;
    }
    return LocalBuf;
}

static void OnFreed(StructOfQZDataBase *Data)
{
    VS_ULONG Layer = 0;
    StructOfQZDataBaseLocalBuf *LocalBuf = NULL;
    if (DataLocalBufEverMade.load(std::memory_order_relaxed) || TrelkData_IsPreDefined(Data))
        LocalBuf = EmptyLocalBuf(Data, &Layer);
    if (TrelkData_IsPreDefined(Data)) {
        // A class object's record can be given packages by script like any
        // data object's; they are owned and go with it.
        ReleaseOwnedPackages(Data);
        FreeLocalBuf(Data, Layer, LocalBuf);
        ForgetPreDefined(Data);
        return;
    }

    if (Data->ExcludeProc != NULL) {
        SRV->DestoryIndex(Data->ExcludeProc);
        Data->ExcludeProc = NULL;
    }
    if (Data->RejectProc != NULL) {
        SRV->DestoryIndex(Data->RejectProc);
        Data->RejectProc = NULL;
    }
    if (Data->AcceptProc != NULL) {
        SRV->DestoryIndex(Data->AcceptProc);
        Data->AcceptProc = NULL;
    }

    ReleaseConnectedProcInputs(Data);

    ReleaseOwnedPackages(Data);

    TrelkData_ReleaseCacheIndex(&Data->CacheDataIndex);

    void *Class = SRV->GetClass(Data);
    if (Class != NULL && !TrelkData_IsDataBaseClassObject(Class))
        SRV->UnLockGC(Class);

    if (Data->IsType)
        SRV->DelIDKey(GlobalDataTypeIndexTree, SRV->GetIDEx(Data));

    FreeLocalBuf(Data, Layer, LocalBuf);
}

VS_INT32 QZDataBase_OnSystemEvent(VS_UWORD FunctionChoice, void *EventPara)
{
    (void)FunctionChoice;
    if (EventPara == NULL || SRV == NULL)
        return 0;
    // The host hands this handler the events of the QZDataBase class object
    // and of the objects whose class chain holds it, its instances: the
    // event's object is a data object without asking.
    void *Object = ((StructOfVSSysEventPara *)EventPara)->Object;
    if (Object == NULL)
        return 0;
    StructOfQZDataBase *Data = (StructOfQZDataBase *)Object;
    switch (SRV->GetSysEventID(EventPara)) {
    case VSEVENT_SYSTEMEVENT_ONCREATE:
        OnCreated(Data);
        break;
    case VSEVENT_SYSTEMEVENT_ONBEFOREFREE:
        OnBeforeFree(Data);
        break;
    case VSEVENT_SYSTEMEVENT_ONDESTROY: {
        VS_UUID ID = SRV->GetID(Data);
        OnFreed(Data);
        // The record goes when the event returns.
        TrelkData_ForgetChains();
        // Records that count the datum as a source stop counting it now.
        QZRealmBase_ActiveDataFreed(&ID);
        break;
    }
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Luafuncs: value package and type class
// ---------------------------------------------------------------------------
VS_INT32 QZDataBase_GetDataBuf(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    if (Self == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    if (Self->IsType)
        return Trelk_Fail(Self, " is data type, can not get it's buf");
    VS_PARAPKGPTR Buf = QZDataBase_GetDataBuf_Internal(Self);
    if (Buf == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    void *TypeClass = QZDataBase_GetDataTypeClass_Internal(Self);
    if (TypeClass == NULL) {
        // The script may change the package from now on.
        QZDataBase_ValueTouched();
        SRV->LuaPushParaPkg(Buf, VS_FALSE);
        return 1;
    }
    if (Buf->GetNumber() != 1 || Buf->GetType(0) != VSTYPE_OBJECT)
        return Trelk_Fail(Self, " has DataTypeClass, but it's value is invalid");
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    VS_UUID SelfID = SRV->GetID(Self);
    SRV->GetLastError();
    SRV->LuaPushObject(Buf->GetObject(0));
    SRV->LuaPushParaPkg(Result, VS_FALSE);
    VS_BOOL Failed = VS_FALSE;
    VS_BOOL Made = Trelk_ExecNameScript(TypeClass, "ToParaPkg", 2, 1);
    if (!TrelkData_Alive(Self, &SelfID)) {
        Failed = VS_TRUE; // freed by the hook: nothing to report it by
    } else if (!Made) {
        Trelk_Raise(Self, " has DataTypeClass, but call it's ToParaPkg function failed");
        Failed = VS_TRUE;
    } else if (QZProcChain_IsExecNameScriptError(Self, "has DataTypeClass, but call it's ToParaPkg function failed")) {
        Failed = VS_TRUE;
    } else if (!SRV->LuaToBool(-1)) {
        Trelk_Raise(Self, " has DataTypeClass, but call it's ToParaPkg function failed");
        Failed = VS_TRUE;
    }
    SRV->LuaPop(1);
    if (Failed) {
        Result->Release();
        SRV->LuaPushNil();
        return 1;
    }
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_SetDataBuf(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    if (Self == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    if (Self->IsType)
        return Trelk_Fail(Self, " is data type, can not get it's buf");
    VS_INT32 ArgType = SRV->LuaType(2);
    VS_PARAPKGPTR Buf = NULL;
    if (ArgType == VSLUATYPE_PARAPKG) {
        Buf = SRV->LuaToParaPkg(2);
    } else if (ArgType != VSLUATYPE_NIL) {
        // Anything but a package or nil leaves the value as it is.
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    if (Buf != NULL)
        Buf->AddRef();
    if (Self->DataBuf != NULL)
        Self->DataBuf->Release();
    Self->DataBuf = Buf;
    QZDataBase_ValueTouched();
    SRV->LuaPushBool(VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_GetObjectHasBuf(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    SRV->LuaPushObject(Self != NULL ? QZDataBase_GetObjectHasBuf_Internal(Self) : NULL);
    return 1;
}

// What GetType answers: the data type of an instance; for a type its base
// type (a predefined class object answers itself).
static StructOfQZDataBase *GetTypeOf(StructOfQZDataBase *Self)
{
    if (Self == NULL)
        return NULL;
    if (!TrelkData_IsTypeLike(Self))
        return QZDataBase_GetDataType_Internal(Self);
    if (TrelkData_IsPreDefined(Self))
        return Self;
    for (StructOfQZDataBase *C = TrelkData_ClassOf(Self); C != NULL; C = TrelkData_ClassOf(C))
        if (C->IsType || TrelkData_IsPreDefined(C))
            return C;
    return NULL;
}

VS_INT32 QZDataBase_GetType(void *L)
{
    (void)L;
    SRV->LuaPushObject(GetTypeOf(TrelkData_SelfArg()));
    return 1;
}

VS_INT32 QZDataBase_GetTypeName(void *L)
{
    (void)L;
    StructOfQZDataBase *Type = GetTypeOf(TrelkData_SelfArg());
    SRV->LuaPushString(Trelk_Name(Type));
    return 1;
}

VS_INT32 QZDataBase_SetDataTypeClass(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    if (Self == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    if (!Self->IsType)
        return Trelk_FailFalse(Self, " set DataTypeClass failed, it must be a data type");
    VS_INT32 ArgType = SRV->LuaType(2);
    if (ArgType != VSLUATYPE_NIL && ArgType != VSLUATYPE_OBJECT) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    void *NewClass = ArgType == VSLUATYPE_OBJECT ? Trelk_ObjectArg(2) : NULL;

    void *Old;
    while ((Old = SRV->QueryFirst(&Self->DataTypeClass)) != NULL) {
        if (!SRV->ChangeParent(Old, NULL, 0))
            break;
        SRV->UnLockGC(Old);
    }
    if (NewClass == NULL) {
        SRV->LuaPushBool(VS_TRUE);
        return 1;
    }

    OBJECTATTRIBUTEINDEX Index = SRV->GetAttributeIndex(QZDataBaseClass, "DataTypeClass");
    // A type class taken over from another type brings that type's lock with
    // it: the object stays locked once while it sits in a type-class queue.
    void *OldParent = SRV->GetParent(NewClass);
    VS_BOOL WasTypeClass = QZDataBase_IsDataObject(OldParent) && SRV->GetIndex(NewClass) == Index;
    // Set before the class can be found in the queue.
    TypeClassEverSet.store(true, std::memory_order_relaxed);
    if (!SRV->ChangeParent(NewClass, Self, Index)) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    if (!WasTypeClass)
        SRV->LockGC(NewClass);
    SRV->LuaPushBool(VS_TRUE);
    return 1;
}

VS_INT32 QZDataBase_GetDataTypeClass(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    SRV->LuaPushObject(Self != NULL ? QZDataBase_GetDataTypeClass_Internal(Self) : NULL);
    return 1;
}

VS_INT32 QZDataBase_HasDataTypeClass(void *L)
{
    (void)L;
    StructOfQZDataBase *Self = TrelkData_SelfArg();
    SRV->LuaPushBool(Self != NULL && QZDataBase_GetDataTypeClass_Internal(Self) != NULL ? VS_TRUE : VS_FALSE);
    return 1;
}
