// A cell's chains: adding procs and chains (each its own chain, or all in
// one, with or without a rule), finding them, runners made for them and
// adopted, and the queries over runners, executed procs and outputs.
#include "trelk_cell_internal.h"
#include "trelk_cell_luafuncs.h"
#include "trelk_alloc.h"


// ---------------------------------------------------------------------------
// Chains from arguments
// ---------------------------------------------------------------------------
static void *ArgObject(VS_INT32 Index)
{
    // Only an object-typed Lua argument yields a pointer, passed through Trelk_FromRawObject; a
    // number, string or nil in that slot gives NULL.
    return SRV->LuaType(Index) == VSLUATYPE_OBJECT ? Trelk_FromRawObject(SRV->LuaToObject(Index)) : NULL;
}

// The one test CheckArgs applies to every argument: a proc later becomes its own chain or a link
// of one, and a chain is duplicated.
static VS_BOOL IsProcOrChain(void *Object)
{
    return TrelkChain_IsProc(Object) || TrelkChain_IsChain(Object);
}

// TRUE when putting Object under the cell would put the cell under itself:
// Object is the cell or one of the objects that hold it.
static VS_BOOL HoldsCell(StructOfQZCellBase *Cell, void *Object)
{
    // Walks from the cell up through each parent to the top, so for a cell that sits under a chain
    // that sits under another cell, passing either that chain or that outer cell returns TRUE.
    for (void *X = Cell; X != NULL; X = SRV->GetParent(X))
        if (X == Object)
            return VS_TRUE;
    return VS_FALSE;
}

// Attaches the rule to a chain just made for the cell.
static void AttachRule(void *Chain, void *Rule)
{
    // The attachment names the rule by ID, not by pointer; if it cannot be made, the chain stays
    // without a rule and the add still reports success.
    void *Attach = SRV->MallocObjectL(SRV->GetIDEx(QZRuleAttachBaseClass), 0, NULL);
    if (Attach == NULL)
        return;
    ((StructOfQZRuleAttachBase *)Attach)->QZRuleID = SRV->GetID(Rule);
    // The rule is locked against collection on behalf of the attachment that names it.
    SRV->LockGC(Rule);
    // The attachment keeps the lock it was made with: that is the chain's.
    if (!SRV->ChangeParent(Attach, Chain, SRV->GetAttributeIndex(QZProcChainBaseClass, "QZRuleAttachQueue")))
        SRV->FreeObject(Attach);
}

// Puts a chain made for the cell into its chain queue; the chain's creation
// lock becomes the queue's. A cell on its way out (called from its own free
// callback) takes none: the chain goes again and Function says why.
static VS_BOOL Adopt(StructOfQZCellBase *Cell, void *Chain, void *Rule, const VS_CHAR *Function)
{
    // ChangeParent into the ProcChainQueue attribute is the only step that ties the chain to the
    // cell; on failure the chain, made for this call alone, is freed so it is not left without a
    // parent.
    if (!SRV->ChangeParent(Chain, Cell, TrelkCell_QueueIndex("ProcChainQueue"))) {
        // The ID is taken before the free because the chain's free callbacks may free the cell;
        // the pointer is then looked up again rather than trusted.
        VS_UUID CellID = SRV->GetID(Cell);
        SRV->FreeObject(Chain);
        // Freeing the chain ran its free callbacks.
        void *Still = SRV->GetObject(&CellID);
        // If the cell itself is gone there is nothing to report on, and the failure shows only in
        // the FALSE result.
        if (Still != NULL)
            Trelk_Raise(Still, "'s function \"%s\" failed, the cell is being freed", Function);
        return VS_FALSE;
    }
    // The rule is attached only once the chain sits in the cell, so a failed adoption leaves no
    // attachment and takes no rule lock.
    if (Rule != NULL)
        AttachRule(Chain, Rule);
    return VS_TRUE;
}

// An empty chain of the base chain class; it keeps its creation lock until Adopt hands that lock
// to the queue, or is freed on failure.
static void *NewChain()
{
    return SRV->MallocObjectL(SRV->GetIDEx(QZProcChainBaseClass), 0, NULL);
}

// The objects of the arguments from StartIndex on, by ID: building a chain
// runs creation events, after which pointers are looked up again.
static TrelkVector<VS_UUID> ArgIDs(VS_INT32 StartIndex)
{
    // Every slot from StartIndex up to the top of the Lua stack is recorded; the callers run
    // CheckArgs first, so each entry names a proc or a chain.
    TrelkVector<VS_UUID> IDs;
    for (VS_INT32 i = StartIndex; i <= SRV->LuaGetTop(); i++)
        IDs.push_back(SRV->GetID(ArgObject(i)));
    return IDs;
}

