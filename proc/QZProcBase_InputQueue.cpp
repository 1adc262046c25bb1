// The input queue of procs as scripts see it: assigned data read as objects
// or packages, rejecting and accepting assigned data with the master and slave
// rule, per-input flags, types, packages and proc IDs, the enough test, the
// proc's own packages and signature, and the matching tests of data against
// a proc's inputs and outputs.
#include "trelk_proc_internal.h"
#include "trelk_proc_luafuncs.h"

// The input named by the integer argument at ArgIndex, or NULL.
static StructOfQZDataInputContainer *InputArg(StructOfQZProcBase *Self, VS_INT32 ArgIndex)
{
    // Only an integer-typed argument is looked up, and the index goes to
    // QZProcBase_GetInputByIndex_Internal unchanged; a missing proc or any other argument type
    // gives NULL, which each caller turns into its own empty answer (nil, false, a zero ID text).
    if (Self == NULL || SRV->LuaType(ArgIndex) != VSLUATYPE_INT)
        return NULL;
    return QZProcBase_GetInputByIndex_Internal(Self, SRV->LuaToInt(ArgIndex));
}

static void *ItemData(void *Item)
{
    // The item holds only an ID, so the object is found again here; an ID whose object is gone or
    // is not a data object gives NULL, and callers skip such items.
    void *Data = SRV->GetObject(&((StructOfQZObjectPointerWithChangeFlag *)Item)->ObjectID);
    return QZDataBase_IsDataObject(Data) ? Data : NULL;
}

static StructOfQZDataBase *AsData(void *Object)
{
    return QZDataBase_IsDataObject(Object) ? (StructOfQZDataBase *)Object : NULL;
}

