// Input declaration of procs: InputFrom with its argument grammar (argument
// list or one package), the declaration printed back in the same grammar, and
// the packages of the declared types.
#include "trelk_proc_internal.h"
#include "trelk_proc_luafuncs.h"

#include <climits>
#include <strings.h>

namespace {

// One argument of the grammar, read from the script stack or a package item.
struct InputArg {
    // Which field holds the value depends on Kind: Number for Integer, Flag for Bool, Str for Text
    // and Obj for Object. The other fields keep their zero or NULL starting values.
    enum Kind { Integer, Bool, Text, Object } Kind;
    VS_INT64 Number;
    VS_BOOL Flag;
    const VS_CHAR *Str;
    void *Obj;
};

// The arguments after the proc: the items of one package when argument 2 is
// a package, else the script arguments. FALSE when one of them has a kind the
// grammar does not know (nothing is changed then).
class InputArgs {
  public:
    // Every argument's type is checked before any is read, so a refused call has resolved no
    // object and run no script. Top is the stack top and argument 1 is the proc, so Top of 4 gives
    // three arguments in slots 2 to 4.
    VS_BOOL Read(VS_INT32 Top)
    {
        // A package in slot 2 stands for the whole argument list, and any script arguments after
        // it are not read.
        if (SRV->LuaType(2) == VSLUATYPE_PARAPKG) {
            Pkg = SRV->LuaToParaPkg(2);
            if (Pkg == NULL)
                return VS_FALSE;
            Count = Pkg->GetNumber();
            for (VS_INT32 i = 0; i < Count; i++) {
                VS_INT32 Type = Pkg->GetType(i);
                if (Type != VSTYPE_STRING && Type != VSTYPE_BOOL && Type != VSTYPE_INT32 && Type != VSTYPE_INT64 &&
                    Type != VSTYPE_OBJECT)
                    return VS_FALSE;
            }
            return VS_TRUE;
        }
        Count = Top - 1;
        for (VS_INT32 i = 2; i <= Top; i++) {
            VS_INT32 Type = SRV->LuaType(i);
            if (Type != VSLUATYPE_STRING && Type != VSLUATYPE_BOOL && Type != VSLUATYPE_OBJECT &&
                Type != VSLUATYPE_INT && Type != VSLUATYPE_INT64)
                return VS_FALSE;
        }
        return VS_TRUE;
    }

    VS_INT32 Number() const { return Count; }

    // The argument starts as Text with a NULL string and Get only switches Kind for the other
    // types. Passing Resolve as FALSE leaves Obj NULL, so a pass can read numbers without turning
    // raw objects into live ones.
    InputArg Get(VS_INT32 i, VS_BOOL Resolve = VS_TRUE) const
    {
        InputArg Arg = {InputArg::Text, 0, VS_FALSE, NULL, NULL};
        if (Pkg != NULL) {
            switch (Pkg->GetType(i)) {
            case VSTYPE_STRING:
                Arg.Str = Pkg->GetStr(i);
                break;
            case VSTYPE_BOOL:
                Arg.Kind = InputArg::Bool;
                Arg.Flag = Pkg->GetBool(i);
                break;
            case VSTYPE_INT32:
            case VSTYPE_INT64:
                Arg.Kind = InputArg::Integer;
                Arg.Number = Pkg->GetInt64(i);
                break;
            // Read has already refused every other type, so only VSTYPE_OBJECT reaches this
            // branch.
            default:
                Arg.Kind = InputArg::Object;
                Arg.Obj = Resolve ? Trelk_FromRawObject(Pkg->GetObject(i)) : NULL;
                break;
            }
            return Arg;
        }
        // Argument i sits in script slot i + 2 because slot 1 holds the proc. Argument 0 is
        // therefore slot 2.
        VS_INT32 Index = i + 2;
        switch (SRV->LuaType(Index)) {
        case VSLUATYPE_STRING:
            Arg.Str = SRV->LuaToString(Index);
            break;
        case VSLUATYPE_BOOL:
            Arg.Kind = InputArg::Bool;
            Arg.Flag = SRV->LuaToBool(Index);
            break;
        case VSLUATYPE_INT:
        case VSLUATYPE_INT64:
            Arg.Kind = InputArg::Integer;
            Arg.Number = SRV->LuaToInt64(Index);
            break;
        default:
            Arg.Kind = InputArg::Object;
            Arg.Obj = Resolve ? Trelk_FromRawObject(SRV->LuaToObject(Index)) : NULL;
            break;
        }
        return Arg;
    }

