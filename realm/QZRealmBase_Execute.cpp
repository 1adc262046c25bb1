// Running a realm: Execute, ExecuteOnce, ResetExecuteOnce and
// ExecuteForResult, the stage changes around their loops and the idle
// events. The work of each step is the scheduler's.
#include "trelk_realm_internal.h"
#include "trelk_realm_luafuncs.h"

static StructOfQZRealmBase *FindRealm(VS_UUID *ID)
{
    // The module may have shut down, or begun to free it, while the locks
    // were given up.
    if (Trelk_ShutdownFreeing())
        return NULL;
    void *Realm = SRV->GetObject(ID);
    return Trelk_IsInstOf(Realm, QZRealmBaseClass) ? (StructOfQZRealmBase *)Realm : NULL;
}

static StructOfQZRealmBase *RealmSelf()
{
    void *Self = Trelk_ObjectArg(1);
    return Trelk_IsInstOf(Self, QZRealmBaseClass) ? (StructOfQZRealmBase *)Self : NULL;
}

// A realm is stepping while a stepping thread is registered with it.
static VS_BOOL IsStepping(StructOfQZRealmBase *Realm)
{
    return QZRealmBase_IsBreakOnProc(Realm);
}

static void Refuse(StructOfQZRealmBase *Realm, const VS_CHAR *Call)
{
    QZRealmBase_RaiseException(Realm, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                               "[%s:%s]'s breakonproc is set, can not handle \"%s\"", Trelk_IDText(Realm),
                               Trelk_Name(Realm), Call);
}

// A realm runs one step at a time: a call that would step it while a step of
// it runs (on this thread's stack, from a body, an event or a report of that
// step, from a worker running a body of it, or on another thread, also
// between two steps of an ExecuteUntil or of stepping) is refused. TRUE after
// the report. Between the steps of its own call (the idle events, messages
// run by a dispatch) a thread may drive the realm again.
static void RefuseStepRunning(StructOfQZRealmBase *Realm, const VS_CHAR *Call)
{
    QZRealmBase_RaiseException(Realm, TRELK_ALARM_ERROR, QUEL_TRELK_MODULENAME, 0,
                               "[%s:%s]'s step is running, can not handle \"%s\"", Trelk_IDText(Realm),
                               Trelk_Name(Realm), Call);
}

VS_BOOL TrelkRealm_RefuseSecondDriver(StructOfQZRealmBase *Realm, const VS_CHAR *Call)
{
    if (Trelk_Threads_Driver(SRV->GetIDEx(Realm)) == TRELK_DRIVER_NONE)
        return VS_FALSE;
    RefuseStepRunning(Realm, Call);
    return VS_TRUE;
}

VS_BOOL TrelkRealm_RefuseHeldHere(StructOfQZRealmBase *Realm, const VS_CHAR *Call)
{
    if (!Trelk_Threads_HeldHere(SRV->GetIDEx(Realm)))
        return VS_FALSE;
    RefuseStepRunning(Realm, Call);
    return VS_TRUE;
}

VS_BOOL TrelkRealm_RefuseBody(StructOfQZRealmBase *Realm, const VS_CHAR *Call)
{
    if (!Trelk_Threads_RunsBodyOf(SRV->GetIDEx(Realm)))
        return VS_FALSE;
    RefuseStepRunning(Realm, Call);
    return VS_TRUE;
}

// The calling thread holds the realm for as long as the call lasts: other
// threads are refused, also between its steps; each step marks itself.
struct DriveMark : TrelkThreadScope {
    explicit DriveMark(StructOfQZRealmBase *Realm) : TrelkThreadScope(SRV->GetIDEx(Realm), TRELK_MARK_OWNER) {}
};

// Calls one of the idle events; FALSE when the realm is gone afterwards.
static StructOfQZRealmBase *IdleEvent(StructOfQZRealmBase *Realm, const VS_CHAR *Name, const VS_CHAR *ErrorText)
{
    VS_UUID ID = SRV->GetID(Realm);
    SRV->GetLastError();
    if (QZRealmBase_ExecNameScript(Realm, Name, 0, 0))
        QZProcChain_IsExecNameScriptError(FindRealm(&ID), ErrorText);
    return FindRealm(&ID);
}