// Each argument its own chain. Arguments have been checked.
static VS_BOOL AddEach(StructOfQZCellBase *Cell, VS_INT32 StartIndex, void *Rule, const VS_CHAR *Function)
{
    // The cell and the rule are kept by ID so that each round can confirm both still exist:
    // appending, duplicating and adopting run events and scripts that may free either.
    VS_UUID CellID = SRV->GetID(Cell);
    // Without a rule this ID stays zero and is never looked up.
    VS_UUID RuleID = Rule != NULL ? SRV->GetID(Rule) : VS_UUID{};
    // Stops at the first failure; chains already adopted for earlier arguments stay in the cell,
    // so a FALSE result can leave some of the arguments added.
    for (VS_UUID &ID : ArgIDs(StartIndex)) {
        if (SRV->GetObject(&CellID) != Cell || (Rule != NULL && SRV->GetObject(&RuleID) != Rule))
            return VS_FALSE;
        // Looked up again from its ID rather than taken from the stack, since earlier rounds ran
        // creation events.
        void *Object = SRV->GetObject(&ID);
        void *Chain = NULL;
        // A proc is wrapped in a new chain of its own, while a chain argument is duplicated, so
        // the caller's chain is never moved into the cell.
        if (TrelkChain_IsProc(Object)) {
            Chain = NewChain();
            if (Chain == NULL)
                return VS_FALSE;
            if (!QZProcChainBase_Append_Internal((StructOfQZProcChainBase *)Chain, Object)) {
                SRV->FreeObject(Chain);
                return VS_FALSE;
            }
        } else if (TrelkChain_IsChain(Object)) {
            Chain = TrelkChain_DupOf(&ID);
            if (Chain == NULL)
                return VS_FALSE;
        } else {
            return VS_FALSE;
        }
        // Checked again after building: the chain's creation events may have freed the cell, and
        // the new chain is then freed instead of adopted.
        if (SRV->GetObject(&CellID) != Cell) {
            SRV->FreeObject(Chain);
            return VS_FALSE;
        }
        if (!Adopt(Cell, Chain, Rule, Function))
            return VS_FALSE;
    }
    return VS_TRUE;
}

// All arguments in one chain. Arguments have been checked.
static VS_BOOL ConnectAll(StructOfQZCellBase *Cell, VS_INT32 StartIndex, void *Rule, const VS_CHAR *Function)
{
    // Every argument goes into one chain: with procs A, B and C, AddProc makes three chains, while
    // ConnectProc(A, B, C) makes one chain holding A, B, C appended in argument order.
    VS_UUID CellID = SRV->GetID(Cell);
    TrelkVector<VS_UUID> IDs = ArgIDs(StartIndex);
    void *Chain = NULL;
    // A single chain argument is duplicated as a whole; with two or more arguments, even chain
    // arguments are appended into one new chain.
    if (IDs.size() == 1 && TrelkChain_IsChain(SRV->GetObject(&IDs[0]))) {
        Chain = TrelkChain_DupOf(&IDs[0]);
    } else {
        Chain = NewChain();
        // If NewChain gave NULL the loop does not run, and the check after it returns FALSE.
        for (size_t i = 0; Chain != NULL && i < IDs.size(); i++) {
            void *Object = SRV->GetObject(&IDs[i]);
            // An argument that has vanished or cannot be appended discards the partial chain, so
            // nothing at all is added to the cell.
            if (Object == NULL || !QZProcChainBase_Append_Internal((StructOfQZProcChainBase *)Chain, Object)) {
                SRV->FreeObject(Chain);
                return VS_FALSE;
            }
        }
    }
    if (Chain == NULL)
        return VS_FALSE;
    // The cell may have been freed while the chain was built; the chain is then freed and not
    // adopted.
    if (SRV->GetObject(&CellID) != Cell) {
        SRV->FreeObject(Chain);
        return VS_FALSE;
    }
    return Adopt(Cell, Chain, Rule, Function);
}

// Checks the arguments from StartIndex on; FALSE at the first one that is
// neither a proc nor a chain, or would hold the cell.
static VS_BOOL CheckArgs(StructOfQZCellBase *Cell, VS_INT32 StartIndex, const VS_CHAR *Function, VS_BOOL Report)
{
    // All arguments are checked before anything is built, so one bad argument stops the earlier
    // ones too. The reported index is i - 2: the first proc argument of AddProc (slot 2) is input
    // [0], that of AddProcEx (slot 3) is input [1].
    for (VS_INT32 i = StartIndex; i <= SRV->LuaGetTop(); i++) {
        void *Object = ArgObject(i);
        if (!IsProcOrChain(Object)) {
            if (Report)
                Trelk_Raise(Cell, "'s function \"%s\" , the input [%d] is not proc or proc chain", Function, i - 2);
            return VS_FALSE;
        }
        // This refusal is reported even when Report is FALSE.
        if (HoldsCell(Cell, Object)) {
            Trelk_Raise(Cell, "'s function \"%s\" , the input [%d] is the cell itself or holds it", Function, i - 2);
            return VS_FALSE;
        }
    }
    return VS_TRUE;
}

