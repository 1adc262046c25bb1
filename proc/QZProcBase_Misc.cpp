// A proc's place in its chain and runner, suspend and continue requests, the
// description, the attached object, the free-callback list and the result of
// the last proc run.
#include "trelk_proc_internal.h"
#include "trelk_proc_luafuncs.h"
#include "trelk_idle.h"

#include <climits>

// Lua-callable methods of a proc object: each takes the proc as argument 1, pushes its answer and
// returns how many values it pushed (1, or 0 for setters and requests). The runner, the root proc
// and the previous procs are held by ID and looked up again on each call, so one that is gone
// gives nil or is skipped. Suspend and resume only flip IsSuspend; resume also wakes the idle
// wait. IsPrevProcFinish walks the previous procs' output queues to check that each matching data
// reached this proc. RunnerOf gives NULL unless the runner ID names a live runner instance.
static void *RunnerOf(StructOfQZProcBase *Proc)
{
    if (Proc == NULL || Trelk_IsZeroID(&Proc->RunnerID))
        return NULL;
    void *Runner = SRV->GetObject(&Proc->RunnerID);
    return Trelk_IsInstOf(Runner, QZProcRunnerBaseClass) ? Runner : NULL;
}

VS_INT32 QZProcBase_GetCell(void *L)
{
    (void)L;
    // The cell is the runner's parent; a proc without a runner, or a runner whose parent is no
    // cell, pushes nil.
    void *Runner = RunnerOf(TrelkProc_SelfArg());
    void *Parent = Runner != NULL ? SRV->GetParent(Runner) : NULL;
    SRV->LuaPushObject(TrelkProc_IsCell(Parent) ? Parent : NULL);
    return 1;
}

VS_INT32 QZProcBase_Suspend(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self != NULL)
        Self->IsSuspend = VS_TRUE;
    return 0;
}

VS_INT32 QZProcBase_Resume(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self != NULL) {
        Self->IsSuspend = VS_FALSE;
        // A driver may wait for this resumption.
        Trelk_IdleWake();
    }
    return 0;
}

VS_INT32 QZProcBase_Continue(void *L)
{
    (void)L;
    // Any argument 2 that is not an integer counts as a delay of 0.
    VS_INT64 Delay = SRV->LuaType(2) == VSLUATYPE_INT || SRV->LuaType(2) == VSLUATYPE_INT64 ? SRV->LuaToInt64(2) : 0;
    // The longest delay that still leaves room for the code's offset of 4.
    if (Delay > (VS_INT64)INT_MAX - 4)
        Delay = (VS_INT64)INT_MAX - 4;
    // Traced: a delay of 10 pushes 14; 0 or a negative delay pushes 4; INT_MAX is clamped to
    // INT_MAX - 4 and pushes INT_MAX, so the addition cannot overflow.
    SRV->LuaPushInt(Delay > 0 ? (VS_INT32)Delay + 4 : 4);
    return 1;
}

VS_INT32 QZProcBase_GetRootProc(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // A zero root ID pushes nil without a lookup.
    SRV->LuaPushObject(Self != NULL && !Trelk_IsZeroID(&Self->RootProcID) ? SRV->GetObject(&Self->RootProcID)
                                                                                 : NULL);
    return 1;
}