// Out of any stage into "not started", so that the next step opens a new
// cycle; an idle realm hears OnStopIdle first. A cycle left open (by
// ExecuteOnce steps, or by stepping cancelled inside it) is given up as it
// stands: the new cycle hands out whatever waits in the realm, a datum given
// meanwhile or one a finished cell handed back alike.
static StructOfQZRealmBase *LeaveIdle(StructOfQZRealmBase *Realm)
{
    if (Realm->ExecuteStage != QZREALM_STAGE_NOTSTARTED && Realm->ExecuteStage != QZREALM_STAGE_EXECUTING &&
        Realm->ExecuteStage != QZREALM_STAGE_FINISHED) {
        Realm = IdleEvent(Realm, "OnStopIdle", "calls the function OnStopIdle failed");
        if (Realm == NULL)
            return NULL;
    }
    Realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
    return Realm;
}

static void ArmCells(StructOfQZRealmBase *Realm)
{
    Trelk_NoteCellReady();
    for (void *Cell = SRV->QueryFirst(&Realm->QZCellQueue); Cell != NULL; Cell = SRV->QueryNext(Cell))
        if (Trelk_IsInstOf(Cell, QZCellBaseClass))
            ((StructOfQZCellBase *)Cell)->IsReady = VS_TRUE;
}

static void Dispatch()
{
    Trelk_DispatchAll();
}

// Steps until the cycle has ended. A script may free the realm during a
// step: the loop then ends. Returns the realm, or NULL when it is gone.
static StructOfQZRealmBase *RunLoop(StructOfQZRealmBase *Realm)
{
    VS_UUID ID = SRV->GetID(Realm);
    for (;;) {
        Dispatch();
        Realm = FindRealm(&ID);
        if (Realm == NULL)
            return NULL;
        uint64_t Seen = Trelk_IdleGen();
        Tarvex_ScheduleRealm(Realm, NULL);
        Realm = FindRealm(&ID);
        if (Realm == NULL || Realm->ExecuteStage == QZREALM_STAGE_FINISHED)
            return Realm;
        // Back from a wait with the locks given up: the module may be gone.
        if (!TrelkRealm_WaitIfIdle(Seen))
            return NULL;
    }
}

VS_INT32 QZRealmBase_Execute(void *L)
{
    (void)L;
    StructOfQZRealmBase *Realm = RealmSelf();
    if (Realm == NULL)
        return 0;
    if (IsStepping(Realm)) {
        Refuse(Realm, "Execute");
        return 0;
    }
    if (TrelkRealm_RefuseSecondDriver(Realm, "Execute"))
        return 0;
    DriveMark Drive(Realm);
    Realm->ErrorCount = 0;
    Realm = LeaveIdle(Realm);
    if (Realm == NULL)
        return 0;
    ArmCells(Realm);
    RunLoop(Realm);
    return 0;
}