// Shared entry taking the cell directly; StartIndex is the stack slot of the first proc argument,
// and the boolean result is pushed onto the Lua stack rather than returned.
VS_INT32 QZCellBase_AddProc_Internal(void *Cell, VS_INT32 StartIndex)
{
    if (!TrelkProc_IsCell(Cell))
        return Trelk_PushBool(VS_FALSE);
    StructOfQZCellBase *Self = (StructOfQZCellBase *)Cell;
    if (!CheckArgs(Self, StartIndex, "AddProc", VS_TRUE))
        return Trelk_PushBool(VS_FALSE);
    return Trelk_PushBool(AddEach(Self, StartIndex, NULL, "AddProc"));
}

// void AddProc(void *QZProcOrProcChain)
VS_INT32 QZCellBase_AddProc(void *L)
{
    (void)L;
    // Slot 1 is the cell and slots from 2 on hold the procs or chains; with no proc argument FALSE
    // is pushed without a report.
    StructOfQZCellBase *Self = TrelkCell_InstanceSelfArg();
    if (Self == NULL || SRV->LuaGetTop() < 2)
        return Trelk_PushBool(VS_FALSE);
    return QZCellBase_AddProc_Internal(Self, 2);
}

// VS_BOOL ConnectProc(void *QZProcOrProcChain, ...)
VS_INT32 QZCellBase_ConnectProc(void *L)
{
    (void)L;
    // Unlike AddProc, arguments are checked with Report off, so a wrong kind of argument fails
    // silently and only one that holds the cell is reported.
    StructOfQZCellBase *Self = TrelkCell_InstanceSelfArg();
    if (Self == NULL || SRV->LuaGetTop() < 2 || !CheckArgs(Self, 2, "ConnectProc", VS_FALSE))
        return Trelk_PushBool(VS_FALSE);
    return Trelk_PushBool(ConnectAll(Self, 2, NULL, "ConnectProc"));
}

// The rule argument of the Ex forms: TRUE with *Rule (NULL for nil) when it
// may be used.
static VS_BOOL RuleArg(StructOfQZCellBase *Cell, const VS_CHAR *Function, void **Rule)
{
    *Rule = NULL;
    // In the Ex forms the rule sits in slot 2; an absent or nil slot means no rule, and the call
    // then adds the arguments from slot 3 on without one.
    if (SRV->LuaGetTop() < 2 || SRV->LuaType(2) == VSLUATYPE_NIL)
        return VS_TRUE;
    void *Object = ArgObject(2);
    // Only a rule instance is accepted: the rule base class itself or any non-rule object makes
    // the call fail without a report.
    if (Object == NULL || Object == QZRuleBaseClass || !Trelk_IsInstOf(Object, QZRuleBaseClass))
        return VS_FALSE;
    // A rule type is refused with a report; only instances are attached.
    if (((StructOfQZRuleBase *)Object)->IsType) {
        Trelk_Raise(Cell, "'s function \"%s\" failed, the input Rule is a type, not an rule insatnce", Function);
        return VS_FALSE;
    }
    *Rule = Object;
    return VS_TRUE;
}

// VS_BOOL AddProcEx(struct StructOfQZRuleBase *QZRule, void *QZProcOrProcChain, ...)
VS_INT32 QZCellBase_AddProcEx(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_InstanceSelfArg();
    void *Rule = NULL;
    // At least one proc or chain must follow the rule, starting at slot 3; each becomes its own
    // chain with the same rule attached.
    if (Self == NULL || !RuleArg(Self, "_AddProcEx", &Rule) || SRV->LuaGetTop() < 3 ||
        !CheckArgs(Self, 3, "AddProcEx", VS_FALSE))
        return Trelk_PushBool(VS_FALSE);
    return Trelk_PushBool(AddEach(Self, 3, Rule, "AddProcEx"));
}

// VS_BOOL ConnectProcEx(struct StructOfQZRuleBase *QZRule, void *QZProcOrProcChain, ...)
VS_INT32 QZCellBase_ConnectProcEx(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_InstanceSelfArg();
    void *Rule = NULL;
    // As AddProcEx, but all arguments from slot 3 on go into one chain, which gets the rule once.
    if (Self == NULL || !RuleArg(Self, "_ConnectProcEx", &Rule) || SRV->LuaGetTop() < 3 ||
        !CheckArgs(Self, 3, "ConnectProcEx", VS_FALSE))
        return Trelk_PushBool(VS_FALSE);
    return Trelk_PushBool(ConnectAll(Self, 3, Rule, "ConnectProcEx"));
}