  private:
    // A non-NULL Pkg switches Get into package mode, and Count then holds the package size instead
    // of Top - 1.
    VS_PARAPKGPTR Pkg = NULL;
    VS_INT32 Count = 0;
};

// The match ignores case, so "S" and "s" both select the slave flag. A NULL string never matches.
VS_BOOL IsLetter(const VS_CHAR *Str, const VS_CHAR *Letter)
{
    return Str != NULL && strcasecmp(Str, Letter) == 0 ? VS_TRUE : VS_FALSE;
}

void FreeInputs(StructOfQZProcBase *Proc)
{
    TrelkDrain DrainInput;
    for (void *Input = Trelk_DrainFirst(&DrainInput, &Proc->InputQueue); Input != NULL;
         Input = Trelk_DrainNext(&DrainInput, Input))
        SRV->FreeObject(Input);
}

// A data type as the grammar knows it: a predefined data class object or a
// data object marked as a type.
VS_BOOL IsDataTypeObject(void *Object)
{
    // A data object that is neither a predefined type nor marked IsType counts as an instance, and
    // InputFrom then looks up its type.
    return QZDataBase_IsDataObject(Object) &&
                   (QZDataBase_IsPreDefined_DataType((StructOfQZDataBase *)Object) ||
                    ((StructOfQZDataBase *)Object)->IsType)
               ? VS_TRUE
               : VS_FALSE;
}

// Returns the result count of a luafunc that has pushed one FALSE.
VS_INT32 PushFalse()
{
    SRV->LuaPushBool(VS_FALSE);
    return 1;
}

// Checks the master and slave rules of a new declaration; reports the first
// breach.
VS_BOOL CheckQueue(StructOfQZProcBase *Proc)
{
    // Master is the last non-slave input met in queue order. A slave needs such an input before
    // it, and that input must ask for exactly 1 datum. For a queue of A with RequestNumber 2
    // followed by slave B, the declaration is refused and the report names A and B by their Index.
    StructOfQZDataInputContainer *Master = NULL;
    for (void *Item = SRV->QueryFirst(&Proc->InputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)Item;
        if (Input->IsSlave) {
            if (Master == NULL) {
                Trelk_RaiseText("create inputqueue of [%s:%s] failed, the first's IsSlave flag can not be true",
                                           Trelk_IDText(Proc), Trelk_Name(Proc));
                return VS_FALSE;
            }
            if (Master->RequestNumber != 1) {
                Trelk_RaiseText("create inputqueue of [%s:%s] failed, the RequestNumber of master data[%d] of slave data [%d] must be 1",
                    Trelk_IDText(Proc), Trelk_Name(Proc), Master->Index, Input->Index);
                return VS_FALSE;
            }
        }
        // DataObjectInst is set only when InputFrom was given a data instance rather than a type.
        // Such an input must ask for exactly 1.
        if (Input->DataObjectInst != NULL && Input->RequestNumber != 1) {
            Trelk_RaiseText("create inputqueue of [%s:%s] failed, the RequestNumber of data[%d] is not type, it's RequestNumber must be 1",
                Trelk_IDText(Proc), Trelk_Name(Proc), Input->Index);
            return VS_FALSE;
        }
        if (!Input->IsSlave)
            Master = Input;
    }
    return VS_TRUE;
}

} // namespace