VS_INT32 QZRealmBase_ResetExecuteOnce(void *L)
{
    (void)L;
    StructOfQZRealmBase *Realm = RealmSelf();
    if (Realm == NULL)
        return Trelk_PushBool(VS_FALSE);
    if (IsStepping(Realm)) {
        Refuse(Realm, "ResetExecuteOnce");
        return Trelk_PushBool(VS_FALSE);
    }
    // A reset drives the realm too: while another thread steps or holds it,
    // the reset would free what that step works on (a waiting body's proc
    // among it). From a body or an event of the realm's own step, on this
    // thread or on a worker running a body of it, it stays allowed.
    if (Trelk_Threads_Driver(SRV->GetIDEx(Realm)) == TRELK_DRIVER_OTHER) {
        RefuseStepRunning(Realm, "ResetExecuteOnce");
        return Trelk_PushBool(VS_FALSE);
    }
    // The argument is not read: a reset from a running cycle always clears
    // the realm's active objects.
    VS_UUID ID = SRV->GetID(Realm);
    switch (Realm->ExecuteStage) {
    case QZREALM_STAGE_NOTSTARTED:
        break;
    case QZREALM_STAGE_EXECUTING: {
        // From a body of the running step (on this thread, or on a worker
        // running a body of the realm) the reset is made when the step is
        // over: made now, it would free the runner and the proc the body
        // runs in.
        if (Trelk_Threads_StepsHere(&ID) || Trelk_Threads_RunsBodyOf(&ID)) {
            QZRealmBase_EnvAskBodyReset_Internal(Realm);
            break;
        }
        // The free callbacks of the reset run scripts: no other thread steps
        // the realm meanwhile.
        VS_BOOL Own = Trelk_Threads_Driver(&ID) == TRELK_DRIVER_SELF ? VS_TRUE : VS_FALSE;
        TrelkThreadMark Mark;
        if (!Own)
            Trelk_Threads_Enter(&Mark, &ID);
        QZRealmBase_Reset_Internal(Realm, VS_TRUE);
        if (!Own)
            Trelk_Threads_Leave(&Mark);
        Realm = FindRealm(&ID);
        if (Realm != NULL)
            Realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
        break;
    }
    case QZREALM_STAGE_FINISHED:
        Realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
        break;
    default:
        Realm = IdleEvent(Realm, "OnStopIdle", "calls the function OnStopIdle failed");
        if (Realm != NULL)
            Realm->ExecuteStage = QZREALM_STAGE_NOTSTARTED;
        break;
    }
    return Trelk_PushBool(VS_TRUE);
}

VS_INT32 QZRealmBase_ExecuteOnce(void *L)
{
    (void)L;
    StructOfQZRealmBase *Realm = RealmSelf();
    if (Realm == NULL)
        return Trelk_PushBool(VS_FALSE);
    if (TrelkRealm_RefuseSecondDriver(Realm, "ExecuteOnce"))
        return Trelk_PushBool(VS_FALSE);
    DriveMark Drive(Realm);
    VS_UUID ID = SRV->GetID(Realm);
    VS_BOOL WasBusy = Realm->ExecuteStage == QZREALM_STAGE_NOTSTARTED || Realm->ExecuteStage == QZREALM_STAGE_EXECUTING
                          ? VS_TRUE
                          : VS_FALSE;
    if (WasBusy) {
        Tarvex_ScheduleRealm(Realm, NULL);
        if (Trelk_ShutdownFreeing())
            return 0;
        Realm = FindRealm(&ID);
        if (Realm == NULL)
            return Trelk_PushBool(VS_FALSE);
    }
    // A cycle that has ended (in this step or before) turns idle; a cycle
    // that goes on, or an idle realm, hears OnIdle.
    if (Realm->ExecuteStage == QZREALM_STAGE_FINISHED) {
        Realm = IdleEvent(Realm, "OnStartIdle", "calls the function OnStartIdle failed");
        if (Realm == NULL)
            return Trelk_PushBool(VS_FALSE);
        Realm->ExecuteStage = QZREALM_STAGE_IDLE;
    } else {
        Realm = IdleEvent(Realm, "OnIdle", "calls the function OnIdle failed");
        if (Realm == NULL)
            return Trelk_PushBool(VS_FALSE);
    }
    return Trelk_PushBool(Realm->ExecuteStage == QZREALM_STAGE_NOTSTARTED ||
                                  Realm->ExecuteStage == QZREALM_STAGE_EXECUTING
                              ? VS_TRUE
                              : VS_FALSE);
}