// ---------------------------------------------------------------------------
// Finding chains
// ---------------------------------------------------------------------------
static void *FindChain(StructOfQZCellBase *Cell, void *Object, VS_BOOL ByLast)
{
    // Searches the cell's chains in queue order and returns the first match.
    if (Cell == NULL)
        return NULL;
    // A proc argument matches by type: the chain's first proc, or its last when ByLast is set,
    // must be an instance of the argument's proc type, so any proc of that type finds the chain,
    // not only the very object.
    if (TrelkChain_IsProc(Object)) {
        void *Type = QZProcBase_GetProcType_Internal((StructOfQZProcBase *)Object);
        if (Type == NULL)
            return NULL;
        for (void *Chain = SRV->QueryFirst(&Cell->ProcChainQueue); Chain != NULL; Chain = SRV->QueryNext(Chain)) {
            StructOfQZProcBase *P = TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart);
            if (ByLast)
                P = TrelkChain_LastProc(P);
            if (P != NULL && SRV->IsInst(SRV->GetIDEx(Type), P))
                return Chain;
        }
        return NULL;
    }
    // The cell holds duplicates, never the passed chain itself, so chains are matched by equality
    // rather than identity.
    if (TrelkChain_IsChain(Object)) {
        for (void *Chain = SRV->QueryFirst(&Cell->ProcChainQueue); Chain != NULL; Chain = SRV->QueryNext(Chain))
            if (QZProcChainBase_Equals_Internal((StructOfQZProcChainBase *)Chain, (StructOfQZProcChainBase *)Object))
                return Chain;
    }
    // Any other kind of object finds nothing.
    return NULL;
}

// Compares slot 2 with the first proc of each chain.
VS_INT32 QZCellBase_FindProc(void *L)
{
    (void)L;
    SRV->LuaPushObject(FindChain(TrelkCell_SelfArg(), Trelk_ObjectArg(2), VS_FALSE));
    return 1;
}

// Same search, but against each chain's last proc, so it finds the chain that ends with a proc of
// the given type.
VS_INT32 QZCellBase_LastProc(void *L)
{
    (void)L;
    SRV->LuaPushObject(FindChain(TrelkCell_SelfArg(), Trelk_ObjectArg(2), VS_TRUE));
    return 1;
}

// The package lists the chains in queue order, each inserted at the next position GetNumber gives;
// a missing cell gives an empty package.
VS_INT32 QZCellBase_GetProcChainQueue(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    for (void *Chain = Self != NULL ? SRV->QueryFirst(&Self->ProcChainQueue) : NULL; Chain != NULL;
         Chain = SRV->QueryNext(Chain))
        Pkg->InsertObject(Pkg->GetNumber(), Chain);
    return TrelkCell_PushPkg(Pkg);
}

// Only the last proc of each chain counts: the objects named by its output containers' DataBaseID
// are collected, each one once even when several chains end with it, and IDs that resolve to
// nothing are skipped.
VS_INT32 QZCellBase_CollectProcOutput(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    for (void *Chain = Self != NULL ? SRV->QueryFirst(&Self->ProcChainQueue) : NULL; Chain != NULL;
         Chain = SRV->QueryNext(Chain)) {
        StructOfQZProcBase *Last = TrelkChain_LastProc(TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart));
        if (Last == NULL)
            continue;
        for (void *Out = SRV->QueryFirst(&Last->OutputQueue); Out != NULL; Out = SRV->QueryNext(Out)) {
            void *Type = SRV->GetObject(&((StructOfQZDataOutputContainer *)Out)->DataBaseID);
            if (Type != NULL && !TrelkProc_PkgHasObject(Pkg, Type))
                Pkg->InsertObject(Pkg->GetNumber(), Type);
        }
    }
    return TrelkCell_PushPkg(Pkg);
}

// A data object or data type argument, else NULL.
static StructOfQZDataBase *DataArg(VS_INT32 Index)
{
    void *Object = Trelk_ObjectArg(Index);
    return Object != NULL && Trelk_IsOf(Object, QZDataBaseClass) ? (StructOfQZDataBase *)Object : NULL;
}