// Modifiers go before the object they apply to and are reset after each object. An integer sets
// RequestNumber, TRUE sets IsOnlyDirect, "s" marks a slave and "o" marks an input that need not
// exist. For example, proc:InputFrom(2, true, "o", TA, TB) makes input 0 for TA with RequestNumber
// 2, only direct and optional, and input 1 for TB with the defaults. The call pushes TRUE on
// success and FALSE otherwise.
VS_INT32 QZProcBase_InputFrom(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_InstanceSelfArg();
    VS_INT32 Top = SRV->LuaGetTop();
    if (Self == NULL || Top < 2)
        return PushFalse();
    InputArgs Args;
    if (!Args.Read(Top))
        return PushFalse();
    // Counts are 32-bit: a larger number is refused rather than cut down to
    // some other count.
    for (VS_INT32 i = 0; i < Args.Number(); i++) {
        // This range check reads without resolving objects, so a refusal here still leaves the old
        // inputs in place.
        InputArg Arg = Args.Get(i, VS_FALSE);
        if (Arg.Kind == InputArg::Integer && (Arg.Number < INT_MIN || Arg.Number > INT_MAX)) {
            Trelk_RaiseText("create inputqueue of [%s:%s] failed, the number [%lld] is out of the range of "
                                       "a 32-bit integer",
                                       Trelk_IDText(Self), Trelk_Name(Self), (long long)Arg.Number);
            return PushFalse();
        }
    }
    VS_UUID SelfID = SRV->GetID(Self);

    // From here on a failure leaves the proc with no inputs at all. The inputs made so far are
    // freed again whenever the proc is still alive.
    FreeInputs(Self);

    // ChangeParent uses this index to place each new container into the proc's InputQueue.
    OBJECTATTRIBUTEINDEX QueueIndex = TrelkProc_ProcAttrIndex("InputQueue");
    VS_INT32 RequestNumber = 1;
    VS_BOOL IsOnlyDirect = VS_FALSE, IsSlave = VS_FALSE, IsMustExist = VS_TRUE;
    VS_INT32 Made = 0;
    for (VS_INT32 i = 0; i < Args.Number(); i++) {
        InputArg Arg = Args.Get(i);
        // Reading an object argument may run script code.
        if (SRV->GetObject(&SelfID) != Self)
            return PushFalse();
        switch (Arg.Kind) {
        case InputArg::Integer:
            // Any negative count is stored as -1, so -5 becomes -1. Zero is kept as it is.
            RequestNumber = Arg.Number < 0 ? -1 : (VS_INT32)Arg.Number;
            continue;
        case InputArg::Bool:
            IsOnlyDirect = Arg.Flag ? VS_TRUE : VS_FALSE;
            continue;
        // Strings other than "s" and "o" are skipped without any error.
        case InputArg::Text:
            if (IsLetter(Arg.Str, "s"))
                IsSlave = VS_TRUE;
            else if (IsLetter(Arg.Str, "o"))
                IsMustExist = VS_FALSE;
            continue;
        // Modifiers written after the last object are read but never applied to anything.
        case InputArg::Object:
            break;
        }
        void *Object = Arg.Obj;
        if (!QZDataBase_IsDataObject(Object)) {
            Trelk_RaiseText("create inputqueue of [%s:%s] failed, input[%d] is [%s], which is not qzdata class",
                                       Trelk_IDText(Self), Trelk_Name(Self), Made, Trelk_Name(Object));
            // The report ran a script, which may have freed the proc.
            if (SRV->GetObject(&SelfID) == Self)
                FreeInputs(Self);
            return PushFalse();
        }
        StructOfQZDataBase *Type = (StructOfQZDataBase *)Object;
        StructOfQZDataBase *Instance = NULL;
        // When given an instance, the input records that instance and its type. When given a type,
        // Instance stays NULL.
        if (!IsDataTypeObject(Object)) {
            Instance = (StructOfQZDataBase *)Object;
            Type = QZDataBase_GetDataType_Internal(Instance);
            if (Type == NULL) {
                Trelk_RaiseText("create inputqueue of [%s:%s] failed, input[%d] is [%s], which is data object, but it's type is not found",
                    Trelk_IDText(Self), Trelk_Name(Self), Made, Trelk_Name(Object));
                if (SRV->GetObject(&SelfID) == Self)
                    FreeInputs(Self);
                return PushFalse();
            }
        }
        StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)SRV->MallocObjectL(
            SRV->GetIDEx(QZDataInputContainerClass), 0, NULL);
        if (Input == NULL) {
            // The proc was found alive at the top of this pass, and no report has run since.
            FreeInputs(Self);
            return PushFalse();
        }
        // Index counts only the containers made, starting at 0, so modifiers take no index.
        Input->Index = Made++;
        Input->RequestNumber = RequestNumber;
        Input->IsOnlyDirect = IsOnlyDirect;
        Input->IsSlave = IsSlave;
        Input->IsMustExist = IsMustExist;
        Input->IsFromInternal = VS_FALSE;
        // The type is kept by ID, so later readers such as the writer below find it through
        // GetObject.
        Input->DataBaseID = SRV->GetID(Type);
        // TakeLock is TRUE here, so the instance is GC-locked for as long as the container names
        // it.
        TrelkProc_SetInputObject(Input, Instance, VS_TRUE);
        if (!SRV->ChangeParent(Input, Self, QueueIndex)) {
            // A proc on its way out (called from its own free callback)
            // takes no input: the creation lock would keep the record for
            // ever. Letting it go lets go of the datum it names too.
            SRV->UnLockGC(Input);
            Trelk_RaiseText("create inputqueue of [%s:%s] failed, it is being freed", Trelk_IDText(Self),
                            Trelk_Name(Self));
            if (SRV->GetObject(&SelfID) == Self)
                FreeInputs(Self);
            return PushFalse();
        }
        // Resetting to the defaults keeps one object's modifiers from carrying over to the next
        // object.
        RequestNumber = 1;
        IsOnlyDirect = VS_FALSE;
        IsSlave = VS_FALSE;
        IsMustExist = VS_TRUE;
    }
    // The master and slave rules are checked only once the whole queue has been built.
    if (!CheckQueue(Self)) {
        // CheckQueue reports, which runs a script.
        if (SRV->GetObject(&SelfID) == Self)
            FreeInputs(Self);
        return PushFalse();
    }
    SRV->LuaPushBool(VS_TRUE);
    return 1;
}