// ---------------------------------------------------------------------------
// The proc's own packages and signature
// ---------------------------------------------------------------------------
VS_INT32 QZProcBase_GetLocalBuf(void *L)
{
    (void)L;
    // VS_FALSE is passed for packages the proc keeps, while packages made just for a push are
    // pushed with VS_TRUE.
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self == NULL || Self->PrivateLocalBuf == NULL)
        SRV->LuaPushNil();
    else
        SRV->LuaPushParaPkg(Self->PrivateLocalBuf, VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_GetRootLocalBuf(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // A zero RootProcID means there is no root, and GetObject is not asked; a root ID naming a
    // freed or non-proc object pushes nil, as a root without a package does.
    void *Root = Self != NULL && !Trelk_IsZeroID(&Self->RootProcID) ? SRV->GetObject(&Self->RootProcID) : NULL;
    if (!TrelkProc_IsProcObject(Root) || ((StructOfQZProcBase *)Root)->PrivateLocalBuf == NULL)
        SRV->LuaPushNil();
    else
        SRV->LuaPushParaPkg(((StructOfQZProcBase *)Root)->PrivateLocalBuf, VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_GetSignature(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // A proc whose Signature buffer was never set pushes an empty string, not nil.
    SRV->LuaPushString(Self != NULL && Self->Signature.Buf != NULL ? Self->Signature.Buf : "");
    return 1;
}

// ---------------------------------------------------------------------------
// Assigned data
// ---------------------------------------------------------------------------
// Appends the data of one input to Pkg; ChangedOnly takes only flagged items.
// Every item taken has its flag cleared. Returns the first data taken.
static void *CollectInputDataFrom(void *First, VS_PARAPKGPTR Pkg, VS_BOOL ChangedOnly, VS_BOOL FirstOnly)
{
    // Example with ChangedOnly and not FirstOnly, items [A flagged, B unflagged, C flagged]: Pkg
    // gets A then C, both lose their flags, and B keeps its unset flag.
    for (void *Item = First; Item != NULL; Item = SRV->QueryNext(Item)) {
        StructOfQZObjectPointerWithChangeFlag *Ref = (StructOfQZObjectPointerWithChangeFlag *)Item;
        void *Data = ItemData(Item);
        if (Data == NULL)
            continue;
        // A one-object input is represented by its first data only.
        if (ChangedOnly && !Ref->ChangeFlag) {
            // With FirstOnly, an unflagged first live data ends the search with NULL, so later
            // flagged items are not looked at and keep their flags.
            if (FirstOnly)
                return NULL;
            continue;
        }
        // The flag is cleared even when ChangedOnly is false, so a plain read such as GetInput
        // also uses up the change marks that InputChangeToParaPkg would have reported.
        Ref->ChangeFlag = VS_FALSE;
        if (FirstOnly)
            return Data;
        // Each data is appended at the package's current end, keeping queue order; with a NULL
        // Pkg, flags are still cleared but nothing is stored.
        if (Pkg != NULL)
            Pkg->InsertObject(Pkg->GetNumber(), Data);
    }
    // Reached when FirstOnly found no live data, or always when collecting into a package.
    return NULL;
}

static void *CollectInputData(StructOfQZDataInputContainer *Input, VS_PARAPKGPTR Pkg, VS_BOOL ChangedOnly,
                              VS_BOOL FirstOnly)
{
    return CollectInputDataFrom(SRV->QueryFirst(&Input->DataQueue), Pkg, ChangedOnly, FirstOnly);
}

VS_INT32 QZProcBase_GetInput(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    // An input with no items at all pushes nil; an input whose items all name gone data still
    // takes the paths below and pushes a NULL object or an empty package.
    void *First = Input != NULL ? SRV->QueryFirst(&Input->DataQueue) : NULL;
    if (First == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    // Only a RequestNumber of exactly 1 gives a bare object; any other value, including zero or
    // negative, gives a package of every live data.
    if (Input->RequestNumber == 1) {
        SRV->LuaPushObject(CollectInputDataFrom(First, NULL, VS_FALSE, VS_TRUE));
        return 1;
    }
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    CollectInputDataFrom(First, Result, VS_FALSE, VS_FALSE);
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

static VS_INT32 InputsToParaPkg(VS_BOOL ChangedOnly)
{
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    if (Self != NULL) {
        // Every input with a non-negative Index gets a slot at the position TrelkProc_PutAt gives
        // for that index, and inputs with a negative Index are left out.
        for (void *Item = SRV->QueryFirst(&Self->InputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
            StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)Item;
            if (Input->Index < 0)
                continue;
            VS_INT32 At = TrelkProc_PutAt(Result, Input->Index);
            if (Input->RequestNumber == 1) {
                // A one-object input with no (changed) data still takes its slot through
                // InsertEmpty, so slots stay aligned with inputs. Example: input 0 holding one
                // object with its flag clear, and input 1 taking many with one flagged item D; the
                // change read gives [empty, {D}].
                void *Data = CollectInputData(Input, NULL, ChangedOnly, VS_TRUE);
                if (Data != NULL)
                    Result->InsertObject(At, Data);
                else
                    Result->InsertEmpty(At);
            } else {
                VS_PARAPKGPTR Sub = Trelk_GetParaPkgInterface(__LINE__);
                // A many-object input always gets a package, which is empty when nothing
                // qualifies.
                CollectInputData(Input, Sub, ChangedOnly, VS_FALSE);
                Result->InsertParaPackage(At, Sub);
                Sub->Release();
            }
        }
    }
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

VS_INT32 QZProcBase_InputToParaPkg(void *L)
{
    (void)L;
    // Every live data is taken, and all change flags are cleared on the way.
    return InputsToParaPkg(VS_FALSE);
}

VS_INT32 QZProcBase_InputChangeToParaPkg(void *L)
{
    (void)L;
    // Only flagged data is taken, and those flags are cleared.
    return InputsToParaPkg(VS_TRUE);
}

// ---------------------------------------------------------------------------
// Reject and accept
// ---------------------------------------------------------------------------
typedef VS_BOOL (*MarkDataFn)(StructOfQZDataBase *QZData, StructOfQZProcBase *QZProc);

// Marks and disconnects Data, the data of one item (NULL when it names none),
// then frees the item.
static void ReleaseItemOf(StructOfQZProcBase *Proc, VS_UUID *ProcID, void *Item, StructOfQZDataBase *Data,
                          MarkDataFn Mark)
{
    // The data is marked with the caller's function before the proc's ID is taken off the data's
    // connections; an item whose data is gone is only freed.
    if (Data != NULL) {
        Mark(Data, Proc);
        Tarvex_ScheduleProc_QZDataUnConnect(Data, ProcID);
    }
    SRV->FreeObject(Item);
}

static void ReleaseItem(StructOfQZProcBase *Proc, VS_UUID *ProcID, void *Item, MarkDataFn Mark)
{
    // ItemData gives NULL for gone or non-data objects, so such items are freed without marking.
    ReleaseItemOf(Proc, ProcID, Item, (StructOfQZDataBase *)ItemData(Item), Mark);
}

static void ReleaseInputItems(StructOfQZProcBase *Proc, VS_UUID *ProcID, StructOfQZDataInputContainer *Input,
                              MarkDataFn Mark)
{
    // Each item is freed inside the walk, so the drain pair is used instead of QueryFirst and
    // QueryNext.
    TrelkDrain DrainItem;
    for (void *Item = Trelk_DrainFirst(&DrainItem, &Input->DataQueue); Item != NULL;
         Item = Trelk_DrainNext(&DrainItem, Item))
        ReleaseItem(Proc, ProcID, Item, Mark);
}

// ProcID is the proc's ID, asked for by the caller.
static void ReleaseInput(StructOfQZProcBase *Proc, VS_UUID ProcID, StructOfQZDataBase *QZData,
                         VS_BOOL MasterAffectSlave, MarkDataFn Mark)
{
    // With no data named, every item of every input is released, and each live data is marked.
    if (QZData == NULL) {
        for (void *Input = SRV->QueryFirst(&Proc->InputQueue); Input != NULL; Input = SRV->QueryNext(Input))
            ReleaseInputItems(Proc, &ProcID, (StructOfQZDataInputContainer *)Input, Mark);
        return;
    }
    // Only the first item naming this data, in input order then queue order, is released; a second
    // item naming the same data stays.
    const VS_UUID DataID = *SRV->GetIDEx(QZData);
    for (void *InputItem = SRV->QueryFirst(&Proc->InputQueue); InputItem != NULL;
         InputItem = SRV->QueryNext(InputItem)) {
        StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)InputItem;
        for (void *Item = SRV->QueryFirst(&Input->DataQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
            if (!Trelk_IDEqual(&((StructOfQZObjectPointerWithChangeFlag *)Item)->ObjectID, &DataID))
                continue;
            // The item names QZData, the live data object the caller gave.
            ReleaseItemOf(Proc, &ProcID, Item, QZData, Mark);
            // A master that takes one object takes its slaves' data with it.
            if (MasterAffectSlave && !Input->IsSlave && Input->RequestNumber == 1) {
                // The slaves of a master are the inputs right after it up to the next non-slave,
                // and all their items are released whatever data they hold. Example: queue M, S1,
                // S2, N; releasing M's data drains S1 and S2 and leaves N untouched.
                for (void *Next = SRV->QueryNext(InputItem);
                     Next != NULL && ((StructOfQZDataInputContainer *)Next)->IsSlave; Next = SRV->QueryNext(Next))
                    ReleaseInputItems(Proc, &ProcID, (StructOfQZDataInputContainer *)Next, Mark);
            }
            return;
        }
    }
}

void QZProcBase_RejectInput_Internal(StructOfQZProcBase *QZProcBase, StructOfQZDataBase *QZData,
                                     VS_BOOL MasterAffectSlave)
{
    // A NULL proc does nothing; a NULL data releases everything, and any other object must be an
    // instance of the data base class.
    if (QZProcBase == NULL)
        return;
    if (QZData != NULL && !Trelk_IsInstOf(QZData, QZDataBaseClass)) {
        Trelk_RaiseText("call [%s:%s] \"RejectInput\" failed, input is not data object",
                                   Trelk_IDText(QZProcBase), Trelk_Name(QZProcBase));
        return;
    }
    // The marking function is QZDataBase_AddReject_Internal, so each released data records the
    // rejection.
    ReleaseInput(QZProcBase, SRV->GetID(QZProcBase), QZData, MasterAffectSlave, QZDataBase_AddReject_Internal);
}

// The data argument of RejectInput and AcceptInput: nil means every input's
// data; anything else must be a data object.
static TRELK_COLD VS_BOOL RefuseNotData(StructOfQZProcBase *Self, const VS_CHAR *Function)
{
    // Returns false so the caller skips the release after the error is raised.
    Trelk_RaiseText("call [%s:%s] \"%s\" failed, input is not data object", Trelk_IDText(Self), Trelk_Name(Self),
                    Function);
    return VS_FALSE;
}

// A live object is the only argument that reads as one, so its type is asked
// only when none is there.
static VS_BOOL DataOrNilArg(StructOfQZProcBase *Self, const VS_CHAR *Function, StructOfQZDataBase **Data)
{
    *Data = NULL;
    void *Raw = SRV->LuaToObject(2);
    // Nil alone means every input's data; a non-object argument other than nil falls through to
    // the refusal below.
    if (Raw == NULL && SRV->LuaType(2) == VSLUATYPE_NIL)
        return VS_TRUE;
    void *Object = Trelk_FromRawObject(Raw);
    // The object must be an instance of the data base class, found through its own class ID.
    if (Object == NULL || !Trelk_IsInstOfOwn(Object, QZDataBaseClass, &QZDataBase_ClassID))
        return RefuseNotData(Self, Function);
    *Data = (StructOfQZDataBase *)Object;
    return VS_TRUE;
}

VS_INT32 QZProcBase_RejectInput(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self == NULL)
        return 0;
    // The ID is taken before the argument is read, because reading it may run a script; the proc
    // is then counted as alive only if its ID still gives the same object.
    VS_UUID SelfID = SRV->GetID(Self);
    StructOfQZDataBase *Data = NULL;
    if (DataOrNilArg(Self, "RejectInput", &Data) && SRV->GetObject(&SelfID) == Self)
        QZProcBase_RejectInput_Internal(Self, Data, VS_TRUE);
    // The runner's PriorityCount is lowered whether or not the rejection went ahead, as long as
    // the proc is still there and has a runner of the runner class.
    if (SRV->GetObject(&SelfID) != Self || Trelk_IsZeroID(&Self->RunnerID))
        return 0;
    void *Runner = SRV->GetObject(&Self->RunnerID);
    if (Trelk_IsInstOf(Runner, QZProcRunnerBaseClass))
        ((StructOfQZProcRunnerBase *)Runner)->PriorityCount -= 1;
    return 0;
}

VS_INT32 QZProcBase_AcceptInput(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self == NULL)
        return 0;
    VS_UUID SelfID = SRV->GetID(Self);
    StructOfQZDataBase *Data = NULL;
    // Reading the argument runs a script only for a wrapped object; the proc
    // is found again after one.
    uint64_t Serial = Trelk_ScriptSerial();
    // An unchanged serial means no script ran while the argument was read, so the proc needs no
    // second lookup; otherwise it must still be found by its ID.
    if (DataOrNilArg(Self, "AcceptInput", &Data) &&
        (Serial == Trelk_ScriptSerial() || SRV->GetObject(&SelfID) == Self))
        ReleaseInput(Self, SelfID, Data, VS_TRUE, QZDataBase_AddAccept_Internal);
    return 0;
}

// ---------------------------------------------------------------------------
// Per-input packages, proc IDs and flags
// ---------------------------------------------------------------------------
VS_INT32 QZProcBase_GetInputLocalBuf(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    if (Input == NULL || Input->DataLocalBuf == NULL)
        SRV->LuaPushNil();
    else
        SRV->LuaPushParaPkg(Input->DataLocalBuf, VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_SetInputLocalBuf(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    VS_INT32 Type = SRV->LuaType(3);
    // Argument 3 must be a package, which is set, or nil, which clears; anything else, or no such
    // input, gives false and leaves the input unchanged.
    if (Input == NULL || (Type != VSLUATYPE_PARAPKG && Type != VSLUATYPE_NIL)) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    TrelkProc_SetInputLocalBuf(Input, Type == VSLUATYPE_PARAPKG ? SRV->LuaToParaPkg(3) : NULL);
    SRV->LuaPushBool(VS_TRUE);
    return 1;
}

VS_INT32 QZProcBase_GetInputProcID(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    VS_UUID ID;
    vs_memset(&ID, 0, sizeof(ID));
    // Without such an input, the text of a zero ID is pushed.
    if (Input != NULL)
        ID = Input->QZProcID;
    const VS_CHAR *Text = SRV->UuidToString(&ID);
    SRV->LuaPushString(Text != NULL ? Text : "");
    return 1;
}

VS_INT32 QZProcBase_SetInputProcID(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    if (Input == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    VS_UUID ID;
    vs_memset(&ID, 0, sizeof(ID));
    const VS_CHAR *Text = Trelk_StringArg(3);
    // A text that is no ID is refused; the bound ID stays.
    if (Text != NULL && Text[0] != 0 && !SRV->StringToUuid(Text, &ID)) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    // A nil or empty text reaches here with ID still zero, which clears the input's bound proc ID.
    Input->QZProcID = ID;
    SRV->LuaPushBool(VS_TRUE);
    return 1;
}

VS_INT32 QZProcBase_GetInputNumber(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // Every container in the input queue is counted, including those with a negative Index that
    // the package reads leave out.
    SRV->LuaPushInt(Self != NULL ? Tarvex_ScheduleProc_GetItemNumber(&Self->InputQueue) : 0);
    return 1;
}

VS_INT32 QZProcBase_IsFromInternal(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    SRV->LuaPushBool(Input != NULL ? Input->IsFromInternal : VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_IsSlave(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    SRV->LuaPushBool(Input != NULL ? Input->IsSlave : VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_IsMustExist(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    SRV->LuaPushBool(Input != NULL ? Input->IsMustExist : VS_FALSE);
    return 1;
}

// The master of input Index: itself when it is one, else the nearest master
// before it in the queue.
static StructOfQZDataInputContainer *MasterOf(StructOfQZProcBase *Self, VS_INT32 ArgIndex)
{
    // Example: queue M1, S1, M2, S2, S3; input S3 gives M2, and input M1 gives itself. Slaves
    // placed before any master give NULL.
    StructOfQZDataInputContainer *Input = InputArg(Self, ArgIndex);
    if (Input == NULL)
        return NULL;
    StructOfQZDataInputContainer *Master = NULL;
    for (void *Item = SRV->QueryFirst(&Self->InputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        StructOfQZDataInputContainer *Each = (StructOfQZDataInputContainer *)Item;
        if (!Each->IsSlave)
            Master = Each;
        if (Each == Input)
            return Master;
    }
    return NULL;
}

VS_INT32 QZProcBase_GetMasterInput(void *L)
{
    (void)L;
    // The input container object itself is pushed, or nil when there is no master.
    SRV->LuaPushObject(MasterOf(TrelkProc_SelfArg(), 2));
    return 1;
}

VS_INT32 QZProcBase_GetMasterInputType(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Master = MasterOf(TrelkProc_SelfArg(), 2);
    // The master's type is found from its DataBaseID and is nil when that type object is gone.
    SRV->LuaPushObject(Master != NULL ? SRV->GetObject(&Master->DataBaseID) : NULL);
    return 1;
}

VS_INT32 QZProcBase_GetInputType(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    SRV->LuaPushObject(Input != NULL ? SRV->GetObject(&Input->DataBaseID) : NULL);
    return 1;
}

VS_INT32 QZProcBase_SetInputType(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    VS_UUID SelfID = SRV->GetID(Self);
    // Reading the object argument may run a script, so the proc must still be found by its saved
    // ID before going on.
    void *Type = Trelk_ObjectArg(3);
    if (SRV->GetObject(&SelfID) != Self) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    // Only a data object marked IsType is accepted as an input's type.
    if (!Trelk_IsInstOf(Type, QZDataBaseClass) || !((StructOfQZDataBase *)Type)->IsType) {
        Trelk_RaiseText("call [%s:%s] function \"SetInputType\" failed, input must be data type",
                                   Trelk_IDText(Self), Trelk_Name(Self));
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    StructOfQZDataInputContainer *Input = InputArg(Self, 2);
    if (Input == NULL) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    VS_UUID *TypeID = SRV->GetIDEx(Type);
    // The new type must equal the current one or pass IsInst against it; per the error below, an
    // input's type can only be set to a sub data type of the one it has.
    if (Trelk_IDEqual(TypeID, &Input->DataBaseID) || SRV->IsInst(&Input->DataBaseID, Type)) {
        Input->DataBaseID = *TypeID;
        SRV->LuaPushBool(VS_TRUE);
        return 1;
    }
    Trelk_RaiseText("call [%s:%s] function \"SetInputType\" failed, input must be sub data type of [%s]",
                               Trelk_IDText(Self), Trelk_Name(Self),
                               Trelk_Name(SRV->GetObject(&Input->DataBaseID)));
    SRV->LuaPushBool(VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_IsEnough(void *L)
{
    (void)L;
    StructOfQZDataInputContainer *Input = InputArg(TrelkProc_SelfArg(), 2);
    VS_BOOL Enough = VS_FALSE;
    // An input with no items is never enough. A RequestNumber of zero or less is met by any item,
    // and a positive one needs an exact item count. Example: with 2 requested, 1 item gives false,
    // 2 gives true and 3 gives false.
    if (Input != NULL && SRV->QueryFirst(&Input->DataQueue) != NULL)
        Enough = Input->RequestNumber <= 0 ||
                         Tarvex_ScheduleProc_GetItemNumber(&Input->DataQueue) == Input->RequestNumber
                     ? VS_TRUE
                     : VS_FALSE;
    SRV->LuaPushBool(Enough);
    return 1;
}

// ---------------------------------------------------------------------------
// Matching tests
// ---------------------------------------------------------------------------
static StructOfQZProcBase *ChainFirstProc(void *Chain)
{
    if (Chain == NULL)
        return NULL;
    // The chain's start is found by ID, and a gone or non-proc start gives NULL, so that chain is
    // skipped.
    void *First = SRV->GetObject(&((StructOfQZProcChainBase *)Chain)->QZProcStart);
    return TrelkProc_IsProcObject(First) ? (StructOfQZProcBase *)First : NULL;
}

static VS_BOOL InputTakes(StructOfQZDataInputContainer *Input, StructOfQZDataBase *Data)
{
    // Data that is itself a type matches when it is the input's type or passes IsInst against it,
    // before any required object is looked at.
    if (Data->IsType &&
        (Trelk_IDEqual(SRV->GetIDEx(Data), &Input->DataBaseID) || SRV->IsInst(&Input->DataBaseID, Data)))
        return VS_TRUE;
    // Without a required object, a type test decides.
    if (Input->DataObjectInst == NULL)
        return SRV->IsInst(&Input->DataBaseID, Data);
    // The object it required is gone: nothing else stands in for it.
    StructOfQZDataBase *Inst = TrelkProc_InputObject(Input);
    if (Inst == NULL)
        return VS_FALSE;
    // A required data set is tested with IsSubSet against Data, and any other required data object
    // with Equals.
    if (QZDataBase_IsDataSet_Internal(Inst, VS_TRUE))
        return QZDataSetBase_IsSubSet_Internal((StructOfQZDataSetBase *)Inst, (StructOfQZDataSetBase *)Data);
    if (Trelk_IsInstOf(Inst, QZDataBaseClass))
        return QZDataBase_Equals_Internal(Data, Inst);
    return VS_FALSE;
}

static VS_BOOL DataCanBeAsInput(StructOfQZProcBase *Proc, StructOfQZDataBase *Data, VS_BOOL IncludeCellProcChain,
                                VS_INT32 Depth)
{
    // Depth grows by one per nested cell, so cells more than 256 levels below the first are not
    // searched and give false.
    if (Proc == NULL || Data == NULL || Depth > 256)
        return VS_FALSE;
    for (void *Item = SRV->QueryFirst(&Proc->InputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)Item;
        // A plain type test runs no script, so no recheck follows it.
        if (Input->DataObjectInst == NULL) {
            if (InputTakes(Input, Data))
                return VS_TRUE;
            continue;
        }
        // A value test may run a script (a type class's "Equals"), which may
        // free or move anything: the walk goes on only where it still stands.
        uint64_t Serial = Trelk_ScriptSerial();
        // The IDs are taken before the test so that the same objects can be found again if a
        // script ran.
        VS_UUID ProcID = SRV->GetID(Proc), ItemID = SRV->GetID(Item), DataID = SRV->GetID(Data);
        if (InputTakes(Input, Data))
            return VS_TRUE;
        // After a script, the walk stops with false if the proc, the input or the data is gone, or
        // if the input has moved to another parent.
        if (Serial != Trelk_ScriptSerial() &&
            (SRV->GetObject(&ProcID) != Proc || SRV->GetObject(&ItemID) != Item || SRV->GetParent(Item) != Proc ||
             SRV->GetObject(&DataID) != Data))
            return VS_FALSE;
    }
    // Only a cell, and only when asked, goes on to the first proc of each of its chains,
    // recursively.
    if (!IncludeCellProcChain || !TrelkProc_IsCell(Proc))
        return VS_FALSE;
    StructOfQZCellBase *Cell = (StructOfQZCellBase *)Proc;
    for (void *Chain = SRV->QueryFirst(&Cell->ProcChainQueue); Chain != NULL; Chain = SRV->QueryNext(Chain)) {
        StructOfQZProcBase *First = ChainFirstProc(Chain);
        if (First == NULL)
            continue;
        uint64_t Serial = Trelk_ScriptSerial();
        if (DataCanBeAsInput(First, Data, IncludeCellProcChain, Depth + 1))
            return VS_TRUE;
        // The test of a chain below ran a script: its walk may be gone.
        if (Serial != Trelk_ScriptSerial())
            return VS_FALSE;
    }
    return VS_FALSE;
}

VS_BOOL QZProcBase_DataCanBeAsInput_Internal(StructOfQZProcBase *QZProc, StructOfQZDataBase *QZData,
                                             VS_BOOL IncludeCellProcChain)
{
    // The search starts at depth 0.
    return DataCanBeAsInput(QZProc, QZData, IncludeCellProcChain, 0);
}

static VS_BOOL OutputsTake(StructOfQZProcBase *Proc, StructOfQZDataBase *Data)
{
    for (void *Item = SRV->QueryFirst(&Proc->OutputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        StructOfQZDataOutputContainer *Output = (StructOfQZDataOutputContainer *)Item;
        // Outputs are tested by type alone, through an equal ID or IsInst, and have no required
        // object to compare.
        if (Trelk_IDEqual(&Output->DataBaseID, SRV->GetIDEx(Data)) || SRV->IsInst(&Output->DataBaseID, Data))
            return VS_TRUE;
    }
    return VS_FALSE;
}

VS_BOOL QZProcBase_DataCanBeAsOutput_Internal(StructOfQZProcBase *QZProc, StructOfQZDataBase *QZData,
                                              VS_BOOL IncludeCellProcChain)
{
    if (QZProc == NULL || QZData == NULL)
        return VS_FALSE;
    if (OutputsTake(QZProc, QZData))
        return VS_TRUE;
    // For a cell, the last proc of each chain is tested; unlike the input test, this does not go
    // into cells nested inside those chains.
    if (!IncludeCellProcChain || !TrelkProc_IsCell(QZProc))
        return VS_FALSE;
    StructOfQZCellBase *Cell = (StructOfQZCellBase *)QZProc;
    for (void *Chain = SRV->QueryFirst(&Cell->ProcChainQueue); Chain != NULL; Chain = SRV->QueryNext(Chain)) {
        StructOfQZProcBase *Last = ChainFirstProc(Chain);
        // The walk follows QZProcNext from the chain's start and stops at a non-proc next, keeping
        // the last proc found, or after 65536 steps, which bounds a cyclic chain. Example: chain
        // A, B, C tests C's outputs.
        for (VS_INT32 Steps = 0; Last != NULL && Last->QZProcNext != NULL && Steps < 65536; Steps++) {
            void *Next = SRV->AtomicToObject(Last->QZProcNext);
            if (!TrelkProc_IsProcObject(Next))
                break;
            Last = (StructOfQZProcBase *)Next;
        }
        if (Last != NULL && OutputsTake(Last, QZData))
            return VS_TRUE;
    }
    return VS_FALSE;
}

static VS_INT32 PushDataTest(VS_BOOL Output)
{
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    StructOfQZDataBase *Data = AsData(Trelk_ObjectArg(2));
    // Only a boolean third argument can include chains; a missing one or any other type counts as
    // false.
    VS_BOOL IncludeCellProcChain = SRV->LuaType(3) == VSLUATYPE_BOOL ? SRV->LuaToBool(3) : VS_FALSE;
    // A non-data argument gives false, and so does a proc that is no longer found by its own ID
    // after the arguments were read.
    if (Self == NULL || Data == NULL || SRV->GetObject(SRV->GetIDEx(Self)) != Self) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    SRV->LuaPushBool(Output ? QZProcBase_DataCanBeAsOutput_Internal(Self, Data, IncludeCellProcChain)
                            : QZProcBase_DataCanBeAsInput_Internal(Self, Data, IncludeCellProcChain));
    return 1;
}

VS_INT32 QZProcBase_DataCanBeAsInput(void *L)
{
    (void)L;
    return PushDataTest(VS_FALSE);
}

VS_INT32 QZProcBase_DataCanBeAsOutput(void *L)
{
    (void)L;
    return PushDataTest(VS_TRUE);
}

VS_INT32 QZProcBase_ProcCanBeAsInput(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    void *Other = Trelk_ObjectArg(2);
    VS_INT32 Count = 0;
    if (Self != NULL && TrelkProc_IsProcObject(Other)) {
        StructOfQZProcBase *Source = (StructOfQZProcBase *)Other;
        // Each output of the other proc counts at most once: the inner break stops at the first
        // input that takes its type. Example: outputs Number, Text and Image against inputs Number
        // and Number give 1.
        for (void *Item = SRV->QueryFirst(&Source->OutputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
            StructOfQZDataOutputContainer *Output = (StructOfQZDataOutputContainer *)Item;
            void *OutputType = SRV->GetObject(&Output->DataBaseID);
            // An output whose type object is gone is skipped, because IsInst needs the object.
            if (OutputType == NULL)
                continue;
            for (void *In = SRV->QueryFirst(&Self->InputQueue); In != NULL; In = SRV->QueryNext(In)) {
                StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)In;
                if (Trelk_IDEqual(&Input->DataBaseID, &Output->DataBaseID) ||
                    SRV->IsInst(&Input->DataBaseID, OutputType)) {
                    Count++;
                    break;
                }
            }
        }
    }
    // The count of matching outputs is pushed, not a boolean; zero also covers a missing proc or a
    // non-proc argument.
    SRV->LuaPushInt(Count);
    return 1;
}