VS_INT32 QZRealmBase_ExecuteForResult(void *L)
{
    (void)L;
    VS_PARAPKGPTR Result = Trelk_GetParaPkgInterface(__LINE__);
    // The data the realm held before the cycle, by ID.
    ClassOfXRQInterface *Srv = SRV;
    void *Old = Srv->CreateIDIndex_Nor(0);
    StructOfQZRealmBase *Realm = RealmSelf();
    if (Realm == NULL || IsStepping(Realm)) {
        if (Realm != NULL)
            Refuse(Realm, "Execute");
        SRV->LuaPushParaPkg(Result, VS_TRUE);
        SRV->DestoryIndex(Old);
        return 1;
    }
    if (TrelkRealm_RefuseSecondDriver(Realm, "ExecuteForResult")) {
        SRV->LuaPushParaPkg(Result, VS_TRUE);
        SRV->DestoryIndex(Old);
        return 1;
    }
    DriveMark Drive(Realm);
    for (void *Data = SRV->QueryFirst(&Realm->EnvDataQueue); Data != NULL; Data = SRV->QueryNext(Data))
        if (SRV->FindIDKey(Old, SRV->GetIDEx(Data)) == NULL)
            SRV->InsertIDKey(Old, SRV->GetIDEx(Data), (void *)1);
    VS_BOOL CreateFrameData = Realm->CreateFrameData;
    Realm->CreateFrameData = VS_FALSE;
    VS_UUID RealmID = SRV->GetID(Realm);
    uint64_t BodyResets = QZRealmBase_EnvBodyResets_Internal(Realm);
    Realm = LeaveIdle(Realm);
    if (Realm != NULL) {
        Realm->ErrorCount = 0;
        ArmCells(Realm);
        Realm = RunLoop(Realm);
    }
    if (Trelk_ShutdownFreeing()) {
        // The module shut down, or frees itself, while a body of this cycle
        // ran: nothing of it is left to hand back.
        Result->Release();
        Srv->DestoryIndex(Old);
        return 0;
    }
    if (Realm == NULL) {
        SRV->LuaPushParaPkg(Result, VS_TRUE);
        SRV->DestoryIndex(Old);
        return 1;
    }
    Realm->CreateFrameData = CreateFrameData;
    if (QZRealmBase_EnvBodyResets_Internal(Realm) != BodyResets) {
        // A body reset the cycle: what it had added went with the reset, and
        // what the cycle after it added is not the call's answer.
        Trelk_Raise(Realm, "'s cycle is reset by \"ResetExecuteOnce\" from a body, \"ExecuteForResult\" fails and "
                           "the data of the cycle are released");
        SRV->LuaPushParaPkg(Result, VS_TRUE);
        SRV->DestoryIndex(Old);
        return 1;
    }
    if (Realm->ErrorCount != 0) {
        SRV->LuaPushParaPkg(Result, VS_TRUE);
        SRV->DestoryIndex(Old);
        return 1;
    }
    for (void *Data = SRV->QueryFirst(&Realm->EnvDataQueue); Data != NULL; Data = SRV->QueryNext(Data))
        if (SRV->FindIDKey(Old, SRV->GetIDEx(Data)) == NULL)
            Result->InsertObject(Result->GetNumber(), Data);
    SRV->DestoryIndex(Old);
    // The data leave the realm. The package names them by ID: each lives
    // until the next collection point, and on while the script holds it.
    RealmID = SRV->GetID(Realm);
    for (void *Data = SRV->QueryFirst(&Realm->EnvDataQueue); Data != NULL;) {
        TrelkRealm_LeaveQueue(Data);
        Realm = FindRealm(&RealmID);
        Data = Realm != NULL ? SRV->QueryFirst(&Realm->EnvDataQueue) : NULL;
    }
    if (Result->GetNumber() == 0)
        Result->InsertEmpty(0);
    SRV->LuaPushParaPkg(Result, VS_TRUE);
    return 1;
}

// ---------------------------------------------------------------------------
// Shared with ExecuteUntil
// ---------------------------------------------------------------------------
StructOfQZRealmBase *TrelkRealm_FindRealm(VS_UUID *ID)
{
    return FindRealm(ID);
}

StructOfQZRealmBase *TrelkRealm_IdleEvent(StructOfQZRealmBase *QZRealm, const VS_CHAR *Name, const VS_CHAR *ErrorText)
{
    return IdleEvent(QZRealm, Name, ErrorText);
}

StructOfQZRealmBase *TrelkRealm_LeaveIdle(StructOfQZRealmBase *QZRealm)
{
    return LeaveIdle(QZRealm);
}

void TrelkRealm_ArmCells(StructOfQZRealmBase *QZRealm)
{
    ArmCells(QZRealm);
}

void TrelkRealm_Dispatch()
{
    Dispatch();
}

VS_BOOL TrelkRealm_WaitIfIdle(uint64_t Seen)
{
    VS_INT64 Due;
    if (!TrelkIdle_LastStep(&Due))
        return VS_TRUE;
    return Trelk_IdleWait(Seen, Due);
}