VS_INT32 QZCellBase_DataCanBeAsInput(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    StructOfQZDataBase *Data = DataArg(2);
    if (Self == NULL || Data == NULL)
        return Trelk_PushBool(VS_FALSE);
    // IncludeChains is TRUE only while the cell declares no input of its own; once it declares
    // inputs, the flag is FALSE.
    VS_BOOL IncludeChains = SRV->QueryFirst(&Self->InputQueue) == NULL;
    return Trelk_PushBool(QZProcBase_DataCanBeAsInput_Internal(Self, Data, IncludeChains));
}

VS_INT32 QZCellBase_DataCanBeAsOutput(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    StructOfQZDataBase *Data = DataArg(2);
    if (Self == NULL || Data == NULL)
        return Trelk_PushBool(VS_FALSE);
    // The same rule for outputs: IncludeChains is TRUE only while the cell's own output queue is
    // empty.
    VS_BOOL IncludeChains = SRV->QueryFirst(&Self->OutputQueue) == NULL;
    return Trelk_PushBool(QZProcBase_DataCanBeAsOutput_Internal(Self, Data, IncludeChains));
}

// ---------------------------------------------------------------------------
// Runners
// ---------------------------------------------------------------------------
// struct StructOfQZProcRunnerBase *RunnerFromProcChain(struct StructOfQZRealmBase *QZRealm,
//                                                      struct StructOfQZProcChainBase *ProcChain)
VS_INT32 QZCellBase_RunnerFromProcChain(void *L)
{
    (void)L;
    // Slot 2 is the realm and slot 3 the chain; the chain must be a direct child of this cell, so
    // a chain of another cell, or one the caller still holds, gives nil without a report.
    StructOfQZCellBase *Self = TrelkCell_InstanceSelfArg();
    void *Realm = Trelk_ObjectArg(2);
    void *Chain = Trelk_ObjectArg(3);
    if (Self == NULL) {
        SRV->LuaPushNil();
        return 1;
    }
    // A non-realm is refused with a report through Trelk_Fail, whose result is also the return
    // value.
    if (!TrelkCell_IsRealm(Realm))
        return Trelk_Fail(Self, "'s function \"RunnerFromProcChain\" failed, the first parameter must be a realm");
    if (!TrelkChain_IsChain(Chain) || SRV->GetParent(Chain) != Self) {
        SRV->LuaPushNil();
        return 1;
    }
    Trelk_PushHandOver(
        Tarvex_ScheduleProc_NewRunner((StructOfQZRealmBase *)Realm, Self, (StructOfQZProcChainBase *)Chain));
    return 1;
}

// VS_BOOL AddRunner(struct StructOfQZProcRunnerBase *Runner)
VS_INT32 QZCellBase_AddRunner(void *L)
{
    (void)L;
    // Only runner instances are accepted; the runner base class itself is not.
    StructOfQZCellBase *Self = TrelkCell_InstanceSelfArg();
    void *Object = Trelk_ObjectArg(2);
    if (Self == NULL || Object == NULL || Object == QZProcRunnerBaseClass || !Trelk_IsInstOf(Object, QZProcRunnerBaseClass))
        return Trelk_PushBool(VS_FALSE);
    StructOfQZProcRunnerBase *Runner = (StructOfQZProcRunnerBase *)Object;
    // A runner made for another cell is adopted as well: from here on it
    // runs for this cell.
    VS_UUID SelfID = SRV->GetID(Self);
    // Each runner of the queue holds one lock for its place there, taken
    // once however often it is added.
    if (!TrelkCell_InQueue(Self, Runner, "NormalRunnerQueue")) {
        // HoldsCell picks the reason for the report: if the runner holds the cell the report says
        // so, and otherwise it names the freeing of the cell.
        if (!SRV->ChangeParent(Runner, Self, TrelkCell_QueueIndex("NormalRunnerQueue"))) {
            // The runner stays where it was.
            if (HoldsCell(Self, Runner))
                Trelk_Raise(Self, "'s function \"AddRunner\" failed, the runner holds the cell");
            else
                Trelk_Raise(Self, "'s function \"AddRunner\" failed, the cell is being freed");
            return Trelk_PushBool(VS_FALSE);
        }
        // Taken only after the move succeeds, so a failed move leaves the runner without an extra
        // lock.
        SRV->LockGC(Runner);
    }
    // Set even when the runner was already queued, binding it to this cell by ID.
    Runner->QZCellID = SelfID;
    StructOfTrelkProcWalk Walk;
    StructOfQZProcBase *Previous = NULL;
    // First pass: each proc on the runner's chain, walked from its start, is marked as fed
    // internally, with its predecessor passed along; the first proc gets NULL as predecessor.
    for (StructOfQZProcBase *P = TrelkProcWalk_Begin(&Walk, TrelkChain_StartProc(&Runner->QZProcStart), VS_FALSE); P != NULL;
         P = TrelkProcWalk_Next(&Walk)) {
        Tarvex_ScheduleProc_DupProc_SetIsFromInternal(Previous, P, VS_TRUE);
        Previous = P;
    }
    TrelkProcWalk_End(&Walk);
    // Every proc the runner owns then drops all keys of its index, so the second pass rebuilds
    // those indexes from empty.
    for (void *P = SRV->QueryFirst(&Runner->QZProcBase); P != NULL; P = SRV->QueryNext(P))
        if (((StructOfQZProcBase *)P)->QZProcIndexTree != NULL)
            SRV->DelAllKey(((StructOfQZProcBase *)P)->QZProcIndexTree);
    Previous = NULL;
    // Second pass: the same walk from the same start rebuilds each proc's previous-proc index from
    // its predecessor.
    for (StructOfQZProcBase *P = TrelkProcWalk_Begin(&Walk, TrelkChain_StartProc(&Runner->QZProcStart), VS_FALSE); P != NULL;
         P = TrelkProcWalk_Next(&Walk)) {
        Tarvex_ScheduleProc_DupProc_SetPrevProcIndexTree(Previous, P);
        Previous = P;
    }
    TrelkProcWalk_End(&Walk);
    return Trelk_PushBool(VS_TRUE);
}