// ---------------------------------------------------------------------------
// The declaration written back
// ---------------------------------------------------------------------------
StructOfQZDataInputContainer *QZProcBase_GetInputByIndex_Internal(StructOfQZProcBase *QZProcBase, VS_INT32 Index)
{
    // Searches the queue in order and returns the first input with this Index, or NULL when none
    // has it.
    if (QZProcBase == NULL)
        return NULL;
    for (void *Item = SRV->QueryFirst(&QZProcBase->InputQueue); Item != NULL; Item = SRV->QueryNext(Item))
        if (((StructOfQZDataInputContainer *)Item)->Index == Index)
            return (StructOfQZDataInputContainer *)Item;
    return NULL;
}

// Largest Index among the inputs, -1 when there are none.
static VS_INT32 MaxInputIndex(StructOfQZProcBase *Proc)
{
    VS_INT32 Max = -1;
    for (void *Item = SRV->QueryFirst(&Proc->InputQueue); Item != NULL; Item = SRV->QueryNext(Item))
        if (((StructOfQZDataInputContainer *)Item)->Index > Max)
            Max = ((StructOfQZDataInputContainer *)Item)->Index;
    return Max;
}

// Each input is placed at the package position equal to its Index, and gaps are filled with empty
// items. Indices 0 and 2 give [input0, empty, input2].
VS_PARAPKGPTR QZProcBase_InputQueueToParaPkg_Internal(StructOfQZProcBase *QZProcBase)
{
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    if (QZProcBase == NULL)
        return Result;
    for (void *Item = SRV->QueryFirst(&QZProcBase->InputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        VS_INT32 Index = ((StructOfQZDataInputContainer *)Item)->Index;
        if (Index < 0 || Index > MaxInputIndex(QZProcBase))
            continue;
        // PutAt pads the package with empty items up to Index and then returns Index as the insert
        // position.
        Result->InsertObject(TrelkProc_PutAt(Result, Index), Item);
    }
    return Result;
}

// Writes the declaration back in the InputFrom grammar, taking the inputs in Index order.
// Modifiers are written only when they differ from the defaults, and each group is followed by its
// type object. An input with RequestNumber 2 that is optional comes out as 2, "o", Type. Instance
// inputs come out as their type only.
VS_INT32 QZProcBase_InputQueueToParaPkg(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    if (Self != NULL) {
        VS_INT32 Max = MaxInputIndex(Self);
        for (VS_INT32 Index = 0; Index <= Max; Index++) {
            StructOfQZDataInputContainer *Input = QZProcBase_GetInputByIndex_Internal(Self, Index);
            if (Input == NULL)
                continue;
            if (Input->RequestNumber != 1)
                Result->InsertInt(Result->GetNumber(), Input->RequestNumber);
            if (Input->IsOnlyDirect)
                Result->InsertBool(Result->GetNumber(), VS_TRUE);
            if (Input->IsSlave)
                Result->InsertStr(Result->GetNumber(), "s");
            if (!Input->IsMustExist)
                Result->InsertStr(Result->GetNumber(), "o");
            Result->InsertObject(Result->GetNumber(), SRV->GetObject(&Input->DataBaseID));
        }
    }
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

// Collects each distinct type object once, in queue order. Types no longer found by their ID are
// skipped.
VS_PARAPKGPTR QZProcBase_CollectInputDataClass_Internal(StructOfQZProcBase *QZProcBase)
{
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    if (QZProcBase == NULL)
        return Result;
    for (void *Item = SRV->QueryFirst(&QZProcBase->InputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        void *Type = SRV->GetObject(&((StructOfQZDataInputContainer *)Item)->DataBaseID);
        if (Type != NULL && !TrelkProc_PkgHasObject(Result, Type))
            Result->InsertObject(Result->GetNumber(), Type);
    }
    return Result;
}

VS_INT32 QZProcBase_CollectInputDataClass(void *L)
{
    (void)L;
    // When argument 1 is not a proc, the internal call gets NULL and an empty package is pushed.
    SRV->LuaPushParaPkg(QZProcBase_CollectInputDataClass_Internal(TrelkProc_SelfArg()), VS_TRUE);
    return 1;
}