VS_INT32 QZProcBase_GetPrevProc(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // Without an index tree the package stays empty and an empty list is pushed.
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    if (Self != NULL && Self->QZProcIndexTree != NULL) {
        VS_UUID Key;
        // Only the keys matter: they are the previous procs' IDs, and the value is used only to
        // find the end of the walk.
        for (void *Value = SRV->QueryFirstIDKey(Self->QZProcIndexTree, &Key); Value != NULL;
             Value = SRV->QueryNextIDKey(Self->QZProcIndexTree, &Key)) {
            // The index keeps IDs; the proc is looked up, never its old address.
            void *Proc = SRV->GetObject(&Key);
            if (Proc != NULL)
                Result->InsertObject(Result->GetNumber(), Proc);
        }
    }
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

VS_INT32 QZProcBase_GetNextProc(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // QZProcNext is an atomic handle and is turned back into an object here.
    void *Next = Self != NULL && Self->QZProcNext != NULL ? SRV->AtomicToObject(Self->QZProcNext) : NULL;
    SRV->LuaPushObject(Next);
    return 1;
}

// Every data of DataClass that Previous produced has reached Proc or is
// excluded from it.
static VS_BOOL PreviousFinished(StructOfQZProcBase *Proc, StructOfQZProcBase *Previous, void *DataClass,
                                VS_UUID *ExcludeID)
{
    VS_UUID *ProcID = SRV->GetIDEx(Proc);
    VS_UUID *ClassID = SRV->GetIDEx(DataClass);
    for (void *Item = SRV->QueryFirst(&Previous->OutputQueue); Item != NULL; Item = SRV->QueryNext(Item)) {
        StructOfQZDataOutputContainer *Output = (StructOfQZDataOutputContainer *)Item;
        // An output matches when its data class is DataClass itself or an instance of it.
        if (!Trelk_IDEqual(&Output->DataBaseID, ClassID) && !SRV->IsInst(&Output->DataBaseID, DataClass))
            continue;
        void *First = SRV->QueryFirst(&Output->QZData);
        // A matching output that holds no data yet counts as unfinished.
        if (First == NULL)
            return VS_FALSE;
        for (void *Data = First; Data != NULL; Data = SRV->QueryNext(Data)) {
            StructOfQZDataBase *Record = (StructOfQZDataBase *)Data;
            // Data whose exclusion index holds this environment's exclude ID is not expected to
            // reach Proc.
            if (Record->ExcludeProc != NULL && SRV->FindIDKey(Record->ExcludeProc, ExcludeID) != NULL)
                continue;
            VS_BOOL Connected = VS_FALSE;
            // The inner loop stops at the first connected reference that names Proc.
            for (void *Ref = SRV->QueryFirst(&Record->ConnectedProc); Ref != NULL && !Connected;
                 Ref = SRV->QueryNext(Ref))
                Connected = Trelk_IDEqual(&((StructOfQZObjectPointer *)Ref)->ObjectID, ProcID);
            if (!Connected)
                return VS_FALSE;
        }
    }
    // Also TRUE when Previous has no output of DataClass at all.
    return VS_TRUE;
}

VS_INT32 QZProcBase_IsPrevProcFinish(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    VS_INT32 PrevType = SRV->LuaType(2);
    void *Prev = Trelk_ObjectArg(2);
    void *DataClass = Trelk_ObjectArg(3);
    // FALSE when the proc is not the live object under its own ID, no data class is given, or
    // argument 2 is set but is no proc.
    if (Self == NULL || DataClass == NULL || SRV->GetObject(SRV->GetIDEx(Self)) != Self ||
        (PrevType != VSLUATYPE_NIL && !TrelkProc_IsProcObject(Prev))) {
        SRV->LuaPushBool(VS_FALSE);
        return 1;
    }
    VS_UUID ExcludeID;
    QZRunnerBase_GetExcludeIDForEnvData(Self, &ExcludeID);
    if (Prev != NULL) {
        SRV->LuaPushBool(PreviousFinished(Self, (StructOfQZProcBase *)Prev, DataClass, &ExcludeID));
        return 1;
    }
    // With no previous proc named, every proc in the index must be finished; the loop stops at the
    // first unfinished one, non-procs are skipped, and a proc without an index gives TRUE.
    VS_BOOL Finished = VS_TRUE;
    if (Self->QZProcIndexTree != NULL) {
        VS_UUID Key;
        for (void *Value = SRV->QueryFirstIDKey(Self->QZProcIndexTree, &Key); Value != NULL && Finished;
             Value = SRV->QueryNextIDKey(Self->QZProcIndexTree, &Key)) {
            void *Previous = SRV->GetObject(&Key);
            if (TrelkProc_IsProcObject(Previous))
                Finished = PreviousFinished(Self, (StructOfQZProcBase *)Previous, DataClass, &ExcludeID);
        }
    }
    SRV->LuaPushBool(Finished);
    return 1;
}

VS_INT32 QZProcBase_IsCurrent(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    StructOfQZProcRunnerBase *Runner = (StructOfQZProcRunnerBase *)RunnerOf(Self);
    // A proc is current when its runner's current index holds its ID; no runner or no current
    // index gives FALSE.
    SRV->LuaPushBool(Runner != NULL && Runner->CurrentQZProcIndexTree != NULL &&
                             SRV->FindIDKey(Runner->CurrentQZProcIndexTree, SRV->GetIDEx(Self)) != NULL
                         ? VS_TRUE
                         : VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_GetDesc(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    // A description never set is pushed as an empty string.
    SRV->LuaPushString(Self != NULL && Self->ProcDesc.Buf != NULL ? Self->ProcDesc.Buf : "");
    return 1;
}

VS_INT32 QZProcBase_SetDesc(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    if (Self != NULL) {
        const VS_CHAR *Desc = Trelk_StringArg(2);
        // A missing string argument clears the description to an empty string.
        SRV->SetVString(&Self->ProcDesc, Desc != NULL ? Desc : "");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Attached object
// ---------------------------------------------------------------------------
VS_INT32 QZProcBase_GetAttachObject(void *L)
{
    (void)L;
    void *Found = NULL;
    // The walk goes from the instance up through the classes it was made from, so an instance
    // without its own attached object gives its class's; it stops at the proc base class or at the
    // first non-proc.
    for (void *X = TrelkProc_SelfArg(); X != NULL && Found == NULL; X = SRV->GetClass(X)) {
        if (!TrelkProc_IsProcObject(X) || TrelkProc_IsProcBaseClassObject(X))
            break;
        Found = SRV->QueryFirst(&((StructOfQZProcBase *)X)->AttachObject);
    }
    SRV->LuaPushObject(Found);
    return 1;
}

// Objects a proc may not hold: itself, objects above it (the move would make
// a loop) and the module's class objects.
static VS_BOOL CanAttach(StructOfQZProcBase *Self, void *Object)
{
    // Walks from Self up through its parents, so Self itself is also refused.
    for (void *X = Self; X != NULL; X = SRV->GetParent(X))
        if (X == Object)
            return VS_FALSE;
    void *const ClassObjects[] = {QZObjectPointerClass, QZObjectPointerWithChangeFlagClass, QZRuleBaseClass,
                                  QZRuleAttachBaseClass, QZDataInputContainerClass, QZDataBaseClass,
                                  QZDataSetBaseClass, QZObjectDataBaseClass, QZBufDataBaseClass, QZRealmFrameData,
                                  QZDataOutputContainerClass, QZExceptionBaseClass, QZProcBaseClass,
                                  QZProcRemoteBaseClass, QZProcRunnerBaseClass, QZProcChainBaseClass,
                                  QZCellBaseClass, QZRealmStubBaseClass, QZRealmBaseClass};
    for (void *ClassObject : ClassObjects)
        if (Object == ClassObject)
            return VS_FALSE;
    return VS_TRUE;
}

VS_INT32 QZProcBase_SetAttachObject(void *L)
{
    (void)L;
    // Only instances take an attached object.
    StructOfQZProcBase *Self = TrelkProc_InstanceSelfArg();
    if (Self == NULL)
        return 0;
    VS_UUID SelfID = SRV->GetID(Self);
    void *Object = Trelk_ObjectArg(2);
    // The proc must still be the live object under its ID.
    if (SRV->GetObject(&SelfID) != Self)
        return 0;
    if (Object != NULL && !CanAttach(Self, Object))
        return 0;
    // The old attached object is let go before the new one moves in; a nil argument only clears
    // it.
    TrelkProc_ReleaseQueue(&Self->AttachObject);
    if (Object != NULL)
        Tarvex_Schedule_EnvDataLeaving(Object);
    // The GC lock is taken only when the move under the proc succeeded.
    if (Object != NULL && SRV->ChangeParent(Object, Self, TrelkProc_ProcAttrIndex("AttachObject")))
        SRV->LockGC(Object);
    return 0;
}

// ---------------------------------------------------------------------------
// Free callbacks and the last run's result
// ---------------------------------------------------------------------------
VS_INT32 QZProcBase_RegCallBack(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    void *Target = Trelk_ObjectArg(2);
    // Callbacks live in the proc's local buffer; with no buffer or no target nothing is
    // registered.
    StructOfQZProcBaseLocalBuf *LocalBuf = Self != NULL ? QZProcBase_GetProcLocalBuf(Self) : NULL;
    if (Target == NULL || LocalBuf == NULL)
        return 0;
    QZProcBase_AddFreeCallback_Internal(LocalBuf, Target);
    return 0;
}

VS_INT32 QZProcBase_UnRegCallBack(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    StructOfQZProcBaseLocalBuf *LocalBuf = Self != NULL ? QZProcBase_GetProcLocalBuf(Self) : NULL;
    if (LocalBuf != NULL)
        Trelk_CallBackListRemove(LocalBuf->CallBackObjectPkg, Trelk_ObjectArg(2));
    return 0;
}

VS_INT32 QZProcBase_GetRunProcResult(void *L)
{
    (void)L;
    StructOfQZProcBase *Self = TrelkProc_SelfArg();
    StructOfQZProcBaseLocalBuf *LocalBuf = Self != NULL ? QZProcBase_GetProcLocalBuf(Self) : NULL;
    // Nil both when there is no buffer and when no run has left a result.
    if (LocalBuf == NULL || LocalBuf->RunProcResult == NULL)
        SRV->LuaPushNil();
    else
        SRV->LuaPushParaPkg(LocalBuf->RunProcResult, VS_FALSE);
    return 1;
}

VS_INT32 QZProcBase_Wrap(void *L)
{
    (void)L;
    // The proc given as argument 1 is pushed back as the result.
    SRV->LuaPushObject(TrelkProc_SelfArg());
    return 1;
}