// VS_INT32 NumberOfRunner(struct StructOfQZProcBase *QZProc, VS_BOOL WithSameProcChain)
VS_INT32 QZCellBase_NumberOfRunner(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    if (Self == NULL) {
        SRV->LuaPushInt(0);
        return 1;
    }
    // Three modes: with no proc, runners whose chain is not an output chain are counted; with a
    // proc and SameChain TRUE, runners on that proc's chain; with a proc and SameChain FALSE,
    // runners on other chains, output chains again left out.
    VS_BOOL WithProc = SRV->LuaGetTop() >= 2 && SRV->LuaType(2) != VSLUATYPE_NIL;
    // SameChain is read only from a boolean in slot 3; any other type leaves it FALSE.
    VS_BOOL SameChain = SRV->LuaGetTop() >= 3 && SRV->LuaType(3) == VSLUATYPE_BOOL ? SRV->LuaToBool(3) : VS_FALSE;
    void *ProcChain = NULL;
    if (WithProc) {
        void *Object = Trelk_ObjectArg(2);
        StructOfQZProcBase *Proc = TrelkChain_IsProc(Object) ? (StructOfQZProcBase *)Object : NULL;
        // The proc must be in a runner, with both RunnerID and RootProcID set and the runner still
        // alive; the runner's chain ID gives the chain to compare with.
        void *Runner = Proc != NULL && !Trelk_IsZeroID(&Proc->RunnerID) && !Trelk_IsZeroID(&Proc->RootProcID)
                           ? SRV->GetObject(&Proc->RunnerID)
                           : NULL;
        if (Runner != NULL && Trelk_IsInstOf(Runner, QZProcRunnerBaseClass))
            ProcChain = SRV->GetObject(&((StructOfQZProcRunnerBase *)Runner)->QZProcChainID);
        // A proc that is not in a runner is reported, and the count is zero.
        if (ProcChain == NULL) {
            Trelk_RaiseText("call [%s]%s NumberOfRunner failed failed, input is not qzproc in runner", Trelk_IDText(Self),
                            Trelk_Name(Self));
            SRV->LuaPushInt(0);
            return 1;
        }
    }
    OBJECTATTRIBUTEINDEX OutputIndex = TrelkCell_QueueIndex("QZProcForOutputQueue");
    VS_INT32 Count = 0;
    for (void *R = SRV->QueryFirst(&Self->NormalRunnerQueue); R != NULL; R = SRV->QueryNext(R)) {
        // A runner whose chain is gone is not counted in any mode.
        void *Chain = SRV->GetObject(&((StructOfQZProcRunnerBase *)R)->QZProcChainID);
        if (Chain == NULL)
            continue;
        // With runners on chains X, X and output chain O: no proc counts 2; a proc on X with
        // SameChain counts 2; without SameChain it counts 0, because X matches the proc's chain
        // and O is an output chain.
        VS_BOOL IsOutput = SRV->GetParent(Chain) == Self && SRV->GetIndex(Chain) == OutputIndex;
        if (!WithProc)
            Count += IsOutput ? 0 : 1;
        else if (SameChain)
            Count += Chain == ProcChain ? 1 : 0;
        else
            Count += Chain != ProcChain && !IsOutput ? 1 : 0;
    }
    SRV->LuaPushInt(Count);
    return 1;
}

// VS_BOOL IsProcChainRunning(struct StructOfQZProcChainBase *ProcChain)
VS_INT32 QZCellBase_IsProcChainRunning(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    void *Chain = Trelk_ObjectArg(2);
    // Only the chain's first proc is used; every object the instance query returns for it is a
    // candidate.
    StructOfQZProcBase *First =
        Self != NULL && TrelkChain_IsChain(Chain) ? TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart) : NULL;
    if (First == NULL)
        return Trelk_PushBool(VS_FALSE);
    VS_BOOL Running = VS_FALSE;
    VS_QUERYRECORD Query;
    for (void *P = SRV->QueryFirstInst(&Query, First); P != NULL && !Running; P = SRV->QueryNextInst(&Query, First)) {
        // Only procs with a runner ID count, and that runner must be a direct child of this cell,
        // so runners of other cells do not make the chain running here.
        if (!TrelkChain_IsProc(P) || Trelk_IsZeroID(&((StructOfQZProcBase *)P)->RunnerID))
            continue;
        void *Runner = SRV->GetObject(&((StructOfQZProcBase *)P)->RunnerID);
        Running = Runner != NULL && SRV->GetParent(Runner) == Self;
    }
    // The instance query is also closed after an early stop, once a running proc is found.
    SRV->QueryInstClose(&Query);
    return Trelk_PushBool(Running);
}

// VS_BOOL IsProcExecuted(struct StructOfQZProcBase *QZProc)
VS_INT32 QZCellBase_IsProcExecuted(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    void *Object = Trelk_ObjectArg(2);
    // Before the cell's first run the scheduler has made no index: nothing
    // has been executed.
    if (Self == NULL || !TrelkChain_IsProc(Object) || Self->ProcExecutedIndexTree == NULL)
        return Trelk_PushBool(VS_FALSE);
    // Matching is by type, not identity: any executed proc that is an instance of the argument's
    // proc type gives TRUE.
    void *Type = QZProcBase_GetProcType_Internal((StructOfQZProcBase *)Object);
    if (Type == NULL)
        return Trelk_PushBool(VS_FALSE);
    VS_UUID Key;
    // The index keys are proc IDs; IDs whose objects have been freed since are skipped.
    for (void *V = SRV->QueryFirstIDKey(Self->ProcExecutedIndexTree, &Key); V != NULL;
         V = SRV->QueryNextIDKey(Self->ProcExecutedIndexTree, &Key)) {
        void *Executed = SRV->GetObject(&Key);
        if (Executed != NULL && SRV->IsInst(SRV->GetIDEx(Type), Executed))
            return Trelk_PushBool(VS_TRUE);
    }
    return Trelk_PushBool(VS_FALSE);
}

// ---------------------------------------------------------------------------
// Missing data and outputs
// ---------------------------------------------------------------------------
// Calls Visit(proc) for each existing current proc of each runner.
template <typename Fn> static void ForEachCurrentProc(StructOfQZCellBase *Cell, Fn Visit)
{
    for (void *R = SRV->QueryFirst(&Cell->NormalRunnerQueue); R != NULL; R = SRV->QueryNext(R)) {
        // Each runner's CurrentQZProcIndexTree lists by ID the procs it is at; runners without one
        // are skipped, and IDs that no longer name a proc are ignored.
        void *Index = ((StructOfQZProcRunnerBase *)R)->CurrentQZProcIndexTree;
        if (Index == NULL)
            continue;
        VS_UUID Key;
        for (void *V = SRV->QueryFirstIDKey(Index, &Key); V != NULL; V = SRV->QueryNextIDKey(Index, &Key)) {
            void *P = SRV->GetObject(&Key);
            if (TrelkChain_IsProc(P))
                Visit((StructOfQZProcBase *)P);
        }
    }
}

VS_INT32 QZCellBase_GetMissingEnvData(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    if (Self != NULL)
        ForEachCurrentProc(Self, [Pkg](StructOfQZProcBase *P) {
            for (void *In = SRV->QueryFirst(&P->InputQueue); In != NULL; In = SRV->QueryNext(In)) {
                StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)In;
                // An input counts when it is fed internally and TrelkCell_InputIsShort reports it
                // short; its data type is listed once across all runners.
                if (!Input->IsFromInternal || !TrelkCell_InputIsShort(Input))
                    continue;
                void *Type = SRV->GetObject(&Input->DataBaseID);
                if (Type != NULL && !TrelkProc_PkgHasObject(Pkg, Type))
                    Pkg->InsertObject(Pkg->GetNumber(), Type);
            }
        });
    return TrelkCell_PushPkg(Pkg);
}

VS_INT32 QZCellBase_GetMissingEnvDataProc(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    if (Self == NULL)
        return TrelkCell_PushPkg(Pkg);
    // First the chains no runner has started: a chain's first proc is listed when the runner index
    // lacks the chain's ID, or when the cell has no runner index yet.
    for (void *Chain = SRV->QueryFirst(&Self->ProcChainQueue); Chain != NULL; Chain = SRV->QueryNext(Chain)) {
        StructOfQZProcBase *First = TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart);
        if (First == NULL)
            continue;
        if ((Self->ProcChainRunnerIndexTree == NULL ||
             SRV->FindIDKey(Self->ProcChainRunnerIndexTree, SRV->GetIDEx(Chain)) == NULL) &&
            !TrelkProc_PkgHasObject(Pkg, First))
            Pkg->InsertObject(Pkg->GetNumber(), First);
    }
    // Then each current proc with at least one short internal input is listed once; the return
    // ends the scan of that proc's inputs at the first hit, not the whole walk.
    ForEachCurrentProc(Self, [Pkg](StructOfQZProcBase *P) {
        for (void *In = SRV->QueryFirst(&P->InputQueue); In != NULL; In = SRV->QueryNext(In)) {
            StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)In;
            if (Input->IsFromInternal && TrelkCell_InputIsShort(Input)) {
                if (!TrelkProc_PkgHasObject(Pkg, P))
                    Pkg->InsertObject(Pkg->GetNumber(), P);
                return;
            }
        }
    });
    return TrelkCell_PushPkg(Pkg);
}

// The first proc of the first chain of the cell's output chains, or NULL.
static StructOfQZProcBase *OutputProc(StructOfQZCellBase *Cell)
{
    void *Chain = SRV->QueryFirst(&Cell->QZProcForOutputQueue);
    return Chain != NULL ? TrelkChain_StartProc(&((StructOfQZProcChainBase *)Chain)->QZProcStart) : NULL;
}

VS_INT32 QZCellBase_GetCellMissingOutput(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    VS_PARAPKGPTR Pkg = Trelk_GetParaPkgInterface(__LINE__);
    // Nothing is listed for a cell that is not ready or has no output chain.
    if (Self == NULL || !Self->IsReady || SRV->QueryFirst(&Self->QZProcForOutputQueue) == NULL)
        return TrelkCell_PushPkg(Pkg);
    // As soon as any of the cell's output containers holds data, the output counts as present and
    // the package stays empty.
    for (void *Out = SRV->QueryFirst(&Self->OutputQueue); Out != NULL; Out = SRV->QueryNext(Out))
        if (SRV->QueryFirst(&((StructOfQZDataOutputContainer *)Out)->QZData) != NULL)
            return TrelkCell_PushPkg(Pkg);
    StructOfQZProcBase *Proc = OutputProc(Self);
    for (void *In = Proc != NULL ? SRV->QueryFirst(&Proc->InputQueue) : NULL; In != NULL; In = SRV->QueryNext(In)) {
        StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)In;
        // An input is missing when its queue is empty, or when RequestNumber is positive and the
        // count differs: RequestNumber 3 with 2 items lists its type, while RequestNumber 0 is met
        // by any single item.
        VS_BOOL Missing = SRV->QueryFirst(&Input->DataQueue) == NULL ||
                          (Input->RequestNumber > 0 &&
                           Tarvex_ScheduleProc_GetItemNumber(&Input->DataQueue) != Input->RequestNumber);
        void *Type = Missing ? SRV->GetObject(&Input->DataBaseID) : NULL;
        // Types are not de-duplicated here, unlike in the other collecting queries.
        if (Type != NULL)
            Pkg->InsertObject(Pkg->GetNumber(), Type);
    }
    return TrelkCell_PushPkg(Pkg);
}

// VS_BOOL IsCellOutputMustExist(struct StructOfQZDataBase *OutputDataType)
VS_INT32 QZCellBase_IsCellOutputMustExist(void *L)
{
    (void)L;
    StructOfQZCellBase *Self = TrelkCell_SelfArg();
    void *Type = Trelk_ObjectArg(2);
    // The answer comes from the inputs of the first output chain's first proc: the first input
    // whose DataBaseID equals the argument's ID gives its IsMustExist flag, and no match or no
    // output chain gives FALSE.
    StructOfQZProcBase *Proc = Self != NULL && Type != NULL ? OutputProc(Self) : NULL;
    for (void *In = Proc != NULL ? SRV->QueryFirst(&Proc->InputQueue) : NULL; In != NULL; In = SRV->QueryNext(In)) {
        StructOfQZDataInputContainer *Input = (StructOfQZDataInputContainer *)In;
        if (Trelk_IDEqual(&Input->DataBaseID, SRV->GetIDEx(Type)))
            return Trelk_PushBool(Input->IsMustExist);
    }
    return Trelk_PushBool(VS_FALSE);
}
